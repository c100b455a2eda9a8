// The worker's preset area read over a controller whose IN transfers are the fuzzer's
// bytes, then the image's parse of what was read.
#include "presetflash.h"
#include "workerrig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::WorkerRig rig(fuzz::ControllerVendor, fuzz::ControllerProduct, data, size);
    PyloCommsThread& w = *rig.worker;
    if (!w.taskStart())
        return 0;
    if (w.connectControllerLink(false) && w.pylo_get_identity(w.deviceHandle, &w.deviceModel) == 0) {
        PresetFlashImage image;
        rig.usb.resetInBytes();
        const int rc = w.pylo_presets_read(&image);
        FUZZ_CHECK(rc == 0 || rc == 1 || (rc >= -4 && rc <= -1));
        // What was kept is what came in: never more than the bytes received, entries whole.
        FUZZ_CHECK(image.header.size() <= PresetAreaHeaderSize);
        FUZZ_CHECK(image.entryTable.size() % PresetEntrySize == 0);
        FUZZ_CHECK(image.entryTable.size() <= 30 * PresetEntrySize);
        FUZZ_CHECK(image.header.size() + image.entryTable.size() + image.data.size() <= rig.usb.inBytes());
        if (rc == 0) {
            quint32 base = 0;
            FUZZ_CHECK(parseAreaHeader(image.header, base) == PresetAreaFault::None && image.base == base);
            image.parse();
            FUZZ_CHECK(image.entries.size() == image.entryTable.size() / PresetEntrySize);
        }
        w.dropControllerLinkIfConnected(false, true);
    }
    w.taskEnd();
    return 0;
}
