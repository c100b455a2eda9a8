// The radio application download (Intel HEX) over a bare radio module whose IN
// transfers are the fuzzer's bytes; the first byte picks the model family.
#include "workerrig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int models[] = {951, 986};  // storage cells; radio API ids
    const int model = models[data[0] % 2];
    fuzz::WorkerRig rig(fuzz::RadioVendor, fuzz::RadioProduct, data + 1, size - 1);
    PyloCommsThread& w = *rig.worker;
    qint64 lastDone = 0;
    QObject::connect(&w, &PyloCommsThread::upgradeProgess, [&](qlonglong done, qlonglong total, int) {
        FUZZ_CHECK(done >= 0 && done <= qMax<qlonglong>(total, 0));
        FUZZ_CHECK(done >= lastDone || done == 0);
        lastDone = done;
    });
    if (!w.taskStart())
        return 0;
    PyloModelInfo info;
    info.model = model;
    info.serial = quint32(model) * 100000u + 5;
    // The window names the model of a bare module once the link is up.
    if (w.connectRadioLink(false)) {
        w.setModelInfo(&info, true);
        rig.pend(UpgradeRequestBits::App);
        const int rc = w.pylo_update_app_array(QByteArray(fuzz::HexImage)).code;
        FUZZ_CHECK(rc >= -200 && rc <= 200);
        w.dropRadioLinkIfConnected(false, true);
    }
    w.taskEnd();
    return 0;
}
