// The wired-pairing page: entering and leaving the mode, the table of attached units,
// the start and cancel of a run and the worker's reports.

#include "updatesdialog.h"

#include "formindexes.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "wiredpairing.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMutexLocker>
#include <QProgressBar>
#include <QScopedValueRollback>
#include <QTableWidget>

namespace {

// The values are the column positions in connectedDevicesTableWidget, so they must match the order
// of the columns in the form.
enum PairTableColumn : int {
    ModelColumn = 0,
    SerialColumn = 1,
    RegionColumn = 2,
    PairColumn = 3,
    ProgressColumn = 4,
};

// These values go to comms->requestWiredPairing() and come back from comms->wiredPairingMode(), so
// they must keep the worker's numbering. Entering the page asks for ScanMode, the start button for
// PairMode, and leaving for EndMode.
enum WiredPairingMode : int {
    EndMode = 0,
    ScanMode = 1,
    PairMode = 2,
};

// The text is shown in a box through tr(), while the log line goes to the debug output through
// fromLatin1(), so it must stay Latin-1. Both point at string literals and are never freed.
struct CheckError {
    int code;
    const char* text;
    const char* log;
};

// Entries are found by their code, not by position, so their order is free.
const CheckError CheckErrors[] = {
    {1,
     "More than 4 RX units connected! \n You can only pair one TX unit with up to 4 RX units. Please remove extra RX "
     "units and try again.",
     "Wired Pairing: More than 4 RX units connected.\n"},
    {2,
     "Multiple TX units connected! You can only pair one TX unit with up to 4 RX units. Please remove extra TX units "
     "and try again.",
     "Wired Pairing: Multiple TX units connected.\n"},
    {3,
     "Range mismatch detected! You can only pair same range units. Please remove incompatible units and try again.",
     "Wired Pairing: Range mismatch detected.\n"},
    {4,
     "Region mismatch detected! You can only pair same region units. Please remove incompatible units and try again.",
     "Wired Pairing: Region mismatch detected.\n"},
    {5,
     "Incompatible radio software detected! Please update all devices to the latest radio software and try again.",
     "Wired Pairing: Wrong Radio software detected.\n"},
};
// This sits outside the array, so its code 0 is never matched. It serves codes that have no entry,
// and wiredPairingStatus() uses it directly for a silent radio.
const CheckError UnknownCheckError = {0, "Unknown error. Please try again.", "Wired Pairing: Unknown error.\n"};

// The reference points at static data and stays valid. Code 3 gives the range mismatch entry; code
// 6 has no entry and gives UnknownCheckError.
const CheckError& checkErrorFor(int code)
{
    for (const CheckError& error : CheckErrors) {
        if (error.code == code)
            return error;
    }
    return UnknownCheckError;
}

QTableWidgetItem* makeTextItem(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    // Only the edit flag is cleared, so the cell can still be selected.
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// A widget set directly into a cell is stretched to fill it, hence the holder with a centring
// layout. The holder owns the child, and the table owns the holder once setCellWidget() has taken
// it.
QWidget* centred(QWidget* child)
{
    auto* cell = new QWidget;
    child->setParent(cell);
    auto* layout = new QHBoxLayout(cell);
    layout->addWidget(child);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    layout->setContentsMargins(4, 4, 4, 4);
    return cell;
}

} // namespace

// Each call with false needs a later call with true. That comes from leaveWiredPairing(), or from
// wiredPairingStatus() when the radio is silent.
void updatesdialog::setOptionTabsEnabled(bool enabled)
{
    // The loop starts after the Pairing tab, which has to stay usable because it holds the
    // wired-pairing page.
    for (int i = MainTab::Pairing + 1; i < ui->pyloOptionsTabs->count(); ++i)
        ui->pyloOptionsTabs->setTabEnabled(i, enabled);
}

// Boxes are modal; a report handled while one is up updates the page but adds no box.
void updatesdialog::showWiredPairingBox(const QString& text)
{
    if (m_wiredPairingBoxOpen)
        return;
    // The flag drops back by itself when the function returns. While the box is open its own event
    // loop runs, so wiredPairingStatus() can be entered again; callers therefore bring the page up
    // to date before they call this.
    QScopedValueRollback<bool> open(m_wiredPairingBoxOpen, true);
    QMessageBox::information(this, tr("Wired Pairing Status"), text);
}

void updatesdialog::on_wiredPairingModeButton_clicked()
{
    const quint32 link = comms->linkNumber();
    const int page = ui->pairingStackedWidget->currentIndex();
    // Only the two ordinary pairing pages are remembered. If the wired page were stored here,
    // leaving would lead back to it.
    if (page == PairingPage::ThirdGen || page == PairingPage::FourK)
        m_wiredPairingEntryPage = page;
    // An error left over from an earlier visit would otherwise keep the start button off at the
    // first whole-set report.
    m_wiredPairingErrorShown = false;
    ui->pairingStackedWidget->setCurrentIndex(PairingPage::WiredPairing);
    ui->scanningConnectedDevicesLabel->show();
    ui->pairingConnectedDevicesLabel->hide();
    // The button stays off until a scan report shows a transmitter and at least one more unit.
    ui->startWiredPairingButton->setEnabled(false);
    setOptionTabsEnabled(false);
    comms->requestWiredPairing(ScanMode, link);
}

void updatesdialog::on_wiredPairingModeButton_2_clicked()
{
    on_wiredPairingModeButton_clicked();
}

void updatesdialog::on_cancelWiredPairingButton_clicked()
{
    leaveWiredPairing();
}

void updatesdialog::leaveWiredPairing()
{
    // The worker's report after releasing the extra units enables them again.
    ui->wiredPairingModeButton->setEnabled(false);
    // Both buttons lead to the same mode, so they are switched together here and in the EndMode
    // branch of wiredPairingStatus().
    ui->wiredPairingModeButton_2->setEnabled(false);
    // Ending writes nothing and releases whatever is held, so it holds on any link.
    comms->requestWiredPairing(EndMode);
    ui->pairingStackedWidget->setCurrentIndex(m_wiredPairingEntryPage);
    setOptionTabsEnabled(true);
}

void updatesdialog::on_startWiredPairingButton_clicked()
{
    const quint32 link = comms->linkNumber();
    QList<int> chosen;
    {
        // The lock covers only the reading of the ticks and the writing of the flags. It is gone
        // before the box opens, since a modal box would hold the worker up for as long as it is
        // shown.
        QMutexLocker lock(comms->sharedMutex());
        if (connectedDevices.size() > 1) {
            // The shared list may have changed since the table was built. With 5 units and 3 rows,
            // last is 3, so only rows 1 and 2 are looked at.
            const int last = qMin(connectedDevices.size(), wiredPairingRows.size());
            // Row 0 is the transmitter.
            for (int i = 1; i < last; ++i) {
                const bool ticked = wiredPairingRows.at(i).pair->isChecked();
                // The request carries just the mode and the link, so the choice of units is left
                // in the shared list before it is sent.
                connectedDevices[i].selected = ticked;
                if (ticked)
                    chosen.append(i);
            }
        }
    }
    if (chosen.isEmpty()) {
        showWiredPairingBox(tr("Please select at least one RX unit for pairing."));
        return;
    }
    // These indexes were limited to the row count above, so at() stays in range.
    for (int i : chosen)
        wiredPairingRows.at(i).progress->setValue(0);

    comms->requestWiredPairing(PairMode, link);
    ui->scanningConnectedDevicesLabel->hide();
    ui->pairingConnectedDevicesLabel->show();
    receiveDebugOutput(QStringLiteral("Wired Pairing: Pairing Process Started\n"));

    // The title bar gets no close button. Changing the flags hides a window that is already up,
    // which is why show() comes last.
    pairingProgressDialog->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    pairingProgressDialog->setWindowTitle(QStringLiteral("%1 Settings").arg(QStringLiteral("Device")));
    pairingProgressDialog->setLabelText(QStringLiteral("Pairing devices..."));
    pairingProgressDialog->setCancelButtonText(QStringLiteral("Cancel"));
    pairingProgressBar->setValue(0);
    // With a minimum of 0, a maximum of 0 turns the bar into a busy indicator without a
    // percentage.
    pairingProgressBar->setMaximum(0);
    pairingProgressBar->setTextVisible(false);
    // This clears the cancelled state of an earlier run. It can also hide the dialog, so it must
    // come before show().
    pairingProgressDialog->reset();
    pairingProgressDialog->show();
}

// The run is not over when this returns. The dialog stays up as a plain wait message until
// wiredPairingStatus() or endWiredPairingOnFailure() hides it.
void updatesdialog::cancelWiredPairing()
{
    receiveDebugOutput(QStringLiteral("Wired Pairing: - Pairing Canceled\n"));
    pairingProgressDialog->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    pairingProgressDialog->setLabelText(QStringLiteral("Canceling wired pairing...\nPlease wait..."));
    // A null text removes the cancel button, so a second cancel cannot be asked for. The next
    // start puts the button back by setting a text.
    pairingProgressDialog->setCancelButtonText(QString());
    pairingProgressBar->setValue(0);
    pairingProgressBar->setMaximum(0);
    pairingProgressBar->setTextVisible(false);
    pairingProgressDialog->reset();
    pairingProgressDialog->show();
    comms->cancelWiredPairing();
}

// A negative index reports on the whole set, index 0 ends a run, and a higher one names a
// receiver. The active flag matters only for a receiver during a run, and error code 0 means no
// error.
void updatesdialog::wiredPairingStatus(int deviceIndex, bool active, int errorCode)
{
    // The list may have changed since the report was sent: take it as it is now.
    QList<ConnectedDevice> devices;
    {
        QMutexLocker lock(comms->sharedMutex());
        devices = connectedDevices;
    }
    // An index beyond the present list is out of date and is dropped. A negative index passes,
    // even when the list is empty.
    if (deviceIndex >= devices.size())
        return;

    // A check's error report is followed by its own whole-set report.
    const bool followsError = m_wiredPairingErrorShown;
    m_wiredPairingErrorShown = errorCode != 0;

    // The worker ended the watch itself, so this is read whatever the mode is by now.
    if (errorCode == WiredPairingRadioSilent) {
        if (ui->pairingStackedWidget->currentIndex() != PairingPage::WiredPairing)
            return;
        ui->startWiredPairingButton->setEnabled(false);
        receiveDebugOutput(QString::fromLatin1(UnknownCheckError.log));
        // Unlike leaveWiredPairing(), this sends no EndMode request and does not touch the mode
        // buttons.
        ui->pairingStackedWidget->setCurrentIndex(m_wiredPairingEntryPage);
        setOptionTabsEnabled(true);
        showWiredPairingBox(tr(UnknownCheckError.text));
        return;
    }

    // The mode is the present one, not the one at the time of the report, so a report that arrives
    // after the user has left takes the EndMode branch.
    int mode = EndMode;
    comms->wiredPairingMode(&mode);
    switch (mode) {
    case EndMode: {
        updateConnectedDevicesDisplay(devices);
        // A unit whose radio does not answer is never listed, yet it can be scanned again.
        const bool linked = comms->isConnected() && comms->usbCommsMode() == UsbCommsController;
        const bool enable = errorCode == 0 && (!devices.isEmpty() || linked);
        ui->wiredPairingModeButton->setEnabled(enable);
        ui->wiredPairingModeButton_2->setEnabled(enable);
        break;
    }
    case ScanMode: {
        const bool hasTransmitter = updateConnectedDevicesDisplay(devices);
        if (errorCode == 0) {
            // After error 3, the whole-set report with code 0 that follows finds followsError
            // true, so the start button stays off. That report also clears the flag, so the next
            // one can turn the button on.
            const bool setFollowsError = deviceIndex < 0 && followsError;
            ui->startWiredPairingButton->setEnabled(hasTransmitter && devices.size() > 1 && !setFollowsError);
            break;
        }
        const CheckError& error = checkErrorFor(errorCode);
        ui->startWiredPairingButton->setEnabled(false);
        receiveDebugOutput(QString::fromLatin1(error.log));
        showWiredPairingBox(tr(error.text));
        break;
    }
    // The table is not rebuilt during a run, so ticks and bars keep their state. A negative index
    // without an error changes nothing here.
    case PairMode:
        if (errorCode != 0) {
            // Mode 0 before the box, so no run starts while it is open.
            pairingProgressDialog->hide();
            leaveWiredPairing();
            receiveDebugOutput(QStringLiteral("Wired Pairing: Pairing Process Failed\n"));
            showWiredPairingBox(errorCode == 6 ? tr("Pairing Failed. Please try again.")
                                               : tr("Unknown error. Please try again."));
        } else if (deviceIndex > 0) {
            // The device list can have grown since the rows were built, so the row count is
            // checked as well.
            if (deviceIndex < wiredPairingRows.size()) {
                QProgressBar* bar = wiredPairingRows.at(deviceIndex).progress;
                bar->setValue(0);
                // A receiver being worked on shows a busy bar with range 0 to 0; a finished one
                // gets range 0 to 100 and is filled.
                bar->setMaximum(active ? 0 : 100);
                if (!active)
                    bar->setValue(100);
            }
        } else if (deviceIndex == 0) {
            pairingProgressDialog->hide();
            // The page returns to scanning before the box opens, so reports handled meanwhile
            // already find ScanMode requested.
            comms->requestWiredPairing(ScanMode, comms->linkNumber());
            ui->scanningConnectedDevicesLabel->show();
            ui->pairingConnectedDevicesLabel->hide();
            receiveDebugOutput(QStringLiteral("Wired Pairing: Pairing Process Succeeded\n"));
            showWiredPairingBox(tr("Pairing Complete."));
        }
        break;
    default:
        break;
    }
}

// Rebuilds the whole table from a copy of the list, so no lock is needed while widgets are made.
// The result tells whether any unit is a transmitter.
bool updatesdialog::updateConnectedDevicesDisplay(QList<ConnectedDevice> devices)
{
    QTableWidget* table = ui->connectedDevicesTableWidget;
    if (modelFeatures(comms->modelInfo().model).libraryRadio)
        table->setColumnHidden(RegionColumn, true);

    // Dropping the rows deletes their items and cell widgets. The pointers in wiredPairingRows
    // then dangle, so that list is cleared at once.
    table->setRowCount(0);
    wiredPairingRows.clear();
    bool hasTransmitter = false;
    for (int i = 0; i < devices.size(); ++i) {
        const ConnectedDevice& device = devices.at(i);
        table->insertRow(i);
        WiredPairingRow row;
        QString text;
        modelNameForCode(device.model, text);
        row.model = makeTextItem(text);
        row.serial = makeTextItem(QString::number(device.serial));
        regionNameForCode(device.region, text);
        row.region = makeTextItem(text);
        table->setItem(i, ModelColumn, row.model);
        table->setItem(i, SerialColumn, row.serial);
        table->setItem(i, RegionColumn, row.region);
        makePairTableCheckBoxCell(i, PairColumn, &row.pair);
        makePairTableProgressCell(i, ProgressColumn, &row.progress);

        // Every rebuild ticks all units again; ticks the user removed are not carried over.
        row.pair->setChecked(true);
        // The transmitter takes part in every run, so its box is ticked and locked. The start
        // handler skips its row when it collects receivers.
        if (sideOfModel(device.model) == SideTx) {
            hasTransmitter = true;
            row.pair->setEnabled(false);
            row.progress->setValue(100);
            row.progress->setEnabled(false);
        } else {
            row.pair->setEnabled(true);
            // The selected flag written by the start handler decides this, so units chosen for the
            // last run show a full bar after a rescan.
            row.progress->setValue(device.selected ? 100 : 0);
        }
        wiredPairingRows.append(row);
    }
    return hasTransmitter;
}

// The box comes back disabled and unticked, and the caller sets its real state. The table owns it,
// so the pointer is good only until the row is removed.
void updatesdialog::makePairTableCheckBoxCell(int row, int column, QCheckBox** out)
{
    auto* box = new QCheckBox;
    box->setEnabled(false);
    box->setChecked(false);
    ui->connectedDevicesTableWidget->setCellWidget(row, column, centred(box));
    *out = box;
}

// Ownership is as for the check box. wiredPairingStatus() later changes the range while a receiver
// is being paired.
void updatesdialog::makePairTableProgressCell(int row, int column, QProgressBar** out)
{
    auto* bar = new QProgressBar;
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    ui->connectedDevicesTableWidget->setCellWidget(row, column, centred(bar));
    *out = bar;
}

// The worker refused or dropped the request: no report will close the dialog. Its
// mode is already back to 0 after a lost link, so the dialog tells whether a run was on.
void updatesdialog::endWiredPairingOnFailure()
{
    // This must be read before hide(), after which it would be false every time.
    const bool inRun = pairingProgressDialog->isVisible();
    pairingProgressDialog->hide();
    if (!inRun)
        return;
    receiveDebugOutput(QStringLiteral("Wired Pairing: Pairing Process Failed\n"));
    showWiredPairingBox(tr("Pairing Failed. Please try again."));
}
