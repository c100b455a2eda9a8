// Writes the worker targets' seeds: each routine run against the simulated unit, with
// every IN transfer the unit gave written down in the fuzz transport's form.
//   record_worker_seeds <corpus folder>
#include "forwardingtransport.h"
#include "ownstampkey.h"
#include "pylomodels.h"
#include "presetflash.h"
#include "simbus.h"
#include "workerrig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <functional>

namespace {

// Sits between the worker and the simulated bus, passes each transfer on and appends the outcome
// of every IN transfer to the recording. What it writes must stay in step with what
// InTransferTransport::bulkTransfer decodes, or the seeds replay as something else.
class RecordingTransport final : public sim::ForwardingTransport
{
public:
    using sim::ForwardingTransport::ForwardingTransport;

    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        const int rc = ForwardingTransport::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
        if (!(endpoint & 0x80))
            return rc;
        using T = fuzz::InTransferTransport;
        // The replay form has no time-out that also carries data, so a partial read is stored as a
        // plain transfer and replays as a success. The count is read through the pointer here, so
        // callers must pass one.
        if (rc == UsbSuccess || (rc == UsbErrorTimeout && *transferred > 0)) {
            const int n = *transferred;
            // Lengths up to 239 fit in the control byte itself. From 240 on that byte would be
            // taken for a marker, so 240 is written as F0 F0 00 and 512 as F0 00 02.
            if (n < T::LongTransfer) {
                bytes.append(char(n));
            } else {
                bytes.append(char(T::LongTransfer));
                bytes.append(char(n & 0xFF));
                bytes.append(char(n >> 8));
            }
            bytes.append(reinterpret_cast<const char*>(data), n);
        } else if (rc == UsbErrorTimeout) {
            bytes.append(char(T::TimeOut));
        } else if (rc == UsbErrorNoDevice) {
            bytes.append(char(T::Unplugged));
        } else if (rc == UsbErrorPipe) {
            bytes.append(char(T::Stall));
        } else {
            // Every other error code replays as an I/O error.
            bytes.append(char(T::IoError));
        }
        return rc;
    }

    QByteArray bytes;
};

// One simulated bus with its own worker and an empty recording. Members are built in the order
// declared and destroyed in reverse, so the worker goes before the recorder, bus and clock it was
// given. The environment holds addresses of members, so a Run has to stay where it was made.
struct Run {
    Run()
        : clock(50.0)
        , bus(&clock)
        , recorder(&bus)
    {
        PyloCommsEnvironment environment;
        environment.usb = &recorder;
        environment.clock = &clock;
        environment.sharedMemoryKey = stampKey.key();
        worker = std::make_unique<PyloCommsThread>(environment);
    }

    void pend(quint64 bits)
    {
        // The requests are replaced, not added to, under the worker's own mutex; 0 clears them.
        QMutexLocker lock(&worker->mutex);
        worker->upgradeRequests = bits;
    }

    const sim::OwnStampKey stampKey{QStringLiteral("FernwheelSeeds-")};
    sim::FastClock clock;
    sim::SimBus bus;
    RecordingTransport recorder;
    std::unique_ptr<PyloCommsThread> worker;
};

// `first` is the target's selector byte; -1 when it takes none.
bool write(const QString& folder, const QString& name, int first, const QByteArray& bytes)
{
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A selector of 0 still writes a byte; only a negative one leaves it out.
    const QByteArray seed = (first >= 0 ? QByteArray(1, char(first)) : QByteArray()) + bytes;
    file.write(seed);
    std::printf("%s/%s: %d bytes\n", qPrintable(folder), qPrintable(name), int(seed.size()));
    return true;
}

quint32 serialOf(int model)
{
    // Model 951 gives 95100005. The HEX target builds its serial by the same formula, so seed and
    // replay agree on it.
    return quint32(model) * 100000u + 5;
}

} // namespace

// Records one seed after another, each from a fresh Run, into a folder named after its target.
// Each block makes the calls its target makes, in the same order, because a replay only lines up
// if the worker asks for the same reads. Exit code 2 means wrong arguments, 1 that a seed file
// could not be opened.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const QString corpus = QString::fromLocal8Bit(argv[1]);
    bool ok = true;

    // The information pass, a few loop passes on a controller of each family.
    for (int model : {951, 986, 1994, 2522}) {
        Run run;
        run.bus.addController(serialOf(model));
        PyloCommsThread& w = *run.worker;
        if (w.taskStart()) {
            for (int pass = 0; pass < 6; ++pass)
                w.taskPass();
            w.taskEnd();
        }
        // The selector 0 is even, which sends the target into its information passes and not its
        // single exchanges. Calling write before testing ok means one failure does not keep the
        // later seeds from being written.
        ok = write(corpus + QStringLiteral("/fuzz_worker_info"), QStringLiteral("pass-%1").arg(model), 0,
                   run.recorder.bytes) && ok;
    }

    // Each image routine on a controller that takes the image whole.
    const char* const images[] = {"controller", "videoprocessor", "usbdriver"};
    // The component number doubles as the selector byte, so its order must match the switch in the
    // image target.
    for (int component = 0; component < 3; ++component) {
        Run run;
        run.bus.addController(serialOf(951));
        PyloCommsThread& w = *run.worker;
        if (w.taskStart()) {
            if (w.connectControllerLink(false) && w.pylo_get_identity(w.deviceHandle, &w.deviceModel) == 0) {
                const QByteArray bytes = fuzz::imageBytes();
                int rc = -1;
                switch (component) {
                case 0: run.pend(UpgradeRequestBits::Xmega); rc = w.pylo_update_xmega(bytes).code; break;
                case 1: run.pend(UpgradeRequestBits::Fpga); rc = w.pylo_update_fpga(bytes).code; break;
                default: run.pend(UpgradeRequestBits::Fx3); rc = w.pylo_update_fx3(bytes).code; break;
                }
                // The result is only printed. The recording is written whatever the routine
                // returned.
                std::printf("%s image: %d\n", images[component], rc);
                w.dropControllerLinkIfConnected(false, true);
            }
            w.taskEnd();
        }
        ok = write(corpus + QStringLiteral("/fuzz_worker_images"), QLatin1String(images[component]),
                   quint8(component), run.recorder.bytes) && ok;
    }

    // The HEX download on a bare radio module of each family.
    const int models[] = {951, 986};
    // The family index is the selector byte, so this table must keep the order of the one in the
    // HEX target: 0 is 951 and 1 is 986.
    for (int family = 0; family < 2; ++family) {
        Run run;
        sim::SimUnit* unit = run.bus.addRadioModule();
        // The state is taken as a copy, so the changed side has to be set back on the unit, and
        // that before the worker starts talking to it.
        sim::RadioState state = unit->radioState();
        state.side = SideRx;
        unit->setRadioState(state);
        PyloCommsThread& w = *run.worker;
        if (w.taskStart()) {
            PyloModelInfo info;
            info.model = models[family];
            info.serial = serialOf(models[family]);
            // The window names the model of a bare module once the link is up.
            if (w.connectRadioLink(false)) {
                w.setModelInfo(&info, true);
                run.pend(UpgradeRequestBits::App);
                std::printf("hex download %d: %d\n", models[family], w.pylo_update_app_array(QByteArray(fuzz::HexImage)).code);
                w.dropRadioLinkIfConnected(false, true);
            }
            w.taskEnd();
        }
        ok = write(corpus + QStringLiteral("/fuzz_worker_hex"), QStringLiteral("download-%1").arg(models[family]),
                   quint8(family), run.recorder.bytes) && ok;
    }
    // The preset area read, of an area the worker wrote first with two presets.
    {
        Run run;
        run.bus.addController(serialOf(951));
        PyloCommsThread& w = *run.worker;
        if (w.taskStart()) {
            if (w.connectControllerLink(false) && w.pylo_get_identity(w.deviceHandle, &w.deviceModel) == 0) {
                // Keeps what has been recorded up to here, the connection and the identity. Later
                // appends to the recorder leave this copy unchanged.
                const QByteArray identity = run.recorder.bytes;
                const PresetAreaWindow window = presetAreaWindow(false, false);
                PresetFlashImage written;
                written.reset(window.base);
                written.end = window.end;
                for (int i = 0; i < 2; ++i) {
                    Preset3DLUTStruct preset;
                    preset.name = QStringLiteral("Seed %1").arg(i);
                    preset.fileLutSize = 17;
                    preset.lutSize = 17;
                    preset.slotIndex = quint8(i);
                    // The two presets hold 300 and 520 bytes, the same counts given as dataLength
                    // below; change both together. The values wrap at 8 bits, so in the first
                    // preset byte 37 is 259 and is stored as 3.
                    for (int b = 0; b < 300 + 220 * i; ++b)
                        preset.data[b] = char(b * 7 + i);
                    PresetFlashEntry entry;
                    entry.dataLength = quint32(300 + 220 * i);
                    written.makeEntry(entry, preset);
                    // Entries and presets are appended in pairs, so one index names the same
                    // preset in both lists.
                    written.entries.append(entry);
                    written.presets.append(preset);
                }
                written.rebuild();
                written.buildAreaHeader();
                run.pend(0);
                std::printf("preset write: %d\n", w.pylo_presets_write(&written));
                // The target reads the identity and then the area: the write is left out.
                run.recorder.bytes = identity;
                PresetFlashImage read;
                std::printf("preset read: %d\n", w.pylo_presets_read(&read));
                w.dropControllerLinkIfConnected(false, true);
            }
            w.taskEnd();
        }
        // This target hands its whole input to the transport, so a selector byte in front would be
        // read as the first control byte.
        ok = write(corpus + QStringLiteral("/fuzz_worker_presets"), QStringLiteral("two-presets"), -1,
                   run.recorder.bytes) && ok;
    }
    return ok ? 0 : 1;
}
