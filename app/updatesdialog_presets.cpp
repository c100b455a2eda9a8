// The Color Processing tab's live LUT, preset list and preset table. The tab is removed
// at start-up, but the slots stay whole: the defaults rebuild and the link display use
// the table and the button states.

#include "updatesdialog.h"

#include "appsettings.h"
#include "devicewords.h"
#include "googleanalytics.h"
#include "headerfont.h"
#include "analyticsacceptdialog.h"
#include "hwlayout.h"
#include "lutformats.h"
#include "lutreader.h"
#include "presetrules.h"
#include "presetseditdialog.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "versionorder.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int CentredCell = Qt::AlignHCenter | Qt::AlignVCenter;  // 132

// A LUT stored at its own size reads "33x33x33". One of size 33 stored at 17 reads
// "33x33x33->17x17x17".
QString sizeText(const Preset3DLUTStruct& preset)
{
    const QString a = QString::number(preset.fileLutSize);
    QString text = a + QLatin1Char('x') + a + QLatin1Char('x') + a;
    if (preset.fileLutSize != preset.lutSize) {
        const QString b = QString::number(preset.lutSize);
        text += QStringLiteral("->") + b + QLatin1Char('x') + b + QLatin1Char('x') + b;
    }
    return text;
}

// The file's name after its last '/', cut before its first '.'.
QString presetNameFromFile(const QString& path)
{
    // Without a slash lastIndexOf() gives -1, so mid(0) keeps the whole path.
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // "film.v2.cube" gives "film". Without a dot indexOf() gives -1, and left(-1) returns the full
    // name. A name that starts with a dot gives an empty one.
    return fileName.left(fileName.indexOf(QLatin1Char('.')));
}

// The low byte is the major number and the high byte the minor one, so 0x0601 reads "1.6".
QString versionGateText(quint16 controller)
{
    return QString::asprintf("%u.%u", uint(controller & 0xFF), uint(controller >> 8));
}

QString videoProcessorText(const QByteArray& v)
{
    // Missing bytes count as 0, so an empty array gives "0.0.0". The cast to quint8 keeps a byte
    // of 128 or more from turning negative before it is widened.
    auto byte = [&](int i) { return v.size() > i ? uint(quint8(v.at(i))) : 0u; };
    return QString::asprintf("%u.%u.%u", byte(0), byte(1), byte(2));
}

} // namespace

// Library models always pass; the others need controller 1.6 and video processor 2.2.0.
bool updatesdialog::colourVersionGatePassed() const
{
    // The library test looks at currentModel, not at the link, so a caller has to refresh
    // currentModel from comms->modelInfo() first.
    return colourFirmware(modelFeatures(currentModel.model).libraryRadio,
                          versionGateText(comms->controllerVersion()),
                          videoProcessorText(comms->videoProcessorVersion()))
        .ready();
}

// ---- the table and the buttons ----

void updatesdialog::setUpPresetTable()
{
    QTableWidget* table = ui->editPresetsTableWidget;
    QHeaderView* header = table->horizontalHeader();
    header->setFixedHeight(25);
    QFont font = header->font();
    font.setBold(true);
    font.setItalic(true);
    setHeaderFont(header, font);
    // The three columns hold the name, the type and the size, in the order in which setPresetRow()
    // fills them.
    table->setColumnWidth(0, 200);
    table->setColumnWidth(1, 70);
    table->setColumnWidth(2, 180);
    // Tab then moves the focus out of the table instead of from cell to cell.
    table->setTabKeyNavigation(false);
}

// The nine edit buttons are first shown or hidden together, and the sync button is set on its own.
// The switch then adds what is special to a state, so it must run after the loop.
void updatesdialog::setPresetButtonState(PresetButtonState state)
{
    QPushButton* const editButtons[] = {ui->editPresetsUpBtn,   ui->editPresetsDownBtn,  ui->editPresetsAddBtn,
                                        ui->editPresetsModifyBtn, ui->editPresetsDeleteBtn, ui->editPresetsLoadBtn,
                                        ui->editPresetsApplyBtn, ui->editPresetsResetBtn, ui->loadLutUploadBtn};
    const bool edit = state == PresetButtonState::Edit;
    for (QPushButton* button : editButtons)
        button->setVisible(edit);
    ui->editPresetsSyncBtn->setVisible(state == PresetButtonState::Initial || state == PresetButtonState::Sync);
    switch (state) {
    // The live LUT buttons are shown here, and none of the other states hides them again.
    case PresetButtonState::Initial:
        ui->loadLutOnBtn->show();
        ui->loadLutOffBtn->show();
        ui->loadLutSplitBtn->show();
        break;
    case PresetButtonState::Edit: {
        int held;
        {
            // A locker given a null mutex does nothing, so this state can also be set while comms
            // is null.
            QMutexLocker lock(comms ? comms->sharedMutex() : nullptr);
            held = presetFlashImage.presets.size();
        }
        // Upload sends a preset from the list, so it needs at least one to be held.
        ui->loadLutUploadBtn->setEnabled(held > 0);
        break;
    }
    case PresetButtonState::Sync:
        ui->loadLutUploadBtn->setEnabled(false);
        break;
    case PresetButtonState::ResetOnly:
        // The loop above has just hidden this button with the others; here it alone comes back.
        ui->editPresetsResetBtn->show();
        ui->loadLutUploadBtn->setEnabled(false);
        break;
    }
}

// The row must already exist, so callers insert it first. Setting a cell that is already filled
// deletes its old item, which lets the modify handler call this on a row in use.
void updatesdialog::setPresetRow(int row, const Preset3DLUTStruct& preset, const PresetFlashEntry& entry)
{
    const QString texts[] = {preset.name, presetFlashImage.presetTypeName(entry), sizeText(preset)};
    for (int column = 0; column < 3; ++column) {
        auto* item = new QTableWidgetItem(texts[column]);
        item->setTextAlignment(CentredCell);
        ui->editPresetsTableWidget->setItem(row, column, item);
    }
}

// The presets come in as a copy and the entries are copied under the lock here. Callers must have
// released the mutex before they call, as the delete and move code does.
void updatesdialog::updatePresetsDisplay(QVector<Preset3DLUTStruct> PresetsVector)
{
    QTableWidget* table = ui->editPresetsTableWidget;
    table->clearContents();
    table->setRowCount(0);
    QVector<PresetFlashEntry> entries;
    {
        QMutexLocker lock(comms->sharedMutex());
        entries = presetFlashImage.entries;
    }
    for (int i = 0; i < PresetsVector.size(); ++i) {
        table->insertRow(i);
        // value() gives a default entry when there are fewer entries than presets, where at()
        // would fail.
        setPresetRow(i, PresetsVector.at(i), entries.value(i));
    }
}

// Only the display and the changed flag are reset; the presets held in presetFlashImage stay.
void updatesdialog::resetPresetsDisplay()
{
    setPresetButtonState(PresetButtonState::Initial);
    ui->editPresetsTableWidget->clearContents();
    ui->editPresetsTableWidget->setRowCount(0);
    presetsChanged = false;
}

// The event is filled in even when analytics are off, but it is sent only if the user's choice in
// the dialog allows it. An empty label leaves the field as resetEvent() set it.
void updatesdialog::sendColourEvent(const QString& action, const QString& label)
{
    analytics->resetEvent();
    analytics->currentEvent.category = QStringLiteral("Color Management");
    analytics->currentEvent.action = action;
    if (!label.isEmpty())
        analytics->currentEvent.label = label;
    if (analyticsDialog->enabled)
        analytics->sendEvent(analytics->currentEvent);
}

// ---- the live LUT ----

void updatesdialog::on_loadLutOnBtn_clicked()
{
    // As with the off and split buttons, the request carries the number of the link that is there
    // at the click.
    comms->requestLutOn(comms->linkNumber());
}

void updatesdialog::on_loadLutOffBtn_clicked()
{
    comms->requestLutOff(comms->linkNumber());
}

void updatesdialog::on_loadLutSplitBtn_clicked()
{
    comms->requestSplitScreen(comms->linkNumber());
}

// For callers with no reason to keep an earlier link number, such as a change in the watched file.
void updatesdialog::startLutUpload(const QString& label)
{
    startLutUpload(label, comms->linkNumber());
}

// The upload buffer must be filled before this is called, because the request passes a pointer to
// the shared image and not a copy of the data. The label needs a %1 for the device name.
void updatesdialog::startLutUpload(const QString& label, quint32 link)
{
    showBusyDialog(QStringLiteral("%1 Color Processing Operation").arg(deviceTitleText), label.arg(deviceNameText));
    // The flag is set before the request goes out, since lutUploadAnswered() ignores an answer
    // that finds it false.
    m_lutUploadRunning = true;
    comms->requestLutUpload(&presetFlashImage, link);
}

void updatesdialog::on_loadLutBrowseBtn_clicked()
{
    // The file is read at the size of the unit that was there when the browse began.
    const quint32 link = comms->linkNumber();
    // Read before the field is overwritten, because the old path is needed further down to end its
    // watch.
    const QString previous = ui->loadLutFilenameLineEdit->text();
    QString folder;
    loadPackageFileLocation(folder);
    const QString path = QFileDialog::getOpenFileName(this, tr("Open File"), folder, lutFileDialogFilter());
    // The field is set even when the dialog was cancelled, which empties it.
    ui->loadLutFilenameLineEdit->setText(path);
    if (path.isEmpty())
        return;
    savePackageFileLocation(QFileInfo(path).absolutePath());

    // The gate check below reads currentModel, so it has to be brought up to date first.
    currentModel = comms->modelInfo();
    if (!colourVersionGatePassed()) {
        QMessageBox::information(this, tr("Flash Memory Status"),
                                 tr("Please update the controller and the video processor firmware to the latest version."));
        receiveDebugOutput(QStringLiteral("Flash Memory Status - %1 firmware needs to be updated to the latest version.\n")
                               .arg(deviceNameText));
        return;
    }

    quint8 size;
    {
        QMutexLocker lock(comms->sharedMutex());
        size = quint8(presetFlashImage.presetLutSize);
    }
    // Read outside the worker's mutex; only the copy into the buffer holds it.
    std::vector<quint8> packed(PresetDataCapacity, 0);
    quint8 fileSize = 0;
    int bytes = 0;
    // The file's own size comes back in fileSize and the number of packed bytes in bytes. The
    // latter sets how much is copied into the upload buffer.
    const bool loaded = loadLutFile(path, size, fileSize, bytes, packed.data());
    {
        QMutexLocker lock(comms->sharedMutex());
        LutUploadBuffer& buffer = *presetFlashImage.uploadBuffer;
        // The whole buffer is cleared first, so nothing of a longer earlier LUT remains behind a
        // shorter one. If the file could not be read, the buffer is left empty with length 0.
        std::memset(buffer.packedLut, 0, sizeof buffer.packedLut);
        if (loaded)
            std::memcpy(buffer.packedLut, packed.data(), size_t(bytes));
        buffer.length = loaded ? quint32(bytes) : 0;
    }
    if (!loaded) {
        QMessageBox::information(this, tr("Load 3D LUT Browse Status"), tr("Cannot parse the file!"));
        return;
    }

    // The field may hold a preset's name put there by the upload button, so it is looked up among
    // the watched files first. Removing comes before adding: in the other order, choosing the same
    // file again would end its watch.
    if (!previous.isEmpty() && lutFileWatcher->files().contains(previous))
        lutFileWatcher->removePath(previous);
    lutFileWatcher->addPath(path);
    // This is the link number taken before the file dialog opened, not the one in force now.
    startLutUpload(QStringLiteral("Please wait.\nUploading 3D LUT to %1..."), link);
    sendColourEvent(QStringLiteral("Load Live Lut"), QString());
}

void updatesdialog::on_loadLutUploadBtn_clicked()
{
    const quint32 link = comms->linkNumber();
    // currentRow() is -1 when no row is current; the range check under the lock catches that.
    const int row = ui->editPresetsTableWidget->currentRow();
    QString name;
    {
        QMutexLocker lock(comms->sharedMutex());
        // The button is enabled only on a preset's row; a stray click sends nothing.
        if (row < 0 || row >= presetFlashImage.presets.size() || row >= presetFlashImage.entries.size())
            return;
        const Preset3DLUTStruct& preset = presetFlashImage.presets.at(row);
        // The length is held to the entry's length, the bytes really present and the buffer's
        // capacity. An entry that says 900 with only 600 bytes of data copies at most 600.
        const quint32 length = std::min<quint32>(presetFlashImage.entries.at(row).dataLength,
                                                 quint32(std::min<int>(preset.data.size(), PresetDataCapacity)));
        LutUploadBuffer& buffer = *presetFlashImage.uploadBuffer;
        // Only the part the last upload filled is cleared, limited to the buffer's size in case
        // the stored length is larger.
        std::memset(buffer.packedLut, 0, std::min<size_t>(buffer.length, sizeof buffer.packedLut));
        std::memcpy(buffer.packedLut, preset.data.constData(), length);
        buffer.length = length;
        // The name is copied while the lock is held, because preset refers into the shared list
        // and must not be used after the lock is released.
        name = preset.name;
    }
    ui->loadLutFilenameLineEdit->setText(name);
    startLutUpload(QStringLiteral("Please wait.\nUploading 3D LUT to %1..."), link);
}

void updatesdialog::LUTFileChanged(QString path)
{
    // Editors that save by renaming a new file over the old one end the watch.
    if (!lutFileWatcher->files().contains(path) && QFileInfo::exists(path))
        lutFileWatcher->addPath(path);
    // The worker may still be reading the buffer: this change goes out after the answer.
    if (m_lutUploadRunning) {
        // Only the latest path is kept, so several saves during one upload lead to a single new
        // upload, which reads the file as it is by then.
        m_heldLutChange = path;
        return;
    }
    quint8 size;
    {
        QMutexLocker lock(comms->sharedMutex());
        size = quint8(presetFlashImage.presetLutSize);
    }
    std::vector<quint8> packed(PresetDataCapacity, 0);
    quint8 fileSize = 0;
    int bytes = 0;
    // A file that cannot be parsed, for instance one caught half written, is passed over without a
    // box. The buffer keeps its contents and nothing is sent.
    if (!loadLutFile(path, size, fileSize, bytes, packed.data()))
        return;
    {
        QMutexLocker lock(comms->sharedMutex());
        LutUploadBuffer& buffer = *presetFlashImage.uploadBuffer;
        std::memcpy(buffer.packedLut, packed.data(), size_t(bytes));
        buffer.length = quint32(bytes);
    }
    startLutUpload(QStringLiteral("Please wait.\nChange in 3D LUT file detected.\nUploading to %1..."));
}

// The success flag is not looked at: a failed upload also frees the buffer for the next one.
// Answers to other requests lack the LutUpload bit and are ignored.
void updatesdialog::lutUploadAnswered(bool, qlonglong deviceInfoId)
{
    if (!(quint64(deviceInfoId) & SettingRequestBits::LutUpload) || !m_lutUploadRunning)
        return;
    // The flag and the held path are both cleared before LUTFileChanged() is called. With the flag
    // still set, that call would only put the change on hold again.
    m_lutUploadRunning = false;
    const QString held = m_heldLutChange;
    m_heldLutChange.clear();
    if (!held.isEmpty())
        LUTFileChanged(held);
}

// ---- the preset list ----

void updatesdialog::on_editPresetsAddBtn_clicked()
{
    currentModel = comms->modelInfo();
    PresetsEditDialog* editor = presetsEditDialog.use();
    if (editor->exec() != QDialog::Accepted) {
        editor->clearFields();
        editor->setPresetName(QString());
        editor->hide();
        return;
    }
    // This is a reference to the editor's own list, so cutting it below also changes the list in
    // the dialog.
    QStringList& files = editor->lutFiles;
    if (files.isEmpty()) {
        QMessageBox::warning(this, tr("Preset Browse Status"), tr("Error - LUT file not selected!"));
        return;
    }

    const int limit = modelFeatures(currentModel.model).presetWindow.maxEntries;
    int free;
    quint8 lutSize;
    {
        QMutexLocker lock(comms->sharedMutex());
        lutSize = quint8(presetFlashImage.presetLutSize);
        free = presetFreeRoom(presetFlashImage, limit);
    }
    // Files that do not fit are dropped from the end: with 5 chosen and room for 2, the first 2
    // stay. With no room the list ends up empty and the box below is shown.
    while (files.size() > free)
        files.removeLast();
    if (files.isEmpty()) {
        QMessageBox::warning(this, tr("Preset Add Status"), tr("Error - Can't add more Presets.\nMax Limit Reached!"));
        return;
    }

    QString lastType;
    // The loop runs over a copy because it calls clearFields() on the editor, whose list must not
    // change under the iteration.
    const QStringList taken = files;
    for (const QString& file : taken) {
        // A typed name serves the first file only, since the field is emptied after each preset.
        // With "Film" typed for a.cube and b.cube, the presets are called "Film" and "b".
        if (editor->presetName().isEmpty())
            editor->setPresetName(presetNameFromFile(file));
        Preset3DLUTStruct preset;
        preset.filePath = file;
        preset.name = editor->presetName();
        preset.lutSize = lutSize;
        PresetFlashEntry entry;
        quint8 fileSize = 0;
        int bytes = 0;
        // The LUT is written straight into the preset's own data, which must already have the
        // room. A file that fails ends the whole loop; presets added before it stay in the list
        // and the table.
        if (!loadLutFile(file, lutSize, fileSize, bytes, reinterpret_cast<quint8*>(preset.data.data()))) {
            QMessageBox::information(this, tr("Preset Browse Status"), tr("Cannot parse the file!"));
            return;
        }
        preset.fileLutSize = fileSize;
        entry.dataLength = quint32(bytes);
        receiveDebugOutput(QStringLiteral("Lut file read correctly!\n"));
        {
            QMutexLocker lock(comms->sharedMutex());
            // This must come before the row is inserted: the row number is the preset's slotIndex,
            // which nothing in this loop sets itself.
            appendPreset(presetFlashImage, preset, entry);
        }
        ui->editPresetsTableWidget->insertRow(preset.slotIndex);
        setPresetRow(preset.slotIndex, preset, entry);
        editor->clearFields();
        editor->setPresetName(QString());
        presetsChanged = true;
        // One event is sent for the whole batch, labelled with the type of the last preset added.
        lastType = presetFlashImage.presetTypeName(entry);
    }
    receiveDebugOutput(QStringLiteral("%1 Color Processing - Adding preset.\n").arg(deviceTitleText));
    sendColourEvent(QStringLiteral("Add Preset"), lastType);
}

void updatesdialog::on_editPresetsModifyBtn_clicked()
{
    const int row = ui->editPresetsTableWidget->currentRow();
    QString path;
    {
        QMutexLocker lock(comms->sharedMutex());
        if (row < 0 || row >= presetFlashImage.presets.size())
            return;
        // Only the path is copied out, so the mutex is not held while the modal editor is open.
        path = presetFlashImage.presets.at(row).filePath;
    }
    PresetsEditDialog* editor = presetsEditDialog.use();
    editor->setLutFileName(path);
    const QTableWidgetItem* nameCell = ui->editPresetsTableWidget->item(row, 0);
    editor->setPresetName(nameCell ? nameCell->text() : QString());
    if (editor->exec() != QDialog::Accepted) {
        editor->clearFields();
        editor->hide();
        return;
    }

    QString label;
    int found = -1;
    Preset3DLUTStruct preset;
    PresetFlashEntry entry;
    {
        QMutexLocker lock(comms->sharedMutex());
        // The image may have changed while the editor was open, so the slot is looked up again. A
        // negative result means the preset is gone, and nothing is written.
        found = presetAtSlot(presetFlashImage, row);
        if (found >= 0) {
            // The work is done on copies that are written back together at the end. If the new
            // file cannot be parsed, the stored preset is left as it was.
            preset = presetFlashImage.presets.at(found);
            entry = presetFlashImage.entries.at(found);
        }
    }
    if (found >= 0) {
        const QString file = editor->lutFileName();
        const QString name = editor->presetName();
        preset.filePath = file;
        preset.name = name;
        bool changed = true;
        // A file path means the data is read again and its length, sum and name are renewed. With
        // a name alone only the entry's name changes, and with neither the preset is left alone.
        if (!file.isEmpty()) {
            quint8 fileSize = 0;
            int bytes = 0;
            // The file is read at the size this preset already has, not at the image's present
            // presetLutSize.
            if (!loadLutFile(file, preset.lutSize, fileSize, bytes, reinterpret_cast<quint8*>(preset.data.data()))) {
                QMessageBox::information(this, tr("Preset Browse Status"), tr("Cannot parse the file!"));
                return;
            }
            preset.fileLutSize = fileSize;
            entry.dataLength = quint32(bytes);
            receiveDebugOutput(QStringLiteral("Lut file read correctly!\n"));
            fillEntryName(preset, entry);
            // The sum covers just the bytes the file produced, not the whole data array.
            entry.dataSum = quint32(byteSum(reinterpret_cast<const quint8*>(preset.data.constData()), bytes));
        } else if (!name.isEmpty()) {
            fillEntryName(preset, entry);
        } else {
            changed = false;
        }
        if (changed) {
            // The checksum is computed from the entry, so it comes after every other change to it.
            // A field set later would leave the sum out of date.
            entry.entrySum = entryChecksum(entry);
            {
                QMutexLocker lock(comms->sharedMutex());
                presetFlashImage.entries[row] = entry;
                presetFlashImage.presets[row] = preset;
            }
            if (!file.isEmpty())
                receiveDebugOutput(QStringLiteral("%1 Color Processing - Adding preset.\n").arg(deviceTitleText));
            setPresetRow(row, preset, entry);
            label = presetFlashImage.presetTypeName(entry);
        }
    }
    editor->clearFields();
    presetsChanged = true;
    sendColourEvent(QStringLiteral("Edit Preset"), label);
}

void updatesdialog::on_editPresetsDeleteBtn_clicked()
{
    const int row = ui->editPresetsTableWidget->currentRow();
    QString label;
    QVector<Preset3DLUTStruct> shown;
    {
        QMutexLocker lock(comms->sharedMutex());
        if (row < 0 || row >= presetFlashImage.presets.size())
            return;
        // The call returns the label for the event, because after the removal the preset's type
        // can no longer be looked up.
        label = removePresetAtSlot(presetFlashImage, row);
        shown = presetFlashImage.presets;
    }
    // The whole table is rebuilt, since the rows after the removed one move up. The lock has been
    // released by now because the rebuild takes it again.
    updatePresetsDisplay(shown);
    presetsChanged = true;
    sendColourEvent(QStringLiteral("Delete Preset"), label);
}

// The two positions are passed on unchecked, so the callers must make sure that both exist.
void updatesdialog::movePreset(int row, int other)
{
    QVector<Preset3DLUTStruct> shown;
    {
        QMutexLocker lock(comms->sharedMutex());
        swapPresets(presetFlashImage, row, other);
        shown = presetFlashImage.presets;
    }
    updatePresetsDisplay(shown);
    // The rebuild has dropped the selection. Selecting the new position lets repeated clicks carry
    // the same preset further.
    ui->editPresetsTableWidget->selectRow(other);
    presetsChanged = true;
}

void updatesdialog::on_editPresetsUpBtn_clicked()
{
    const int row = ui->editPresetsTableWidget->currentRow();
    int held;
    {
        QMutexLocker lock(comms->sharedMutex());
        // The smaller count is used because a swap needs both a preset and an entry at each
        // position.
        held = std::min(presetFlashImage.presets.size(), presetFlashImage.entries.size());
    }
    // Row 0 has nothing above it, and -1, meaning no current row, fails the same test.
    if (row > 0 && row < held)
        movePreset(row, row - 1);
}

void updatesdialog::on_editPresetsDownBtn_clicked()
{
    const int row = ui->editPresetsTableWidget->currentRow();
    int held;
    {
        QMutexLocker lock(comms->sharedMutex());
        held = std::min(presetFlashImage.presets.size(), presetFlashImage.entries.size());
    }
    // With 3 presets held, rows 0 and 1 can move down and row 2 cannot. With none held the limit
    // is -1, so no row passes.
    if (row >= 0 && row < held - 1)
        movePreset(row, row + 1);
}
