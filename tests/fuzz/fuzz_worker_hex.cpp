// The radio application download (Intel HEX) over a bare radio module whose IN
// transfers are the fuzzer's bytes; the first byte picks the model family.
#include "workerrig.h"

namespace {

// The start of the fixture application (objcopy -O ihex), cut to a few records.
const char HexImage[] =
    ":020000040801F1\r\n"
    ":100000004645524E574845454C205445535420527E\r\n"
    ":100010004144494F204150504C49434154494F4E6F\r\n"
    ":100020000B30557A9FC4E90E33587DA2C7EC1136C8\r\n"
    ":0400000508010000EE\r\n"
    ":00000001FF\r\n";

} // namespace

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
    w.setModelInfo(&info, true);
    if (w.connectRadioLink(true)) {
        rig.pend(UpgradeRequestBits::App);
        const int rc = w.pylo_update_app_array(QByteArray(HexImage));
        FUZZ_CHECK(rc >= -200 && rc <= 200);
        w.dropRadioLinkIfConnected(false, true);
    }
    w.taskEnd();
    return 0;
}
