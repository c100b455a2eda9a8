// The controller frame on the wire, answer parsing and discovery, on the simulated
// bus, driven directly from the test thread.

#include "controllerframe.h"
#include "forwardingtransport.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "radioframe.h"
#include "workerharness.h"

#include <QtTest>

using namespace sim;

namespace {

constexpr quint16 Vendor = 0x03EB;
constexpr quint16 Product = 0x2FDE;

// Taking ints lets command constants, values above 127 and computed lengths stand in one list
// without a narrowing error. Each int becomes exactly one byte, its low eight bits, so a two-byte
// length has to be split by the caller.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// The data is the unit's whole reply, frame header included, so a test can send a wrong length or
// a cut header. A Data rule differs: there the test gives only the payload, as with {1, 6} for a
// version.
CommandRule rawIn(const QByteArray& data)
{
    CommandRule rule;
    rule.kind = CommandRule::RawIn;
    rule.data = data;
    return rule;
}

// Discovery needs no thread: the harness's worker is driven in place.
struct Link {
    // Declared before w because members are initialised in this order and w is taken from the
    // harness. The harness keeps ownership, so w is good only as long as this Link.
    WorkerHarness h;
    PyloCommsThread* w = h.worker.get();

    // Returns whatever handle the worker holds after the scan, which is null when no unit was
    // taken. Tests check it before using it.
    UsbDeviceHandle* openFirst()
    {
        w->openFirstController(Vendor, Product);
        return w->deviceHandle;
    }
};

// The model is the serial divided by 100000, so this is 252100005: model 2521 with 5 in the last
// five digits.
constexpr quint32 LibraryUnit = 2521u * 100000u + 5;

// The worker driven in place with the real link library bound. In a session the
// library's persistent connection holds the worker's handle, as tracing does, and the
// worker's frames and answers go through it.
struct SessionLink {
    WorkerHarness h;
    PyloCommsThread* w = h.worker.get();
    SimUnit* unit;
    // Stays null when no controller was opened, and goes back to null when the session could not
    // be set up, so one QVERIFY on it in each test covers both failures.
    UsbDeviceHandle* handle = nullptr;

    // The transport, the clock and the worker pointer are process-wide and are set before the
    // device is opened. The persistent connection comes last because it takes over the handle that
    // the scan produced.
    explicit SessionLink(bool session)
    {
        setUsbTransport(&h.bus);
        bindLinkLibrary(h.clock.library());
        commsThreadInstance = w;
        unit = h.bus.addController(LibraryUnit);
        w->openFirstController(Vendor, Product);
        handle = w->deviceHandle;
        if (session && handle && linklib::setPersistentHandle(handle, true, nullptr, nullptr) != 0)
            handle = nullptr;
    }
    // The session is closed first, while the transport, the worker and the clock it may use are
    // still bound. The process-wide pointers are then cleared, and only after this body does h go
    // away with the bus and clock they pointed to. Another order would leave a later row with
    // pointers into a dead harness.
    ~SessionLink()
    {
        if (linklib::persistentOpen())
            linklib::setPersistentHandle(handle, false, nullptr, nullptr);
        commsThreadInstance = nullptr;
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }
};

// libusb reports a read that ends by its time-out after some packets arrived as a
// time-out with those bytes transferred; once switched on, every IN read here does.
class TimeoutWithDataTransport final : public sim::ForwardingTransport
{
public:
    explicit TimeoutWithDataTransport(UsbTransport* inner) : ForwardingTransport(inner) {}
    // Off at first, so a worker can connect with ordinary reads before a test turns it on.
    std::atomic<bool> partial{false};

    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        // The real read runs first and fills data and transferred; only the return code is changed
        // afterwards. Failed reads, empty reads and writes pass through as they are.
        const int rc = ForwardingTransport::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
        if (endpoint == UsbEndpointIn && partial && rc == 0 && *transferred > 0)
            return UsbErrorTimeout;
        return rc;
    }
};

// The worker's clock, which jumps `ms` on after its next reading: the worker's thread
// did not run for that long once it had taken the time its wait starts from.
class StallingClock final : public Clock
{
public:
    explicit StallingClock(Clock* inner) : m_inner(inner) {}
    // Arms a single jump. With the inner clock at 10000 and ms at 3000, the next reading still
    // gives 10000 and the one after it gives 13000 plus whatever time really passed.
    void stallAfterNextReading(qint64 ms) { m_pendingMs = ms; }

    qint64 steadyMs() const override
    {
        // The reading is taken before the offset grows, which is what puts the jump after it.
        // Clearing the pending value makes the jump happen once, while the offset stays for all
        // later readings.
        const qint64 now = m_inner->steadyMs() + m_offsetMs;
        m_offsetMs += m_pendingMs;
        m_pendingMs = 0;
        return now;
    }
    // Only the steady time jumps. UTC seconds, sleeps and waits go to the inner clock unchanged.
    qint64 utcSeconds() const override { return m_inner->utcSeconds(); }
    void sleepMs(qint64 ms) override { m_inner->sleepMs(ms); }
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
    {
        return m_inner->wait(condition, mutex, ms);
    }

private:
    Clock* m_inner;
    // Mutable because steadyMs is const in the interface, yet a reading has to use up the pending
    // jump.
    mutable qint64 m_offsetMs = 0;
    mutable qint64 m_pendingMs = 0;
};

// Once armed, the worker stalls as soon as its next frame is out, as on a machine too
// busy to schedule it; the unit answers meanwhile.
class StallAfterOutTransport final : public sim::ForwardingTransport
{
public:
    // The clock must be the same one the worker reads, or the stall set here would not reach the
    // worker's time-out.
    StallAfterOutTransport(UsbTransport* inner, StallingClock* clock) : ForwardingTransport(inner), m_clock(clock) {}
    // Zero means not armed. It falls back to zero once used, so a test can read it afterwards to
    // see that a frame did go out.
    qint64 stallMs = 0;

    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        // The frame is handed to the unit before the clock is armed, so the unit can answer while
        // the worker seems to stand still. Arming first could let a reading made during the
        // transfer use up the jump.
        const int rc = ForwardingTransport::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
        if (endpoint == UsbEndpointOut && stallMs > 0) {
            m_clock->stallAfterNextReading(stallMs);
            // Cleared at the first OUT transfer, so further pieces of the same frame or later
            // commands do not stall again.
            stallMs = 0;
        }
        return rc;
    }

private:
    StallingClock* m_clock;
};

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to build its rows. A row that fails returns from the test function at once, so clean-up
// has to sit in destructors.
class TestControllerLink : public QObject
{
    Q_OBJECT

private slots:
    void framesOnTheWire_data();
    void framesOnTheWire();
    void answerIsCopiedWithinBounds_data();
    void answerIsCopiedWithinBounds();
    void staleAndForeignReadsAreSkipped();
    void lateRestOfAnAnswerStaysWithItsCommand_data();
    void lateRestOfAnAnswerStaysWithItsCommand();
    void pingInASessionIsNotAnsweredByTheChip_data();
    void pingInASessionIsNotAnsweredByTheChip();
    void partOfAnAnswerIsNoAnswer_data();
    void partOfAnAnswerIsNoAnswer();
    void silentUnitTimesOutWithLibusbCode();
    void bytesOfATimedOutReadAreKept_data();
    void bytesOfATimedOutReadAreKept();
    void answerThatCameWhileTheWorkerStalledIsRead_data();
    void answerThatCameWhileTheWorkerStalledIsRead();
    void identityForcesFirstGenerationRevisions_data();
    void identityForcesFirstGenerationRevisions();
    void discovery_data();
    void discovery();
    void serialSearchAfterUnplug();
    void refusalIsSaidOncePerPlug_data();
    void refusalIsSaidOncePerPlug();
    void sharedStampBlocksOtherInstances_data();
    void sharedStampBlocksOtherInstances();
};

// A frame is the payload plus 7 bytes: a five-byte header and two closing zeros. 57 + 7 = 64 fills
// one packet exactly and needs a zero-length one to end it, 58 + 7 = 65 ends by itself with a
// packet of 1, and 121 + 7 = 128 fills two packets and again needs the empty one.
void TestControllerLink::framesOnTheWire_data()
{
    QTest::addColumn<int>("payloadLength");
    QTest::addColumn<QList<int>>("pieceSizes");

    QTest::newRow("no payload") << 0 << QList<int>{7};
    QTest::newRow("57 bytes: one full packet and a zero-length one") << 57 << QList<int>{64, 0};
    QTest::newRow("58 bytes: no zero-length packet") << 58 << QList<int>{64, 1};
    QTest::newRow("121 bytes: two full packets") << 121 << QList<int>{64, 64, 0};
}

void TestControllerLink::framesOnTheWire()
{
    QFETCH(int, payloadLength);
    QFETCH(QList<int>, pieceSizes);

    Link link;
    SimUnit* unit = link.h.bus.addController(252100001);
    UsbDeviceHandle* handle = link.openFirst();
    QVERIFY(handle);
    // Opening the unit already sent commands of its own; they are dropped so that only the frame
    // under test is compared.
    unit->clearLogs();

    // The bytes count up from 1 and, with at most 121 of them, neither repeat nor reach zero. A
    // lost or shifted byte therefore shows, and none can pass for a closing zero.
    QByteArray payload;
    for (int i = 0; i < payloadLength; ++i)
        payload.append(char(i + 1));
    QCOMPARE(link.w->pylo_send_cmd(handle, CmdConsoleData, payload.constData(), payload.size(),
                                   nullptr, nullptr, 2000),
             0);

    const QList<QByteArray> out = unit->outTransfers();
    QList<int> sizes;
    for (const QByteArray& piece : out)
        sizes.append(piece.size());
    QCOMPARE(sizes, pieceSizes);

    // The length goes high byte first and counts the payload only: 121 gives 0x00 0x79. The joined
    // pieces must equal this, so the split into packets adds and loses nothing.
    QByteArray expected = bytes({0x12, 0x34, CmdConsoleData, payloadLength >> 8, payloadLength & 0xFF});
    expected += payload;
    expected += bytes({0, 0});
    QCOMPARE(out.join(), expected);
    QCOMPARE(unit->commands(), QList<int>{CmdConsoleData});
}

// The copied count is the smaller of the declared length and the capacity. Three declared bytes
// with room for 2 give 2, and one declared byte gives 1 although two arrived. Each row counts as
// success, the cut one and the empty one too.
void TestControllerLink::answerIsCopiedWithinBounds_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray header = bytes({0x12, 0x34, CmdConsoleFetch});
    QTest::newRow("whole answer") << header + bytes({0, 3, 7, 8, 9}) << 16 << bytes({7, 8, 9});
    QTest::newRow("capacity below the answer") << header + bytes({0, 3, 7, 8, 9}) << 2 << bytes({7, 8});
    QTest::newRow("declared shorter than received") << header + bytes({0, 1, 7, 8}) << 16 << bytes({7});
    QTest::newRow("empty answer") << header + bytes({0, 0}) << 16 << QByteArray();
}

void TestControllerLink::answerIsCopiedWithinBounds()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, capacity);
    QFETCH(QByteArray, expected);

    Link link;
    SimUnit* unit = link.h.bus.addController(252100001);
    UsbDeviceHandle* handle = link.openFirst();
    QVERIFY(handle);
    unit->script(CmdConsoleFetch, rawIn(reply));

    // Filled with a marker and larger than any capacity in the rows, so a write past the end lands
    // inside the array and can be seen.
    QByteArray answer(64, char(0x5A));
    // Goes in as the room available and comes back as the number of bytes copied.
    int length = capacity;
    QCOMPARE(link.w->pylo_send_cmd(handle, CmdConsoleFetch, nullptr, 0,
                                   reinterpret_cast<quint8*>(answer.data()), &length, 2000),
             0);
    QCOMPARE(length, expected.size());
    QCOMPARE(answer.left(length), expected);
    // Nothing is written past what was copied.
    QCOMPARE(answer.at(length), char(0x5A));
}

void TestControllerLink::staleAndForeignReadsAreSkipped()
{
    Link link;
    SimUnit* unit = link.h.bus.addController(252100001);
    UsbDeviceHandle* handle = link.openFirst();
    QVERIFY(handle);

    // The packets in before arrive ahead of the real answer. Had the reader taken the first of
    // them, the version would read 9, 9; ending on either of the others would fail the call. Only
    // 1, 6 shows that all three were passed over.
    CommandRule rule;
    rule.kind = CommandRule::Data;
    rule.data = bytes({1, 6});
    rule.before = {bytes({0x12, 0x34, CmdBleVersion, 0, 2, 9, 9}),  // another command's answer
                   bytes({0x12, 0x34, CmdControllerVersion}),       // header cut short
                   bytes({0x55, 0xAA, 0x01})};                      // not a frame at all
    unit->script(CmdControllerVersion, rule);

    quint8 version[2] = {};
    QCOMPARE(link.w->pylo_get_controller_version(version), 0);
    QCOMPARE(version[0], quint8(1));
    QCOMPARE(version[1], quint8(6));
}

void TestControllerLink::silentUnitTimesOutWithLibusbCode()
{
    Link link;
    SimUnit* unit = link.h.bus.addController(252100001);
    UsbDeviceHandle* handle = link.openFirst();
    QVERIFY(handle);
    CommandRule silent;
    silent.kind = CommandRule::Silence;
    unit->script(CmdIdentity, silent);
    // Three bytes stop short of the length field, so there is no complete header to go by.
    unit->script(CmdControllerVersion, rawIn(bytes({0x12, 0x34, CmdControllerVersion})));

    // Taken from the harness clock, the one the worker waits on, so the 2000 ms are measured in
    // the same time. Only the lower bound is checked.
    const qint64 start = link.h.clock.steadyMs();
    PyloModelInfo info;
    // pylo_send_cmd hands the libusb code through, while the reading methods built on it, such as
    // pylo_get_identity, report the same silence as a plain 1.
    QCOMPARE(link.w->pylo_send_cmd(handle, CmdIdentity, nullptr, 0, nullptr, nullptr, 2000),
             int(UsbErrorTimeout));
    QVERIFY(link.h.clock.steadyMs() - start >= 2000);
    QCOMPARE(link.w->pylo_get_identity(handle, &info), 1);
    // A short read is not an answer.
    quint8 version[2] = {};
    QCOMPARE(link.w->pylo_get_controller_version(version), 1);
}

void TestControllerLink::bytesOfATimedOutReadAreKept_data()
{
    QTest::addColumn<bool>("radio");

    QTest::newRow("controller answer") << false;
    QTest::newRow("radio answer on the bare module") << true;
}

void TestControllerLink::bytesOfATimedOutReadAreKept()
{
    QFETCH(bool, radio);

    Link link;
    // The harness's own worker talks to the bus directly, so this test builds a second worker on
    // the wrapped transport. The wrapper is declared before that worker and so outlives it.
    TimeoutWithDataTransport usb(&link.h.bus);
    PyloCommsEnvironment env;
    env.usb = &usb;
    env.clock = &link.h.clock;
    env.sharedMemoryKey = link.h.sharedMemoryKey;
    PyloCommsThread w(env);
    if (radio) {
        link.h.bus.addRadioModule();
        QVERIFY(w.connectRadioLink(false));
    } else {
        link.h.bus.addController(252100001);
        QVERIFY(w.connectControllerLink(false));
    }
    // Set only after connecting, so the version read below is the first to see time-outs that
    // carry data.
    usb.partial = true;

    if (radio) {
        quint8 version[3] = {};
        // Three bytes of room here, since the radio's version has three parts where the
        // controller's has two.
        int length = sizeof version;
        QCOMPARE(w.pylo_get_version(w.deviceHandle, version, &length), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(version), 3), bytes({3, 52, 1}));
    } else {
        quint8 version[2] = {};
        QCOMPARE(w.pylo_get_controller_version(version), 0);
        QCOMPARE(version[0], quint8(1));
        QCOMPARE(version[1], quint8(6));
    }
}

void TestControllerLink::answerThatCameWhileTheWorkerStalledIsRead_data()
{
    QTest::addColumn<bool>("answered");

    QTest::newRow("answered at once") << true;
    QTest::newRow("silent: still a time-out") << false;
}

void TestControllerLink::answerThatCameWhileTheWorkerStalledIsRead()
{
    QFETCH(bool, answered);

    Link link;
    StallingClock clock(&link.h.clock);
    // The transport arms the same clock object that the worker reads through env. That is how a
    // frame going out turns into time lost in the worker's wait.
    StallAfterOutTransport usb(&link.h.bus, &clock);
    PyloCommsEnvironment env;
    env.usb = &usb;
    env.clock = &clock;
    env.sharedMemoryKey = link.h.sharedMemoryKey;
    PyloCommsThread w(env);
    SimUnit* unit = link.h.bus.addController(252100001);
    QVERIFY(w.connectControllerLink(false));
    // The counterpart row: with nothing waiting to be read, the same stall must still end in a
    // time-out and not in success.
    if (!answered) {
        CommandRule silent;
        silent.kind = CommandRule::Silence;
        unit->script(CmdControllerVersion, silent);
    }

    // The worker runs again only once the command's whole time-out has passed.
    usb.stallMs = 3000;
    quint8 version[2] = {};
    int length = sizeof version;
    // If the wait starts at t, it would end at t + 2000, but the next reading already shows at
    // least t + 3000. A worker that checked only the time would give up here, so it must still
    // look for an answer that has arrived.
    const int rc = w.pylo_send_cmd(w.deviceHandle, CmdControllerVersion, nullptr, 0, version, &length, 2000);
    // Shows that the stall really was triggered; otherwise the row would pass without testing
    // anything.
    QCOMPARE(usb.stallMs, qint64(0));
    if (answered) {
        QCOMPARE(rc, 0);
        QCOMPARE(length, 2);
        QCOMPARE(version[0], quint8(1));
        QCOMPARE(version[1], quint8(6));
    } else {
        QCOMPARE(rc, int(UsbErrorTimeout));
    }
}

// The model is the serial without its last five digits: 72512345 gives 725, and 252199999 gives
// 2521 because the division does not round up. The highest serial, 4294967295, gives 42949 and
// needs unsigned 32-bit handling. Only 720, 725 and 768 have the revision the unit sent replaced.
void TestControllerLink::identityForcesFirstGenerationRevisions_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("sentRevision");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("revision");

    QTest::newRow("720 forced to 6") << 72000001u << 1 << 720 << 6;
    QTest::newRow("725 forced to 3") << 72512345u << 9 << 725 << 3;
    QTest::newRow("768 forced to 2") << 76800000u << 5 << 768 << 2;
    QTest::newRow("other models keep theirs") << 252199999u << 5 << 2521 << 5;
    QTest::newRow("highest serial") << 4294967295u << 1 << 42949 << 1;
}

void TestControllerLink::identityForcesFirstGenerationRevisions()
{
    QFETCH(quint32, serial);
    QFETCH(int, sentRevision);
    QFETCH(int, model);
    QFETCH(int, revision);

    Link link;
    link.h.bus.addController(serial, quint8(sentRevision));
    UsbDeviceHandle* handle = link.openFirst();
    QVERIFY(handle);
    PyloModelInfo info;
    QCOMPARE(link.w->pylo_get_identity(handle, &info), 0);
    QCOMPARE(info.serial, serial);
    QCOMPARE(info.model, model);
    QCOMPARE(info.revision, revision);
}

void TestControllerLink::discovery_data()
{
    // One word for each unit, separated by commas, in the order they are put on the bus. The
    // number that starts each expected call is the unit's place in that list, and calls are
    // compared as a whole, so an extra or reordered one fails the row.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("chosen");  // index of the unit that is held open, -1 none
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("single controller")
        << "ok" << 0 << QStringList{"0 open", "0 claim 1"};
    QTest::newRow("claim fails, next one taken")
        << "claim,ok" << 1
        << QStringList{"0 open", "0 claim 1 failed", "0 reset", "0 close", "1 open", "1 claim 1"};
    // Another program holds it: a reset would take it from that program.
    QTest::newRow("claim refused as busy, not reset")
        << "busy,ok" << 1 << QStringList{"0 open", "0 claim 1 failed", "0 close", "1 open", "1 claim 1"};
    // This unit was claimed before it failed to answer, so the interface is released before the
    // handle is closed. The rows with a failed claim have nothing to release.
    QTest::newRow("no ping answer, next one taken")
        << "mute,ok" << 1
        << QStringList{"0 open", "0 claim 1", "0 release 1", "0 close", "1 open", "1 claim 1"};
    QTest::newRow("two controllers: the first")
        << "ok,ok" << 0 << QStringList{"0 open", "0 claim 1"};
    // No call at all is expected: the good second unit is not even opened.
    QTest::newRow("descriptor error ends the scan")
        << "descriptor,ok" << -1 << QStringList{};
    QTest::newRow("open fails, next one taken")
        << "open,ok" << 1 << QStringList{"0 open failed", "1 open", "1 claim 1"};
    QTest::newRow("bootloader is skipped, not reset")
        << "dfu,ok" << 1
        << QStringList{"0 open", "0 claim 1 failed", "0 close", "1 open", "1 claim 1"};
    QTest::newRow("kernel driver detached first")
        << "driver" << 0 << QStringList{"0 open", "0 detach 1", "0 claim 1"};
    QTest::newRow("radio module is not a controller")
        << "radio" << -1 << QStringList{};
}

void TestControllerLink::discovery()
{
    QFETCH(QString, setup);
    QFETCH(int, chosen);
    QFETCH(QStringList, calls);

    Link link;
    QList<SimUnit*> units;
    // Counts up only for controllers, so two of them in one setup never share a serial.
    quint32 serial = 252100001;
    for (const QString& kind : setup.split(',')) {
        SimUnit* unit = kind == "dfu" ? link.h.bus.addDfuBootloader()
            : kind == "radio"         ? link.h.bus.addRadioModule()
                                      : link.h.bus.addController(serial++);
        if (kind == "claim")
            unit->failClaim(UsbErrorIo);
        else if (kind == "busy")
            unit->failClaim(UsbErrorBusy);
        else if (kind == "mute") {
            CommandRule silent;
            silent.kind = CommandRule::Silence;
            unit->script(CmdPing, silent);
        } else if (kind == "descriptor")
            unit->failDescriptor(UsbErrorIo);
        else if (kind == "open")
            unit->failOpen(UsbErrorAccess);
        else if (kind == "driver")
            unit->setKernelDriverActive(true);
        units.append(unit);
    }

    // A single scan has to walk past the refused units by itself; nothing here calls it again.
    UsbDeviceHandle* handle = link.openFirst();
    QCOMPARE(handle != nullptr, chosen >= 0);
    QCOMPARE(link.h.bus.calls(), calls);
    if (chosen >= 0) {
        // The held unit got the pass-through reset and a ping, in that order.
        const QList<int> commands = units.at(chosen)->commands();
        QCOMPARE(commands, (QList<int>{CmdPassThroughOff, CmdPing}));
    }
}

void TestControllerLink::refusalIsSaidOncePerPlug_data()
{
    QTest::addColumn<bool>("radio");
    // Chooses whether the unit refuses at the open or at the later claim of its interface.
    QTest::addColumn<bool>("atOpen");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    const QString denied = QStringLiteral(
        "Found a Pylo unit but cannot open it: permission denied. See the README on the udev rule for USB access.\n");
    const QString inUse = QStringLiteral(
        "Found a Pylo unit but it is in use by another program; close that program to use the unit here.\n");
    QTest::newRow("controller, permission") << false << true << int(UsbErrorAccess) << denied;
    QTest::newRow("controller, busy") << false << false << int(UsbErrorBusy) << inUse;
    QTest::newRow("radio module, permission") << true << true << int(UsbErrorAccess) << denied;
    QTest::newRow("radio module, busy") << true << false << int(UsbErrorBusy) << inUse;
    // Other failures say nothing the user could act on.
    QTest::newRow("controller, claim error") << false << false << int(UsbErrorIo) << QString();
}

void TestControllerLink::refusalIsSaidOncePerPlug()
{
    QFETCH(bool, radio);
    QFETCH(bool, atOpen);
    QFETCH(int, code);
    QFETCH(QString, said);

    Link link;
    SimUnit* unit = radio ? link.h.bus.addRadioModule() : link.h.bus.addController(252100001);
    if (atOpen)
        unit->failOpen(code);
    else
        unit->failClaim(code);
    // Attached before the first scan, so no message can be missed.
    QSignalSpy log(link.w, &PyloCommsThread::sendDebugOutput);
    // True means that nothing was taken, so each QVERIFY on it confirms one more refusal.
    auto scan = [&] {
        if (radio)
            link.w->openRadioDevice();
        else
            link.openFirst();
        return link.w->deviceHandle == nullptr;
    };
    auto saidSoFar = [&] {
        QStringList out;
        for (const QList<QVariant>& args : log)
            out << args.at(0).toString();
        return out;
    };
    // An empty text becomes an empty list, not a list holding an empty string, so the claim error
    // row demands that no message is sent at all.
    const QStringList once = said.isEmpty() ? QStringList() : QStringList{said};

    // Three refusals in a row with the unit left plugged in may give one message in total.
    for (int i = 0; i < 3; ++i)
        QVERIFY(scan());
    QCOMPARE(saidSoFar(), once);
    // Only a claim that failed for a reason of the unit's own resets it.
    QCOMPARE(link.h.bus.calls().count(QStringLiteral("0 reset")), code == UsbErrorIo ? 3 : 0);

    // Gone from one scan and back at the next: a new plug, said again.
    unit->unplug();
    // This scan has to run while the unit is gone. Without it the worker would have no chance to
    // notice the absence, and the unit's return would not count as a new plug.
    QVERIFY(scan());
    unit->plug();
    // The first scan after the return repeats the message and the second stays quiet, which makes
    // two messages over the whole test.
    QVERIFY(scan());
    QVERIFY(scan());
    QCOMPARE(saidSoFar(), once + once);
}

void TestControllerLink::serialSearchAfterUnplug()
{
    Link link;
    SimUnit* first = link.h.bus.addController(252100001);
    QVERIFY(link.w->connectControllerLink(true));
    PyloModelInfo info;
    // Read into the worker's own deviceModel, not a local, so the worker holds serial 252100001
    // when the link is dropped.
    QCOMPARE(link.w->pylo_get_identity(link.w->deviceHandle, &link.w->deviceModel), 0);
    Q_UNUSED(info);
    link.w->reconnectAttempts = 0;  // as after the information pass read the identity
    link.w->dropControllerLink(true, true);

    first->unplug();
    SimUnit* other = link.h.bus.addController(252100002);
    // Seven attempts look only for the lost unit's serial.
    for (int attempt = 0; attempt < 7; ++attempt)
        QVERIFY2(!link.w->connectControllerLink(true), qPrintable(QString::number(attempt)));
    // Each of the seven attempts asked the other unit who it is, and none went on to ping it: a
    // wrong serial ends the attempt before that.
    QCOMPARE(other->commands().count(CmdIdentity), 7);
    QCOMPARE(other->commands().count(CmdPing), 0);
    // The eighth takes whatever controller answers.
    QVERIFY(link.w->connectControllerLink(true));
    QCOMPARE(other->commands().last(), int(CmdPing));

    // The lost unit coming back within the seven is taken again and resets the count.
    link.w->dropControllerLink(true, true);
    link.w->reconnectAttempts = 0;
    // The units trade places, so the only controller on the bus is again the one the worker first
    // knew.
    other->unplug();
    first->plug();
    QVERIFY(link.w->connectControllerLink(true));
    QCOMPARE(link.w->reconnectAttempts, quint8(0));
}

// The stamp blocks within 13 s on either side of now and no longer at 14 s, so a clock that runs
// ahead cannot block for long. Offset 0 stands for no stamp at all, not for one written this
// second.
void TestControllerLink::sharedStampBlocksOtherInstances_data()
{
    QTest::addColumn<qint64>("stampOffset");
    QTest::addColumn<bool>("connects");

    QTest::newRow("never stamped") << qint64(0) << true;
    QTest::newRow("13 s ago") << qint64(-13) << false;
    QTest::newRow("14 s ago") << qint64(-14) << true;
    QTest::newRow("13 s ahead") << qint64(13) << false;
    QTest::newRow("14 s ahead") << qint64(14) << true;
    QTest::newRow("1 s ahead") << qint64(1) << false;
}

void TestControllerLink::sharedStampBlocksOtherInstances()
{
    QFETCH(qint64, stampOffset);
    QFETCH(bool, connects);

    Link link;
    link.h.bus.addController(252100001);
    const qint64 now = 1800000000;
    // The clock stands at `now` for the whole check, so no second that a busy machine
    // lets pass moves a row across the 13 s edge.
    link.h.clock.hold();
    // Used only for its deleter, which releases the clock and deletes nothing. It runs on every
    // way out, a failed comparison included, and before link is destroyed because it was declared
    // later.
    const std::unique_ptr<FastClock, void (*)(FastClock*)> held(&link.h.clock, [](FastClock* c) { c->release(); });
    link.h.clock.setUtcSeconds(now);

    // Another instance sharing the stamp wrote it.
    PyloCommsEnvironment env;
    env.usb = &link.h.bus;
    env.clock = &link.h.clock;
    env.sharedMemoryKey = link.h.sharedMemoryKey;
    // A second worker with the same shared memory key stands in for the other program.
    PyloCommsThread other(env);
    other.writeSharedStamp(stampOffset == 0 ? 0 : quint32(now + stampOffset));
    // Read back through the first worker to show that the stamp crossed between the two before the
    // outcome is judged.
    QCOMPARE(link.w->readSharedStamp(), stampOffset == 0 ? 0u : quint32(now + stampOffset));

    QCOMPARE(link.w->connectControllerLink(true), connects);
    // A blocked attempt must leave the bus untouched, which means that the stamp is checked before
    // any USB call.
    QCOMPARE(link.h.bus.calls().isEmpty(), !connects);
}

// The LUT size answer's header comes in time and its byte after the wait: that wait
// fails, and the byte is not the next command's answer, which comes after it.
void TestControllerLink::lateRestOfAnAnswerStaysWithItsCommand_data()
{
    QTest::addColumn<bool>("session");
    QTest::newRow("direct") << false;
    QTest::newRow("library session") << true;
}

void TestControllerLink::lateRestOfAnAnswerStaysWithItsCommand()
{
    QFETCH(bool, session);
    SessionLink link(session);
    QVERIFY(link.handle);
    // The state is read, changed and written back, so everything but the LUT size keeps its value.
    ControllerState state = link.unit->state();
    state.lutSize = 33;
    link.unit->setState(state);
    CommandRule split;
    // The header arrives at once and declares its length; what follows it comes 1500 ms later. The
    // rule applies once, so the last read of this test meets a normal unit.
    split.kind = CommandRule::Late;
    split.splitAt = ControllerAnswerHeader;
    split.delayMs = 1500;
    split.times = 1;
    link.unit->script(CmdPresetLutSize, split);
    // The version answer, slow too, comes well after the LUT size's last byte.
    CommandRule slow;
    // No split is set here, so the answer is delayed as a whole, by 800 ms.
    slow.kind = CommandRule::Late;
    slow.delayMs = 800;
    slow.times = 1;
    link.unit->script(CmdControllerVersion, slow);

    // A reader or waiter held up past the last byte may still see the answer whole.
    quint8 size = 0;
    // Two outcomes are allowed: failure with 1, or success with the true 33. Success with any
    // other size would mean that a byte was made up or taken from elsewhere.
    const int lut = link.w->pylo_get_lut_size(&size);
    QVERIFY2(lut == 1 || size == 33, qPrintable(QString::number(size)));
    // Its answer queues behind that byte; held up long enough it times out, but it
    // never reads as the LUT size's byte.
    quint8 version[2] = {};
    // The values are checked only on success, since a time-out is allowed here. What must not
    // happen is a success that carries the late LUT byte.
    if (link.w->pylo_get_controller_version(version) == 0) {
        QCOMPARE(int(version[0]), 1);
        QCOMPARE(int(version[1]), 6);
    }
    // The next LUT size read is answered as usual.
    QCOMPARE(link.w->pylo_get_lut_size(&size), 0);
    QCOMPARE(int(size), 33);
}

// In a session channel 0 also carries the chip's packets; the ping's answer is an
// empty frame of its own.
void TestControllerLink::pingInASessionIsNotAnsweredByTheChip_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("result");
    QTest::newRow("unit silent") << int(CommandRule::Silence) << int(UsbErrorTimeout);
    QTest::newRow("answered after the packet") << int(CommandRule::Data) << 0;
}

// The packet sent ahead is a frame for channel 0 that declares five bytes and carries them, while
// a ping's answer declares none. Taking any frame on that channel as the answer would make the
// silent row succeed.
void TestControllerLink::pingInASessionIsNotAnsweredByTheChip()
{
    QFETCH(int, kind);
    QFETCH(int, result);
    SessionLink link(true);
    QVERIFY(link.handle);
    CommandRule rule;
    rule.kind = CommandRule::Kind(kind);
    // A trace packet of the chip's, framed for channel 0.
    rule.before = {bytes({0x12, 0x34, 0x00, 0x00, 0x05, 0x02, 0xA1, 0x01, 0x08, 0x00})};
    // Only the first ping meets the packet. The second must succeed in both rows, so neither the
    // packet nor the time-out may upset the exchange after it.
    rule.times = 1;
    link.unit->script(CmdPing, rule);
    QCOMPARE(link.w->pylo_ping(link.handle), result);
    QCOMPARE(link.w->pylo_ping(link.handle), 0);
}

// An answer cut short of its declared length, or without the bytes its reader needs,
// fails on both roads, and nothing of it is taken as the unit's.
void TestControllerLink::partOfAnAnswerIsNoAnswer_data()
{
    QTest::addColumn<bool>("session");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QByteArray>("cut");
    QTest::addColumn<int>("result");

    // Bytes four and five of each cut declare the length. When fewer bytes follow than declared,
    // the command itself times out: pylo_send_cmd and pylo_unpair_all return that code, and the
    // version and LUT size readers return 1. When the frame is whole but too short for its reader,
    // the result is 1. In the last row a status byte of 0 did arrive, but two bytes were declared,
    // so it does not count.
    const struct {
        const char* name;
        const char* read;
        QByteArray cut;
        int result;
    } cases[] = {
        {"controller version, 1 of its 2 bytes", "controller version", bytes({0x12, 0x34, CmdControllerVersion, 0, 2, 7}), 1},
        {"controller version, whole but 1 byte long", "controller version", bytes({0x12, 0x34, CmdControllerVersion, 0, 1, 7}), 1},
        {"LUT size command, 1 of its 3 bytes", "command 40", bytes({0x12, 0x34, CmdPresetLutSize, 0, 3, 0xAA}), int(UsbErrorTimeout)},
        {"LUT size, 1 of its 3 bytes", "LUT size", bytes({0x12, 0x34, CmdPresetLutSize, 0, 3, 0xAA}), 1},
        {"unpair all, its status byte missing", "unpair all", bytes({0x12, 0x34, CmdUnpairAll, 0, 1}), int(UsbErrorTimeout)},
        {"unpair all, whole but empty", "unpair all", bytes({0x12, 0x34, CmdUnpairAll, 0, 0}), 1},
        {"unpair all, a 1 byte cut of a longer answer", "unpair all", bytes({0x12, 0x34, CmdUnpairAll, 0, 2, 0}), int(UsbErrorTimeout)},
    };
    // Seven cases on two roads give 14 rows, with the road in each name so that a failure tells
    // them apart.
    for (bool session : {false, true}) {
        for (const auto& c : cases) {
            QTest::addRow("%s, %s", session ? "library session" : "direct", c.name)
                << session << QString::fromLatin1(c.read) << c.cut << c.result;
        }
    }
}

void TestControllerLink::partOfAnAnswerIsNoAnswer()
{
    QFETCH(bool, session);
    QFETCH(QString, read);
    QFETCH(QByteArray, cut);
    QFETCH(int, result);

    SessionLink link(session);
    QVERIFY(link.handle);
    // The third byte of a frame is its command, so the rule is attached to the very command that
    // the cut answer claims to belong to.
    const quint8 command = quint8(cut.at(2));
    link.unit->script(command, rawIn(cut));

    // A marker pattern, so that even one byte copied from a failed answer shows up in the
    // comparison at the end.
    const QByteArray untouched(8, char(0x5A));
    QByteArray answer = untouched;
    quint8* out = reinterpret_cast<quint8*>(answer.data());
    int rc = 0;
    if (read == "controller version") {
        rc = link.w->pylo_get_controller_version(out);
    } else if (read == "command 40") {
        int length = 3;
        rc = link.w->pylo_send_cmd(link.handle, CmdPresetLutSize, nullptr, 0, out, &length, 1000);
        // On failure the length keeps the value it was given and does not report the single byte
        // that came.
        QCOMPARE(length, 3);
    } else if (read == "LUT size") {
        rc = link.w->pylo_get_lut_size(out);
    } else {
        rc = link.w->pylo_unpair_all();
    }
    QCOMPARE(rc, result);
    QCOMPARE(answer, untouched);
    // A bad answer is not followed by a second try; the command goes out once.
    QCOMPARE(link.unit->commands().count(command), 1);
}

// Runs the tests with a core application and no GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestControllerLink)
#include "tst_controllerlink.moc"
