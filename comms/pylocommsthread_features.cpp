// Requests whose features are not in this edition yet: the preset area and LUT
// commands. Each answers with a failure so the window is never left waiting.

#include "pylocommsthread.h"

int PyloCommsThread::pylo_presets_read(PresetFlashImage*) { return -4; }
int PyloCommsThread::pylo_presets_write(PresetFlashImage*) { return 1; }
int PyloCommsThread::pylo_lut_upload(PresetFlashImage*) { return 1; }
