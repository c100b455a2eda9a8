// Requests whose features are not in this edition yet: the console interpreter and the
// preset area and LUT commands. Each answers with a failure so the window is never
// left waiting.

#include "pylocommsthread.h"

int PyloCommsThread::sendMessageRadio(const QString&) { return 1; }
int PyloCommsThread::sendMessageController(const QString&) { return 1; }
int PyloCommsThread::pylo_presets_read(PresetFlashImage*) { return -4; }
int PyloCommsThread::pylo_presets_write(PresetFlashImage*) { return 1; }
int PyloCommsThread::pylo_lut_upload(PresetFlashImage*) { return 1; }
