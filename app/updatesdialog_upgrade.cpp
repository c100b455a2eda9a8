// Firmware upgrades on the window's side: the two Upgrade buttons, the progress of
// each component and of the batch, the user-action notices, cancel and completion.

#include "updatesdialog.h"

#include "analyticsacceptdialog.h"
#include "devicewords.h"
#include "firmwarepackageinfo.h"
#include "googleanalytics.h"
#include "originapyloresetlupdatedialog.h"
#include "platform.h"
#include "presetsettings.h"
#include "pylomodels.h"
#include "reconnectusbcabledialog.h"
#include "ui_updatesdialog.h"
#include "upgraderows.h"
#include "versioncompare.h"

#include <QCheckBox>
#include <QDir>
#include <QMessageBox>
#include <QProgressBar>
#include <QTemporaryFile>
#include <QTimer>

#include <cmath>

// One component of a launch, found in the package before anything is requested.
struct updatesdialog::UpgradePlanItem {
    int row;  // upgradeRows index
    const PackageRecord* record = nullptr;
    const PackageRecord* script = nullptr;  // Radio 1 only
    qint32 bytes = 0;
    bool dfuRoute = false;
};

namespace {

const QString UpgradeStatusTitle = QStringLiteral("Upgrade Status");

// The launch order, with what each component is called in events and messages.
struct UpgradeComponent {
    int row;
    quint64 bit;
    const char* eventLabel;      // advanced page's launch event
    const char* missingText;     // advanced page's missing-file box
};

const UpgradeComponent LaunchOrder[] = {
    {RowXmega, UpgradeRequestBits::Xmega, "XMega", "Error - There is no upgrade file for the Controller!"},
    {RowFpga, UpgradeRequestBits::Fpga, "FPGA", "Error - There is no upgrade file for the Video Processor!"},
    {RowFx3, UpgradeRequestBits::Fx3, "Fx3", "Error - There is no upgrade file for the USB Driver!"},
    {RowMiranoApp, UpgradeRequestBits::App, "MiranoApp", "Error - There is no upgrade file for the Radio 1 Component!"},
    {RowMiranoMac, UpgradeRequestBits::Mac, "MiranoMac", "Error - There is no upgrade file for the Radio 2 Component!"},
    {RowMiranoDual, UpgradeRequestBits::Dual, "MiranoDual", "Error - There is no upgrade file for the Radio Component!"},
    {RowStorage, UpgradeRequestBits::Storage, "MiranoStorage", "Error - There is no upgrade file for the Storage Component!"},
};

// What the progress and completion show for each component bit.
struct ComponentTexts {
    quint64 bit;
    int row;  // upgradeRows index, -1 for none
    const char* name;
    const char* eventLabel;
    const char* successLine;
    const char* failureText;
    const char* failureLine;
};

const ComponentTexts Components[] = {
    {UpgradeRequestBits::Xmega, RowXmega, "Controller", "Xmega",
     "Upgrade Status - Controler firmware upgrade completed successfully.\n",
     "Controller firmware upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - Controller firmware upgrade appears to have failed.\n"},
    {UpgradeRequestBits::XmegaDfu, RowXmega, "Controller", "Xmega",
     "Upgrade Status - Controler firmware upgrade completed successfully.\n",
     "Controller firmware upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - Controller firmware upgrade appears to have failed.\n"},
    {UpgradeRequestBits::Fpga, RowFpga, "Video Processor", "FPGA",
     "Upgrade Status - Video Processor firmware upgrade completed successfully.\n",
     "Video Processor firmware upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - Video Processor firmware upgrade appears to have failed.\n"},
    {UpgradeRequestBits::Fx3, RowFx3, "USB Driver", "FX3",
     "Upgrade Status - USB Driver firmware upgrade completed successfully.\n",
     "USB Driver firmware upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - USB Driver firmware upgrade appears to have failed.\n"},
    {UpgradeRequestBits::App, RowMiranoApp, "Radio 1", "MiranoApp",
     "Upgrade Status - Radio 1 firmware upgrade completed successfully.\n",
     "Radio 1 firmware upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - Radio 1 firmware upgrade appears to have failed.\n"},
    {UpgradeRequestBits::Mac, RowMiranoMac, "Radio 2", "MiranoMac",
     "Upgrade Status - Radio 2 firmware upgrade completed successfully.\n",
     "Radio 2 firmware upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - Radio 2 firmware upgrade appears to have failed.\n"},
    {UpgradeRequestBits::Dual, RowMiranoDual, "Radio", "MiranoDual",
     "Upgrade Status - Radio firmware upgrade completed successfully.\n",
     "Radio firmware upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - Radio firmware upgrade appears to have failed.\n"},
    {UpgradeRequestBits::Storage, RowStorage, "Storage", "MiranoStorage",
     "Upgrade Status - Storage upgrade completed successfully.\n",
     "Storage upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - Storage upgrade appears to have failed.\n"},
    {UpgradeRequestBits::Ble, RowBle, "BLE", "BLE",
     "Upgrade Status - BLE upgrade completed successfully.\n",
     "BLE upgrade appears to have failed.\n Please try again.",
     "Upgrade Status - BLE upgrade appears to have failed.\n"},
};

const ComponentTexts* componentFor(qlonglong fileId)
{
    for (const ComponentTexts& c : Components) {
        if (qlonglong(c.bit) == fileId)
            return &c;
    }
    return nullptr;
}

QString totalLine(double percent)
{
    return QStringLiteral("\n(Total upgrade progress: ") + QString::asprintf("%0.1f%%", percent) + QStringLiteral(")");
}

} // namespace

// ---- launch ----

bool updatesdialog::upgradeLinkReady()
{
    const int mode = comms->usbCommsMode();
    if (mode != UsbCommsRadio && mode != UsbCommsBootloader && !comms->isConnected()) {
        QMessageBox::warning(this, tr("Upgrade Status"), tr("Error - %1 is not connected!").arg(deviceNameText));
        return false;
    }
    return true;
}

bool updatesdialog::upgradeBatchRunning() const
{
    return m_upgradeRunning || comms->pendingUpgrades() != 0;
}

// While a batch runs its status dialog may be hidden behind a notice; a second launch
// would take the counters and the Radio image file from under it.
bool updatesdialog::refuseLaunchWhileUpgrading()
{
    if (!upgradeBatchRunning())
        return false;
    QMessageBox::warning(this, tr("Upgrade Status"), tr("Error - A firmware upgrade is already in progress!"));
    return true;
}

void updatesdialog::on_upgradeBtn_clicked()
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    if (refuseLaunchWhileUpgrading())
        return;
    if (!upgradeLinkReady())
        return;
    if (!packageLoaded) {
        QMessageBox::warning(this, tr("Upgrade Status"), tr("Error - The firmware file is not loaded!"));
        return;
    }
    if (info.deviceType == QLatin1String("...retrieving...")) {
        QMessageBox::warning(this, tr("Upgrade Status"),
                             tr("Error - Please wait for %1 firmware info to be retrieved!").arg(deviceNameText));
        return;
    }
    auto checked = [this](int row) { return upgradeRows[row].upgrade && upgradeRows[row].upgrade->isChecked(); };
    bool any = false;
    for (const UpgradeComponent& c : LaunchOrder)
        any = any || checked(c.row);
    if (!any) {
        QMessageBox::warning(this, tr("Upgrade Status"), tr("Error - No upgrades have been checked!"));
        return;
    }
    if (info.components[ComponentFpga].currentVersion == QLatin1String("0.0.0") && !checked(RowFpga)
        && (checked(RowXmega) || checked(RowMiranoApp) || checked(RowMiranoMac) || checked(RowMiranoDual)
            || checked(RowStorage))) {
        QMessageBox::warning(this, tr("Upgrade Warning"),
                             tr("Error - Please upgrade the Video Processor component before the Radio component!"));
        return;
    }
    if (info.components[ComponentMiranoApp].currentVersion == QLatin1String("0.0.0") && !checked(RowMiranoApp)
        && (checked(RowMiranoMac) || checked(RowStorage))) {
        QMessageBox::warning(this, tr("Upgrade Warning"),
                             tr("Error - Please upgrade the Radio component before the Storage component!"));
        return;
    }

    // Every file is found before the first request, so a refusal leaves nothing running.
    const int mode = comms->usbCommsMode();
    QList<UpgradePlanItem> plan;
    for (const UpgradeComponent& c : LaunchOrder) {
        if (!checked(c.row))
            continue;
        UpgradePlanItem item;
        item.row = c.row;
        item.record = info.findPackageFile(info.components[UpgradeRowPlaces[c.row].component].fileName);
        if (!item.record) {
            QMessageBox::warning(this, tr("Upgrade Fault"), tr(c.missingText));
            return;
        }
        if (c.row == RowXmega)
            item.dfuRoute = mode == UsbCommsRadio || mode == UsbCommsBootloader || comms->modelInfo().model <= 905;
        plan.append(item);
    }
    for (const UpgradePlanItem& item : plan)
        upgradeRows[item.row].progress->setValue(0);
    launchUpgrade(plan, true);
}

void updatesdialog::on_s2_upgradeBtn_clicked()
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    if (refuseLaunchWhileUpgrading())
        return;
    totalUpgradeBytes = 0;
    doneUpgradeBytes = 0;
    if (!upgradeLinkReady())
        return;
    bool hasController = false, hasUsbDriver = false, hasVideoProcessor = false, hasBle = false;
    if (!modelCapabilities(currentModel.model, &hasController, &hasUsbDriver, &hasVideoProcessor, &hasBle)) {
        QMessageBox::warning(this, tr("Upgrade Status"), tr("Error - Unrecognized %1 model!").arg(deviceNameText));
        return;
    }
    if (info.deviceType == QLatin1String("...retrieving...")) {
        QMessageBox::warning(this, tr("Upgrade Status"),
                             tr("Error - Please wait for %1 firmware information to be retrieved!").arg(deviceNameText));
        return;
    }
    const bool controllerLink = comms->usbCommsMode() == UsbCommsController;
    auto differs = [this](int row) {
        return upgradeRows[row].newVersion->data(Qt::DisplayRole).toString()
            != upgradeRows[row].currentVersion->data(Qt::DisplayRole).toString();
    };
    QList<UpgradePlanItem> plan;
    for (const UpgradeComponent& c : LaunchOrder) {
        bool chosen = false;
        switch (c.row) {
        case RowXmega: chosen = hasController && differs(c.row); break;
        case RowFpga: chosen = hasVideoProcessor && differs(c.row); break;
        case RowFx3: chosen = hasUsbDriver && differs(c.row); break;
        case RowMiranoApp:
        case RowMiranoDual: chosen = controllerLink && differs(c.row); break;
        case RowMiranoMac:
            chosen = controllerLink
                && radioMacVersionsDiffer(upgradeRows[c.row].currentVersion->text(), upgradeRows[c.row].newVersion->text());
            break;
        case RowStorage:
            chosen = controllerLink && !info.components[ComponentMiranoStorage].fileName.isEmpty();
            break;
        default: break;
        }
        if (!chosen)
            continue;
        UpgradePlanItem item;
        item.row = c.row;
        item.record = info.findPackageFile(info.components[UpgradeRowPlaces[c.row].component].fileName);
        if (!item.record)
            continue;
        if (c.row == RowXmega)
            item.dfuRoute = comms->modelInfo().model <= 905;
        plan.append(item);
    }
    if (plan.isEmpty()) {
        QMessageBox::warning(this, tr("Upgrade Status"), tr("There are no component upgrades available!"));
        return;
    }
    launchUpgrade(plan, false);
}

// Requests every component of the plan and puts up the status dialog.
bool updatesdialog::launchUpgrade(const QList<UpgradePlanItem>& planned, bool advancedPage)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    QList<UpgradePlanItem> plan = planned;
    for (UpgradePlanItem& item : plan) {
        const QByteArray& data = item.record->data;
        item.bytes = item.row == RowFpga
            ? trimTrailingFF(reinterpret_cast<const quint8*>(data.constData()), data.size())
            : data.size();
        if (item.row == RowMiranoApp)
            item.script = info.findPackageFile(info.components[ComponentMiranoAppUpgradeStorage].fileName);
    }

    // The Radio image goes to the worker as a file of our own, written whole before any request.
    QString dualPath;
    for (const UpgradePlanItem& item : plan) {
        if (item.row != RowMiranoDual)
            continue;
        removeDualImageFile();
        m_dualImageFile = new QTemporaryFile(QDir::tempPath() + QStringLiteral("/MiranoDualUpgradeTempFile-XXXXXX.mrn"), this);
        const QByteArray& data = item.record->data;
        bool written = m_dualImageFile->open() && m_dualImageFile->write(data) == data.size() && m_dualImageFile->flush();
        if (written) {
            dualPath = m_dualImageFile->fileName();
            m_dualImageFile->close();
        } else {
            removeDualImageFile();
            QMessageBox::warning(this, tr("Upgrade Fault"), tr("Error - Could not access upgrade file for the Radio!"));
            return false;
        }
    }

    totalUpgradeBytes = 0;
    doneUpgradeBytes = 0;
    m_upgradeCancelled = false;
    m_upgradeStartedBits = 0;
    m_upgradeRunning = true;
    if (advancedPage) {
        sendUsageEvent(QStringLiteral("Firmware Upgrade"), QStringLiteral("Upgrade"));
        analytics->resetEvent();
        analytics->currentEvent.category = QStringLiteral("Firmware Upgrade");
        analytics->currentEvent.action = QStringLiteral("Components");
    }
    for (const UpgradePlanItem& item : plan) {
        auto* image = const_cast<QByteArray*>(&item.record->data);
        totalUpgradeBytes += item.bytes;
        switch (item.row) {
        case RowXmega:
            if (item.dfuRoute)
                comms->requestXmegaDfuUpgrade(image);
            else
                comms->requestXmegaUpgrade(image);
            break;
        case RowFpga: comms->requestFpgaUpgrade(image); break;
        case RowFx3: comms->requestFx3Upgrade(image); break;
        case RowMiranoApp:
            comms->requestAppUpgrade(image, item.script ? const_cast<QByteArray*>(&item.script->data) : nullptr);
            break;
        case RowMiranoMac: comms->requestMacUpgrade(image); break;
        case RowMiranoDual: comms->requestDualUpgrade(dualPath, image); break;
        case RowStorage: comms->requestStorageUpgrade(image); break;
        default: break;
        }
        if (advancedPage) {
            for (const UpgradeComponent& c : LaunchOrder) {
                if (c.row == item.row)
                    analytics->currentEvent.label = QLatin1String(c.eventLabel);
            }
            if (analyticsDialog->enabled)
                analytics->sendEvent(analytics->currentEvent);
        }
    }
    if (!advancedPage)
        sendUsageEvent(QStringLiteral("Firmware Upgrade"), QStringLiteral("Upgrade"));
    showUpgradeDialog(advancedPage ? QStringLiteral("Initializing firmware upgrade process...")
                                         : QStringLiteral("Initializing firmware upgrade process...\nPlease wait..."));
    receiveDebugOutput(advancedPage ? QStringLiteral("Upgrade Status - upgrade process has started.\n")
                                          : QStringLiteral("Upgrade Status - Upgrade process has started.\n"));
    return true;
}

void updatesdialog::showUpgradeDialog(const QString& label)
{
    disconnect(&progressDialog, &QProgressDialog::canceled, nullptr, nullptr);
    connect(&progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelUpgrade);
    progressDialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    progressDialog.setCancelButtonText(tr("Cancel"));
    progressDialog.setWindowTitle(QStringLiteral("Firmware Upgrade Status"));
    progressDialog.setLabelText(label);
    progressBar->setMaximum(0);
    progressBar->setTextVisible(false);
    progressBar->setValue(0);
    progressDialog.show();
}

// ---- progress ----

void updatesdialog::upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId)
{
    if (fileId == int(UpgradeRequestBits::XmegaDfu) && bytesRead < 0) {
        progressDialog.setLabelText(
            QStringLiteral("USER ACTION REQUIRED!\nPlease power cycle %1 while holding down the reset button...").arg(deviceNameText));
        progressDialog.hide();
        resetUpdateDialog->showDirectionsFor(comms->modelInfo().model);
        resetUpdateDialog->show();
        return;
    }
    QString componentText;
    if (fileId == int(UpgradeRequestBits::RadioRestart)) {
        if (comms->modelInfo().model == 769 && isWindows8Family()) {
            progressDialog.hide();
            reconnectUsbCableDialog->show();
            return;
        }
    } else if (const ComponentTexts* c = componentFor(fileId)) {
        if (bytesRead >= 0)
            m_upgradeStartedBits |= c->bit;
        const double p = totalBytes == 0 ? 0.0 : double(bytesRead * 100) / double(totalBytes);
        QProgressBar* bar = upgradeRows[c->row].progress;
        bar->setValue(int(p));
        bar->setTextVisible(true);
        if (int(p * 10) == 0) {
            bar->setMaximum(0);
            componentText = QStringLiteral("Initializing %1 component upgrade...").arg(QLatin1String(c->name));
        } else {
            bar->setMaximum(100);
            componentText = QStringLiteral("Upgrading %1 component").arg(QLatin1String(c->name))
                + QString::asprintf(" (%d / %d)", qint32(bytesRead), qint32(totalBytes));
        }
    }

    resetUpdateDialog->hide();
    reconnectUsbCableDialog->hide();
    progressDialog.show();
    double total = 0.0;
    if (totalUpgradeBytes != 0) {
        total = double((qint64(doneUpgradeBytes) + bytesRead) * 100) / double(totalUpgradeBytes);
        progressBar->setMaximum(total == 0.0 ? 0 : 100);
        progressBar->setTextVisible(false);
    }
    progressBar->setValue(int(total));
    lastTotalPercent = qint32(std::round(total));
    progressDialog.setLabelText(componentText + totalLine(total));
}

void updatesdialog::upgradeProgressByTimer(bool bStart, int fileId)
{
    timerFileId = fileId;
    if (bStart)
        progressTimer->start(1000);
    else
        progressTimer->stop();
}

void updatesdialog::onTimerTimeout()
{
    qint32 value = 0, total = 0;
    if (comms->stepTimerProgress(&value, &total))
        upgradeProgess(value, total, timerFileId);
}

void updatesdialog::cancelUpgrade()
{
    resetUpdateDialog->hide();
    showBusyDialog(progressDialog.windowTitle(), QStringLiteral("Canceling upgrade...\nPlease wait..."));
    m_upgradeCancelled = true;
    comms->clearUpgradeRequests();
}

// ---- completion ----

void updatesdialog::upgradeFinished(bool succeeded, qlonglong fileId)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    resetUpdateDialog->hide();
    const ComponentTexts* c = componentFor(fileId);
    if (c) {
        QProgressBar* bar = upgradeRows[c->row].progress;
        if (bar->maximum() == 0) {
            bar->setMaximum(100);
            bar->setTextVisible(true);
        }
    }

    if (succeeded) {
        if (c && c->bit != UpgradeRequestBits::Ble) {
            const PackageComponent component = UpgradeRowPlaces[c->row].component;
            if (const PackageRecord* record = info.findPackageFile(info.components[component].fileName)) {
                if (c->bit == UpgradeRequestBits::Fpga) {
                    const int trimmed = trimTrailingFF(reinterpret_cast<const quint8*>(record->data.constData()),
                                                       record->data.size());
                    doneUpgradeBytes += trimmed;
                    saveFpgaFirmwareSize(trimmed);
                } else {
                    doneUpgradeBytes += record->data.size();
                }
            }
            receiveDebugOutput(QLatin1String(c->successLine));
        }
        if (doneUpgradeBytes < totalUpgradeBytes && !(m_upgradeCancelled && comms->pendingUpgrades() == 0)) {
            const double total = double(qint64(doneUpgradeBytes) * 100) / double(totalUpgradeBytes);
            progressDialog.setLabelText(QStringLiteral("Initializing next upgrade phase... please wait...") + totalLine(total));
        } else if (doneUpgradeBytes < totalUpgradeBytes) {
            // Cancelled after a component that does not stop halfway: nothing more will come.
            endUpgradeBatch();
            QMessageBox::information(this, tr("Upgrade Status"), tr("Firmware upgrade cancelled."));
            receiveDebugOutput(QStringLiteral("Upgrade Status - Firmware upgrade cancelled.\n"));
        } else {
            endUpgradeBatch();
            QMessageBox::information(this, tr("Upgrade Status"), tr("Firmware upgrade completed successfully."));
            receiveDebugOutput(QStringLiteral("Upgrade Status - Firmware upgrade completed successfully.\n"));
        }
    } else if (m_upgradeCancelled && c && !(m_upgradeStartedBits & c->bit)) {
        // The component had not begun when the user cancelled: nothing of it failed.
        endUpgradeBatch();
        QMessageBox::information(this, tr("Upgrade Status"), tr("Firmware upgrade cancelled."));
        receiveDebugOutput(QStringLiteral("Upgrade Status - Firmware upgrade cancelled.\n"));
    } else {
        endUpgradeBatch();
        analytics->resetEvent();
        analytics->currentEvent.category = QStringLiteral("Firmware Upgrade");
        analytics->currentEvent.action = QStringLiteral("Error");
        if (fileId == qlonglong(UpgradeRequestBits::ReconnectFailed)) {
            QMessageBox::warning(this, tr("Upgrade Status"),
                                 tr("Failed to reconnect during/following firmware upgrade. Please try again if necessary."));
            analytics->currentEvent.label = QStringLiteral("Failed Restart");
        } else if (c) {
            QMessageBox::warning(this, tr("Upgrade Status"), tr(c->failureText));
            receiveDebugOutput(QLatin1String(c->failureLine));
            analytics->currentEvent.label = QLatin1String(c->eventLabel);
            analytics->currentEvent.value = lastTotalPercent;
        } else {
            // Several components at once: the link was lost with them pending.
            QMessageBox::warning(this, tr("Upgrade Status"),
                                 tr("Firmware upgrade was interrupted because %1 was disconnected.\n Please try again.")
                                     .arg(deviceNameText));
            receiveDebugOutput(QStringLiteral("Upgrade Status - Firmware upgrade was interrupted by a lost connection.\n"));
        }
        if (analyticsDialog->enabled)
            analytics->sendEvent(analytics->currentEvent);
    }

    if (fileId == qlonglong(UpgradeRequestBits::Dual))
        removeDualImageFile();
}

void updatesdialog::endUpgradeBatch()
{
    progressDialog.hide();
    reconnectUsbCableDialog->hide();
    m_upgradeRunning = false;
    m_upgradeCancelled = false;
}

void updatesdialog::removeDualImageFile()
{
    delete m_dualImageFile;
    m_dualImageFile = nullptr;
}
