// The radio module's command set. Until the radio frame is spoken every routine
// reports failure, so requests that need the radio are answered, not left waiting.

#include "pylocommsthread.h"

int PyloCommsThread::pylo_get_side(int*) { return 1; }
int PyloCommsThread::pylo_get_version(UsbDeviceHandle*, quint8*, int*) { return 1; }
int PyloCommsThread::pylo_storage_get(quint8, quint8*, int*) { return 1; }
int PyloCommsThread::pylo_storage_set(quint8, const quint8*, int) { return 1; }
int PyloCommsThread::pylo_get_info_block(quint8*, int*, bool) { return 1; }
int PyloCommsThread::pylo_send_ir_key(quint8) { return 1; }
int PyloCommsThread::pylo_start_pairing() { return 1; }
int PyloCommsThread::pylo_scan_for_tx() { return 1; }
int PyloCommsThread::pylo_mirano_system_restart(UsbDeviceHandle*, bool) { return 1; }
int PyloCommsThread::pylo_mirano_system_restart_via_controller(UsbDeviceHandle*, bool) { return 1; }
int PyloCommsThread::sendMessageRadio(const QString&) { return 1; }
