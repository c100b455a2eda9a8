// The update check: the index request, and the start-up test for a newer version
// of this program.

#include "updatesdialog.h"

#include "firmwarepackageinfo.h"
#include "ui_updatesdialog.h"
#include "versioncompare.h"

#include <QDesktopServices>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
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

} // namespace

void updatesdialog::checkUpdatesFunction(DM_PACKAGE package)
{
    if (!downloadManager.downloadPrepare(firmwarePackageInfo().updateIndexUrl)
        || !downloadManager.downloadStart(package))
        return;
    disconnect(&progressDialog, &QProgressDialog::canceled, nullptr, nullptr);
    connect(&progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelDownload);
    if (package != DM_FIRMWARE && package != DM_FIRMWARE_4K)
        return;
    progressDialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    progressDialog.setCancelButtonText(tr("Cancel"));
    progressDialog.setWindowTitle(QStringLiteral("Status"));
    progressDialog.setLabelText(QStringLiteral("Checking for latest available firmware file..."));
    progressBar->setMaximum(100);
    progressBar->setTextVisible(true);
    progressDialog.setValue(0);
    progressBar->setFormat(QStringLiteral("0.0%"));
    progressDialog.show();
    receiveDebugOutput(QStringLiteral("Download Status - Attempting to load latest firmware file from the Internet.\n"));
}

void updatesdialog::cancelDownload()
{
    progressDialog.hide();
    downloadManager.downloadCancel();
}

void updatesdialog::downloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    if (dmstatus != DM_FINISHED) {
        // The start-up check for a newer program stays silent, as it started.
        if (isProgramCheck(dmpackage))
            return;
        progressDialog.hide();
        QMessageBox::warning(this, tr("Download Status"), tr("Failed to download firmware file"));
        receiveDebugOutput(QStringLiteral("Download Status - Failed to download firmware file from the Internet.\n"));
        return;
    }
    if (downloadManager.getUrl() != info.updateIndexUrl)
        return;
    info.parseLatestRelease(downloadManager.data, dmpackage);
    if (isProgramCheck(dmpackage) && !info.latestVersion.isEmpty()
        && compareVersions(programVersion(), info.latestVersion) < 0)
        ui->pyloManageUpdateBtn->show();
}

void updatesdialog::on_pyloManageUpdateBtn_clicked()
{
    QDesktopServices::openUrl(QUrl(firmwarePackageInfo().downloadsPageUrl, QUrl::TolerantMode));
}
