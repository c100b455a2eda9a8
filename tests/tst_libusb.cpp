// The product's libusb transport, and the worker over it, against units on
// umockdev's emulated usbdevfs. Runs under libumockdev-preload (see CMakeLists.txt).

#include "libusbtransport.h"
#include "usbemulator.h"
#include "workerharness.h"

#include <QtTest>

#include <thread>

using namespace sim;

namespace {

constexpr quint16 Vendor = 0x03EB;
constexpr quint16 Product = 0x2FDE;
// For commands the unit answers: the hops through the emulated device node can be
// slow on a loaded machine, and only a lost answer may run this out.
constexpr int AnswerTimeoutMs = 30000;

// The worker wired to libusb. Driven in place by the test thread, or started in
// a thread of its own to run its loop.
struct LibusbWorker {
    UsbEmulator emulator;
    LibusbTransport usb;
    FastClock clock{20.0};
    std::unique_ptr<PyloCommsThread> worker;
    std::unique_ptr<SignalRecorder> recorder;
    QThread thread;
    UsbDeviceHandle* handle = nullptr;
    bool inPlace = false;
    bool started = false;

    LibusbWorker()
    {
        PyloCommsEnvironment env;
        env.usb = &usb;
        env.clock = &clock;
        env.sharedMemoryKey = QStringLiteral("FernwheelTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        worker.reset(new PyloCommsThread(env));
        recorder.reset(new SignalRecorder(worker.get(), &clock));
    }

    ~LibusbWorker()
    {
        if (handle) {
            usb.releaseInterface(handle, 1);
            usb.close(handle);
        }
        if (inPlace)
            usb.exit();
        if (started) {
            worker->stopThread();
            thread.wait(20000);
        }
    }

    // The first controller, opened and claimed straight through the transport, so
    // the worker's routines can be driven in place on it.
    UsbDeviceHandle* openInPlace()
    {
        inPlace = true;
        if (usb.init() != 0)
            return nullptr;
        std::vector<UsbDevice*> devices;
        if (usb.getDeviceList(devices) < 0)
            return nullptr;
        for (UsbDevice* device : devices) {
            UsbDeviceDescriptor descriptor;
            if (handle || usb.getDeviceDescriptor(device, &descriptor) != 0 || descriptor.vendorId != Vendor
                || descriptor.productId != Product)
                continue;
            if (usb.open(device, &handle) == 0 && usb.claimInterface(handle, 1) != 0) {
                usb.close(handle);
                handle = nullptr;
            }
        }
        usb.freeDeviceList(devices);
        return handle;
    }

    void start()
    {
        PyloCommsThread* w = worker.get();
        w->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, w, &PyloCommsThread::threadTask);
        QObject::connect(w, &PyloCommsThread::threadStopped, &thread, &QThread::quit, Qt::DirectConnection);
        w->startThread();
        thread.start();
        started = true;
    }

    bool waitForLine(const QString& line, int realTimeoutMs = 30000)
    {
        return WorkerHarness::waitFor([&] { return recorder->lines().contains(line); }, realTimeoutMs);
    }
};

QByteArray pattern(int length)
{
    QByteArray out;
    for (int i = 0; i < length; ++i)
        out.append(char((i * 37 + 11) & 0xFF));
    return out;
}

QStringList outUrbs(const QStringList& urbs)
{
    QStringList out;
    for (const QString& line : urbs) {
        if (line.startsWith(QLatin1String("OUT ")))
            out.append(line);
    }
    return out;
}

} // namespace

class TestLibusb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void workerIdentifiesTheUnit_data();
    void workerIdentifiesTheUnit();
    void framesArriveWhole_data();
    void framesArriveWhole();
    void silentCommandTimesOut();
    void unplugEndsAWaitingRead();
    void unplugDropsTheLink();
    void bootloaderClaimIsRefused();
};

void TestLibusb::initTestCase()
{
    UsbEmulator probe;
    if (!UsbEmulator::available())
        QFAIL("not under libumockdev-preload: run through umockdev-wrapper (ctest does)");
}

void TestLibusb::workerIdentifiesTheUnit_data()
{
    QTest::addColumn<bool>("kernelDriver");
    QTest::addColumn<QStringList>("requests");
    QTest::newRow("interface free") << false << QStringList{"claim 1 ok"};
    // A kernel driver on interface 1 is detached through usbdevfs before the claim.
    QTest::newRow("kernel driver bound") << true << QStringList{"detach 1 ok", "claim 1 ok"};
}

void TestLibusb::workerIdentifiesTheUnit()
{
    QFETCH(bool, kernelDriver);
    QFETCH(QStringList, requests);

    LibusbWorker t;
    ControllerState state;
    state.serial = 2521 * 100000u + 77;
    state.revision = 4;
    state.controllerVersion[0] = 1;
    state.controllerVersion[1] = 9;
    state.videoProcessorVersion[0] = 2;
    state.videoProcessorVersion[1] = 5;
    state.videoProcessorVersion[2] = 1;
    SimUnit* unit = t.emulator.plugController(state);
    unit->setKernelDriverActive(kernelDriver);
    t.start();

    QVERIFY(t.waitForLine(QStringLiteral("connectionChange true 1")));
    QVERIFY(WorkerHarness::waitFor([&] { return t.worker->modelInfo().serial == state.serial; }, 30000));
    QVERIFY(WorkerHarness::waitFor([&] { return t.worker->videoProcessorVersion() == QByteArray::fromHex("020501"); }, 30000));
    QCOMPARE(t.worker->modelInfo().model, 2521);
    QCOMPARE(t.worker->modelInfo().revision, 4);
    QCOMPARE(t.worker->controllerVersion(), quint16(1 | (9 << 8)));

    // Interface 1 was claimed through usbdevfs and the unit saw the connect sequence.
    QCOMPARE(t.emulator.requests().mid(0, requests.size()), requests);
    const QList<int> commands = unit->commands();
    QVERIFY(commands.size() >= 3);
    QCOMPARE(commands.mid(0, 2), QList<int>({50, 0}));
    QVERIFY(commands.contains(2));
    QVERIFY(commands.contains(16));
}

void TestLibusb::framesArriveWhole_data()
{
    QTest::addColumn<int>("payload");
    QTest::addColumn<QStringList>("transfers");
    // Frames are payload + 7 bytes, cut in 64-byte pieces; an exact multiple ends
    // with a zero-length packet.
    QTest::newRow("no payload") << 0 << QStringList{"OUT 0x02 7"};
    QTest::newRow("one piece") << 50 << QStringList{"OUT 0x02 57"};
    QTest::newRow("64-byte frame") << 57 << QStringList{"OUT 0x02 64", "OUT 0x02 0"};
    QTest::newRow("65-byte frame") << 58 << QStringList{"OUT 0x02 64", "OUT 0x02 1"};
    QTest::newRow("128-byte frame") << 121 << QStringList{"OUT 0x02 64", "OUT 0x02 64", "OUT 0x02 0"};
}

void TestLibusb::framesArriveWhole()
{
    QFETCH(int, payload);
    QFETCH(QStringList, transfers);

    LibusbWorker t;
    SimUnit* unit = t.emulator.plugController();
    UsbDeviceHandle* handle = t.openInPlace();
    QVERIFY(handle);
    t.emulator.clearLogs();
    unit->clearLogs();

    // The console data command stores what it gets; its read command answers it back.
    const QByteArray data = pattern(payload);
    QCOMPARE(t.worker->pylo_send_cmd(handle, 26, data.constData(), data.size(), nullptr, nullptr, AnswerTimeoutMs), 0);
    QCOMPARE(outUrbs(t.emulator.urbs()), transfers);
    QByteArray frame = QByteArray::fromHex("12341a") + char(payload >> 8) + char(payload & 0xFF) + data
        + QByteArray(2, '\0');
    QCOMPARE(unit->frames(), QList<QByteArray>({frame}));
    QCOMPARE(unit->state().consoleData, data);

    quint8 answer[1024] = {};
    int answerLength = int(sizeof answer);
    t.emulator.clearLogs();
    QCOMPARE(t.worker->pylo_send_cmd(handle, 27, nullptr, 0, answer, &answerLength, AnswerTimeoutMs), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(answer), answerLength), data);
    // The answer frame came in one IN transfer, header included.
    QVERIFY(t.emulator.urbs().contains(QStringLiteral("IN 0x81 1024 got %1").arg(payload + 5)));
}

void TestLibusb::silentCommandTimesOut()
{
    LibusbWorker t;
    SimUnit* unit = t.emulator.plugController();
    UsbDeviceHandle* handle = t.openInPlace();
    QVERIFY(handle);
    CommandRule silence;
    silence.kind = CommandRule::Silence;
    unit->script(16, silence);
    t.emulator.clearLogs();

    quint8 answer[7] = {};
    int answerLength = int(sizeof answer);
    QCOMPARE(t.worker->pylo_send_cmd(handle, 16, nullptr, 0, answer, &answerLength, 300), int(UsbErrorTimeout));
    QCOMPARE(answerLength, int(sizeof answer));
    // libusb gave up on the read and took its URB back.
    QVERIFY(t.emulator.urbs().contains(QStringLiteral("IN 0x81 1024 discarded")));
    QCOMPARE(t.emulator.pendingInUrbs(), 0);

    // The link is still sound: the next command is answered.
    QCOMPARE(t.worker->pylo_send_cmd(handle, 0, nullptr, 0, nullptr, nullptr, AnswerTimeoutMs), 0);
    QCOMPARE(unit->commands().mid(unit->commands().size() - 2), QList<int>({16, 0}));
}

void TestLibusb::unplugEndsAWaitingRead()
{
    LibusbWorker t;
    SimUnit* unit = t.emulator.plugController();
    UsbDeviceHandle* handle = t.openInPlace();
    QVERIFY(handle);
    CommandRule silence;
    silence.kind = CommandRule::Silence;
    unit->script(16, silence);
    t.emulator.clearLogs();

    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        quint8 answer[7] = {};
        int answerLength = int(sizeof answer);
        // Long enough that only the unplug can end it.
        result = t.worker->pylo_send_cmd(handle, 16, nullptr, 0, answer, &answerLength, 600000);
        done = true;
    });
    const bool waiting = WorkerHarness::waitFor([&] { return t.emulator.pendingInUrbs() == 1; }, 30000);
    t.emulator.unplug(unit);
    const bool ended = WorkerHarness::waitFor([&] { return done.load(); }, 60000);
    reader.join();
    QVERIFY(waiting);
    QVERIFY(ended);
    QCOMPARE(result.load(), int(UsbErrorNoDevice));
    QVERIFY(t.emulator.urbs().contains(QStringLiteral("IN 0x81 1024 shutdown")));
}

void TestLibusb::unplugDropsTheLink()
{
    LibusbWorker t;
    SimUnit* unit = t.emulator.plugController();
    t.start();
    QVERIFY(t.waitForLine(QStringLiteral("connectionChange true 1")));
    QVERIFY(WorkerHarness::waitFor([&] { return t.worker->modelInfo().serial == unit->state().serial; }, 30000));

    t.emulator.clearLogs();
    t.emulator.unplug(unit);
    QVERIFY(t.waitForLine(QStringLiteral("connectionChange false 1")));
    QVERIFY(t.waitForLine(QStringLiteral("connectionChange false 0")));
    QVERIFY(!t.worker->isConnected());
    // Whether a transfer failed or the bus listing lost the unit first, the worker
    // gave its interface back on the dead device node.
    QVERIFY(t.emulator.requests().contains(QStringLiteral("release 1 ENODEV")));
    QCOMPARE(t.emulator.pendingInUrbs(), 0);
}

void TestLibusb::bootloaderClaimIsRefused()
{
    LibusbWorker t;
    SimUnit* unit = t.emulator.plugDfuBootloader();
    t.start();

    QVERIFY(t.waitForLine(QStringLiteral("connectionChange true 3")));
    QCOMPARE(t.worker->usbCommsMode(), 3);
    const QStringList requests = t.emulator.requests();
    QVERIFY(requests.contains(QStringLiteral("claim 1 ENOENT")));
    // A refused claim resets the device before it is closed; nothing was sent to it.
    QVERIFY(requests.indexOf(QStringLiteral("reset ok")) > requests.indexOf(QStringLiteral("claim 1 ENOENT")));
    QVERIFY(unit->frames().isEmpty());
    QVERIFY(!t.emulator.urbs().join(' ').contains(QLatin1String("OUT")));
}

QTEST_GUILESS_MAIN(TestLibusb)
#include "tst_libusb.moc"
