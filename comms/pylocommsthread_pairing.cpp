// Wired pairing: the scan of the attached controllers, the set check, the release of
// extra units and the pairing run.

#include "pylocommsthread.h"

void PyloCommsThread::addPairingDevices(quint16, quint16) {}
bool PyloCommsThread::checkPairingSet(QList<ConnectedDevice>&) { return false; }
bool PyloCommsThread::dropPairingDevice(UsbDeviceHandle*) { return false; }
