// The image routines over a controller whose IN transfers are the fuzzer's bytes: the
// first byte picks the controller, video processor or USB driver image. Progress never
// runs backwards or past its total, and only an image the unit took ends in success.
#include "workerrig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int component = data[0] % 3;
    fuzz::WorkerRig rig(fuzz::ControllerVendor, fuzz::ControllerProduct, data + 1, size - 1);
    PyloCommsThread& w = *rig.worker;
    qint64 lastDone = 0;
    bool finished = false;
    QObject::connect(&w, &PyloCommsThread::upgradeProgess, [&](qlonglong done, qlonglong total, int) {
        FUZZ_CHECK(done >= 0 && done <= qMax<qlonglong>(total, 0));
        FUZZ_CHECK(done >= lastDone || done == 0);
        lastDone = done;
        finished = total > 0 && done == total;
    });
    if (!w.taskStart())
        return 0;
    if (w.connectControllerLink(false) && w.pylo_get_identity(w.deviceHandle, &w.deviceModel) == 0) {
        const QByteArray bytes = fuzz::imageBytes();
        int rc = -1;
        switch (component) {
        case 0:
            rig.pend(UpgradeRequestBits::Xmega);
            rc = w.pylo_update_xmega(bytes).code;
            break;
        case 1:
            rig.pend(UpgradeRequestBits::Fpga);
            rc = w.pylo_update_fpga(bytes).code;
            break;
        default:
            rig.pend(UpgradeRequestBits::Fx3);
            rc = w.pylo_update_fx3(bytes).code;
            break;
        }
        // Success is reported only with the last piece sent and the final progress given.
        if (rc == 0)
            FUZZ_CHECK(finished);
        w.dropControllerLinkIfConnected(false, true);
    }
    w.taskEnd();
    return 0;
}
