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

#include <QMessageBox>
#include <QProgressBar>

#include <cstring>

namespace {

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
    return comms->isConnected() && !radio.isEmpty() && radio.at(0) != 0;
}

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

bool updatesdialog::settingsValueCheck(int (PyloCommsThread::*known)(quint8*) const)
{
    quint8 read = 0;
    (comms.get()->*known)(&read);
    if (read)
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

int updatesdialog::runSettingsDialog(QDialog* dialog)
{
    m_settingsUnit = comms->modelInfo();
    m_settingsLinkMode = comms->usbCommsMode();
    m_settingsShownModel = currentModel.model;
    m_openSettingsDialog = dialog;
    const int result = dialog->exec();
    m_openSettingsDialog = nullptr;
    // The worker may have moved to another unit before its notice reached us.
    if (result == QDialog::Accepted && settingsUnitChanged())
        return QDialog::Rejected;
    return result;
}

// The worker's present link and identity, not the notices still queued: a late notice
// of the link the dialog was opened on changes nothing.
bool updatesdialog::settingsUnitChanged() const
{
    const PyloModelInfo now = comms->modelInfo();
    return !radioReachable() || comms->linkNumber() != m_settingsLink || comms->usbCommsMode() != m_settingsLinkMode
        || now.model != m_settingsUnit.model || now.serial != m_settingsUnit.serial
        || now.revision != m_settingsUnit.revision || currentModel.model != m_settingsShownModel;
}

void updatesdialog::closeSettingsDialogIfUnitChanged()
{
    if (m_openSettingsDialog && settingsUnitChanged())
        m_openSettingsDialog->reject();
    if (m_openWriteQuestion && writeQuestionUnitChanged())
        m_openWriteQuestion->reject();
}

bool updatesdialog::confirmWrite(QMessageBox& box, quint32* link)
{
    m_questionLink = comms->linkNumber();
    m_questionConnected = comms->isConnected();
    m_questionLinkMode = comms->usbCommsMode();
    m_questionUnit = comms->modelInfo();
    m_questionShownModel = currentModel.model;
    *link = m_questionLink;
    m_openWriteQuestion = &box;
    box.exec();
    m_openWriteQuestion = nullptr;
    return box.clickedButton() == box.button(QMessageBox::Yes) && !writeQuestionUnitChanged();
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

void updatesdialog::on_selectRegionButton_clicked()
{
    if (!settingsLinkCheck() || !settingsValueCheck(&PyloCommsThread::regionKnown))
        return;
    quint8 code = 0;
    comms->regionCode(&code);

    analytics->resetEvent();
    analytics->currentEvent.category = QStringLiteral("Configuration");
    analytics->currentEvent.action = QStringLiteral("Edit Region");
    analytics->currentEvent.label = QString::fromLatin1(regionFamily(code));
    if (analyticsDialog->enabled)
        analytics->sendEvent(analytics->currentEvent);

    const ModelFeatures features = modelFeatures(currentModel.model);
    int chosen = -1;
    if (features.libraryRadio) {
        ostraconfiguration* dialog = ostraConfigurationDialog.use();
        dialog->setRegion(code);
        if (runSettingsDialog(dialog) != QDialog::Accepted)
            return;
        chosen = dialog->region();
    } else if (features.apiRadio) {
        apiconfiguration* dialog = apiConfigurationDialog.use();
        dialog->setRegion(code);
        if (runSettingsDialog(dialog) != QDialog::Accepted)
            return;
        chosen = dialog->region();
    } else {
        Configuration* dialog = configurationDialog.use();
        dialog->setRegion(code);
        if (runSettingsDialog(dialog) != QDialog::Accepted)
            return;
        chosen = dialog->region();
    }
    // The dialogs keep OK off while they show no region; this only guards that.
    if (chosen < 0 || chosen > 0xFF)
        return;
    showSettingsBusy();
    const quint8 request = quint8(chosen);
    comms->requestRegion(&request, m_settingsLink);
    logSettings("%1 Settings - applying new Region Setting.\n");
}

void updatesdialog::on_selectFanModeButton_clicked()
{
    if (!settingsLinkCheck())
        return;
    quint8 mode = 0;
    comms->fanMode(&mode);
    FanControlDialog* dialog = fanControlDialog.use();
    dialog->setFanMode(mode);
    if (runSettingsDialog(dialog) != QDialog::Accepted)
        return;
    const int chosen = dialog->fanMode();
    if (chosen < 0)
        return;
    showSettingsBusy();
    const quint8 request = quint8(chosen);
    comms->requestFanMode(&request, m_settingsLink);
    logSettings("%1 Settings - applying new fan operation mode setting.\n");
}

void updatesdialog::on_setAudioPhaseButton_clicked()
{
    if (!settingsLinkCheck())
        return;
    quint8 mode = 0;
    comms->audioPhase(&mode);
    AudioPhaseControlDialog* dialog = audioPhaseControlDialog.use();
    dialog->setAudioPhaseMode(mode);
    if (runSettingsDialog(dialog) != QDialog::Accepted)
        return;
    const int chosen = dialog->audioPhaseMode();
    if (chosen < 0)
        return;
    showSettingsBusy();
    const quint8 request = quint8(chosen);
    comms->requestAudioPhase(&request, m_settingsLink);
    logSettings("%1 Settings - Applying new Audio Phase Detection setting.\n");
}

void updatesdialog::on_setTxNameButton_clicked()
{
    if (!settingsLinkCheck() || !settingsValueCheck(&PyloCommsThread::osdNameKnown))
        return;
    char name[30] = {};
    comms->osdName(name);
    osdnamedialog* dialog = osdNameDialog.use();
    dialog->setOsdName(name);
    if (runSettingsDialog(dialog) != QDialog::Accepted)
        return;
    showSettingsBusy();
    dialog->osdName(name);
    comms->requestOsdName(name, m_settingsLink);
    logSettings("%1 Settings - Applying new Tx Osd name setting.\n");
}

void updatesdialog::on_setHighQualityModeButton_clicked()
{
    if (!settingsLinkCheck() || !settingsValueCheck(&PyloCommsThread::highQualityModeKnown))
        return;
    quint8 mode = 0;
    comms->highQualityMode(&mode);
    int chosen;
    if (modelFeatures(currentModel.model).apiRadio) {
        apihighqualitymodedialog* dialog = apiHighQualityModeDialog.use();
        dialog->setQualityMode(mode);
        if (runSettingsDialog(dialog) != QDialog::Accepted)
            return;
        chosen = dialog->qualityMode();
    } else {
        highqualitymodedialog* dialog = highQualityModeDialog.use();
        dialog->setHighQualityMode(mode);
        if (runSettingsDialog(dialog) != QDialog::Accepted)
            return;
        chosen = dialog->highQualityMode();
    }
    if (chosen < 0)
        return;
    showSettingsBusy();
    const quint8 request = quint8(chosen);
    comms->requestHighQualityMode(&request, m_settingsLink);
    logSettings("%1 Settings - Applying new Quality setting.\n");
}

void updatesdialog::on_setBroadcastModeButton_clicked()
{
    if (!settingsLinkCheck() || !settingsValueCheck(&PyloCommsThread::broadcastModeKnown))
        return;
    quint8 mode = 0;
    comms->broadcastMode(&mode);
    uplinkmodedialog* dialog = uplinkModeDialog.use();
    dialog->setBroadcastMode(mode);
    if (runSettingsDialog(dialog) != QDialog::Accepted)
        return;
    showSettingsBusy();
    const quint8 request = dialog->isBroadcastMode() ? 1 : 0;
    comms->requestBroadcastMode(&request, m_settingsLink);
    logSettings("%1 Settings - Applying new uplink mode setting.\n");
}

void updatesdialog::on_selectFreqChannelsButton_clicked()
{
    if (!settingsLinkCheck() || !settingsValueCheck(&PyloCommsThread::channelListKnown))
        return;
    quint8 region = 0;
    comms->regionCode(&region);
    quint8 list[kChannelListBytes] = {};
    quint8 count = 0;
    comms->channelList(list, &count);

    sendUsageEvent(QStringLiteral("Configuration"), QStringLiteral("Edit Channels"));

    const ModelFeatures features = modelFeatures(comms->modelInfo().model);
    const bool thirdGen = features.apiRadio;
    ConfigFreqChannelsDialog* dialog = configFreqChannelsDialog.use();
    if (thirdGen) {
        quint8 bandwidth = 0;
        comms->channelOption(&bandwidth);
        // Where the request always carries 40 MHz, the rows are the 40 MHz channels.
        if (!features.bandwidthChoice)
            bandwidth = 0;
        dialog->setChannelState(list, count, region, bandwidth, features.twentyMhzChannels);
        dialog->loadGen3Channels();
    } else {
        dialog->loadGen2Channels(list, region);
    }
    if (runSettingsDialog(dialog) != QDialog::Accepted)
        return;
    showSettingsBusy();
    if (thirdGen) {
        quint8 bandwidth = features.bandwidthChoice && dialog->is20MHz() ? 1 : 0;
        dialog->excludedChannelsGen3(list, &count, bandwidth != 0);
        comms->requestChannelsEx(list, &count, &bandwidth, m_settingsLink);
    } else {
        dialog->excludedChannelsGen2(list);
        comms->requestChannels(list, m_settingsLink);
    }
    logSettings("%1 Settings - applying new Frequencies Setting.\n");
}

// ---- screen controls ----

void updatesdialog::sendIrCommand(quint8 key)
{
    const quint32 link = comms->linkNumber();
    if (!radioReachable()) {
        QMessageBox::warning(this, tr("%1 Controls").arg(deviceTitleText),
                             tr("Error - Cannot communicate with %1!").arg(deviceNameText), QMessageBox::Ok);
        receiveDebugOutput(QStringLiteral("Screen Controls - Action request failed: no comms with %1.\n").arg(deviceNameText));
        return;
    }
    showBusyDialog(QStringLiteral("%1 Controls").arg(deviceTitleText), QStringLiteral("Sending control command..."));
    comms->requestIrKey(char(key), link);
}

void updatesdialog::pressRemoteKey(const char* name, quint8 key)
{
    receiveDebugOutput(QStringLiteral("Screen Controls - \"%1\" button clicked.\n").arg(QLatin1String(name)));
    sendIrCommand(key);
}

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
void updatesdialog::on_irCmdInput3Btn_clicked() { pressRemoteKey("Input 3", 0); }
void updatesdialog::on_irCmdInput4Btn_clicked() { pressRemoteKey("Input 4", 100); }
void updatesdialog::on_irCmdInput5Btn_clicked() { pressRemoteKey("Input 5", 101); }
void updatesdialog::on_irCmdInput6Btn_clicked() { pressRemoteKey("Input 6", 102); }
void updatesdialog::on_irCmdInput7Btn_clicked() { pressRemoteKey("Input 7", 103); }
void updatesdialog::on_irCmdInput8Btn_clicked() { pressRemoteKey("Input 8", 104); }
