// The Pairing tab's over-the-air buttons: first-generation pairing, wireless pairing,
// Unpair All and the pairing-instruction links.

#include "updatesdialog.h"

void updatesdialog::on_pairingStartRegistrationBtn_clicked() {}
void updatesdialog::on_pairingScanForTxBtn_clicked() {}
void updatesdialog::on_pairingScanForTx2KBtn_clicked() {}
void updatesdialog::on_pairingSelectTxBtn_clicked() {}
void updatesdialog::on_pairingSelectTx2KBtn_clicked() {}
void updatesdialog::on_wirelessPairingModeButton_clicked() {}
void updatesdialog::on_pairModeButton_clicked() {}
void updatesdialog::on_cancelWirelessPairingButton_clicked() {}
void updatesdialog::on_unpairAllButton_clicked() {}
void updatesdialog::on_unpairAllButton_ThirdGen_clicked() {}
void updatesdialog::on_usbConnectAndPowerLabel_gen2_linkActivated(const QString&) {}
void updatesdialog::on_usbConnectAndPowerLabel_gen3_linkActivated(const QString&) {}
void updatesdialog::on_usbConnectAndPowerLabel_gen4_linkActivated(const QString&) {}
