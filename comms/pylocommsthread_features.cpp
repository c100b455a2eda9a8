// Requests whose features are not in this edition yet: the console interpreter, the
// preset area and LUT commands, and wired pairing. Each answers with a failure so the
// window is never left waiting.

#include "pylocommsthread.h"

#include <QMutexLocker>

int PyloCommsThread::sendMessageRadio(const QString&) { return 1; }
int PyloCommsThread::sendMessageController(const QString&) { return 1; }
int PyloCommsThread::pylo_presets_read(PresetFlashImage*) { return -4; }
int PyloCommsThread::pylo_presets_write(PresetFlashImage*) { return 1; }
int PyloCommsThread::pylo_lut_upload(PresetFlashImage*) { return 1; }

void PyloCommsThread::wiredPairingStep(int)
{
    // The watch ends at once, as a cancel would.
    releasePairingDevices();
    {
        QMutexLocker lock(&mutex);
        settingRequests &= ~quint64(SettingRequestBits::WiredPairing);
    }
    emit wiredPairingStatus(-1, false, 0);
}
