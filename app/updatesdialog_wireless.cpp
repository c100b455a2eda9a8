// The Pairing tab's over-the-air buttons: first-generation pairing, wireless pairing,
// Unpair All and the pairing-instruction links. None of them talks to the unit: each
// makes one request, and the worker's answer comes back through setFinished.

#include "updatesdialog.h"

#include "devicewords.h"
#include "formindexes.h"
#include "gen2pairinstructionsdialog.h"
#include "gen3pairinstructionsdialog.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"

#include <QMessageBox>

namespace {

// One first-generation button: what it says without a link and on its busy dialog.
struct FirstGenAction {
    const char* title;
    const char* noCommsLine;
    const char* busyLabel;
};

const FirstGenAction StartPairMode = {"Start Pair Mode", "Start Pair Mode - Action request failed : no comms with %1.\n",
                                      "Sending 'Start Pair Mode' command..."};
const FirstGenAction ScanForTx = {"Scan for TX", "Scan for TX - Action request failed : no comms with %1.\n",
                                  "Sending 'Scanning for TX' command..."};
const FirstGenAction SelectTx = {"Select TX for Pairing",
                                 "Select TX for Pairing - Action request failed : no comms with %1.\n",
                                 "Sending 'Select TX for Pairing' command..."};

// These check the link only: first-generation radios need no version to take a key.
bool firstGenLinkCheck(updatesdialog* window, PyloCommsThread* comms, const FirstGenAction& action)
{
    if (comms->isConnected())
        return true;
    QMessageBox::warning(window, updatesdialog::tr(action.title),
                         updatesdialog::tr("Error - Cannot communicate with %1!").arg(deviceNameText), QMessageBox::Ok);
    window->receiveDebugOutput(QString::fromLatin1(action.noCommsLine).arg(deviceNameText));
    return false;
}

QString controlsTitle()
{
    return QStringLiteral("%1 Controls").arg(deviceTitleText);
}

// The radio API command of the third generation's Unpair All, and the console's line
// when the unit answered it.
const char TextUnpairCommand[] = "apicmd 170";
const char TextUnpairConfirmed[] = "Send Message - \"apicmd 170\": successful response";


} // namespace

void updatesdialog::on_pairingStartRegistrationBtn_clicked()
{
    const quint32 link = comms->linkNumber();
    if (!firstGenLinkCheck(this, comms.get(), StartPairMode))
        return;
    showBusyDialog(controlsTitle(), QString::fromLatin1(StartPairMode.busyLabel));
    comms->requestStartRegistration(link);
}

void updatesdialog::on_pairingScanForTxBtn_clicked()
{
    const quint32 link = comms->linkNumber();
    if (!firstGenLinkCheck(this, comms.get(), ScanForTx))
        return;
    showBusyDialog(controlsTitle(), QString::fromLatin1(ScanForTx.busyLabel));
    comms->requestScanForTx(link);
}

void updatesdialog::on_pairingScanForTx2KBtn_clicked()
{
    on_pairingScanForTxBtn_clicked();
}

void updatesdialog::on_pairingSelectTxBtn_clicked()
{
    const quint32 link = comms->linkNumber();
    if (!firstGenLinkCheck(this, comms.get(), SelectTx))
        return;
    showBusyDialog(controlsTitle(), QString::fromLatin1(SelectTx.busyLabel));
    comms->requestSelectTx(link);
}

void updatesdialog::on_pairingSelectTx2KBtn_clicked()
{
    on_pairingSelectTxBtn_clicked();
}

// Library units take pair mode from the controller at once; the others show the steps.
void updatesdialog::on_wirelessPairingModeButton_clicked()
{
    const quint32 link = comms->linkNumber();
    if (comms->isConnected() && modelFeatures(comms->modelInfo().model).libraryRadio) {
        comms->requestStartRegistration(link);
        return;
    }
    ui->pairingStackedWidget->setCurrentIndex(PairingPage::ThirdGenWireless);
}

// No link check: without a unit the worker answers with the failure at once.
void updatesdialog::on_pairModeButton_clicked()
{
    comms->requestStartRegistration(comms->linkNumber());
}

void updatesdialog::on_cancelWirelessPairingButton_clicked()
{
    ui->pairingStackedWidget->setCurrentIndex(PairingPage::ThirdGen);
}

// Neither text is translated; any answer but Yes ends the slot, and Enter answers No.
// Yes counts only for the unit that was asked about.
bool updatesdialog::confirmUnpairAll(quint32* link)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Unpair All"),
                    QStringLiteral("Are you sure you want to unpair your device?"), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setDefaultButton(QMessageBox::No);
    if (!confirmWrite(box, link))
        return false;
    showBusyDialog(QStringLiteral("%1 Settings").arg(deviceTitleText), QStringLiteral("Unpairing Device..."));
    return true;
}

void updatesdialog::on_unpairAllButton_clicked()
{
    quint32 link = 0;
    if (!confirmUnpairAll(&link))
        return;
    comms->requestUnpairAll(link);
    receiveDebugOutput(QStringLiteral("%1 Settings - Unpairing device from all paired devices.\n").arg(deviceTitleText));
}

void updatesdialog::on_unpairAllButton_ThirdGen_clicked()
{
    quint32 link = 0;
    if (!confirmUnpairAll(&link))
        return;
    m_textUnpairPending = true;
    m_textUnpairConfirmed = false;
    comms->requestSendMessage(QString::fromLatin1(TextUnpairCommand), link);
    receiveDebugOutput(QStringLiteral("%1 Settings - Unpairing device from all paired devices.\n").arg(deviceTitleText));
}

// The worker's lines reach the window ahead of the answer they belong to.
void updatesdialog::noteTextUnpairLine(const QString& line)
{
    if (m_textUnpairPending && line.startsWith(QLatin1String(TextUnpairConfirmed)))
        m_textUnpairConfirmed = true;
}

void updatesdialog::on_usbConnectAndPowerLabel_gen2_linkActivated(const QString&)
{
    gen2PairInstructions.use()->show();
}

void updatesdialog::on_usbConnectAndPowerLabel_gen3_linkActivated(const QString&)
{
    gen3PairInstructions.use()->show();
}

void updatesdialog::on_usbConnectAndPowerLabel_gen4_linkActivated(const QString&)
{
    ui->pairingStackedWidget->setCurrentIndex(PairingPage::FourK);
    ui->unpairAllButton->show();
}
