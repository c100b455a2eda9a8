// Firmware upgrades on the window's side: the two Upgrade buttons, the progress of
// each component and of the batch, the user-action notices, cancel and completion.

#include "updatesdialog.h"

#include "analyticsacceptdialog.h"
#include "commslog.h"
#include "componenttexts.h"
#include "devicewords.h"
#include "firmwarepackageinfo.h"
#include "googleanalytics.h"
#include "originapyloresetlupdatedialog.h"
#include "platform.h"
#include "presetsettings.h"
#include "pylomodels.h"
#include "reconnectusbcabledialog.h"
#include "ui_updatesdialog.h"
#include "upgradeplan.h"
#include "upgradeprogress.h"
#include "upgraderows.h"

#include <QCheckBox>
#include <QDir>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTimer>

namespace {

// The unit restarts after a batch and is identified again; a Radio 2 version can take
// up to a minute after that.
constexpr int VersionCheckWaitMs = 120000;

const char CloseDuringWriteQuestion[] =
    "A firmware upgrade is in progress. If you close now, the unit may need the upgrade again. Close anyway?";

} // namespace

// ---- launch ----

bool updatesdialog::upgradeBatchRunning() const
{
    return m_upgradeRunning || comms->pendingUpgrades() != 0;
}

bool updatesdialog::upgradeResultPending() const
{
    return upgradeBatchRunning() || m_versionCheck.waiting();
}

// While a batch runs its status dialog may be hidden behind a notice; a second launch
// would take the counters and the Radio image file from under it, and one while its
// result waits would take the result.
bool updatesdialog::refuseLaunchWhileUpgrading()
{
    if (!upgradeResultPending())
        return false;
    QMessageBox::warning(this, tr("Upgrade Status"), tr("Error - A firmware upgrade is already in progress!"));
    return true;
}

// A slot reached while its button is disabled (not by a press) starts nothing: the
// button's state is the window's answer, a package for other models among them.
bool updatesdialog::refuseLaunchWhileDisabled(const QPushButton* button) const
{
    if (button->isEnabled())
        return false;
    qCDebug(lcUpgrade).noquote() << QStringLiteral("%1: no upgrade started, the button is disabled").arg(button->objectName());
    return true;
}

// What the Upgrade buttons go by: the link, the model and the upgrade table as shown.
UpgradeLaunchState updatesdialog::upgradeLaunchState() const
{
    UpgradeLaunchState state;
    state.usbCommsMode = comms->usbCommsMode();
    state.connected = comms->isConnected();
    state.packageLoaded = packageLoaded;
    state.workerModel = comms->modelInfo().model;
    state.windowModel = currentModel.model;
    state.deviceName = deviceNameText;
    for (int row = 0; row < UpgradeRowCount; ++row) {
        const UpgradeTableRow& r = upgradeRows[row];
        state.checked[row] = r.upgrade && r.upgrade->isChecked();
        state.currentText[row] = r.currentVersion->data(Qt::DisplayRole).toString();
        state.newText[row] = r.newVersion->data(Qt::DisplayRole).toString();
    }
    return state;
}

void updatesdialog::on_upgradeBtn_clicked()
{
    // The requests are for the unit the button was pressed for; no box comes before them.
    const quint32 link = comms->linkNumber();
    if (refuseLaunchWhileUpgrading() || refuseLaunchWhileDisabled(ui->upgradeBtn))
        return;
    const UpgradePlan plan = planAdvancedUpgrade(upgradeLaunchState(), firmwarePackageInfo());
    if (plan.refused()) {
        QMessageBox::warning(this, plan.refusalTitle, plan.refusalText);
        return;
    }
    for (const UpgradePlanItem& item : plan.items)
        upgradeRows[item.row].progress->setValue(0);
    launchUpgrade(plan.items, true, link);
}

void updatesdialog::on_s2_upgradeBtn_clicked()
{
    const quint32 link = comms->linkNumber();
    if (refuseLaunchWhileUpgrading() || refuseLaunchWhileDisabled(ui->s2_upgradeBtn))
        return;
    totalUpgradeBytes = 0;
    doneUpgradeBytes = 0;
    const UpgradePlan plan = planWizardUpgrade(upgradeLaunchState(), firmwarePackageInfo());
    if (plan.refused()) {
        QMessageBox::warning(this, plan.refusalTitle, plan.refusalText);
        return;
    }
    launchUpgrade(plan.items, false, link);
}

// Requests every component of the plan and puts up the status dialog.
bool updatesdialog::launchUpgrade(const QList<UpgradePlanItem>& plan, bool advancedPage, quint32 link)
{
    // An image sent as a file goes to the worker as a file of our own, written whole
    // before any request.
    QString imageFilePath;
    for (const UpgradePlanItem& item : plan) {
        if (!UpgradeComponents[item.row].sentAsFile)
            continue;
        removeDualImageFile();
        m_dualImageFile = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/MiranoDualUpgradeTempFile-XXXXXX.mrn"));
        const QByteArray& data = item.record->data;
        bool written = m_dualImageFile->open() && m_dualImageFile->write(data) == data.size() && m_dualImageFile->flush();
        if (written) {
            imageFilePath = m_dualImageFile->fileName();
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
    m_upgradeWritingBit = 0;
    m_upgradeRunning = true;
    if (!m_versionCheckTimer) {
        m_versionCheckTimer = new QTimer(this);
        m_versionCheckTimer->setObjectName(QStringLiteral("upgradeVersionCheckTimer"));
        m_versionCheckTimer->setSingleShot(true);
        m_versionCheckTimer->setInterval(VersionCheckWaitMs);
        connect(m_versionCheckTimer, &QTimer::timeout, this, [this] {
            if (!m_versionCheck.waiting())
                return;
            m_versionCheck.giveUp();
            showUpgradeResult();
        });
    }
    m_versionCheckTimer->stop();
    // Off the controller's link the unit is not identified again after the batch.
    m_versionCheck.start(comms->modelInfo(), comms->usbCommsMode() == UsbCommsController);
    for (const UpgradePlanItem& item : plan) {
        const PackageComponent which = UpgradeComponents[item.row].component;
        const PackageComponentInfo& component = firmwarePackageInfo().components[which];
        // A file the console loaded carries no version: its word only labels the row.
        const bool versioned = !(consoleLoadedComponents & (1u << which));
        m_versionCheck.plan(item.row, component.currentVersion, versioned ? component.version : QString());
    }
    if (advancedPage) {
        sendUsageEvent(QStringLiteral("Firmware Upgrade"), QStringLiteral("Upgrade"));
        analytics->resetEvent();
        analytics->currentEvent.category = QStringLiteral("Firmware Upgrade");
        analytics->currentEvent.action = QStringLiteral("Components");
    }
    for (const UpgradePlanItem& item : plan) {
        const UpgradeComponent& c = UpgradeComponents[item.row];
        ComponentRequest request;
        request.image = const_cast<QByteArray*>(&item.record->data);
        request.script = item.script ? const_cast<QByteArray*>(&item.script->data) : nullptr;
        request.file = c.sentAsFile ? imageFilePath : QString();
        request.toolRoute = item.dfuRoute;
        request.link = link;
        totalUpgradeBytes += item.bytes;
        c.request(*comms, request);
        if (advancedPage) {
            analytics->currentEvent.label = QLatin1String(item.eventLabel);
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
    disconnect(progressDialog, &QProgressDialog::canceled, nullptr, nullptr);
    connect(progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelUpgrade);
    setSharedDialogFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    progressDialog->setCancelButtonText(tr("Cancel"));
    progressDialog->setWindowTitle(QStringLiteral("Firmware Upgrade Status"));
    progressDialog->setLabelText(label);
    progressBar->setMaximum(0);
    progressBar->setTextVisible(false);
    progressBar->setValue(0);
    progressDialog->show();
}

// ---- progress ----

void updatesdialog::upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId)
{
    if (fileId == int(UpgradeRequestBits::XmegaDfu) && bytesRead < 0) {
        // Waiting for the bootloader writes nothing yet.
        m_upgradeWritingBit = 0;
        progressDialog->setLabelText(
            QStringLiteral("USER ACTION REQUIRED!\nPlease power cycle %1 while holding down the reset button...").arg(deviceNameText));
        progressDialog->hide();
        resetUpdateDialog.use()->showDirectionsFor(comms->modelInfo().model);
        resetUpdateDialog.use()->show();
        return;
    }
    QString componentText;
    if (fileId == int(UpgradeRequestBits::RadioRestart)) {
        if (modelFeatures(comms->modelInfo().model).cableReplugRestart && isWindows8Family()) {
            progressDialog->hide();
            reconnectUsbCableDialog.use()->show();
            return;
        }
    } else if (const ComponentTexts* c = componentForBit(fileId)) {
        if (bytesRead >= 0) {
            m_upgradeStartedBits |= c->bit;
            m_upgradeWritingBit = c->bit;
        }
        const ComponentProgress row = componentProgress(QLatin1String(c->name), bytesRead, totalBytes);
        QProgressBar* bar = upgradeRows[c->row].progress;
        bar->setValue(row.barValue);
        bar->setTextVisible(true);
        bar->setMaximum(row.barMaximum);
        componentText = row.text;
    }
    // A write that goes on after a cancel keeps the cancel's notice up.
    if (m_upgradeCancelled)
        return;

    resetUpdateDialog.hide();
    reconnectUsbCableDialog.hide();
    progressDialog->show();
    const TotalProgress total = totalProgress(doneUpgradeBytes, bytesRead, totalUpgradeBytes);
    if (total.counted) {
        progressBar->setMaximum(total.barMaximum);
        progressBar->setTextVisible(false);
    }
    progressBar->setValue(total.barValue);
    lastTotalPercent = total.roundedPercent;
    progressDialog->setLabelText(componentText + totalLine(total.percent));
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
    if (m_cancelQuestion)
        return;
    if (m_upgradeWritingBit != 0) {
        // A component left halfway may leave the unit needing the upgrade again.
        QMessageBox question(QMessageBox::Question, tr("Upgrade Status"), tr(CloseDuringWriteQuestion),
                             QMessageBox::Yes | QMessageBox::No, this);
        question.setDefaultButton(QMessageBox::No);
        m_cancelQuestion = &question;
        m_rowsEndedUnderCancelQuestion = 0;
        question.exec();
        m_cancelQuestion = nullptr;
        // The end of the batch closes the question as if answered No, and a unit gone or
        // the cancel's own answer may have ended it too.
        if (question.clickedButton() != question.button(QMessageBox::Yes) || !m_upgradeRunning || m_upgradeCancelled) {
            m_rowsEndedUnderCancelQuestion = 0;
            return;
        }
        cancelCameTooLateForWhatEnded();
    }
    resetUpdateDialog.hide();
    QString label = QStringLiteral("Canceling upgrade...\nPlease wait...");
    const ComponentTexts* writing = componentForBit(qlonglong(m_upgradeWritingBit));
    if (writing && !writing->stopsOnCancel)
        label = QStringLiteral("Canceling upgrade...\n") + writing->cannotStopText() + QStringLiteral("\nPlease wait...");
    showBusyDialog(progressDialog->windowTitle(), label);
    m_upgradeCancelled = true;
    m_versionCheck.cancel();
    comms->clearUpgradeRequests();
}

// ---- completion ----

void updatesdialog::upgradeFinished(bool succeeded, qlonglong fileId)
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    resetUpdateDialog.hide();
    m_upgradeWritingBit = 0;
    const QString stepFailure = m_upgradeStepFailures.take(fileId);
    const ComponentTexts* c = componentForBit(fileId);
    if (c) {
        QProgressBar* bar = upgradeRows[c->row].progress;
        if (bar->maximum() == 0) {
            bar->setMaximum(100);
            bar->setTextVisible(true);
        }
    }

    if (succeeded) {
        // A component the window never requests has nothing to count.
        if (c && UpgradeComponents[c->row].request) {
            const UpgradeComponent& component = UpgradeComponents[c->row];
            if (const PackageRecord* record = info.findPackageFile(info.components[component.component].fileName)) {
                if (component.blankEndUncounted) {
                    const int trimmed = trimTrailingFF(reinterpret_cast<const quint8*>(record->data.constData()),
                                                       record->data.size());
                    doneUpgradeBytes += trimmed;
                    saveFpgaFirmwareSize(trimmed);
                } else {
                    doneUpgradeBytes += record->data.size();
                }
            }
            // The write ended; where the unit's version is to confirm it, the log's word
            // on it comes with the result.
            receiveDebugOutput(m_versionCheck.written(c->row) ? c->writtenLine(deviceNameText) : c->successLine());
            // A success after the cancel: the component ran to its end, nothing follows it.
            // One while the cancel waits for its Yes is the same, should the Yes come.
            if (m_upgradeCancelled)
                m_versionCheck.lateCancel(c->row);
            else if (m_cancelQuestion)
                m_rowsEndedUnderCancelQuestion |= 1u << c->row;
        }
        if (doneUpgradeBytes < totalUpgradeBytes && !m_upgradeCancelled) {
            const double total = totalProgress(doneUpgradeBytes, 0, totalUpgradeBytes).percent;
            progressDialog->setLabelText(QStringLiteral("Initializing next upgrade phase... please wait...") + totalLine(total));
        } else {
            endUpgradeBatch();
            awaitUpgradeResult();
        }
    } else if (m_upgradeCancelled && c && (!(m_upgradeStartedBits & c->bit) || c->stopsOnCancel)) {
        // The component had not begun when the user cancelled, so nothing of it failed;
        // or its routine stopped at its next piece because it was asked to, which left
        // part of it written. Either way the result says what was upgraded before the
        // cancel took, once the unit has reported it. Nothing restarts the unit after a
        // stopped write.
        const bool stopped = (m_upgradeStartedBits & c->bit) != 0;
        if (stopped)
            m_versionCheck.stopped(c->row, stepFailure);
        endUpgradeBatch();
        awaitUpgradeResult(!stopped);
    } else {
        const bool batchRan = m_upgradeRunning;
        endUpgradeBatch();
        analytics->resetEvent();
        analytics->currentEvent.category = QStringLiteral("Firmware Upgrade");
        analytics->currentEvent.action = QStringLiteral("Error");
        QString text;
        QString line;
        if (fileId == qlonglong(UpgradeRequestBits::ReconnectFailed)) {
            text = tr("Failed to reconnect during/following firmware upgrade. Please try again if necessary.");
            analytics->currentEvent.label = QStringLiteral("Failed Restart");
        } else if (c) {
            text = tr(c->failureText().toUtf8().constData());
            line = c->failureLine();
            analytics->currentEvent.label = QLatin1String(c->eventLabel);
            analytics->currentEvent.value = lastTotalPercent;
        } else {
            // Several components at once: the link was lost with them pending.
            text = tr("Firmware upgrade was interrupted because %1 was disconnected.\n Please try again.").arg(deviceNameText);
            line = QStringLiteral("Upgrade Status - Firmware upgrade was interrupted by a lost connection.\n");
        }
        if (batchRan && m_versionCheck.writtenCount() > 0) {
            // What was written before the failure is told first, once the unit reports
            // it; nothing restarts the unit for what was written since its last restart.
            m_versionCheck.failed(text, line, stepFailure);
            awaitUpgradeResult(false);
        } else {
            QMessageBox::warning(this, tr("Upgrade Status"), text);
            if (!line.isEmpty())
                receiveDebugOutput(line);
            logStepFailure(stepFailure);
        }
        if (analyticsDialog->enabled)
            analytics->sendEvent(analytics->currentEvent);
    }

    if (c && UpgradeComponents[c->row].sentAsFile)
        removeDualImageFile();
}

void updatesdialog::logStepFailure(const QString& failure)
{
    if (!failure.isEmpty())
        receiveDebugOutput(failure + QLatin1Char('\n'));
}

void updatesdialog::awaitUpgradeResult(bool unitRestarts)
{
    if (!m_versionCheck.awaitVersions(unitRestarts)) {
        showUpgradeResult();
        return;
    }
    receiveDebugOutput(QStringLiteral("Upgrade Status - Waiting for %1 to report its new firmware versions.\n")
                           .arg(deviceNameText));
    m_resultWaitRestarts = unitRestarts;
    m_versionCheckTimer->start();
    showUpgradeResultWait();
}

bool updatesdialog::showUpgradeResultWait()
{
    if (!m_versionCheck.waiting())
        return false;
    // After a write that stopped nothing restarts the unit: only its report is awaited.
    const QString awaited = m_resultWaitRestarts ? QStringLiteral("Waiting for %1 to restart and report its firmware versions...")
                                                 : QStringLiteral("Waiting for %1 to report its firmware versions...");
    ui->s2_pyloDeviceFwInfoLabel->setText(awaited.arg(deviceNameText));
    // The advanced page's note beside its button, given back when the wait ends.
    if (m_versionNoteText.isNull())
        m_versionNoteText = ui->radioVerDelayLabel->text();
    ui->radioVerDelayLabel->setText(
        (m_resultWaitRestarts ? QStringLiteral("( Waiting for %1 to restart and<br/>report its firmware versions... )")
                              : QStringLiteral("( Waiting for %1 to<br/>report its firmware versions... )"))
            .arg(deviceNameText));
    // Step 1 too, whose loads wait with the result, as the advanced page's do; Step 2
    // sends nobody back for another file meanwhile.
    if (m_loadNoteText.isNull())
        m_loadNoteText = ui->s1_nextBtnLabel->text();
    ui->s1_nextBtnLabel->setText(awaited.arg(deviceNameText));
    ui->s2_backBtnLabel->hide();
    ui->s1_updateFromFileBtn->setEnabled(false);
    ui->s1_checkUpdatesBtn->setEnabled(false);
    ui->updateFromFileBtn->setEnabled(false);
    ui->checkUpdatesBtn->setEnabled(false);
    ui->s2_upgradeBtn->setEnabled(false);
    ui->upgradeBtn->setEnabled(false);
    return true;
}

void updatesdialog::checkUpgradedVersions(quint64 deviceInfoBits)
{
    // While the batch runs too: a restart between components brings the versions of
    // what was written before it. The texts the upgrade page compares, so that the
    // result and the page agree.
    if (!m_upgradeRunning && !m_versionCheck.waiting())
        return;
    const UpgradeLaunchState shown = upgradeLaunchState();
    QString reported[UpgradeRowCount];
    for (const UpgradeComponent& c : UpgradeComponents)
        reported[c.row] = firmwarePackageInfo().components[c.component].currentVersion;
    if (m_versionCheck.notice(deviceInfoBits, comms->modelInfo(), shown.currentText, reported)) {
        m_versionCheckTimer->stop();
        showUpgradeResult();
    }
}

// The batch's result, once what the unit reports after it is known; the page behind
// the box already shows the same.
void updatesdialog::showUpgradeResult()
{
    // Asked while the result was awaited; its answer no longer matters.
    closeStaleUpgradeQuestions();
    if (!m_versionNoteText.isNull())
        ui->radioVerDelayLabel->setText(m_versionNoteText);
    if (!m_loadNoteText.isNull())
        ui->s1_nextBtnLabel->setText(m_loadNoteText);
    ui->s1_updateFromFileBtn->setEnabled(true);
    ui->s1_checkUpdatesBtn->setEnabled(true);
    ui->updateFromFileBtn->setEnabled(true);
    ui->checkUpdatesBtn->setEnabled(true);
    ui->s2_backBtnLabel->show();
    updateUpgradeComponentsDisplay();
    updateFirmwareInfoDisplay();
    const QStringList lines = m_versionCheck.resultLines(deviceNameText);
    const QString text = m_versionCheck.resultText(deviceNameText);
    if (m_versionCheck.plainSuccess())
        QMessageBox::information(this, tr("Upgrade Status"), tr("Firmware upgrade completed successfully."));
    else if (m_versionCheck.resultWarns())
        QMessageBox::warning(this, tr("Upgrade Status"), text);
    else
        QMessageBox::information(this, tr("Upgrade Status"), text);
    for (const QString& line : lines)
        receiveDebugOutput(line);
}

bool updatesdialog::mayCloseDuringUpgrade()
{
    // A close while the question is up is the same close.
    if (m_closeQuestion)
        return false;
    QString text;
    if (upgradeBatchRunning())
        text = tr(CloseDuringWriteQuestion);
    else if (m_versionCheck.waiting())
        text = tr("Waiting for %1 to report its new firmware versions. If you close now, the upgrade's result "
                  "is not shown. Close anyway?")
                   .arg(deviceNameText);
    else
        return true;
    QMessageBox question(QMessageBox::Question, tr("Upgrade Status"), text, QMessageBox::Yes | QMessageBox::No, this);
    question.setDefaultButton(QMessageBox::No);
    m_closeQuestion = &question;
    question.exec();
    m_closeQuestion = nullptr;
    return question.clickedButton() == question.button(QMessageBox::Yes);
}

void updatesdialog::endUpgradeBatch()
{
    progressDialog->hide();
    reconnectUsbCableDialog.hide();
    closeStaleUpgradeQuestions();
    m_upgradeRunning = false;
    m_upgradeCancelled = false;
    m_upgradeWritingBit = 0;
}

// A question about the batch or its wait that is still open when that ends would be
// answered for nothing, under the result: it closes as if answered No, and a cancel the
// user never confirmed is not said in the result.
void updatesdialog::closeStaleUpgradeQuestions()
{
    if (m_cancelQuestion) {
        m_rowsEndedUnderCancelQuestion = 0;
        m_cancelQuestion->done(QMessageBox::No);
    }
    if (m_closeQuestion)
        m_closeQuestion->done(QMessageBox::No);
}

// The components that ended while the cancel waited for its Yes ran to their end.
void updatesdialog::cancelCameTooLateForWhatEnded()
{
    for (int row = 0; row < UpgradeRowCount; ++row) {
        if (m_rowsEndedUnderCancelQuestion & (1u << row))
            m_versionCheck.lateCancel(row);
    }
    m_rowsEndedUnderCancelQuestion = 0;
}

void updatesdialog::removeDualImageFile()
{
    m_dualImageFile.reset();
}
