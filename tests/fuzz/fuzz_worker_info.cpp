// The worker's controller and radio answer handling: the information pass over a
// controller whose IN transfers are the fuzzer's bytes (see fuzzsupport.h), or, when
// the first byte is odd, single exchanges whose copies are checked against what came in.
#include "workerrig.h"

#include <cstring>
#include <vector>

namespace {

// Passes, exchanges: enough for the whole information pass, bounded for every input.
constexpr int MaxPasses = 12;
constexpr int MaxExchanges = 32;

void exchanges(fuzz::WorkerRig& rig, fuzz::InputReader& plan)
{
    PyloCommsThread& w = *rig.worker;
    if (!w.connectControllerLink(false))
        return;
    for (int i = 0; i < MaxExchanges && !rig.usb.exhausted(); ++i) {
        const quint8 command = plan.byte();
        const int capacity = 1 + plan.byte() % 96;
        std::vector<quint8> answer(size_t(capacity), 0);
        int length = capacity;
        rig.usb.resetInBytes();
        if (i % 2 == 0) {
            const int rc = w.pylo_send_cmd(w.deviceHandle, command, nullptr, 0, answer.data(), &length, 500);
            // No answer copy exceeds the bytes received after the header, nor the capacity.
            if (rc == 0) {
                FUZZ_CHECK(length >= 0 && length <= capacity);
                FUZZ_CHECK(length <= qMax<qint64>(0, rig.usb.inBytes() - 5));
            }
        } else {
            const int rc = w.pylo_api_get_via_controller(w.deviceHandle, command, nullptr, 0, answer.data(), &length);
            // A read that failed before copying leaves the capacity; any copy is within what came in
            // (a pass-through that would not close fails the call after a good read).
            FUZZ_CHECK(length >= 0 && length <= capacity);
            FUZZ_CHECK((rc != 0 && length == capacity) || length <= rig.usb.inBytes());
        }
    }
    w.dropControllerLinkIfConnected(false, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool single = data[0] & 1;
    // In the exchange form the plan (command, capacity) comes from the last 64 bytes.
    const size_t planSize = single ? qMin<size_t>(64, size - 1) : 0;
    fuzz::InputReader plan(data + size - planSize, planSize);
    fuzz::WorkerRig rig(fuzz::ControllerVendor, fuzz::ControllerProduct, data + 1, size - 1 - planSize);
    PyloCommsThread& w = *rig.worker;
    if (!w.taskStart())
        return 0;
    if (single) {
        exchanges(rig, plan);
    } else {
        for (int pass = 0; pass < MaxPasses && !rig.usb.exhausted(); ++pass)
            w.taskPass();
    }
    // What the window reads back is within its buffers and terminated.
    char name[30];
    std::memset(name, 0x55, sizeof name);
    if (w.osdName(name))
        FUZZ_CHECK(std::memchr(name, '\0', sizeof name) != nullptr);
    quint8 list[52] = {};
    quint8 count = 0;
    if (w.channelList(list, &count))
        FUZZ_CHECK(count <= 52);
    FUZZ_CHECK(w.videoProcessorVersion().size() <= 3 && w.usbDriverVersion().size() <= 3);
    w.taskEnd();
    FUZZ_CHECK(!w.isConnected());
    return 0;
}
