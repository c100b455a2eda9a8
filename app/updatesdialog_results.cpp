// The result dispatcher: every settings answer of the worker becomes a message box,
// a status-log line and, for a few, a follow-up.

#include "updatesdialog.h"

#include "devicewords.h"
#include "formindexes.h"
#include "presetflash.h"
#include "pylomodels.h"
#include "versioncompare.h"
#include "ui_updatesdialog.h"

#include <QMessageBox>
#include <QMutexLocker>
#include <QProgressBar>

#include <algorithm>
#include <utility>

namespace {

using Outcome = updatesdialog::AnswerText;
// Sorts each answer by its request id and reports it. setFinished() hides the busy dialog, picks
// up the notes kept for a failure, and then lets the special cases go first: a text sent as an
// unpair, wired pairing, and the preset answers, which presetAnswer() handles with its own table
// and image updates. What is left takes its wording from the settings button's row, else from
// ResultRows, else from DefaultRow. The preset image is read and changed under the shared mutex,
// while boxes are shown outside it.
constexpr auto NoBox = updatesdialog::NoBox;
constexpr auto Info = updatesdialog::InfoBox;
constexpr auto Warn = updatesdialog::WarningBox;

// The answers of the requests that are no settings button's; those are in the buttons' rows.
struct ResultRow {
    // Matched whole, not bit by bit: an id that carries several requests at once, as after a lost
    // link, matches no row and gets DefaultRow.
    quint64 id;
    // Box kind, title, body and log line, in that order. With NoBox the title and body are not
    // read and may be null; a null log line writes nothing.
    Outcome success;
    Outcome failure;
};

constexpr const char* ApplyFailed = "Error - Failed to apply setting!";

// Texts are kept untranslated with their markers in; setFinished() translates and fills them when
// an answer arrives. The last three rows confirm success with a box, the others only in the log
// or, for SendMessage, not at all.
const ResultRow ResultRows[] = {
    {SettingRequestBits::IrKey,
     {NoBox, nullptr, nullptr, "Screen Controls - Action request succeeded.\n"},
     {Warn, "%1 Control", "Error - Could not confirm screen control request!",
      "Screen Controls - Action request could not be confirmed.\n"}},
    {SettingRequestBits::StartRegistration,
     {NoBox, nullptr, nullptr, "Start Pair Mode - Action request succeeded.\n"},
     {Warn, "Start Pair Mode", "Error - Failed to confirm action request!", "Start Pair Mode - Failed to confirm action request.\n"}},
    {SettingRequestBits::ScanForTx,
     {NoBox, nullptr, nullptr, "Scanning for Tx - Action request succeeded.\n"},
     {Warn, "Scanning for Tx", "Error - Failed to confirm action request!", "Scanning for Tx - Failed to confirm action request.\n"}},
    {SettingRequestBits::SelectTx,
     {NoBox, nullptr, nullptr, "Select TX for Pairing - Action request succeeded.\n"},
     {Warn, "Select TX for Pairing", "Error - Failed to confirm action request!",
      "Select TX for Pairing - Failed to confirm action request.\n"}},
    {SettingRequestBits::UnpairAll,
     {NoBox, nullptr, nullptr, "%1 Pairing Setting - Unpair succeeded.\n"},
     {Warn, "%1 Pairing Setting", "Error - Failed to unpair device!", "%1 Pairing Setting - Failed to unpair device.\n"}},
    {SettingRequestBits::SendMessage,
     {NoBox, nullptr, nullptr, nullptr},
     {Warn, "%1 Send Message", "Error - Could not confirm if message was received!", nullptr}},
    {SettingRequestBits::LutUpload,
     {NoBox, nullptr, nullptr, "%1 Color Processing Setting - LUT upload request succeeded.\n"},
     {Warn, "%1 Color Processing Setting", "Error - Failed to upload LUT to %2!",
      "%1 Color Processing Setting - Failed to upload LUT to %2.\n"}},
    {SettingRequestBits::LutOn,
     {NoBox, nullptr, nullptr, "%1 Color Processing Setting - LUT ON request succeeded.\n"},
     {Warn, "%1 Color Processing Setting", "Error - Failed to apply LUT ON setting!",
      "%1 Color Processing Setting - Failed to apply LUT ON Setting.\n"}},
    {SettingRequestBits::LutOff,
     {NoBox, nullptr, nullptr, "%1 Color Processing Setting - LUT OFF request succeeded.\n"},
     {Warn, "%1 Color Processing Setting", "Error - Failed to apply LUT OFF setting!",
      "%1 Color Processing Setting - Failed to apply LUT OFF setting.\n"}},
    {SettingRequestBits::SplitScreen,
     {NoBox, nullptr, nullptr, "%1 Color Processing Setting - SPLIT SCREEN request succeeded.\n"},
     {Warn, "%1 Color Processing Setting", "Error - Failed to apply SPLIT SCREEN setting!",
      "%1 Color Processing Setting - Failed to apply SPLIT SCREEN setting.\n"}},
    {SettingRequestBits::TraceLevel,
     {NoBox, nullptr, nullptr, "%1 Trace Level Setting - Trace Level Set succeeded.\n"},
     {Warn, "%1 Trace Level Setting", "Error - Failed to apply Trace Level setting!",
      "%1 Trace Level Setting - Failed to apply Trace Level setting.\n"}},
    {SettingRequestBits::TraceMode,
     {NoBox, nullptr, nullptr, "%1 Trace Mode Setting - Trace Mode Set succeeded.\n"},
     {Warn, "%1 Trace Mode Setting", "Error - Failed to apply Trace Mode setting!",
      "%1 Trace Mode Setting - Failed to apply Trace Mode setting.\n"}},
    {SettingRequestBits::BleDfuMode,
     {Info, "User Signature Setting", "Setting changed successfully.", "User Signature Setting - Set BLE to DFU mode\n"},
     {Warn, "User Signature Setting", ApplyFailed, "User Signature Setting - Failed to set to BLE DFU mode\n"}},
    {SettingRequestBits::UserSignature,
     {Info, "User Signature Setting", "Setting changed successfully.", "User Signature Setting - Action request succeeded.\n"},
     {Warn, "User Signature Setting", ApplyFailed, "User Signature Setting - Failed to apply Setting.\n"}},
    {SettingRequestBits::HardwareRevision,
     {Info, "Hardware Revision Setting", "Setting changed successfully.", "Hardware Revision Setting - Action request succeeded.\n"},
     {Warn, "Hardware Revision Setting", ApplyFailed, "Hardware Revision Setting - Failed to apply Setting.\n"}},
};

const ResultRow DefaultRow = {
    0,
    {Info, "%1 Settings", "Settings changed successfully. You will need to power cycle %1 before the settings will take effect.",
     "%1 Settings - Action request succeeded.\n"},
    {Warn, "%1 Settings", "Error - Failed to apply settings!", "%1 Settings - Failed to apply Settings.\n"},
};

// Titles and log lines take the title word, message bodies the device name ("%2"
// marks the device name inside a title-word line).
QString titleText(const QString& text)
{
    // Works on a copy, since replace() changes the string in place. Unlike arg(), it leaves a text
    // without the marker alone and prints no warning.
    return QString(text).replace(QLatin1String("%1"), deviceTitleText);
}

QString bodyText(const QString& text)
{
    return QString(text).replace(QLatin1String("%1"), deviceNameText).replace(QLatin1String("%2"), deviceNameText);
}

} // namespace

void updatesdialog::setFinished(bool succeeded, qlonglong deviceInfoId)
{
    progressDialog->hide();
    quint64 id = quint64(deviceInfoId);
    // Both notes are taken out, not just read, so a later answer with the same id does not inherit
    // them. Without a note the text is empty and the flag false.
    const QString stepFailure = m_settingStepFailures.take(deviceInfoId);
    const bool forAnotherUnit = m_settingsRefusedForUnit.remove(deviceInfoId);
    // After the failure's own box and line: why it failed, or that it was chosen for a
    // unit that is no longer there.
    const auto explainFailure = [&] {
        // Captured by reference, so this sees the value at the time of the call, including a
        // success turned into a failure further down.
        if (succeeded)
            return;
        logStepFailure(stepFailure);
        if (forAnotherUnit)
            logNothingSentForUnitChange();
    };

    // The text of the third generation's Unpair All is answered as the unpair: silent
    // when the unit took it, else the unpair's own failure.
    if (id & SettingRequestBits::SendMessage) {
        // The pending flag is cleared by any answer that includes a text, as exchange() runs
        // before the id is compared. Only an answer for the text alone counts as the unpair; a
        // combined failure goes on as it is.
        const bool unpair = std::exchange(m_textUnpairPending, false) && id == SettingRequestBits::SendMessage;
        if (unpair && succeeded && m_textUnpairConfirmed)
            return;
        if (unpair) {
            id = SettingRequestBits::UnpairAll;
            // Reached as well when the text itself succeeded but m_textUnpairConfirmed is not set:
            // that success is reported as a failed unpair.
            succeeded = false;
        }
    }

    // Rows with follow-ups of their own.
    if (id == SettingRequestBits::WiredPairing) {
        setOptionTabsEnabled(true);
        if (!succeeded)
            endWiredPairingOnFailure();
        explainFailure();
        return;
    }
    // A lost link fails the wired-pairing request together with the others.
    if (!succeeded && (id & SettingRequestBits::WiredPairing)) {
        // No return here: for WiredPairing together with Region, say, the pairing is wound up and
        // the common failure box still follows from DefaultRow.
        setOptionTabsEnabled(true);
        endWiredPairingOnFailure();
    }
    if (presetAnswer(succeeded, id)) {
        explainFailure();
        return;
    }

    const ResultRow* row = &DefaultRow;
    for (const ResultRow& candidate : ResultRows) {
        if (candidate.id == id) {
            row = &candidate;
            break;
        }
    }
    const SettingButton* button = settingButton(id);
    // The switch-off asked for after a trace level failure is answered quietly: the user
    // has seen that failure once, and units without the link library refuse the off too.
    if (id == SettingRequestBits::TraceMode && m_traceOffRequested) {
        // Cleared with the one answer it was set for, so the next trace mode request is reported
        // as usual.
        m_traceOffRequested = false;
        return;
    }
    if (!succeeded && (id == SettingRequestBits::TraceLevel || id == SettingRequestBits::TraceMode)) {
        ui->traceLogStartBtn->setText(QStringLiteral("Start Tracing"));
        tracing = false;
        // A failed trace mode request leaves nothing open on the unit; a session that a
        // failed level leaves open is closed.
        if (id == SettingRequestBits::TraceLevel) {
            // Set before the request, so its answer is recognised above and stays quiet. The
            // level's own failure is still shown below.
            m_traceOffRequested = true;
            comms->requestTraceMode(false);
        }
    }

    const Outcome& outcome = button ? (succeeded ? button->success : button->failure)
                                    : (succeeded ? row->success : row->failure);
    if (outcome.box != NoBox) {
        const QString title = titleText(tr(outcome.title));
        const QString text = bodyText(tr(outcome.text));
        if (outcome.box == Info)
            QMessageBox::information(this, title, text);
        else
            QMessageBox::warning(this, title, text);
    }
    if (outcome.log) {
        QString line = QString::fromLatin1(outcome.log).replace(QLatin1String("%2"), deviceNameText);
        // The LUT upload failure names the device in both places.
        if (id == SettingRequestBits::LutUpload && !succeeded)
            line.replace(QLatin1String("%1"), deviceNameText);
        else
            line.replace(QLatin1String("%1"), deviceTitleText);
        receiveDebugOutput(line);
    }
    explainFailure();
}

namespace {

// The preset answers: every box an information box titled "Flash Memory Status".
struct PresetRow {
    quint64 id;
    // Null marks a row that stands for a failure only; presetAnswer() reads that from here, not
    // from the id.
    const char* successText;
    const char* successLog;
    const char* failureText;  // also for the rows that come only as failures
    const char* failureLog;
};

constexpr const char* ReadFailedLog = "Flash Memory Status - LUTs reading appears to have failed.\n";

const PresetRow PresetRows[] = {
    {SettingRequestBits::PresetsWrite, "Successfully written LUTs.",
     "Flash Memory Status - LUTs writing completed successfully.\n", "Failed to write LUTs. Please try again.",
     "Flash Memory Status - LUTs writing appears to have failed.\n"},
    {SettingRequestBits::PresetsRead, "Successfully read LUTs.", "Flash Memory Status - LUTs reading completed successfully.\n",
     "Failed to read LUTs. Please try again.", ReadFailedLog},
    {SettingRequestBits::PresetsReadBadHeaderSum, nullptr, nullptr,
     "Failed to read LUTs.\nPlease update Video Processor firmware.", ReadFailedLog},
    {SettingRequestBits::PresetsReadBadEntrySum, nullptr, nullptr, "Failed to read LUTs.\nLUTs appear to be corrupted.",
     ReadFailedLog},
};

// Where new data goes after a read: past the highest block in use, so entries that a
// move left out of offset order are never overwritten.
quint32 nextAfterRead(const PresetFlashImage& image)
{
    // Each entry takes its length cut to whole 256-byte blocks plus one block more. With base
    // 0x1000, offset 0x200 and length 0x1234 that is 0x1000 + 0x200 + 0x1200 + 0x100 = 0x2500; a
    // length of exactly 0x1200 gives the same. With no entries the result is the base. The sum is
    // 64 bits wide, so large values read from the unit do not wrap round to a low address.
    quint64 next = image.base;
    for (const PresetFlashEntry& entry : image.entries)
        next = std::max<quint64>(next, quint64(image.base) + entry.dataOffset + (entry.dataLength & ~0xFFu) + 256);
    // Clamped to the highest 32-bit value, so an oversized sum ends up at the top and is not
    // truncated to a small number.
    return quint32(std::min<quint64>(next, 0xFFFFFFFFu));
}

} // namespace

// Returns true when the id was a preset answer and has been dealt with; false sends setFinished()
// on to the settings rows.
bool updatesdialog::presetAnswer(bool succeeded, quint64 id)
{
    if (id == SettingRequestBits::PresetCheck) {
        // A failed check brings up a new busy dialog in place of an error box. This answer does
        // not take it down again, because setFinished() did its hiding before calling here.
        if (!succeeded)
            showBusyDialog(QStringLiteral("%1 Color Processing Operation").arg(deviceTitleText),
                           QStringLiteral("Validating LUTs Filesystem..."));
        return true;
    }
    if (id == SettingRequestBits::PresetsReadBadMarker) {
        currentModel = comms->modelInfo();
        const QByteArray vp = comms->videoProcessorVersion();
        // The cast to quint8 keeps bytes above 127 positive: a byte of 200 prints as 200 and not
        // as a huge number from sign extension. Bytes 2, 0 and 13 give "2.0.13".
        const QString vpText = QString::asprintf("%u.%u.%u", uint(quint8(vp.at(0))), uint(quint8(vp.at(1))),
                                                 uint(quint8(vp.at(2))));
        // A bad marker has two ways on: when the video processor's firmware does not pass, the
        // user is asked to update and nothing is written; otherwise the area is written anew with
        // the default presets.
        if (!colourFirmware(modelFeatures(currentModel.model).libraryRadio, QString(), vpText).videoProcessor) {
            QMessageBox::information(this, tr("Flash Memory Status"),
                                     tr("Please update to the latest Video Processor version."));
            receiveDebugOutput(
                QStringLiteral("Flash Memory Status - Video Processor needs to be updated to the latest version.\n"));
            return true;
        }
        reinitializeLUTs();
        setPresetButtonState(PresetButtonState::Edit);
        ui->loadLutUploadBtn->setEnabled(false);
        return true;
    }

    const PresetRow* row = nullptr;
    for (const PresetRow& candidate : PresetRows) {
        if (candidate.id == id)
            row = &candidate;
    }
    if (!row)
        return false;
    // The two sum failures are acted on whatever the flag says.
    const bool onlyFailure = !row->successText;
    const bool ok = succeeded && !onlyFailure;

    if (ok && id == SettingRequestBits::PresetsRead) {
        // Parsing and the new write position belong under one lock, so that no other holder of the
        // mutex meets new entries with the old next. nextAfterRead() must run after parse(), as it
        // goes by the entries.
        QMutexLocker lock(comms->sharedMutex());
        presetFlashImage.entries.clear();
        presetFlashImage.presets.clear();
        presetFlashImage.parse();
        presetFlashImage.next = nextAfterRead(presetFlashImage);
    }
    if (ok) {
        // Copied under the lock and shown after it, so drawing the list does not hold up the
        // worker.
        QVector<Preset3DLUTStruct> presets;
        {
            QMutexLocker lock(comms->sharedMutex());
            presets = presetFlashImage.presets;
        }
        updatePresetsDisplay(presets);
        // Only a write clears the changed mark and its warning here; after a read this step leaves
        // both alone.
        if (id == SettingRequestBits::PresetsWrite) {
            presetsChanged = false;
            ui->warningStatusLabel->clear();
        }
        setPresetButtonState(PresetButtonState::Edit);
    } else if (id == SettingRequestBits::PresetsReadBadHeaderSum) {
        // A plain failed read or write sets no button state, so the user can try again from where
        // they were.
        setPresetButtonState(PresetButtonState::Sync);
    } else if (id == SettingRequestBits::PresetsReadBadEntrySum) {
        setPresetButtonState(PresetButtonState::ResetOnly);
    }
    QMessageBox::information(this, tr("Flash Memory Status"), tr(ok ? row->successText : row->failureText));
    receiveDebugOutput(QString::fromLatin1(ok ? row->successLog : row->failureLog));
    return true;
}
