// The two wired registration exchanges between a transmitter and a receiver.

#include "pylocommsthread.h"

int PyloCommsThread::wiredRegistrationByController(ConnectedDevice, ConnectedDevice) { return 1; }
int PyloCommsThread::wiredRegistrationByApi(ConnectedDevice, ConnectedDevice) { return 1; }
