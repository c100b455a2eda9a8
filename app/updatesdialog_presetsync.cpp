// Colour presets kept in step with the unit: the default presets, Reset, Send, Read
// and Sync.

#include "updatesdialog.h"

#include "defaultlutfolder.h"
#include "devicewords.h"
#include "lutreader.h"
#include "presetrules.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "commslog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QMutexLocker>

#include <algorithm>

// Keeps one preset image in memory, presetFlashImage, and moves it between the window and the
// unit. A reset clears the image, places it in the model's window, appends the files of the
// default folder, rebuilds it and has the worker write it; reinitializeLUTs() takes the same steps
// without a question. Sending writes the presets already there, and reading only asks the worker,
// whose answer is parsed later in presetAnswer(). The worker shares the image, so each step takes
// the shared mutex for itself and lets go before a box opens.
void updatesdialog::applyDefaultLUTs()
{
    const QString folder = m_defaultLutFolder.isEmpty()
        ? defaultLutFolder(QDir::fromNativeSeparators(QCoreApplication::applicationDirPath()))
        : QDir::fromNativeSeparators(m_defaultLutFolder);
    const QDir dir(folder);
    // A missing folder gives an empty list, so the loop below does nothing and the image stays as
    // the caller left it. The sorted order decides which file gets which slot.
    QStringList names = dir.exists() ? dir.entryList(QDir::Files) : QStringList();
    // Plain character order: upper case before lower case, "10" before "9".
    std::sort(names.begin(), names.end());

    const QString absolute = dir.absolutePath();
    receiveDebugOutput(QString::asprintf("Applying default LUT files from directory: %s\n", absolute.toUtf8().constData()));

    const PresetAreaWindow window = modelFeatures(currentModel.model).presetWindow;
    quint32 lutSize = 0;
    {
        QMutexLocker lock(comms->sharedMutex());
        lutSize = presetFlashImage.presetLutSize & 0xFF;
    }
    for (const QString& fileName : qAsConst(names)) {
        {
            // The count is checked before the file is read, so a full unit costs no parsing. The
            // lock ends with this block: reading a file under it would hold up the worker.
            QMutexLocker lock(comms->sharedMutex());
            if (presetFlashImage.presets.size() >= window.maxEntries) {
                qCDebug(lcPresets).noquote() << "Default LUTs: the unit holds no more presets, left out from" << fileName;
                return;
            }
        }
        const QString path = absolute + QLatin1Char('/') + fileName;
        Preset3DLUTStruct preset;
        preset.filePath = path;
        preset.name = defaultPresetName(fileName);
        preset.lutSize = quint8(lutSize);
        PresetFlashEntry entry;
        int byteCount = 0;
        // The reader writes its own reason to the debug log; the file is skipped quietly.
        if (!loadLutFile(path, preset.lutSize, preset.fileLutSize, byteCount, reinterpret_cast<quint8*>(preset.data.data())))
            continue;
        entry.dataLength = quint32(byteCount);
        receiveDebugOutput(QStringLiteral("LUT file read correctly!\n"));

        QMutexLocker lock(comms->sharedMutex());
        // The first file that does not fit ends the whole run; a smaller one later in the order is
        // not tried.
        if (!presetDataFits(presetFlashImage, entry.dataLength)) {
            lock.unlock();
            qCDebug(lcPresets).noquote() << "Default LUTs: the preset area is full, left out from" << fileName;
            return;
        }
        // The size before the append is the new index: with two presets in the image the third
        // gets slot 2. Entry and preset are appended under the same lock, so the two lists keep
        // matching positions.
        preset.slotIndex = quint8(presetFlashImage.presets.size());
        presetFlashImage.makeEntry(entry, preset);
        presetFlashImage.entries.append(entry);
        presetFlashImage.presets.append(preset);
    }
}

// Sets the preset window by model; Reset keeps a base that lies inside the model's window.
void updatesdialog::placePresetWindow(bool keepBase)
{
    const PresetAreaWindow window = modelFeatures(currentModel.model).presetWindow;
    QMutexLocker lock(comms->sharedMutex());
    presetFlashImage.end = window.end;
    const quint32 current = presetFlashImage.base;
    // Both bounds count as inside, so a base equal to window.entryTable is kept.
    const bool inside = current >= window.base && current <= window.entryTable;
    if (keepBase && inside) {
        // Rewinds to the base, so new data starts at the beginning of the area again.
        presetFlashImage.next = current;
        presetFlashImage.buildAreaHeader();
    } else {
        presetFlashImage.reset(window.base);
    }
}

void updatesdialog::on_editPresetsResetBtn_clicked()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Color Proccessing Status"),
                    QStringLiteral("This will erase any previously loaded LUTs.\nContinue?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);  // Enter erases nothing
    quint32 link = 0;
    // confirmWrite() also fails when the unit changed while the question was open. The link it
    // fills in travels with the write, tying it to the unit the user was asked about.
    if (!confirmWrite(box, &link))
        return;

    {
        QMutexLocker lock(comms->sharedMutex());
        // Emptied first, because applyDefaultLUTs() only appends and would number its slots after
        // the old presets.
        presetFlashImage.clear();
    }
    placePresetWindow(true);
    applyDefaultLUTs();
    {
        QMutexLocker lock(comms->sharedMutex());
        presetFlashImage.rebuild();
    }
    showBusyDialog(QStringLiteral("%1 Flash Memory Operation").arg(deviceTitleText),
                   QStringLiteral("Please wait.\nWriting LUTs to %1...").arg(deviceNameText));
    comms->requestPresetsWrite(&presetFlashImage, link);
}

void updatesdialog::reinitializeLUTs()
{
    // No question is asked here to supply a link, so it is taken before the image is touched.
    const quint32 link = comms->linkNumber();
    {
        QMutexLocker lock(comms->sharedMutex());
        presetFlashImage.clear();
    }
    placePresetWindow(false);
    applyDefaultLUTs();
    {
        QMutexLocker lock(comms->sharedMutex());
        presetFlashImage.rebuild();
    }
    showBusyDialog(QStringLiteral("%1 Color Processing Operation").arg(deviceTitleText),
                   QStringLiteral("Unable to read LUTs.\nReinitializing..."));
    comms->requestPresetsWrite(&presetFlashImage, link);
}

void updatesdialog::on_editPresetsApplyBtn_clicked()
{
    const quint32 link = comms->linkNumber();
    bool empty = false;
    {
        QMutexLocker lock(comms->sharedMutex());
        // Only the flag leaves the lock; the warning box below waits for the user and would hold
        // the mutex all that time.
        empty = presetFlashImage.presets.isEmpty();
        if (!empty)
            presetFlashImage.rebuild();
    }
    if (empty) {
        QMessageBox::warning(this, tr("%1 Color Processing Settings").arg(deviceTitleText),
                             tr("Error - No Presets were added!"));
        return;
    }
    showBusyDialog(QStringLiteral("%1 Flash Memory Operation").arg(deviceTitleText),
                   QStringLiteral("Please wait.\nWriting LUTs to %1...").arg(deviceNameText));
    comms->requestPresetsWrite(&presetFlashImage, link);
}

void updatesdialog::on_editPresetsLoadBtn_clicked()
{
    currentModel = comms->modelInfo();
    if (!colourVersionGatePassed()) {
        QMessageBox::information(this, tr("Flash Memory Status"),
                                 tr("Please update the Controller and the Video Processor firmware to the latest version."));
        receiveDebugOutput(
            QStringLiteral("Flash Memory Status - %1 firmware needs to be updated to the latest version.\n")
                .arg(deviceNameText));
        return;
    }
    showBusyDialog(QStringLiteral("%1 Flash Memory Operation").arg(deviceTitleText),
                   QStringLiteral("Please wait.\nReading LUTs from %1...").arg(deviceNameText));
    comms->requestPresetsRead();
}

void updatesdialog::on_editPresetsSyncBtn_clicked()
{
    const QByteArray radio = comms->radioInfo();
    if (!comms->isConnected() || quint8(radio.at(0)) == 0) {
        QMessageBox::warning(this, tr("%1 Color Processing Settings").arg(deviceTitleText),
                             tr("Error - Cannot communicate with %1!").arg(deviceNameText));
        return;
    }
    on_editPresetsLoadBtn_clicked();
    // Sent even when the version check inside the Read slot stopped the read, as that slot reports
    // nothing back.
    sendUsageEvent(QStringLiteral("Color Management"), QStringLiteral("Sync"));
}
