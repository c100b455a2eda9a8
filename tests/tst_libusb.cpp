// The product's libusb transport, and the worker over it, against units on
// umockdev's emulated usbdevfs. Runs under libumockdev-preload (see CMakeLists.txt).

#include "libusbtransport.h"
#include "ownstampkey.h"
#include "usbemulator.h"
#include "workerharness.h"

#include <QtTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

using namespace sim;

namespace {

constexpr quint16 Vendor = 0x03EB;
constexpr quint16 Product = 0x2FDE;
// For commands the unit answers: the hops through the emulated device node can be
// slow on a loaded machine, and only a lost answer may run this out.
constexpr int AnswerTimeoutMs = 60000;

const QString PermissionDenied = QStringLiteral(
    "Found a Pylo unit but cannot open it: permission denied. See the README on the udev rule for USB access.\n");
const QString InUse = QStringLiteral(
    "Found a Pylo unit but it is in use by another program; close that program to use the unit here.\n");

// Opens and claims interface 1 of the first controller on the bus; the result of
// the last step tried.
int claimFirstController(LibusbTransport& usb, UsbDeviceHandle** handle)
{
    *handle = nullptr;
    std::vector<UsbDevice*> devices;
    int rc = usb.getDeviceList(devices);
    if (rc < 0)
        return rc;
    rc = UsbErrorNotFound;
    for (UsbDevice* device : devices) {
        UsbDeviceDescriptor descriptor;
        if (*handle || usb.getDeviceDescriptor(device, &descriptor) != 0 || descriptor.vendorId != Vendor
            || descriptor.productId != Product)
            continue;
        rc = usb.open(device, handle);
        if (rc == 0)
            rc = usb.claimInterface(*handle, 1);
        if (rc != 0 && *handle) {
            usb.close(*handle);
            *handle = nullptr;
        }
    }
    usb.freeDeviceList(devices);
    return rc;
}

// Another copy of the program, in a process (and libusb) of its own: it holds the
// controller's interface 1 until its input closes, then gives it back. Its output
// is the result of the claim and of the release.
int holdController()
{
    LibusbTransport usb;
    if (usb.init() != 0)
        return 1;
    UsbDeviceHandle* handle = nullptr;
    std::printf("claim %d\n", claimFirstController(usb, &handle));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    if (handle) {
        std::printf("release %d\n", usb.releaseInterface(handle, 1));
        usb.close(handle);
    }
    std::fflush(stdout);
    usb.exit();
    return 0;
}

// Root opens a node whatever its mode. Capabilities belong to a thread and pass to
// the threads it starts, so a worker started while this lives opens nodes as a user.
class WithoutModeOverride
{
public:
    WithoutModeOverride()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_saved = syscall(SYS_capget, &m_header, m_caps) == 0;
        if (!m_saved)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, m_caps, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &m_header, reduced);
    }
    ~WithoutModeOverride()
    {
        if (m_saved)
            syscall(SYS_capset, &m_header, m_caps);
    }
    WithoutModeOverride(const WithoutModeOverride&) = delete;
    WithoutModeOverride& operator=(const WithoutModeOverride&) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_caps[2]{};
    bool m_saved = false;
};

// The worker wired to libusb. Driven in place by the test thread, or started in
// a thread of its own to run its loop.
struct LibusbWorker {
    const OwnStampKey stampKey{QStringLiteral("FernwheelTest-")};
    UsbEmulator emulator;
    LibusbTransport usb;
    FastClock clock;
    std::unique_ptr<PyloCommsThread> worker;
    std::unique_ptr<SignalRecorder> recorder;
    QThread thread;
    UsbDeviceHandle* handle = nullptr;
    bool inPlace = false;
    bool started = false;

    explicit LibusbWorker(double speedup = 20.0)
        : clock(speedup)
    {
        PyloCommsEnvironment env;
        env.usb = &usb;
        env.clock = &clock;
        env.sharedMemoryKey = stampKey.key();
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
        claimFirstController(usb, &handle);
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

    bool waitForLine(const QString& line, int realTimeoutMs = 60000)
    {
        return WorkerHarness::waitFor([&] { return recorder->lines().contains(line); }, realTimeoutMs);
    }

    // What the worker writes to the window's status log.
    QStringList statusLog;
    void recordStatusLog()
    {
        QObject::connect(worker.get(), &PyloCommsThread::sendDebugOutput, recorder.get(),
                         [this](const QString& text) { statusLog << text; });
    }

    // A request no unit can serve: its refusal comes after the connect pass it woke,
    // so each one answered is one more scan of the bus, and every signal of that scan
    // (a line for the status log too) has landed in this thread before it. A controller
    // taken ends the wait at once: then the request is served, not refused.
    bool scanOnceMore()
    {
        const QString refused = QStringLiteral("setFinished false FanMode");
        const QString taken = QStringLiteral("connectionChange true 1");
        const int before = recorder->count(refused);
        const quint8 mode = 1;
        worker->requestFanMode(&mode);
        WorkerHarness::waitFor([&] { return recorder->count(refused) > before || recorder->lines().contains(taken); },
                               60000);
        return recorder->count(refused) > before;
    }
};

QByteArray pattern(int length)
{
    QByteArray out;
    for (int i = 0; i < length; ++i)
        out.append(char((i * 37 + 11) & 0xFF));
    return out;
}

// Where our units sit as libusb lists them, "<bcdDevice> bus <n> ports <p.q> address <n>"
// each, in order; the root hub is not ours.
QStringList placesListed(LibusbTransport& usb)
{
    std::vector<UsbDevice*> devices;
    const int rc = usb.getDeviceList(devices);
    if (rc < 0)
        return {QStringLiteral("no device list: %1").arg(rc)};
    QStringList out;
    for (UsbDevice* device : devices) {
        UsbDeviceDescriptor d;
        if (usb.getDeviceDescriptor(device, &d) != 0 || d.vendorId != Vendor || d.productId != Product)
            continue;
        QStringList ports;
        for (int i = 0; i < d.portCount; ++i)
            ports << QString::number(d.portNumbers[i]);
        out << QStringLiteral("%1 bus %2 ports %3 address %4")
                   .arg(d.bcdDevice, 4, 16, QLatin1Char('0'))
                   .arg(d.busNumber)
                   .arg(ports.join(QLatin1Char('.')))
                   .arg(d.deviceAddress);
    }
    usb.freeDeviceList(devices);
    out.sort();
    return out;
}

// The same, for the plugged units of the model: port 1.<port>, the address of this plug.
QStringList placesOf(const QList<SimUnit*>& units)
{
    QStringList out;
    for (SimUnit* unit : units) {
        if (unit->isPlugged())
            out << QStringLiteral("%1 bus 1 ports %2 address %3")
                       .arg(unit->identity() == Identity::DfuBootloader ? "0004" : "0100")
                       .arg(unit->port())
                       .arg(unit->address());
    }
    out.sort();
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
    void unitHeldByAnotherCopyIsLeftAlone();
    void unitWeMayNotOpenIsSaidOncePerPlug_data();
    void unitWeMayNotOpenIsSaidOncePerPlug();
    void unitsAreListedWhereTheySit_data();
    void unitsAreListedWhereTheySit();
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
    QVERIFY(WorkerHarness::waitFor([&] { return t.worker->modelInfo().serial == state.serial; }, 60000));
    QVERIFY(WorkerHarness::waitFor([&] { return t.worker->videoProcessorVersion() == QByteArray::fromHex("020501"); }, 60000));
    // A version read whose answer came after its time-out on the sped-up clock is read
    // again at the next pass.
    QVERIFY(WorkerHarness::waitFor([&] { return t.worker->controllerVersion() == quint16(1 | (9 << 8)); }, 60000));
    QCOMPARE(t.worker->modelInfo().model, 2521);
    QCOMPARE(t.worker->modelInfo().revision, 4);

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
    const bool waiting = WorkerHarness::waitFor([&] { return t.emulator.pendingInUrbs() == 1; }, 60000);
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
    QVERIFY(WorkerHarness::waitFor([&] { return t.worker->modelInfo().serial == unit->state().serial; }, 60000));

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
    // The bootloader has no controller interface: the refused claim closes it without
    // a reset, which would cut off a tool flashing it; nothing was sent to it.
    QVERIFY2(!requests.join(' ').contains(QLatin1String("reset")), qPrintable(requests.join(", ")));
    QVERIFY(unit->frames().isEmpty());
    QVERIFY(!t.emulator.urbs().join(' ').contains(QLatin1String("OUT")));
}

void TestLibusb::unitHeldByAnotherCopyIsLeftAlone()
{
    LibusbWorker t;
    t.emulator.plugController();
    QProcess first;
    first.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-controller")});
    QVERIFY(first.waitForStarted(60000));
    QVERIFY(WorkerHarness::waitFor([&] { return first.canReadLine(); }, 60000));
    QCOMPARE(first.readLine(), QByteArray("claim 0\n"));

    t.recordStatusLog();
    t.start();
    // Scan after scan the claim is refused; a worker that resets the unit takes it instead.
    for (int scan = 0; scan < 4; ++scan)
        QVERIFY2(t.scanOnceMore(), qPrintable(t.recorder->lines().join(", ")));
    QVERIFY(!t.recorder->lines().contains(QStringLiteral("connectionChange true 1")));
    const QStringList requests = t.emulator.requests();
    QVERIFY2(requests.count(QStringLiteral("claim 1 EBUSY")) >= 4, qPrintable(requests.join(", ")));
    QVERIFY2(!requests.join(' ').contains(QLatin1String("reset")), qPrintable(requests.join(", ")));
    QCOMPARE(t.statusLog, QStringList{InUse});

    // The first copy still held its interface when it gave it back.
    first.closeWriteChannel();
    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.readAll(), QByteArray("release 0\n"));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(!t.emulator.requests().contains(QStringLiteral("claim 1 lost")));
}

void TestLibusb::unitWeMayNotOpenIsSaidOncePerPlug_data()
{
    QTest::addColumn<bool>("bootloader");
    QTest::addColumn<QString>("mode");  // what the window is told of the unit
    QTest::newRow("controller") << false << QString();
    // The DFU tool needs the same rule: the user hears it while the window shows the bootloader.
    QTest::newRow("DFU bootloader") << true << QStringLiteral("connectionChange true 3");
}

void TestLibusb::unitWeMayNotOpenIsSaidOncePerPlug()
{
    QFETCH(bool, bootloader);
    QFETCH(QString, mode);

    // umockdev's preload takes one of its 50 file slots for every open of a node, one
    // refused included, for good. So the clock runs at real speed: the worker scans when
    // asked and otherwise every two seconds.
    LibusbWorker t(1.0);
    t.emulator.setNodesUnreadable(true);
    auto plug = [&] { return bootloader ? t.emulator.plugDfuBootloader() : t.emulator.plugController(); };
    SimUnit* unit = plug();
    t.recordStatusLog();
    {
        WithoutModeOverride asAUser;
        t.start();
    }
    for (int scan = 0; scan < 4; ++scan)
        QVERIFY(t.scanOnceMore());
    QCOMPARE(t.statusLog, QStringList{PermissionDenied});
    if (!mode.isEmpty())
        QCOMPARE(t.recorder->count(mode), 1);
    else
        QVERIFY(t.recorder->linesOf(QStringLiteral("connectionChange")).isEmpty());
    // Not a handle was opened, so nothing reached the unit.
    QVERIFY(t.emulator.requests().isEmpty());

    // Plugged again, it is a new plug, said again, once.
    t.emulator.unplug(unit);
    plug();
    QVERIFY(WorkerHarness::waitFor([&] { return t.statusLog.size() >= 2; }, 60000));
    QVERIFY(t.scanOnceMore());
    QCOMPARE(t.statusLog, (QStringList{PermissionDenied, PermissionDenied}));
}

void TestLibusb::unitsAreListedWhereTheySit_data()
{
    QTest::addColumn<int>("replugged");  // index in: controller, controller, bootloader
    QTest::addColumn<int>("movedTo");    // the port it is moved to while out, 0: none
    QTest::newRow("first controller replugged") << 0 << 0;
    QTest::newRow("second controller replugged") << 1 << 0;
    QTest::newRow("bootloader replugged") << 2 << 0;
    QTest::newRow("controller moved to another port") << 0 << 9;
}

void TestLibusb::unitsAreListedWhereTheySit()
{
    QFETCH(int, replugged);
    QFETCH(int, movedTo);

    UsbEmulator emulator;
    const QList<SimUnit*> units{emulator.plugController(), emulator.plugController(), emulator.plugDfuBootloader()};
    LibusbTransport usb;
    QCOMPARE(usb.init(), 0);
    // libusb's default context is shared: a failed row must not leave it to the next one.
    const auto exitLibusb = qScopeGuard([&] { usb.exit(); });
    // Bus 1, one port each from the root hub, and the address of the plug.
    QCOMPARE(placesListed(usb),
             (QStringList{"0004 bus 1 ports 3 address 4", "0100 bus 1 ports 1 address 2",
                          "0100 bus 1 ports 2 address 3"}));
    QCOMPARE(placesListed(usb), placesOf(units));

    SimUnit* unit = units.at(replugged);
    const int port = unit->port();
    const int address = unit->address();
    if (movedTo) {
        emulator.unplug(unit);
        // Once libusb's hotplug thread has taken the remove uevent, the unit is gone from the list.
        WorkerHarness::waitFor([&] { return placesListed(usb) == placesOf(units); }, 60000);
        QCOMPARE(placesListed(usb), placesOf(units));
        QCOMPARE(placesListed(usb).size(), 2);
        unit->moveToPort(movedTo);
    }
    emulator.replug(unit);
    QCOMPARE(unit->port(), movedTo ? movedTo : port);
    QVERIFY(unit->address() != address);
    // Once the hotplug thread has taken the uevents, the unit is listed at its new address:
    // on the same port after a replug, on its new one after a move; the others are as they were.
    WorkerHarness::waitFor([&] { return placesListed(usb) == placesOf(units); }, 60000);
    QCOMPARE(placesListed(usb), placesOf(units));
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--hold-controller") == 0)
        return holdController();
    QCoreApplication app(argc, argv);
    TestLibusb test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_libusb.moc"
