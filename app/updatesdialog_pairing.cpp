// The wired-pairing page: entering and leaving the mode, the table of attached units,
// the start and cancel of a run and the worker's reports.

#include "updatesdialog.h"

void updatesdialog::on_wiredPairingModeButton_clicked() {}
void updatesdialog::on_wiredPairingModeButton_2_clicked() {}
void updatesdialog::on_cancelWiredPairingButton_clicked() {}
void updatesdialog::on_startWiredPairingButton_clicked() {}
void updatesdialog::wiredPairingStatus(int, bool, int) {}
void updatesdialog::cancelWiredPairing() {}
bool updatesdialog::updateConnectedDevicesDisplay(QList<ConnectedDevice>) { return false; }
void updatesdialog::makePairTableCheckBoxCell(int, int, QCheckBox**) {}
void updatesdialog::makePairTableProgressCell(int, int, QProgressBar**) {}
