// The attached unit on screen: the connection notice, the device-information
// notice, and the first-generation model choice.

#include "updatesdialog.h"

#include "devicewords.h"
#include "firmwarepackageinfo.h"
#include "formindexes.h"
#include "originalpylomodelselectdialog.h"
#include "pylomodels.h"
#include "selectpylomodeldialog.h"
#include "ui_updatesdialog.h"

#include <QProgressBar>
#include <QFileSystemWatcher>
#include <QMutexLocker>
#include <QTableWidget>

namespace {

// Turns notices about the USB link and the attached unit into what the window shows. A link notice
// resets the page, the dialogs and the version texts, and in some modes asks for the model; an
// information notice then applies the model, the side, the versions and the warnings named by its
// bits, in that order. Version texts are kept in the shared firmwarePackageInfo() record, while
// currentModel and lastCommsMode hold what the rows were last laid out for. A first-generation
// choice is stored under the link number it was made for, then shown by calling
// deviceInfoChanged() as if the unit had reported it.
const QString NotConnected = QStringLiteral("<font color='red'>...not connected...</font>");
const QString AwaitingDevice = QStringLiteral(
    "<html><head/><body><span style=font-weight:600; font-style:italic;>...Awaiting retrieval of device model info...</span></body></html>");

QString awaitingModel()
{
    return QStringLiteral("<html><head/><body><span style=font-weight:600; font-style:italic;>...Awaiting retrieval of %1 model info...</span></body></html>")
        .arg(deviceNameText);
}

QString serialText(const PyloModelInfo& info)
{
    // One unsigned comparison tests both ends of the range 70000000 to 79999999: 70000005 leaves 5
    // and gives "N/A", while 69999999 wraps round to a huge number and is printed. A serial built
    // as model * 100000 in showOriginalPyloModelSelectDialog() lands in this range for model codes
    // 700 to 799.
    if (info.serial - 70000000u < 10000000u)
        return QStringLiteral("N/A");
    // Printed as signed, so 0xFFFFFFFF reads as -1.
    QString text = QString::number(qint32(info.serial));
    // Revisions 1 to 26 become the letters A to Z: serial 12345 with revision 3 reads "12345 C".
    // Any other revision adds nothing.
    if (info.revision >= 1 && info.revision <= 26)
        text += QLatin1Char(' ') + QChar(QLatin1Char('A').unicode() + info.revision - 1);
    return text;
}


void setColourPanel(Ui_updatesdialog* ui, ColourPanel panel)
{
    // Unchanged leaves the panel as an earlier notice set it; the two other values switch the
    // three group boxes together and the label the opposite way.
    if (panel == ColourPanel::Unchanged)
        return;
    const bool shown = panel == ColourPanel::Shown;
    ui->loadLutGroupBox->setVisible(shown);
    ui->editPresetsGroupBox->setVisible(shown);
    ui->controlLutGroupBox->setVisible(shown);
    ui->colorProcessingLabel->setVisible(!shown);
}

int pairingPageFor(PairingFamily family)
{
    // There is no default label, so a compiler with switch warnings on can point out a family that
    // was added without a page. None leaves the switch and shares the page used when no unit is
    // linked.
    switch (family) {
    case PairingFamily::FirstGenReceiver: return PairingPage::FirstGenReceiver;
    case PairingFamily::FirstGenTransmitter: return PairingPage::FirstGenTransmitter;
    case PairingFamily::Pylo2000Transmitter: return PairingPage::Pylo2000Transmitter;
    case PairingFamily::Pylo2000Receiver: return PairingPage::Pylo2000Receiver;
    case PairingFamily::SecondGen: return PairingPage::SecondGen;
    case PairingFamily::ThirdGen: return PairingPage::ThirdGen;
    case PairingFamily::FourK: return PairingPage::FourK;
    case PairingFamily::None: break;
    }
    return PairingPage::NoUnit;
}

} // namespace

// Stores the model for a list or dialog code, tied to the link the question was asked on. False
// means the record was not taken; the callers then must not show the code as chosen.
bool updatesdialog::setFirstGenModel(int code, quint32 link)
{
    const PyloModelInfo info = firstGenModelInfo(code);
    if (!comms->setModelInfo(&info, true, link))
        return false;
    // "Other": the cleared record, then back to the unit's own identity.
    if (!firstGenUnit(code))
        comms->setModelInfo(nullptr, false, link);
    // Reached for "Other" as well, so that this answer too stays on show until the link number
    // changes.
    m_firstGenChoiceLink = link;
    return true;
}

// The list and the dialogs show the choice made for the unit they were answered for;
// another unit starts with none.
void updatesdialog::forgetFirstGenChoiceOfOtherUnit()
{
    // The same link number means the same attachment, so the choice stands.
    if (comms->linkNumber() == m_firstGenChoiceLink)
        return;
    m_firstGenChoiceLink = PyloCommsThread::AnyLink;
    // Setting the index from code does not emit activated(), so on_origPyloComboBox_activated()
    // does not run and no model is set by this reset.
    ui->origPyloComboBox->setCurrentIndex(FirstGenCodeNone);
    // ifMade() is tested for null, so a dialog that was never needed is not built just to be
    // cleared.
    if (SelectPyloModelDialog* dialog = selectPyloModelDialog.ifMade())
        dialog->setModelCode(FirstGenCodeNone);
    if (OriginalPyloModelSelectDialog* dialog = originalPyloModelSelectDialog.ifMade())
        dialog->setModel(-1);
}

void updatesdialog::hideColourPanel()
{
    setColourPanel(ui.get(), ColourPanel::Hidden);
}

void updatesdialog::connectionChanged(bool isConnected, int usbCommsMode)
{
    // Mode 4 is handled apart: at most the player button is hidden, and the model, the dialogs and
    // the connection text stay untouched.
    if (usbCommsMode == 4) {
        if (!isConnected)
            ui->openPlayerBtn->hide();
        return;
    }
    // In the order of the notices: an identity after this is the unit back from a restart.
    if (!isConnected)
        m_versionCheck.linkLost();
    closeSettingsDialogIfUnitChanged();
    // Has to come before the switch below, which may open the model dialog: that dialog would
    // otherwise start with the previous unit's choice.
    forgetFirstGenChoiceOfOtherUnit();
    // A queued notice shows the link as it is now, not as it was.
    const bool linked = comms->isConnected();
    const int mode = comms->usbCommsMode();
    FirmwarePackageInfo& info = firmwarePackageInfo();

    // A dialog may be waiting in exec() further up the call stack, with this notice delivered by
    // its event loop. reject() ends that wait without an accepted answer, and the waiting function
    // then compares link numbers before it goes on.
    auto closeModelDialogs = [this] {
        if (SelectPyloModelDialog* dialog = selectPyloModelDialog.ifMade())
            dialog->reject();
        if (OriginalPyloModelSelectDialog* dialog = originalPyloModelSelectDialog.ifMade()) {
            dialog->reject();
            dialog->setModel(-1);
        }
    };
    // Shared by the modes that can find the link down. The mode may still name the controller or
    // the radio at that moment, so those cases test linked themselves.
    auto lost = [&] {
        ui->connectionStatusLabel->setText(NotConnected);
        ui->pairingStackedWidget->setCurrentIndex(PairingPage::NoUnit);
        ui->warningStatusLabel->clear();
        resetPresetsDisplay();
        hideColourPanel();
    };

    sayLinkChange(isConnected, usbCommsMode);

    switch (mode) {
    case UsbCommsNone:
        closeModelDialogs();
        lost();
        break;
    case UsbCommsController:
        // Drops a model set by hand, as setFirstGenModel() does for "Other", so that the
        // controller's own identity is what shows.
        comms->setModelInfo(nullptr, false);
        closeModelDialogs();
        showSelectModelOption(false);
        if (linked) {
            ui->connectionStatusLabel->setText(QStringLiteral("<font color='green'>Connected</font>"));
            info.setDeviceRetrieving();
            updateDeviceVersionsDisplay();
            ui->pairingStackedWidget->setCurrentIndex(PairingPage::AwaitingInfo);
            ui->awaitingModelInfoLabel->setText(AwaitingDevice);
            // A new link starts with wired pairing ended; a unit whose radio does not
            // answer is never listed, so no report would offer it again.
            ui->wiredPairingModeButton->setEnabled(true);
            ui->wiredPairingModeButton_2->setEnabled(true);
        } else {
            lost();
            progressDialog->hide();
        }
        break;
    case UsbCommsRadio:
        if (linked) {
            ui->connectionStatusLabel->setText(QStringLiteral("<font color='green'>Connected to Radio 1</font>"));
            showSelectModelOption(true);
            info.setDeviceRetrieving();
            // Set after setDeviceRetrieving(), so that this text stands whatever that call stored
            // for the component.
            info.components[ComponentXmega].currentVersion = QStringLiteral("Unknown");
            updateDeviceVersionsDisplay();
            ui->pairingStackedWidget->setCurrentIndex(PairingPage::AwaitingInfo);
            ui->awaitingModelInfoLabel->setText(AwaitingDevice);
            // Blocks in a nested event loop, so further notices may be handled before it returns.
            // The locals linked and mode can be out of date by then; nothing after the switch
            // reads them.
            showSelectModelDialog();
        } else {
            lost();
        }
        break;
    case UsbCommsBootloader:
        showSelectModelOption(true);
        info.setDeviceRetrieving();
        info.components[ComponentXmega].currentVersion = QStringLiteral("Unknown");
        updateDeviceVersionsDisplay();
        ui->pairingStackedWidget->setCurrentIndex(PairingPage::AwaitingInfo);
        ui->connectionStatusLabel->setText(QStringLiteral("<font color='green'>Connected to device Bootloader</font>"));
        ui->awaitingModelInfoLabel->setText(AwaitingDevice);
        hideRadioRows();
        ui->warningStatusLabel->clear();
        // While upgrades are pending, the bootloader link raises no question, so no modal dialog
        // opens in the middle of them.
        if (comms->pendingUpgrades() == 0)
            showSelectModelDialog();
        break;
    // An unknown mode leaves the page as it is and also skips the refresh below.
    default:
        return;
    }
    updateFirmwareInfoDisplay();
}

// Said by the notice, in the notices' order: the display above reads the link as it is
// when a notice is read, which is the same for every notice still queued behind it.
// The worker may report one loss twice (the link, then the empty bus).
void updatesdialog::sayLinkChange(bool isConnected, int usbCommsMode)
{
    QString line;
    // Stays at None for a loss, which is what makes a repeated loss silent. After a radio link the
    // first loss says "Disconnected from Radio 1" and stores None; the second builds the other
    // sentence, finds None already stored and returns.
    int now = UsbCommsNone;
    if (isConnected) {
        switch (usbCommsMode) {
        case UsbCommsController: line = QStringLiteral("Connection Status - Connected to %1.\n").arg(deviceNameText); break;
        case UsbCommsRadio: line = QStringLiteral("Connection Status - Connected to Vantrel device via Radio 1.\n"); break;
        case UsbCommsBootloader: line = QStringLiteral("Connection Status - Connected to Vantrel device via bootloader.\n"); break;
        // Leaves m_linkSaid alone, so a later loss is still worded for the last link that was
        // announced.
        default: return;
        }
        now = usbCommsMode;
    } else if (m_linkSaid == UsbCommsRadio) {
        line = QStringLiteral("Connection Status - Disconnected from Radio 1.\n");
    } else {
        line = QStringLiteral("Connection Status - Disconnected from %1.\n").arg(deviceNameText);
    }
    if (now == m_linkSaid)
        return;
    m_linkSaid = now;
    receiveDebugOutput(line);
}

void updatesdialog::showPairingPageForModel(int model)
{
    const ModelFeatures features = modelFeatures(model);
    // SDI and HDMI units of this family share one page, and just one of the two pictures is
    // visible at a time.
    if (features.pairing == PairingFamily::FirstGenReceiver) {
        ui->txPairSdiImageLabel->setVisible(features.sdi);
        ui->txPairHdmiImageLabel->setVisible(!features.sdi);
    } else if (features.pairing == PairingFamily::FourK) {
        ui->unpairAllButton->show();
        ui->rxPairingInstructionsLabel_7->setText(QStringLiteral(
            "<html><head/><body><p><br/>There are two device pairing methods available for Vantrel devices:<br/><br/><br/>"
            "<span style=font-weight:600;>Wired Pairing : </span>Devices are paired over USB by connecting all of them to this "
            "computer (Recommended). <br/><br/>To use this method, click here:<br/><br/><br/><br/><br/>"
            "<span style=font-weight:600;>Wireless Pairing : </span>Devices are paired over a wireless link. <br/><br/>"
            "To use this method, select 'Pairing' in both the Tx and Rx front panel displays<br/><br/><br/><br/>"
            "<span style=font-weight:600;>Unpair All : </span>To unpair your device from all paired devices, click here:"
            "<br/><br/><br/><br/><br/></p></body></html>"));
    }
    ui->pairingStackedWidget->setCurrentIndex(pairingPageFor(features.pairing));
}

// Applies one notice, whose id is a set of bits saying what was read. It may be entered again from
// within itself, since the model step can open a dialog whose answer calls it with the Model bit.
void updatesdialog::deviceInfoChanged(qlonglong deviceInfoId)
{
    const quint64 bits = quint64(deviceInfoId);
    const int mode = comms->usbCommsMode();
    bool changed = false;
    // The model goes before the side: applySideNotice() looks up its features from currentModel,
    // which this step updates.
    if (bits & DeviceInfoBits::Model)
        changed = applyModelNotice(mode);
    if (bits & DeviceInfoBits::Side)
        applySideNotice();

    // Read again here, because a dialog opened by the model step may have replaced the record.
    const int model = comms->modelInfo().model;
    showComponentVersions(bits, mode, model);
    QString warning = settingsWarning(bits, model);
    showPresetControls();
    // Takes the place of any setting warnings instead of being added to them.
    if (presetsChanged)
        warning = QStringLiteral("NOTE: Change will not take effect until you click 'Send to %1'").arg(deviceTitleText);
    showWarning(warning);

    updateDeviceVersionsDisplay();
    if (bits & DeviceInfoBits::ControllerVersion)
        reloadCachedPackage();
    // The package components are chosen afresh just for a new model, revision or mode; a repeated
    // identity keeps the present choice.
    if (changed)
        reselectPackageComponents();
    updateFirmwareInfoDisplay();
    fitSettingsGroupBox();
    checkUpgradedVersions(bits);
}

// Shows the identity and returns true when the rows had to be laid out again, which tells the
// caller to choose the package components anew.
bool updatesdialog::applyModelNotice(int mode)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    const PyloModelInfo model = comms->modelInfo();
    const ModelFeatures unit = modelFeatures(model.model);
    // This identity needs the user's answer before it can be shown. Nothing is displayed here: the
    // answer stores a record, closes the question and sends its own Model notice, which then gets
    // past this test.
    if (unit.firstGen == FirstGenKind::ProSdiTx && comms->firstGenQuestion()) {
        showOriginalPyloModelSelectDialog(model);
        return false;
    }
    ui->awaitingModelInfoLabel->setText(awaitingModel());
    modelNameForCode(model.model, info.deviceType);
    info.serialNumber = serialText(model);
    bool changed = false;
    // The serial is not compared, so another unit of the same model and revision in the same mode
    // keeps the rows and the package choice.
    if (mode != lastCommsMode || model.model != currentModel.model || model.revision != currentModel.revision) {
        lastCommsMode = quint8(mode);
        showComponentRowsForModel(unit, mode);
        changed = true;
        currentModel = model;
    }
    closeSettingsDialogIfUnitChanged();
    // Done on every identity and after the rows above: a script's row depends on the package's
    // file name, which can change while the model does not.
    showRadioRowsForModel(unit, mode);
    const int sideNow = comms->side();
    const bool thirdGen = unit.thirdGenUnpairAll;
    ui->unpairAllButton_ThirdGen->setVisible(thirdGen);
    ui->rxPairingInstructionsLabel_unpairAll->setVisible(thirdGen);
    showPairingPageForModel(model.model);
    showSettingsButtonsForModel(sideNow, mode);
    return changed;
}

void updatesdialog::showComponentRowsForModel(const ModelFeatures& unit, int mode)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    for (const UpgradeComponent& c : UpgradeComponents) {
        // An unknown unit has its radio rows hidden too, but showRadioRowsForModel() runs
        // afterwards and has the last word on those.
        if (!unit.known) {
            ui->tableWidget->hideRow(c.tableRow);
            continue;
        }
        // The unit's own parts; the radio's rows go by its link and its kind of radio.
        if (onRadioSide(c.fitted))
            continue;
        const bool has = c.fittedOn(unit, mode);
        ui->tableWidget->setRowHidden(c.tableRow, !has);
        // Overwrites the text in the shared record, so a version read from an earlier unit does
        // not remain for a part this one lacks.
        if (!has)
            info.components[c.component].currentVersion = QStringLiteral("N/A");
    }
}

void updatesdialog::hideRadioRows()
{
    for (const UpgradeComponent& c : UpgradeComponents) {
        if (onRadioSide(c.fitted))
            ui->tableWidget->hideRow(c.tableRow);
    }
}

void updatesdialog::showRadioRowsForModel(const ModelFeatures& unit, int mode)
{
    // In the bootloader no radio row shows, whatever the model is fitted with.
    if (mode == UsbCommsBootloader) {
        hideRadioRows();
        return;
    }
    const FirmwarePackageInfo& info = firmwarePackageInfo();
    for (const UpgradeComponent& c : UpgradeComponents) {
        if (!onRadioSide(c.fitted))
            continue;
        // A script's row shows once a package brings it.
        const bool brought = c.fitted != Fitted::PackageScript || !info.components[c.component].fileName.isEmpty();
        ui->tableWidget->setRowHidden(c.tableRow, !(brought && c.fittedOn(unit, mode)));
    }
}

namespace {

// The member pointer picks which column of the button table is used, onModel or onSide, and the
// function found there is called with the facts. Every row needs a function in the column asked
// for, as no null test is made.
void showButtons(Ui_updatesdialog* ui, updatesdialog::SettingButtons rows,
                 updatesdialog::Shown (*const updatesdialog::SettingButton::*rule)(const updatesdialog::ButtonFacts&),
                 const updatesdialog::ButtonFacts& facts)
{
    for (const updatesdialog::SettingButton& row : rows) {
        switch ((row.*rule)(facts)) {
        // Keeps the state the other kind of notice gave the button, so the two columns can each
        // decide just the buttons they know about.
        case updatesdialog::Shown::Unchanged: break;
        case updatesdialog::Shown::Show: (ui->*row.button)->show(); break;
        case updatesdialog::Shown::Hide: (ui->*row.button)->hide(); break;
        }
    }
}

} // namespace

void updatesdialog::showSettingsButtonsForModel(int sideNow, int mode)
{
    showButtons(ui.get(), settingButtons(), &SettingButton::onModel,
                {modelFeatures(currentModel.model, sideNow), sideNow, mode, selectFrequencies});
}

void updatesdialog::applySideNotice()
{
    const int sideNow = comms->side();
    const ModelFeatures features = modelFeatures(currentModel.model, sideNow);
    showButtons(ui.get(), settingButtons(), &SettingButton::onSide,
                {features, sideNow, comms->usbCommsMode(), selectFrequencies});
    // Units without this radio keep whatever text the button has.
    if (features.libraryRadio)
        ui->setTxNameButton->setText(sideNow == SideTx ? QStringLiteral("Select TX Name...")
                                                       : QStringLiteral("Select RX Name.."));
    setColourPanel(ui.get(), features.colourPanel);
}

void updatesdialog::showComponentVersions(quint64 bits, int mode, int model)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    // Taken once, so that all components in this pass are judged from the same set of readings.
    const VersionReadings readings = VersionReadings::of(*comms, model, mode);

    for (const UpgradeComponent& c : UpgradeComponents) {
        // A component is read when it has a reader and its own bit is in the notice; the others
        // keep their text.
        if (!c.readVersion || !(bits & c.versionBit))
            continue;
        const QString text = c.readVersion(readings);
        // Null means no text to store, and the earlier one stays. An empty string that is not null
        // would be stored.
        if (text.isNull())
            continue;
        info.components[c.component].currentVersion = text;
        // A video processor never programmed: what is reached through it reads as never
        // programmed too, until it reports otherwise itself.
        if (c.row == RowFpga && text == QLatin1String(c.zeroVersion)) {
            // A component later in the table whose own bit is in this notice is read after this
            // loop and replaces the text set here.
            for (const UpgradeComponent& behind : UpgradeComponents) {
                if (behind.zeroWithVideoProcessor)
                    info.components[behind.component].currentVersion = QLatin1String(behind.zeroVersion);
            }
        }
    }
}

// Starts from a bare head and appends one text for each setting in the notice whose value is not
// valid. The head must stay identical to the literal in showWarning(), which takes it alone to
// mean that there is nothing to warn of.
QString updatesdialog::settingsWarning(quint64 bits, int model) const
{
    QString warning = QStringLiteral("WARNING: ");
    for (const SettingButton& row : settingButtons()) {
        // The order of the tests matters: valid() is called just for rows that have a warning
        // text, so a row without one needs no check function.
        if (row.invalid && (bits & row.bit) && !row.valid(comms->settingValue(row.bit), model, comms->side()))
            warning += QLatin1String(row.invalid);
    }
    return warning;
}

void updatesdialog::showPresetControls()
{
    ui->editPresetsApplyBtn->setText(QStringLiteral("Send to %1").arg(deviceTitleText));
    {
        const int row = ui->editPresetsTableWidget->currentRow();
        // The presets are shared under this mutex, and the braces release it before the file
        // watcher is touched. With no row selected, currentRow() is -1, which the test below rules
        // out.
        QMutexLocker lock(comms->sharedMutex());
        if (row >= 0 && row < presetFlashImage.presets.size())
            ui->loadLutUploadBtn->setEnabled(true);
    }
    // While the box is unticked, changes to the watched file are dropped, not saved up: ticking it
    // later does not report them.
    lutFileWatcher->blockSignals(!ui->loadLutUploadCheckBox->isChecked());
}

// A warning with nothing after its head clears the label.
void updatesdialog::showWarning(const QString& warning)
{
    if (warning == QLatin1String("WARNING: ")) {
        if (!ui->warningStatusLabel->text().isEmpty())
            ui->warningStatusLabel->clear();
    } else if (ui->warningStatusLabel->text() != warning) {
        // The text is set just when it differs, so repeated notices do not redraw the label.
        ui->warningStatusLabel->setText(warning);
    }
}

// For a new model; a record the console loaded keeps its name: its bytes stay loaded.
void updatesdialog::reselectPackageComponents()
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    for (int c = 0; c < ComponentCount; ++c) {
        // Bit c stands for component c: a value of 4 keeps the record of component 2 and clears
        // the others. The unsigned mask has room for 32 components.
        if (consoleLoadedComponents & (1u << c))
            continue;
        info.components[c].version.clear();
        info.components[c].fileName.clear();
    }
    // Runs after the clearing, so that names chosen for the previous model are gone when the new
    // choice is made.
    selectPackageComponentsForDevice();
}

void updatesdialog::on_origPyloComboBox_activated(int index)
{
    // The list index is used as the model code, so the order of the entries must match the codes.
    if (!setFirstGenModel(index, comms->linkNumber())) {
        ui->origPyloComboBox->setCurrentIndex(FirstGenCodeNone);
        return;
    }
    // Keeps the dialog in step with the list, so that it opens on the same choice.
    selectPyloModelDialog.use()->setModelCode(index);
    deviceInfoChanged(qlonglong(DeviceInfoBits::Model));
}

void updatesdialog::showSelectModelDialog()
{
    // exec() below runs an event loop, and a notice handled there can lead back here; the dialog
    // must not be started a second time.
    if (selectPyloModelDialog.isVisible())
        return;
    const quint32 link = comms->linkNumber();
    const int answer = selectPyloModelDialog.use()->exec();
    // The answer is about the unit that was asked; one linked meanwhile shows as itself.
    if (comms->linkNumber() != link)
        return;
    if (answer == QDialog::Accepted) {
        const int code = selectPyloModelDialog.use()->modelCode();
        if (setFirstGenModel(code, link))
            ui->origPyloComboBox->setCurrentIndex(code);
    }
    // Sent for a cancelled dialog too, so the unit is shown by whatever record it has.
    deviceInfoChanged(qlonglong(DeviceInfoBits::Model));
}

// The identity comes by value, so the copy stays as it was asked about even if the stored record
// changes while the dialog is open.
void updatesdialog::showOriginalPyloModelSelectDialog(PyloModelInfo sbmi)
{
    if (originalPyloModelSelectDialog.isVisible())
        return;
    const quint32 link = comms->linkNumber();
    const int answer = originalPyloModelSelectDialog.use()->exec();
    // The answer is about the unit that was asked; if it went, or another took its
    // place, while the question was open, that unit's own identity read asks again.
    if (comms->linkNumber() != link || !comms->isConnected())
        return;
    // Closing the dialog without accepting counts as no choice, even if an option had been marked
    // in it.
    const int choice = answer == QDialog::Accepted ? originalPyloModelSelectDialog.use()->model() : -1;
    if (choice != 0 && choice != 1) {
        // No choice: the unit shows as unknown for as long as it stays linked; the
        // worker forgets the cleared record with the link, and asks again on the next.
        const PyloModelInfo cleared = firstGenModelInfo(-1);
        // If the record is not taken, the question is left open and nothing is redrawn.
        if (!comms->setModelInfo(&cleared, true, link))
            return;
        // Closed before the notice below: with it still open, applyModelNotice() could take a
        // matching unit straight back to this dialog.
        comms->setFirstGenQuestion(false);
        originalPyloModelSelectDialog.use()->setModel(-1);
        deviceInfoChanged(qlonglong(DeviceInfoBits::Model));
        return;
    }
    const FirstGenKind kind = modelFeatures(sbmi.model).firstGen;
    const bool transmitter = kind == FirstGenKind::PyloSdiTx || kind == FirstGenKind::ProSdiTx;
    PyloModelInfo chosen;
    chosen.revision = sbmi.revision;
    const bool pro = choice == 1;
    // The answer decides between Pylo and Pro, while the direction comes from the unit: a ProSdiTx
    // identity with choice 0 becomes PyloSdiTx, and with choice 1 stays ProSdiTx.
    chosen.model = firstGenModelCode(transmitter ? (pro ? FirstGenKind::ProSdiTx : FirstGenKind::PyloSdiTx)
                                                 : (pro ? FirstGenKind::ProSdiRx : FirstGenKind::PyloSdiRx));
    // A made-up number, not one read from the unit: model code 12 would give 1200000.
    chosen.serial = quint32(chosen.model) * 100000u;
    if (!comms->setModelInfo(&chosen, true, link))
        return;
    // Recorded just for a real choice, so that the next link notice with the same number does not
    // clear it.
    m_firstGenChoiceLink = link;
    originalPyloModelSelectDialog.use()->setModel(choice);
    comms->setFirstGenQuestion(false);
    deviceInfoChanged(qlonglong(DeviceInfoBits::Model));
}
