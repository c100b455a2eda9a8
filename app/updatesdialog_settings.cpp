// The Settings tab's buttons and the Screen Controls tab: each runs the same road of
// link check, value check, dialog, busy dialog, request and status-log line; the
// worker's answer comes back through setFinished.

#include "updatesdialog.h"

#include "apiconfiguration.h"
#include "apihighqualitymodedialog.h"
#include "audiophasecontroldialog.h"
#include "configfreqchannelsdialog.h"
#include "configuration.h"
#include "devicewords.h"
#include "fancontroldialog.h"
#include "googleanalytics.h"
#include "analyticsacceptdialog.h"
#include "highqualitymodedialog.h"
#include "osdnamedialog.h"
#include "ostraconfiguration.h"
#include "pylomodels.h"
#include "regioncode.h"
#include "uplinkmodedialog.h"
#include "ui_updatesdialog.h"

#include <QMessageBox>
#include <QProgressBar>

#include <cstring>

namespace {

// Runs the settings buttons from one table. settingButtons() holds a row per button with the
// functions that fill its dialog, take the choice and send it, and runSetting() walks a row from
// link check to request. settingsLinkCheck() must come first, because it records the link that
// runSettingsDialog() compares with and the request carries. While a dialog or a write question is
// open, closeSettingsDialogIfUnitChanged() can reject it, and the unit is compared once more after
// an accepted one closes. confirmWrite() gives questions the same guard. Remote keys take a
// shorter way through sendIrCommand(), with no dialog.
QString settingsTitle()
{
    return updatesdialog::tr("%1 Settings").arg(deviceTitleText);
}

} // namespace

// The link check every settings button and remote key starts with: a connected unit
// whose radio has reported its version.
bool updatesdialog::radioReachable() const
{
    const QByteArray radio = comms->radioInfo();
    // isEmpty() is tested before at(0), which must not be called on an empty array.
    return comms->isConnected() && !radio.isEmpty() && radio.at(0) != 0;
}

// Shows the warning itself, so a caller that gets false just stops.
bool updatesdialog::settingsLinkCheck()
{
    // Taken before anything is read of the unit, so all that is read belongs to this
    // link or a later one; the worker refuses the request on any other.
    m_settingsLink = comms->linkNumber();
    if (radioReachable())
        return true;
    QMessageBox::warning(this, settingsTitle(), tr("Error - Cannot communicate with %1!").arg(deviceNameText),
                         QMessageBox::Ok);
    return false;
}

// Asked only for rows that set checksValue, so that their dialog is not opened on a value the
// worker does not know.
bool updatesdialog::settingsValueCheck(quint64 bit)
{
    if (comms->settingKnown(bit))
        return true;
    QMessageBox::warning(this, settingsTitle(), tr("Error - Couldn't read settings. Please try again"),
                         QMessageBox::Ok);
    return false;
}

void updatesdialog::showSettingsBusy()
{
    showBusyDialog(QStringLiteral("%1 Settings").arg(deviceTitleText), QStringLiteral("Applying changes..."));
}

void updatesdialog::logSettings(const char* line)
{
    receiveDebugOutput(QString::fromLatin1(line).arg(deviceTitleText));
}

// Returns Accepted only when the dialog was accepted and the unit is still the one it was opened
// on. It takes a snapshot of that unit, runs the dialog, and compares.
int updatesdialog::runSettingsDialog(QDialog* dialog)
{
    m_settingsUnit = comms->modelInfo();
    m_settingsLinkMode = comms->usbCommsMode();
    m_settingsShownModel = currentModel.model;
    m_settingsClosedForUnit = false;
    // exec() keeps handling events, so a unit change can reach closeSettingsDialogIfUnitChanged()
    // while it runs. The pointer is set just for that time and cleared at once, so no later change
    // rejects a closed dialog.
    m_openSettingsDialog = dialog;
    const int result = dialog->exec();
    m_openSettingsDialog = nullptr;
    // The worker may have moved to another unit before its notice reached us.
    if (m_settingsClosedForUnit || (result == QDialog::Accepted && settingsUnitChanged())) {
        // A dialog the user cancelled is not compared: nothing was going to be sent, so there is
        // nothing to report.
        logNothingSentForUnitChange();
        return QDialog::Rejected;
    }
    return result;
}

// Said once for each dialog or question that the change closed or whose answer it dropped.
void updatesdialog::logNothingSentForUnitChange()
{
    receiveDebugOutput(QStringLiteral("Connection Status - The unit changed; nothing was sent.\n"));
}

// The worker's present link and identity, not the notices still queued: a late notice
// of the link the dialog was opened on changes nothing.
bool updatesdialog::settingsUnitChanged() const
{
    const PyloModelInfo now = comms->modelInfo();
    // Any single difference counts. Serial and revision tell apart two units of the same model,
    // the link number catches a new link to the same unit, and the shown model catches a window
    // that has moved on to another model since the dialog opened.
    return !radioReachable() || comms->linkNumber() != m_settingsLink || comms->usbCommsMode() != m_settingsLinkMode
        || now.model != m_settingsUnit.model || now.serial != m_settingsUnit.serial
        || now.revision != m_settingsUnit.revision || currentModel.model != m_settingsShownModel;
}

void updatesdialog::closeSettingsDialogIfUnitChanged()
{
    if (m_openSettingsDialog && settingsUnitChanged()) {
        // Set before reject(), so that runSettingsDialog() can tell this closing from the user's
        // own Cancel. The question below is handled the same way.
        m_settingsClosedForUnit = true;
        m_openSettingsDialog->reject();
    }
    if (m_openWriteQuestion && writeQuestionUnitChanged()) {
        m_questionClosedForUnit = true;
        m_openWriteQuestion->reject();
    }
}

// True only for a Yes given while the unit stayed the same. The link is filled in whatever the
// answer, but is of use only with true.
bool updatesdialog::confirmWrite(QMessageBox& box, quint32* link)
{
    m_questionLink = comms->linkNumber();
    m_questionConnected = comms->isConnected();
    m_questionLinkMode = comms->usbCommsMode();
    m_questionUnit = comms->modelInfo();
    m_questionShownModel = currentModel.model;
    *link = m_questionLink;
    m_questionClosedForUnit = false;
    m_openWriteQuestion = &box;
    box.exec();
    m_openWriteQuestion = nullptr;
    // The box must have a Yes button. Without one button() gives null, and a box closed with no
    // button clicked would compare equal to it.
    const bool yes = box.clickedButton() == box.button(QMessageBox::Yes);
    if (m_questionClosedForUnit || (yes && writeQuestionUnitChanged())) {
        logNothingSentForUnitChange();
        return false;
    }
    return yes;
}

// As for a settings dialog, but a question asked with no unit stays one: the worker
// answers its write with the failure, and a unit linked meanwhile is another unit.
bool updatesdialog::writeQuestionUnitChanged() const
{
    const PyloModelInfo now = comms->modelInfo();
    return comms->linkNumber() != m_questionLink || comms->isConnected() != m_questionConnected
        || comms->usbCommsMode() != m_questionLinkMode || now.model != m_questionUnit.model
        || now.serial != m_questionUnit.serial || now.revision != m_questionUnit.revision
        || currentModel.model != m_questionShownModel;
}

namespace {

constexpr const char* Restarts = "Setting changed successfully. Your device will restart now.";
constexpr const char* ApplyFailed = "Error - Failed to apply setting!";

using Shown = updatesdialog::Shown;
using Facts = updatesdialog::ButtonFacts;

Shown shownIf(bool show)
{
    return show ? Shown::Show : Shown::Hide;
}

Shown always(const Facts&) { return Shown::Show; }
Shown hidden(const Facts&) { return Shown::Hide; }
Shown unchanged(const Facts&) { return Shown::Unchanged; }

// Modes 0 to 2 are the dialogs' table.
bool modeInTable(quint8 mode, int, int)
{
    // Model and side go unnamed because the check has to share regionValid()'s signature to fit
    // the same table field.
    return mode <= 2;
}

// The codes allowed depend on the radio family, and the library radio is asked first. Code 5
// passes with the API radio, but not with the library radio on a side other than SideRx, nor with
// the rest, which take 2, 3, 4 and 7.
bool regionValid(quint8 region, int model, int side)
{
    const ModelFeatures features = modelFeatures(model);
    if (features.libraryRadio) {
        if (side == SideRx)
            return true;
        return region == 10 || region == 13 || region == 16 || region == 17 || region == 18 || region == 20;
    }
    if (features.apiRadio)
        return region == 5 || region == 10 || region == 13 || region == 16 || region == 17 || region == 18 || region == 20;
    return region == 2 || region == 3 || region == 4 || region == 7;
}

// The dialog, set to the unit's value.
template <class Dialog, class Setter, class Value>
QDialog* setTo(Dialog* dialog, Setter set, Value value)
{
    (dialog->*set)(value);
    // Returning the dialog lets a row set it and hand it over in one expression. Setter and value
    // are separate template parameters, so a quint8 can go to a setter that takes an int.
    return dialog;
}

// The dialogs keep OK off while they show no value; this only guards that.
bool byteChosen(int chosen, updatesdialog::SettingChoice& choice)
{
    // Out of range is refused, not cut: 256 would become 0 in the quint8 and be sent as if 0 had
    // been chosen.
    if (chosen < 0 || chosen > 0xFF)
        return false;
    choice.value = quint8(chosen);
    return true;
}

} // namespace

// The functions in the rows are lambdas without captures and get the window as a parameter, so one
// table serves whichever window calls. Being written inside a member function gives them access to
// the private members.
updatesdialog::SettingButtons updatesdialog::settingButtons()
{
    using namespace SettingRequestBits;
    using W = updatesdialog;
    using Choice = SettingChoice;
    // Static, so the rows outlive the call: settingButton() returns pointers to them.
    static const SettingButton rows[] = {
        {Region, &Ui_updatesdialog::selectRegionButton, true, always,
         [](const Facts& f) { return f.features.libraryRadio && f.side != SideTx ? Shown::Hide : Shown::Unchanged; },
         true,
         [](W& w) -> QDialog* {
             const quint8 code = w.comms->settingValue(Region);
             // The event is filled in either way but is sent only while analyticsDialog->enabled
             // is set.
             w.analytics->resetEvent();
             w.analytics->currentEvent.category = QStringLiteral("Configuration");
             w.analytics->currentEvent.action = QStringLiteral("Edit Region");
             w.analytics->currentEvent.label = QString::fromLatin1(regionFamily(code));
             if (w.analyticsDialog->enabled)
                 w.analytics->sendEvent(w.analytics->currentEvent);
             const ModelFeatures features = modelFeatures(w.currentModel.model);
             // Same order as in regionValid(): library radio, then API radio, then the rest. The
             // take function below relies on these three dialog types being the only ones.
             if (features.libraryRadio)
                 return setTo(w.ostraConfigurationDialog.use(), &ostraconfiguration::setRegion, code);
             if (features.apiRadio)
                 return setTo(w.apiConfigurationDialog.use(), &apiconfiguration::setRegion, code);
             return setTo(w.configurationDialog.use(), &Configuration::setRegion, code);
         },
         [](W&, QDialog* dialog, Choice& choice) {
             // The type of the dialog tells which one was opened, so the model need not be asked
             // again.
             if (auto* library = qobject_cast<ostraconfiguration*>(dialog))
                 return byteChosen(library->region(), choice);
             if (auto* api = qobject_cast<apiconfiguration*>(dialog))
                 return byteChosen(api->region(), choice);
             return byteChosen(static_cast<Configuration*>(dialog)->region(), choice);
         },
         [](PyloCommsThread& worker, const Choice& choice, quint32 link) { worker.requestRegion(&choice.value, link); },
         "%1 Settings - applying new Region Setting.\n",
         {InfoBox, "%1 Region Setting", Restarts, "%1 Region Setting - Action request succeeded.\n"},
         {WarningBox, "%1 Region Setting", ApplyFailed, "%1 Region Setting - Failed to apply Setting.\n"},
         "The Region Setting is invalid! Please go to the Settings Tab to select and set the Region. ", regionValid},
        {Channels, &Ui_updatesdialog::selectFreqChannelsButton, false,
         [](const Facts& f) {
             return shownIf(f.features.channelSelection || (!f.features.libraryRadio && f.selectFrequencies));
         },
         unchanged, true,
         [](W& w) -> QDialog* {
             const quint8 region = w.comms->settingValue(Region);
             quint8 list[kChannelListBytes] = {};
             quint8 count = 0;
             w.comms->channelList(list, &count);
             w.sendUsageEvent(QStringLiteral("Configuration"), QStringLiteral("Edit Channels"));
             // Asks the worker for the model, not currentModel; the take function does the same,
             // so filling and reading back choose the same kind of list.
             const ModelFeatures features = modelFeatures(w.comms->modelInfo().model);
             ConfigFreqChannelsDialog* dialog = w.configFreqChannelsDialog.use();
             if (features.apiRadio) {
                 quint8 bandwidth = 0;
                 w.comms->channelOption(&bandwidth);
                 // Where the request always carries 40 MHz, the rows are the 40 MHz channels.
                 if (!features.bandwidthChoice)
                     bandwidth = 0;
                 // The state has to be handed over before loadGen3Channels(), which takes no
                 // arguments of its own.
                 dialog->setChannelState(list, count, region, bandwidth, features.twentyMhzChannels);
                 dialog->loadGen3Channels();
             } else {
                 dialog->loadGen2Channels(list, region);
             }
             return dialog;
         },
         [](W& w, QDialog* opened, Choice& choice) {
             auto* dialog = static_cast<ConfigFreqChannelsDialog*>(opened);
             const ModelFeatures features = modelFeatures(w.comms->modelInfo().model);
             quint8 list[kChannelListBytes] = {};
             choice.withOption = features.apiRadio;
             if (choice.withOption) {
                 // 1 only when the model offers the choice and 20 MHz is chosen. Without the
                 // choice it is 0, whatever the dialog says, matching the bandwidth set when it
                 // was filled.
                 choice.option = features.bandwidthChoice && dialog->is20MHz() ? 1 : 0;
                 dialog->excludedChannelsGen3(list, &choice.count, choice.option != 0);
             } else {
                 dialog->excludedChannelsGen2(list);
             }
             // The whole array is kept, zeros after the last channel included, so the request has
             // kChannelListBytes bytes to read whatever the count.
             choice.bytes = QByteArray(reinterpret_cast<const char*>(list), sizeof list);
             return true;
         },
         [](PyloCommsThread& worker, const Choice& choice, quint32 link) {
             const auto* list = reinterpret_cast<const quint8*>(choice.bytes.constData());
             // withOption picks the request form: with count and option for the API radio, the
             // bare list for the others.
             if (choice.withOption)
                 worker.requestChannelsEx(list, &choice.count, &choice.option, link);
             else
                 worker.requestChannels(list, link);
         },
         "%1 Settings - applying new Frequencies Setting.\n",
         {InfoBox, "%1 Frequency Channels Setting", Restarts, "%1 Frequency Channels Setting - Action request succeeded.\n"},
         {WarningBox, "%1 Frequency Channels Setting", ApplyFailed,
          "%1 Frequency Channels Setting - Failed to apply Setting.\n"},
         nullptr, nullptr},
        {FanMode, &Ui_updatesdialog::selectFanModeButton, false,
         [](const Facts& f) {
             // A ControllerLinkOnly model shows the button on the controller link and hides it on
             // any other; AnyLink does not look at f.mode.
             return shownIf(f.features.fanMode == FanModeSupport::AnyLink
                            || (f.features.fanMode == FanModeSupport::ControllerLinkOnly && f.mode == UsbCommsController));
         },
         unchanged, false,
         [](W& w) {
             return setTo(w.fanControlDialog.use(), &FanControlDialog::setFanMode, w.comms->settingValue(FanMode));
         },
         [](W&, QDialog* dialog, Choice& choice) {
             return byteChosen(static_cast<FanControlDialog*>(dialog)->fanMode(), choice);
         },
         [](PyloCommsThread& worker, const Choice& choice, quint32 link) { worker.requestFanMode(&choice.value, link); },
         "%1 Settings - applying new fan operation mode setting.\n",
         {InfoBox, "%1 Fan Mode Setting", "Setting changed successfully.", "%1 Fan Mode Setting - Action request succeeded.\n"},
         {InfoBox, "%1 Fan Mode Setting", ApplyFailed, "%1 Fan Mode Setting - Failed to apply Setting.\n"},
         "The Fan Mode Setting is invalid! Please go to the Settings Tab to select and set the Fan Mode. ", modeInTable},
        // Hidden from the start, and never shown: the feature is complete but unreachable.
        {AudioPhase, &Ui_updatesdialog::setAudioPhaseButton, false, unchanged, unchanged, false,
         [](W& w) {
             return setTo(w.audioPhaseControlDialog.use(), &AudioPhaseControlDialog::setAudioPhaseMode,
                          w.comms->settingValue(AudioPhase));
         },
         [](W&, QDialog* dialog, Choice& choice) {
             return byteChosen(static_cast<AudioPhaseControlDialog*>(dialog)->audioPhaseMode(), choice);
         },
         [](PyloCommsThread& worker, const Choice& choice, quint32 link) { worker.requestAudioPhase(&choice.value, link); },
         "%1 Settings - Applying new Audio Phase Detection setting.\n",
         {InfoBox, "%1 Audio Phase Detection Setting",
          "Setting changed successfully. You will need to power cycle %1 before the settings will take effect.",
          "%1 Audio Phase Detection  Setting - Action request succeeded.\n"},
         {WarningBox, "%1 Audio Phase Detection Setting", ApplyFailed,
          "%1 Audio Phase Detection Setting - Failed to apply Setting.\n"},
         "The Audio Phase Detection Setting is invalid! Please go to the Settings Tab to select and set the Audio "
         "Phase Detection Mode. ",
         modeInTable},
        {OsdName, &Ui_updatesdialog::setTxNameButton, false, hidden,
         [](const Facts& f) { return f.features.libraryRadio || f.side == SideTx ? Shown::Show : Shown::Unchanged; },
         true,
         [](W& w) -> QDialog* {
             char name[30] = {};
             w.comms->osdName(name);
             osdnamedialog* dialog = w.osdNameDialog.use();
             dialog->setOsdName(name);
             return dialog;
         },
         [](W&, QDialog* dialog, Choice& choice) {
             char name[30] = {};
             static_cast<osdnamedialog*>(dialog)->osdName(name);
             // sizeof gives all 30 bytes, padding included, where a plain string copy would stop
             // at the first zero. requestOsdName() is passed no length, so it gets a buffer of
             // fixed size.
             choice.bytes = QByteArray(name, sizeof name);
             return true;
         },
         [](PyloCommsThread& worker, const Choice& choice, quint32 link) {
             worker.requestOsdName(choice.bytes.constData(), link);
         },
         "%1 Settings - Applying new Tx Osd name setting.\n",
         {InfoBox, "%1 TX OSD Name Setting", Restarts, "%1 TX OSD Name Setting - Action request succeeded.\n"},
         {WarningBox, "%1 TX OSD Name Setting", ApplyFailed, "%1 TX OSD Name Setting - Failed to apply Setting.\n"},
         nullptr, nullptr},
        {HighQualityMode, &Ui_updatesdialog::setHighQualityModeButton, false, hidden,
         [](const Facts& f) {
             // Unchanged, not Hide, when a condition fails: hiding is left to the row's other
             // rule. The broadcast row below works the same way.
             return !f.features.libraryRadio && f.side == SideTx && f.features.qualityMode ? Shown::Show
                                                                                            : Shown::Unchanged;
         },
         true,
         [](W& w) -> QDialog* {
             const quint8 mode = w.comms->settingValue(HighQualityMode);
             if (modelFeatures(w.currentModel.model).apiRadio)
                 return setTo(w.apiHighQualityModeDialog.use(), &apihighqualitymodedialog::setQualityMode, mode);
             return setTo(w.highQualityModeDialog.use(), &highqualitymodedialog::setHighQualityMode, mode);
         },
         [](W&, QDialog* dialog, Choice& choice) {
             if (auto* api = qobject_cast<apihighqualitymodedialog*>(dialog))
                 return byteChosen(api->qualityMode(), choice);
             return byteChosen(static_cast<highqualitymodedialog*>(dialog)->highQualityMode(), choice);
         },
         [](PyloCommsThread& worker, const Choice& choice, quint32 link) {
             worker.requestHighQualityMode(&choice.value, link);
         },
         "%1 Settings - Applying new Quality setting.\n",
         {InfoBox, "%1 High Quality Setting", Restarts, "%1 High Quality Setting - Action request succeeded.\n"},
         {WarningBox, "%1 High Quality Setting", ApplyFailed, "%1 High Quality Setting - Failed to apply Setting.\n"},
         nullptr, nullptr},
        {BroadcastMode, &Ui_updatesdialog::setBroadcastModeButton, false, hidden,
         [](const Facts& f) {
             return !f.features.libraryRadio && f.side == SideTx && f.features.broadcastMode ? Shown::Show
                                                                                              : Shown::Unchanged;
         },
         true,
         [](W& w) {
             return setTo(w.uplinkModeDialog.use(), &uplinkmodedialog::setBroadcastMode,
                          w.comms->settingValue(BroadcastMode));
         },
         [](W&, QDialog* dialog, Choice& choice) {
             // A yes or no needs no range check, so this choice is always taken.
             choice.value = static_cast<uplinkmodedialog*>(dialog)->isBroadcastMode() ? 1 : 0;
             return true;
         },
         [](PyloCommsThread& worker, const Choice& choice, quint32 link) {
             worker.requestBroadcastMode(&choice.value, link);
         },
         "%1 Settings - Applying new uplink mode setting.\n",
         {InfoBox, "%1 Broadcasting Setting", Restarts, "%1 Broadcasting Setting - Action request succeeded.\n"},
         {WarningBox, "%1 Broadcasting Setting", ApplyFailed, "%1 Broadcasting Setting - Failed to apply Setting.\n"},
         nullptr, nullptr},
    };
    return SettingButtons(rows);
}

// Returns null for an id that is no button's own, combined ids included; setFinished() then uses
// its own tables.
const updatesdialog::SettingButton* updatesdialog::settingButton(quint64 bit)
{
    for (const SettingButton& row : settingButtons()) {
        if (row.bit == bit)
            return &row;
    }
    return nullptr;
}

// The road of every settings button: the link (and the value) checked, its dialog on
// the unit's value, and only for the unit it was opened on, the busy dialog and the
// request carrying that link.
void updatesdialog::runSetting(quint64 bit)
{
    const SettingButton* row = settingButton(bit);
    // The order matters: the link check records m_settingsLink before any value is asked for, and
    // with no link the user sees just that warning, not the one about unread settings as well.
    if (!row || !settingsLinkCheck() || (row->checksValue && !settingsValueCheck(bit)))
        return;
    QDialog* dialog = row->prepare(*this);
    if (runSettingsDialog(dialog) != QDialog::Accepted)
        return;
    SettingChoice choice;
    if (!row->take(*this, dialog, choice))
        return;
    showSettingsBusy();
    // Carries the link from the check at the start, not the present one, so the worker refuses it
    // if the unit changed in between. The row passes pointers into choice, which lives only until
    // this method returns.
    row->send(*comms, choice, m_settingsLink);
    logSettings(row->applying);
}

// The names follow Qt's pattern of on_, object name and _clicked, by which setupUi() connects
// slots; a renamed slot still compiles but is no longer connected.
void updatesdialog::on_selectRegionButton_clicked() { runSetting(SettingRequestBits::Region); }
void updatesdialog::on_selectFreqChannelsButton_clicked() { runSetting(SettingRequestBits::Channels); }
void updatesdialog::on_selectFanModeButton_clicked() { runSetting(SettingRequestBits::FanMode); }
void updatesdialog::on_setAudioPhaseButton_clicked() { runSetting(SettingRequestBits::AudioPhase); }
void updatesdialog::on_setTxNameButton_clicked() { runSetting(SettingRequestBits::OsdName); }
void updatesdialog::on_setHighQualityModeButton_clicked() { runSetting(SettingRequestBits::HighQualityMode); }
void updatesdialog::on_setBroadcastModeButton_clicked() { runSetting(SettingRequestBits::BroadcastMode); }

// ---- screen controls ----

void updatesdialog::sendIrCommand(quint8 key)
{
    // Taken before the check, for the same reason as in settingsLinkCheck().
    const quint32 link = comms->linkNumber();
    if (!radioReachable()) {
        QMessageBox::warning(this, tr("%1 Controls").arg(deviceTitleText),
                             tr("Error - Cannot communicate with %1!").arg(deviceNameText), QMessageBox::Ok);
        receiveDebugOutput(QStringLiteral("Screen Controls - Action request failed: no comms with %1.\n").arg(deviceNameText));
        return;
    }
    showBusyDialog(QStringLiteral("%1 Controls").arg(deviceTitleText), QStringLiteral("Sending control command..."));
    // The keys used below run from 0 to 127, so they keep their value as a char whether it is
    // signed or not.
    comms->requestIrKey(char(key), link);
}

// The click is logged before the link check, so the log shows it even when nothing is sent.
void updatesdialog::pressRemoteKey(const char* name, quint8 key)
{
    receiveDebugOutput(QStringLiteral("Screen Controls - \"%1\" button clicked.\n").arg(QLatin1String(name)));
    sendIrCommand(key);
}

// The logged name can differ from the slot's: Setup logs Menu, Open logs Source and Esc logs Exit.
void updatesdialog::on_irCmdSetupBtn_clicked() { pressRemoteKey("Menu", 10); }
void updatesdialog::on_irCmdStatusBtn_clicked() { pressRemoteKey("Status", 127); }
void updatesdialog::on_irCmdUpBtn_clicked() { pressRemoteKey("Up", 16); }
void updatesdialog::on_irCmdLeftBtn_clicked() { pressRemoteKey("Left", 4); }
void updatesdialog::on_irCmdSelectBtn_clicked() { pressRemoteKey("OK", 8); }
void updatesdialog::on_irCmdRightBtn_clicked() { pressRemoteKey("Right", 7); }
void updatesdialog::on_irCmdDownBtn_clicked() { pressRemoteKey("Down", 31); }
void updatesdialog::on_irCmdOpenBtn_clicked() { pressRemoteKey("Source", 13); }
void updatesdialog::on_irCmdEscBtn_clicked() { pressRemoteKey("Exit", 11); }
void updatesdialog::on_irCmdAddBtn_clicked() { pressRemoteKey("Add", 30); }
void updatesdialog::on_irCmdDeleteBtn_clicked() { pressRemoteKey("Delete", 2); }
void updatesdialog::on_irCmdInput1Btn_clicked() { pressRemoteKey("Input 1", 1); }
void updatesdialog::on_irCmdInput2Btn_clicked() { pressRemoteKey("Input 2", 9); }
// 0 is a key code like the others here, so it cannot serve as a mark for no key.
void updatesdialog::on_irCmdInput3Btn_clicked() { pressRemoteKey("Input 3", 0); }
// Inputs 4 to 8 follow in a row from 100, so input n sends 96 + n; inputs 1 to 3 do not fit that
// pattern and send 1, 9 and 0.
void updatesdialog::on_irCmdInput4Btn_clicked() { pressRemoteKey("Input 4", 100); }
void updatesdialog::on_irCmdInput5Btn_clicked() { pressRemoteKey("Input 5", 101); }
void updatesdialog::on_irCmdInput6Btn_clicked() { pressRemoteKey("Input 6", 102); }
void updatesdialog::on_irCmdInput7Btn_clicked() { pressRemoteKey("Input 7", 103); }
void updatesdialog::on_irCmdInput8Btn_clicked() { pressRemoteKey("Input 8", 104); }
