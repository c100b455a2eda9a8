// The update check: the index request, the package download and its cache, the
// start-up test for a newer version of this program, and the Upgrade tab's pages.

#include "updatesdialog.h"

#include "analyticsacceptdialog.h"
#include "appsettings.h"
#include "devicewords.h"
#include "firmwarepackageinfo.h"
#include "formindexes.h"
#include "googleanalytics.h"
#include "ui_updatesdialog.h"
#include "versioncompare.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QSaveFile>
#include <QUrl>

namespace {

QString programVersion()
{
    QFile file(QStringLiteral(":/myresources/VERSION_VIREO"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool isProgramCheck(DM_PACKAGE package)
{
    return package == DM_MANAGER_WIN || package == DM_MANAGER_OSX;
}

// The whole file or nothing: a failed write keeps the copy before.
void writePackageCache(DM_PACKAGE package, const QByteArray& bytes)
{
    const QString path = packageCacheFilePath(package);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size())
        file.commit();
}

} // namespace

void updatesdialog::checkUpdatesFunction(DM_PACKAGE package)
{
    const bool firmware = package == DM_FIRMWARE || package == DM_FIRMWARE_4K;
    // The check ends in a package load, and the status dialog belongs to the batch.
    if (firmware && (refuseLoadWhileUpgrading() || ignoreLoadWhileReading()))
        return;
    // The user's check takes over from a silent start-up check still waiting on the network.
    if (firmware && downloadManager.getStatus() == DM_DOWNLOADING && isProgramCheck(downloadManager.getPackage()))
        downloadManager.downloadDrop();
    if (!downloadManager.downloadPrepare(firmwarePackageInfo().updateIndexUrl, kMaxUpdateIndexBytes)
        || !downloadManager.downloadStart(package))
        return;
    // The silent check never shows the dialog, so it leaves its Cancel alone.
    if (!firmware)
        return;
    disconnect(progressDialog, &QProgressDialog::canceled, nullptr, nullptr);
    connect(progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelDownload);
    setSharedDialogFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    progressDialog->setCancelButtonText(tr("Cancel"));
    progressDialog->setWindowTitle(QStringLiteral("Status"));
    progressDialog->setLabelText(QStringLiteral("Checking for latest available firmware file..."));
    progressBar->setMaximum(100);
    progressBar->setTextVisible(true);
    progressDialog->setValue(0);
    progressBar->setFormat(QStringLiteral("0.0%"));
    progressDialog->show();
    receiveDebugOutput(QStringLiteral("Download Status - Attempting to load latest firmware file from the Internet.\n"));
}

// The silent check for a newer program at start-up takes the download slot now and
// goes out once the window has first been painted, so the network is not set up before
// the window is on screen. Held or on its way, a check the user starts takes its place.
void updatesdialog::holdStartUpCheck()
{
    if (downloadManager.downloadPrepare(firmwarePackageInfo().updateIndexUrl, kMaxUpdateIndexBytes))
        downloadManager.downloadHold(DM_MANAGER_WIN);
}

void updatesdialog::cancelDownload()
{
    progressDialog->hide();
    downloadManager.downloadCancel();
}

void updatesdialog::downloadProgess(qlonglong bytesRead, qlonglong totalBytes)
{
    progressBar->setTextVisible(true);
    if (totalBytes < 0) {
        // No length announced (a chunked reply): a busy bar rather than a made-up percent.
        progressBar->setMaximum(0);
        progressBar->setValue(0);
        return;
    }
    progressBar->setMaximum(100);
    if (totalBytes == 0) {
        progressBar->setValue(0);
        progressBar->setFormat(QStringLiteral("0.0%"));
        return;
    }
    const double ratio = double(bytesRead) * 100.0 / double(totalBytes);
    progressBar->setValue(int(bytesRead * 100 / totalBytes));
    progressBar->setFormat(QString::asprintf("%0.1f%%", ratio));
}

void updatesdialog::downloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    const bool firmware = dmpackage == DM_FIRMWARE || dmpackage == DM_FIRMWARE_4K;
    auto failed = [this] {
        progressDialog->hide();
        QMessageBox::warning(this, tr("Download Status"), tr("Failed to download firmware file"));
        receiveDebugOutput(QStringLiteral("Download Status - Failed to download firmware file from the Internet.\n"));
    };
    if (dmstatus != DM_FINISHED) {
        // The start-up check for a newer program stays silent, as it started, and the
        // user who cancelled knows why the download ended.
        if (isProgramCheck(dmpackage) || downloadManager.wasCancelled())
            return;
        failed();
        return;
    }
    const QString finishedUrl = downloadManager.getUrl();
    if (finishedUrl == info.updateIndexUrl) {
        info.parseLatestRelease(downloadManager.data, dmpackage);
        if (firmware) {
            progressDialog->setLabelText(QStringLiteral("Downloading the latest firmware file..."));
            progressBar->setMaximum(100);
            progressBar->setValue(0);
            progressBar->setFormat(QStringLiteral("0.0%"));
            // The package address comes from the network: only web addresses are followed.
            const QUrl latest(info.latestUrl, QUrl::TolerantMode);
            const bool web = latest.scheme() == QLatin1String("http") || latest.scheme() == QLatin1String("https");
            if (!web || !downloadManager.downloadPrepare(info.latestUrl) || !downloadManager.downloadStart(dmpackage))
                failed();
        } else if (isProgramCheck(dmpackage) && !info.latestVersion.isEmpty()
                   && compareVersions(programVersion(), info.latestVersion) < 0) {
            ui->pyloManageUpdateBtn->show();
        }
        return;
    }
    if (firmware && finishedUrl == info.latestUrl) {
        progressDialog->hide();
        const QByteArray package = downloadManager.data;
        // Only a package that opened replaces the cached copy.
        if (loadFirmwarePackage(package, true))
            writePackageCache(dmpackage, package);
        return;
    }
    progressDialog->hide();
    if (firmware)
        failed();
}

void updatesdialog::on_checkUpdatesBtn_clicked()
{
    QComboBox* models = ui->upgradeStackedWidget->currentIndex() == UpgradePage::Advanced ? ui->s2_modelComboBox
                                                                                         : ui->s1_modelComboBox;
    checkUpdatesFunction(models->currentIndex() == PackageChoice::FourK ? DM_FIRMWARE_4K : DM_FIRMWARE);
}

void updatesdialog::on_s1_checkUpdatesBtn_clicked()
{
    on_checkUpdatesBtn_clicked();
    sendUsageEvent(QStringLiteral("Firmware Upgrade"), QStringLiteral("Load from Web"));
}

void updatesdialog::on_updateFromFileBtn_clicked()
{
    if (refuseLoadWhileUpgrading() || ignoreLoadWhileReading())
        return;
    QString folder;
    loadPackageFileLocation(folder);
    const QString path = QFileDialog::getOpenFileName(this, tr("Open File"), folder,
                                                      tr("Binary Files (*.bin);;All Files (*.*)"));
    if (path.isNull())
        return;
    savePackageFileLocation(QFileInfo(path).absolutePath());
    // Whether it is there is asked aside, with the rest.
    loadFirmwarePackageFile(path, true);
}

void updatesdialog::on_s1_updateFromFileBtn_clicked()
{
    on_updateFromFileBtn_clicked();
    sendUsageEvent(QStringLiteral("Firmware Upgrade"), QStringLiteral("Load from PC"));
}

void updatesdialog::on_s1_nextBtn_clicked()
{
    ui->upgradeStackedWidget->setCurrentIndex(UpgradePage::WizardUpgrade);
}

void updatesdialog::on_s2_backBtn_clicked()
{
    ui->upgradeStackedWidget->setCurrentIndex(UpgradePage::WizardLoad);
}

void updatesdialog::on_simplifyUpgradeOptionsBtn_clicked()
{
    ui->upgradeStackedWidget->setCurrentIndex(UpgradePage::WizardLoad);
}

void updatesdialog::on_s1_advancedUpgradeOptionsBtn_clicked()
{
    ui->upgradeStackedWidget->setCurrentIndex(UpgradePage::Advanced);
    sendUsageEvent(QStringLiteral("Firmware Upgrade"), QStringLiteral("Advanced Tab"));
}

void updatesdialog::on_s2_advancedUpgradeOptionsBtn_clicked()
{
    on_s1_advancedUpgradeOptionsBtn_clicked();
}

void updatesdialog::on_updatesdialog_finished(int)
{
    downloadManager.downloadCancel();
}

void updatesdialog::sendUsageEvent(const QString& category, const QString& action)
{
    analytics->resetEvent();
    analytics->currentEvent.category = category;
    analytics->currentEvent.action = action;
    if (analyticsDialog->enabled)
        analytics->sendEvent(analytics->currentEvent);
}

void updatesdialog::on_pyloManageUpdateBtn_clicked()
{
    QDesktopServices::openUrl(QUrl(firmwarePackageInfo().downloadsPageUrl, QUrl::TolerantMode));
}

// The worker reads the loaded images until the batch's last answer, and the result
// compares the unit's versions with the package's after it.
bool updatesdialog::refuseLoadWhileUpgrading()
{
    if (upgradeBatchRunning()) {
        QMessageBox::warning(this, tr("Firmware File Load Status"),
                             tr("Error - Cannot load a firmware file while an upgrade is in progress!"));
        receiveDebugOutput(QStringLiteral("Firmware File Load Status - Not loaded while an upgrade is in progress.\n"));
        return true;
    }
    // The writes have ended; the result still waits for the unit.
    if (m_versionCheck.waiting()) {
        QMessageBox::warning(
            this, tr("Firmware File Load Status"),
            tr("Error - Cannot load a firmware file while waiting for the %1 to report its firmware versions!")
                .arg(deviceNameText));
        receiveDebugOutput(
            QStringLiteral("Firmware File Load Status - Not loaded while waiting for the %1 to report its firmware versions.\n")
                .arg(deviceNameText));
        return true;
    }
    return false;
}
