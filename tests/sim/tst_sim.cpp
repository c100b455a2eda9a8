// The simulated unit is what every other test trusts, so it is checked here
// through the transport interface alone, as the device code sees it.

#include "simbus.h"

#include "pylomodels.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSet>
#include <QWaitCondition>
#include <QtTest>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

using namespace sim;

// Test tables store their columns by metatype, so each own type used in addColumn and QFETCH is
// declared. The macro has to stand at global scope after the type, which is why the aliases and
// Link come before the unnamed namespace.
Q_DECLARE_METATYPE(sim::Identity)
Q_DECLARE_METATYPE(sim::RadioRule)

// A change to a unit's state: before a case, or what the case must have done to it.
using ControllerEdit = std::function<void(sim::ControllerState&)>;
using RadioEdit = std::function<void(sim::RadioState&)>;
Q_DECLARE_METATYPE(ControllerEdit)
Q_DECLARE_METATYPE(RadioEdit)

// How the radio module is reached: behind the controller's pass-through, or bare.
enum class Link { Controller, Module };
Q_DECLARE_METATYPE(Link)

namespace {

// Clock milliseconds per real one. The default 300 ms read time-out below costs under 4 real ms,
// so tests can afford to wait for silence.
constexpr double Speedup = 80.0;
// Clock ms of scripted delays: 200 real ms, more than a loaded machine can stall
// between two steps of a test, so the order of events stays deterministic.
constexpr int Delay = 16000;

QByteArray frameOf(quint8 command, const QByteArray& payload = {})
{
    // Start bytes 12 34, the command, the payload length with the high byte first, the payload,
    // then two zero bytes. That is 7 bytes around the payload, so 57 bytes of payload make exactly
    // one 64-byte packet.
    QByteArray frame;
    frame.append(char(0x12)).append(char(0x34)).append(char(command));
    frame.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    frame.append(payload).append(2, '\0');
    return frame;
}

QByteArray answerOf(quint8 command, const QByteArray& data = {})
{
    // Like a command frame but without the two closing zeros. The data starts at offset 5, the
    // number that the tests pass to mid() to strip the header.
    QByteArray frame;
    frame.append(char(0x12)).append(char(0x34)).append(char(command));
    frame.append(char(data.size() >> 8)).append(char(data.size() & 0xFF));
    return frame + data;
}

// As the host sends a frame: 64-byte packets, and a zero-length packet after a
// frame that fills its last packet.
QList<QByteArray> packetsOf(const QByteArray& frame)
{
    QList<QByteArray> packets;
    for (int at = 0; at < frame.size(); at += 64)
        packets << frame.mid(at, 64);
    // 64 bytes give one full packet and an empty one; 65 give packets of 64 and 1 and no empty
    // one. The empty packet is what marks the end when the last packet is full.
    if (frame.size() % 64 == 0)
        packets << QByteArray();
    return packets;
}

QByteArray filler(int size)
{
    // Neighbouring bytes differ, so a lost, doubled or swapped piece shows up in a comparison. The
    // values run 1, 2, 3 and pass through 0 at the 256th byte, so shorter fillers hold no zero.
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char(i + 1));
    return bytes;
}

// Steady time the test sets. Until the gate opens a wait parks its thread, the
// bus lock given up, so a test knows a reader waits before it acts; after that a
// wait ends on a wake-up or after a few real ms.
class GateClock final : public Clock
{
public:
    // Atomic because reader threads look at the time while the test thread moves it. Time changes
    // only when a test stores to it.
    qint64 steadyMs() const override { return now.load(); }
    qint64 utcSeconds() const override { return 0; }
    void sleepMs(qint64) override {}
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64) override
    {
        // Called with the bus lock held, as any condition wait is. The gate lock is taken second
        // here, so the way out below has to let go of the gate before it asks for the bus lock
        // again.
        QMutexLocker gate(&m_gateMutex);
        if (m_open) {
            // The gate lock is dropped first; held through the condition wait, it would block
            // other waiting threads and open(). Five real ms bound the wait, so the caller looks
            // at the time again even if no wake-up comes.
            gate.unlock();
            return condition.wait(&mutex, 5);
        }
        // The bus lock is free before the count goes up. Once waitParked sees the count, the test
        // can therefore call into the bus without meeting a lock held by a parked reader.
        mutex.unlock();
        ++m_parked;
        m_gateChanged.wakeAll();
        // Loops because the same condition also announces parked threads: a second reader arriving
        // wakes the first without the gate being open.
        while (!m_open)
            m_gateChanged.wait(&m_gateMutex);
        --m_parked;
        // In the other order this thread would hold the gate while waiting for the bus lock, and a
        // thread holding the bus lock and entering wait() would want the gate: neither could go
        // on.
        gate.unlock();
        mutex.lock();
        return true;
    }
    // Waits until at least `count` threads sit in wait() at the same time. False after 60 real
    // seconds, so a reader that never waits fails the test and does not hang it.
    bool waitParked(int count)
    {
        QMutexLocker gate(&m_gateMutex);
        QDeadlineTimer deadline(60000);
        while (m_parked < count) {
            if (!m_gateChanged.wait(&m_gateMutex, deadline))
                return false;
        }
        return true;
    }
    void open()
    {
        // One way: nothing closes the gate again. Parked threads leave together, and later waits
        // take the short real-time path.
        QMutexLocker gate(&m_gateMutex);
        m_open = true;
        m_gateChanged.wakeAll();
    }
    std::atomic<qint64> now{0};

private:
    QMutex m_gateMutex;
    QWaitCondition m_gateChanged;
    int m_parked = 0;
    bool m_open = false;
};

// The bus keeps a pointer to the clock, so the clock is declared first: it is built before the bus
// and destroyed after it.
struct Rig {
    FastClock clock{Speedup};
    SimBus bus{&clock};

    std::vector<UsbDevice*> list()
    {
        std::vector<UsbDevice*> devices;
        // A negative result is an error code, otherwise it is the number of devices. An error
        // gives an empty list, which a caller cannot tell from a bus with no units, so tests of
        // list errors call the bus directly.
        const int rc = bus.getDeviceList(devices);
        if (rc < 0)
            devices.clear();
        return devices;
    }

    // Opens the `index`-th listed device and claims `interfaceNumber`; null on failure.
    UsbDeviceHandle* open(int index = 0, int interfaceNumber = 1)
    {
        std::vector<UsbDevice*> devices = list();
        UsbDeviceHandle* handle = nullptr;
        // Stops at the first thing that fails: an index past the end or a failed open leaves the
        // handle null. When only the claim fails, the handle is already open and is closed here,
        // since the caller gets null and could not close it.
        if (index < int(devices.size()) && bus.open(devices[size_t(index)], &handle) == 0
            && bus.claimInterface(handle, interfaceNumber) != 0) {
            bus.close(handle);
            handle = nullptr;
        }
        bus.freeDeviceList(devices);
        return handle;
    }

    int write(UsbDeviceHandle* handle, const QByteArray& bytes)
    {
        // The transfer call takes a writable buffer, so a copy is sent and the caller's frame
        // cannot change. An empty array goes out as a zero-length packet.
        QByteArray copy = bytes;
        int transferred = -1;
        const int rc = bus.bulkTransfer(handle, UsbEndpointOut,
                                        reinterpret_cast<unsigned char*>(copy.data()),
                                        copy.size(), &transferred, 1000);
        // A short transfer that reports success is turned into an error, so a comparison with 0
        // also proves that all bytes went out.
        if (rc == 0 && transferred != bytes.size())
            return UsbErrorOther;
        return rc;
    }

    int send(UsbDeviceHandle* handle, const QByteArray& frame)
    {
        // Gives up at the first failing packet and returns its code. After such a failure the unit
        // may have seen part of the frame.
        for (const QByteArray& packet : packetsOf(frame)) {
            if (const int rc = write(handle, packet))
                return rc;
        }
        return 0;
    }

    int read(UsbDeviceHandle* handle, QByteArray* out, unsigned int timeoutMs = 300,
             int capacity = 1024)
    {
        // `capacity` is the room offered to the bus. A test makes it smaller than the answer to
        // provoke an overflow.
        QByteArray buffer(capacity, '\0');
        int transferred = -1;
        const int rc = bus.bulkTransfer(handle, UsbEndpointIn,
                                        reinterpret_cast<unsigned char*>(buffer.data()),
                                        capacity, &transferred, timeoutMs);
        // Filled on errors too: after an overflow it holds the bytes that fitted, after a time-out
        // it is empty. A count left at -1 is treated as 0.
        if (out)
            *out = buffer.left(qMax(transferred, 0));
        return rc;
    }
};

quint8 xorOf(const QByteArray& bytes)
{
    quint8 x = 0;
    for (char c : bytes)
        x ^= quint8(c);
    return x;
}

QByteArray radioFrameOf(quint8 command, const QByteArray& payload = {})
{
    // AA BB, the command, a one-byte payload length, the payload, then the XOR of everything
    // before it. Command 0x7A without payload is AA BB 7A 00 6B, as AA^BB is 11 and 11^7A is 6B.
    // The length byte limits the payload to 255 bytes.
    QByteArray frame;
    frame.append(char(0xAA)).append(char(0xBB)).append(char(command)).append(char(payload.size()));
    frame.append(payload);
    return frame.append(char(xorOf(frame)));
}

// 00 24 00 status 00 echo 00 length payload, then the XOR of all that.
QByteArray radioAnswerOf(quint8 echo, const QByteArray& payload = {}, int lengthByte = -1,
                         quint8 status = 1)
{
    // The literal starts with a zero byte, so its size is given. The payload begins at offset 8
    // and one check byte follows it: an empty answer is 9 bytes long. Echo 0x7A with payload 01
    // ends in the check byte 5F.
    QByteArray frame("\x00\x24\x00", 3);
    frame.append(char(status)).append(char(0)).append(char(echo)).append(char(0));
    // Passing a length makes the byte disagree with the payload on purpose, for the rules that
    // send a wrong length. The check byte is then taken over the wrong length, so it still
    // matches.
    frame.append(char(lengthByte < 0 ? payload.size() : lengthByte)).append(payload);
    return frame.append(char(xorOf(frame)));
}

QByteArray le16(int value)
{
    // Low byte first: 345 is 0x0159 and becomes 59 01.
    return QByteArray(1, char(value & 0xFF)).append(char(value >> 8));
}

QByteArray apiPayload(int operation, int id, const QByteArray& data = {})
{
    // Operation 1 sets and 2 gets; the id follows, then the value. A get of id 87 is 02 57 00, and
    // its answer repeats these three bytes before the value.
    return QByteArray(1, char(operation)) + le16(id) + data;
}

// The length of the complete trace frame at the start of `bytes`, or -1.
int traceLength(const QByteArray& bytes)
{
    if (bytes.size() < 7 || quint8(bytes.at(0)) != 0xB7
        || (quint8(bytes.at(1)) != 0xBB && quint8(bytes.at(1)) != 0xAA))
        return -1;
    // Byte 5 counts records of 7 bytes, and the end mark D9 follows the last one. With 3 records
    // the mark is at offset 27 and the frame is 28 bytes long. A frame cut inside its records
    // gives -1, which the split-trace test uses.
    const int end = 6 + 7 * quint8(bytes.at(5));
    return end < bytes.size() && quint8(bytes.at(end)) == 0xD9 ? end + 1 : -1;
}

// A unit whose radio is reached over `link`, with its handle open. Behind the
// controller it is a model with a radio-frame module (library models have a chip).
struct RadioRig : Rig {
    // Order matters in this struct: the base with its bus exists first, then the unit is added,
    // and only then can open() find it in the list. The handle may be null, so tests check it
    // before use.
    SimUnit* unit;
    UsbDeviceHandle* h;
    Link link;

    explicit RadioRig(Link l)
        : unit(l == Link::Controller ? bus.addController(202100042) : bus.addRadioModule()),
          h(open(0, l == Link::Controller ? 1 : 0)),
          link(l)
    {
    }
    ~RadioRig()
    {
        // Runs while the bus still exists, as base members go last. A test that closes the handle
        // itself has to store a new one here, as radioRestartBareModule does.
        if (h)
            bus.close(h);
    }

    // Controller command `command` and its empty answer; nothing on the bare module.
    bool bracket(quint8 command)
    {
        // The bare module has no controller in front of it, so there is nothing to switch and the
        // same test body serves both links.
        if (link == Link::Module)
            return true;
        QByteArray answer;
        return send(h, frameOf(command)) == 0 && read(h, &answer) == 0
            && answer == answerOf(command);
    }
    // Command 49 turns the controller's pass-through on and 50 turns it off. Behind a controller,
    // radio frames are answered only between the two.
    bool begin() { return bracket(49); }
    bool end() { return bracket(50); }

    QByteArray exchange(quint8 command, const QByteArray& payload = {})
    {
        // The frame goes out in one transfer, not cut into packets as send() does. A failure on
        // either way gives the text "failed", which no expected answer equals since those start
        // with a zero byte, so the caller's comparison reports it.
        QByteArray answer;
        if (write(h, radioFrameOf(command, payload)) != 0 || read(h, &answer) != 0)
            return QByteArray("failed");
        return answer;
    }
};

QString hexList(const QList<QByteArray>& list)
{
    QStringList out;
    for (const QByteArray& bytes : list)
        out << QString::fromLatin1(bytes.toHex());
    return out.join(QLatin1Char(','));
}

template<typename T>
QString numberList(const QList<T>& list)
{
    QStringList out;
    for (T value : list)
        out << QString::number(int(value));
    // The cast above lets one template print lists of different integer types, among them the id
    // keys of the API store.
    return out.join(QLatin1Char(','));
}

// The wired-pairing part of a controller's state, readable in a failure message.
QString pairingSummary(const ControllerState& s)
{
    // Each arg() fills the lowest numbers still open, so the call with two strings fills %2 and %3
    // at once and the order of the calls must follow the text. pairingCommands compares states
    // through this string: a field left out here is a field it does not check.
    return QStringLiteral("112 %1 | 114 %2 | 115 got %3 answers %4 | 116 left %5 polls %6 | "
                          "118 %7 | 121 got %8 | 122 %9")
        .arg(s.registrationPrepares)
        .arg(QString::fromLatin1(s.registrationInfo.toHex()), hexList(s.registrationInfoReceived))
        .arg(s.registrationAcceptStatus)
        .arg(numberList(s.registrationStatuses))
        .arg(s.registrationPolls)
        .arg(s.registrationEnds)
        .arg(hexList(s.pairingCodesReceived), QString::fromLatin1(s.pairingCode.toHex()));
}

// The same for the radio, with the ids the generic API store holds.
QString pairingSummary(const RadioState& s)
{
    // Only the ids of the API store are listed, not their values. Its use is to show that a
    // pairing request has not left an entry of its own among the stored settings.
    return QStringLiteral("400 %1 | 401 packets %2 requests %3 | 402 got %4 | 403 left %5 reads %6 | "
                          "api ids %7")
        .arg(s.registrationStarts)
        .arg(hexList(s.registrationPackets), numberList(s.packetRequests), hexList(s.packetsReceived),
             numberList(s.registrationStatuses))
        .arg(s.statusReads)
        .arg(numberList(s.api.keys()));
}

// The same row for both links.
void addLinkRows(const char* name, const std::function<void(QTestData&)>& columns)
{
    // Fills in the link as the first value of the row, then lets the callback add the others. The
    // table must therefore declare its link column first, and the callback runs twice, once for
    // each link.
    for (Link link : {Link::Controller, Link::Module}) {
        QTestData& row = QTest::addRow("%s, %s", link == Link::Controller ? "controller" : "module",
                                       name);
        row << link;
        columns(row);
    }
}

} // namespace

// Qt Test runs the private slots in order and takes the rows for a slot from the one with the same
// name and _data. The class has no data members: buses, clocks and units are locals of the tests,
// so no test depends on an earlier one.
class TestSim : public QObject
{
    Q_OBJECT

private slots:
    void reassembly_data();
    void reassembly();
    void defaultAnswers_data();
    void defaultAnswers();
    void commandsChangeState();
    void scriptedRules();
    void silenceTimesOutOnTheClock();
    void delayedAnswer();
    void lateAnswerInTwoParts();
    void shortReadOverflows();
    void unplug();
    void unplugWakesWaitingReader();
    void transfersNeedTheClaimedInterface();
    void closeOrReleaseCancelsAWaitingRead_data();
    void closeOrReleaseCancelsAWaitingRead();
    void misuseEndsTheTest_data();
    void misuseEndsTheTest();
    void misuseCase();
    void reenumerate();
    void restartOnUpgradeEnd();
    void unitsSitOnPortsAndPlugsGetAddresses();
    void openAndClaimFailures();
    void listAndDescriptorFailures();
    void identities_data();
    void identities();
    void concurrentReadAndWrite();
    void inReadsCompleteInSubmissionOrder_data();
    void inReadsCompleteInSubmissionOrder();
    void fastClock();
    void heldWaitHandsBackToItsCaller();

    void radioAnswers_data();
    void radioAnswers();
    void radioStateChanges_data();
    void radioStateChanges();
    void radioReassembly_data();
    void radioReassembly();
    void radioNeedsPassThrough();
    void radioRules_data();
    void radioRules();
    void radioRuleMatching();
    void radioRuleUnplugs_data();
    void radioRuleUnplugs();
    void radioRestartBareModule();
    void radioRestartBehindController();
    void radioTraceStream_data();
    void radioTraceStream();
    void radioTraceStreamWakesAndYields();

    // ---- Wired pairing ----
    void pairingCommands_data();
    void pairingCommands();
    void pairingApiIds_data();
    void pairingApiIds();
    void sixControllersAndTheirHandles();
    void frameTimesFollowTheClock();
    void faultOnTheNthFrame();
};

void TestSim::reassembly_data()
{
    QTest::addColumn<QByteArrayList>("transfers");
    QTest::addColumn<QByteArrayList>("frames");

    // The payload sizes sit on both sides of the packet border: 57 + 7 bytes fill one packet, 58 +
    // 7 run one byte over, and 121 + 7 fill two.
    const QByteArray ping = frameOf(0);
    const QByteArray full = frameOf(23, filler(57));     // 64 bytes
    const QByteArray over = frameOf(23, filler(58));     // 65 bytes
    const QByteArray twoFull = frameOf(18, filler(121)); // 128 bytes

    QTest::newRow("no payload") << QByteArrayList{ping} << QByteArrayList{ping};
    QTest::newRow("64-byte frame and its ZLP") << packetsOf(full) << QByteArrayList{full};
    QTest::newRow("65-byte frame in two packets") << packetsOf(over) << QByteArrayList{over};
    QTest::newRow("128-byte frame and its ZLP") << packetsOf(twoFull) << QByteArrayList{twoFull};
    // The 65 bytes arrive as 3, 1, 30 and 31. The first cut falls before the length and the second
    // between its two bytes, so the length must be put together from two transfers.
    QTest::newRow("odd split points")
        << QByteArrayList{over.left(1 + 2), over.mid(3, 1), over.mid(4, 30), over.mid(34)}
        << QByteArrayList{over};
    // The lone 0x12 looks like the beginning of a frame and the ping then brings 12 34. The bus
    // has to drop the first 0x12 and still accept the second as a start.
    QTest::newRow("foreign bytes and a stray ZLP are dropped")
        << QByteArrayList{QByteArray("\xAB\xCD\x01", 3), QByteArray(), QByteArray("\x12", 1), ping}
        << QByteArrayList{ping};
    // Only the first 64 of 65 bytes arrive. The unit must wait for the last one and give neither a
    // frame nor an answer.
    QTest::newRow("frame cut short gives nothing") << QByteArrayList{over.left(64)} << QByteArrayList{};
    QTest::newRow("two frames back to back")
        << QByteArrayList{ping, frameOf(1)} << QByteArrayList{ping, frameOf(1)};
}

void TestSim::reassembly()
{
    QFETCH(QByteArrayList, transfers);
    QFETCH(QByteArrayList, frames);

    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    // Uses write(), not send(), because the rows decide where the transfers are cut and where
    // empty packets go.
    for (const QByteArray& transfer : transfers)
        QCOMPARE(rig.write(h, transfer), 0);

    // The transfer log keeps everything that came in, dropped bytes and empty packets included,
    // while the frame log holds just the complete frames.
    QCOMPARE(unit->outTransfers(), transfers);
    QCOMPARE(unit->frames(), frames);
    QList<int> commands;
    for (const QByteArray& frame : frames)
        commands << quint8(frame.at(2));
    QCOMPARE(unit->commands(), commands);

    // Exactly one answer per frame, in order.
    for (int command : commands) {
        QByteArray answer;
        QCOMPARE(rig.read(h, &answer), 0);
        // Compares the start bytes and the command only. The data depends on the command and is
        // covered by defaultAnswers.
        QVERIFY(answer.startsWith(answerOf(quint8(command)).left(3)));
    }
    // One more read must find nothing, which proves that no frame was answered twice and that
    // dropped bytes got no answer.
    QCOMPARE(rig.read(h, nullptr, 100), int(UsbErrorTimeout));
    rig.bus.close(h);
}

void TestSim::defaultAnswers_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("data");

    // The expected data comes from the state that defaultAnswers sets up, so a change there needs
    // the matching change here.
    QTest::newRow("ping") << 0 << QByteArray() << QByteArray();
    QTest::newRow("one-byte read") << 1 << QByteArray() << QByteArray(1, '\0');
    // 252100042 = 0x0F06BDCA, little-endian, then the revision.
    QTest::newRow("identity") << 2 << QByteArray() << QByteArray("\xCA\xBD\x06\x0F\x03", 5);
    // Command 3 is told apart by its payload: without one it reads and answers the value, with one
    // it writes and answers nothing but the header.
    QTest::newRow("fan mode read") << 3 << QByteArray() << QByteArray("\x02", 1);
    QTest::newRow("fan mode write") << 3 << QByteArray("\x01", 1) << QByteArray();
    QTest::newRow("audio phase read") << 4 << QByteArray() << QByteArray("\x01", 1);
    QTest::newRow("controller version") << 16 << QByteArray() << QByteArray("\x04\x05", 2);
    QTest::newRow("video processor version") << 32 << QByteArray() << QByteArray("\x06\x07\x08", 3);
    QTest::newRow("usb driver version") << 64 << QByteArray() << QByteArray("\x09\x0A\x0B", 3);
    QTest::newRow("ble version") << 77 << QByteArray() << QByteArray("\x0C\x0D", 2);
    QTest::newRow("lut size") << 40 << QByteArray() << QByteArray("\x21", 1);
    QTest::newRow("image start status") << 17 << QByteArray("\xAB\xCD", 2) << QByteArray(1, '\0');
    QTest::newRow("preset write end status") << 83 << QByteArray() << QByteArray(1, '\0');
    QTest::newRow("upgrade end") << 21 << QByteArray() << QByteArray();
    QTest::newRow("ble dfu") << 132 << QByteArray() << QByteArray();
    // A number the unit does not know still gets an answer with empty data, so a host does not run
    // into a time-out on it.
    QTest::newRow("unknown command") << 200 << QByteArray("xyz") << QByteArray();
}

void TestSim::defaultAnswers()
{
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, data);

    // The version fields hold the values 4 to 13 without a repeat, so an answer taken from the
    // wrong field or in the wrong order cannot match by accident.
    ControllerState state;
    state.serial = 252100042;
    state.revision = 3;
    state.controllerVersion[0] = 4;
    state.controllerVersion[1] = 5;
    state.videoProcessorVersion[0] = 6;
    state.videoProcessorVersion[1] = 7;
    state.videoProcessorVersion[2] = 8;
    state.usbDriverVersion[0] = 9;
    state.usbDriverVersion[1] = 10;
    state.usbDriverVersion[2] = 11;
    state.bleVersion[0] = 12;
    state.bleVersion[1] = 13;
    state.lutSize = 33;
    state.fanMode = 2;
    state.audioPhase = 1;

    Rig rig;
    rig.bus.addController(state);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);
    // send() adds the empty packet where a frame needs one. All rows here fit in a single packet.
    QCOMPARE(rig.send(h, frameOf(quint8(command), payload)), 0);
    QByteArray answer;
    QCOMPARE(rig.read(h, &answer), 0);
    // Compared as hex so that a failure prints readable bytes.
    QCOMPARE(answer.toHex(), answerOf(quint8(command), data).toHex());
    rig.bus.close(h);
}

void TestSim::commandsChangeState()
{
    Rig rig;
    // A model with a radio-frame module: a library model relays to its chip instead.
    SimUnit* unit = rig.bus.addController(202100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    // Returns the data behind the 5-byte header. "failed" stands for any transfer error and
    // matches none of the values expected below.
    auto exchange = [&](quint8 command, const QByteArray& payload = {}) {
        QByteArray answer;
        if (rig.send(h, frameOf(command, payload)) != 0 || rig.read(h, &answer) != 0)
            return QByteArray("failed");
        return answer.mid(5);
    };

    // The write is followed by a read of the same command, so the value is seen to come from the
    // stored state and not from the write's answer.
    QCOMPARE(exchange(3, "\x05"), QByteArray());
    QCOMPARE(exchange(3), QByteArray("\x05"));
    QCOMPARE(exchange(4, "\x01"), QByteArray());
    QCOMPARE(exchange(22, "ABCDE"), QByteArray());
    QCOMPARE(exchange(23, "B2"), QByteArray());
    // Sent twice because the state counts restarts: a flag in place of a counter would pass with
    // one.
    QCOMPARE(exchange(39), QByteArray(1, '\0'));
    QCOMPARE(exchange(39), QByteArray(1, '\0'));
    QCOMPARE(exchange(42), QByteArray(1, '\0'));
    QCOMPARE(exchange(96), QByteArray(1, '\0'));
    QCOMPARE(exchange(98), QByteArray(1, '\0'));
    QCOMPARE(exchange(120), QByteArray(1, '\0'));
    // Switches the relay to the radio on. It comes last in this group so that the commands before
    // it run with the relay off.
    QCOMPARE(exchange(49), QByteArray());

    // state() hands out a copy, so it has to be fetched again below to see what commands 50 and 97
    // did.
    ControllerState state = unit->state();
    QCOMPARE(int(state.fanMode), 5);
    QCOMPARE(int(state.audioPhase), 1);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(state.userSignature), 5), QByteArray("ABCDE"));
    QCOMPARE(state.hardwareRevision, QByteArray("B2"));
    QCOMPARE(state.videoRestarts, 2);
    QCOMPARE(state.pairModeCount, 1);
    QVERIFY(state.lutOn);
    QVERIFY(state.splitScreen);
    QCOMPARE(state.unpairCount, 1);
    QVERIFY(state.passThrough);

    // Relayed bytes for the radio are not controller frames and get no answer.
    QCOMPARE(rig.write(h, QByteArray("\xA5\x01\x02", 3)), 0);
    // The first byte is no start of a controller frame, so the bytes belong to the radio side.
    // Silence shows that the controller did not take them for a command.
    QCOMPARE(rig.read(h, nullptr, 100), int(UsbErrorTimeout));

    QCOMPARE(exchange(50), QByteArray());
    QCOMPARE(exchange(97), QByteArray(1, '\0'));
    state = unit->state();
    QVERIFY(!state.passThrough);
    QVERIFY(!state.lutOn);
    // Twelve exchanges before the relayed bytes and two after them. The relayed transfer itself is
    // not counted as a frame.
    QCOMPARE(unit->frames().size(), 14);
    rig.bus.close(h);
}

void TestSim::scriptedRules()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    // A stale frame of another command and some junk come ahead of the answer.
    CommandRule identity;
    // A Data rule answers with a normal header around its own bytes. The entries of `before` are
    // sent as they are, each in a transfer of its own, as the three reads below show.
    identity.kind = CommandRule::Data;
    identity.data = QByteArray("\x01\x02\x03\x04\x05", 5);
    identity.before = {answerOf(16, "\x01\x06"), QByteArray("junk")};
    identity.times = 1;
    unit->script(2, identity);

    // Rules for one command are used in order, each for its count.
    CommandRule failing;
    failing.kind = CommandRule::Status;
    failing.status = 5;
    failing.times = 2;
    unit->script(39, failing);
    CommandRule silent;
    silent.kind = CommandRule::Silence;
    silent.times = 1;
    unit->script(39, silent);

    // RawIn sends its bytes without any header, so the host gets a transfer that is not an answer
    // frame, here just two start bytes.
    CommandRule raw;
    raw.kind = CommandRule::RawIn;
    raw.data = QByteArray("\x12\x34", 2);
    raw.times = 1;
    unit->script(16, raw);

    QByteArray answer;
    QCOMPARE(rig.send(h, frameOf(2)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, answerOf(16, "\x01\x06"));
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, QByteArray("junk"));
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, answerOf(2, identity.data));
    // The rule was good for one use, so the second request gets the real identity: the serial
    // 252100042, low byte first.
    QCOMPARE(rig.send(h, frameOf(2)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer.mid(5, 4), QByteArray("\xCA\xBD\x06\x0F", 4));

    // The four sends walk through both rules: status 5 twice, then silence, then the normal
    // answer. The empty entry stands for the send that must time out.
    const QByteArrayList expected39 = {answerOf(39, "\x05"), answerOf(39, "\x05"), QByteArray(),
                                       answerOf(39, QByteArray(1, '\0'))};
    for (const QByteArray& expected : expected39) {
        QCOMPARE(rig.send(h, frameOf(39)), 0);
        // The short time-out keeps the silent case quick; the other answers are queued by the time
        // their send returns.
        const int rc = rig.read(h, &answer, 100);
        if (expected.isEmpty()) {
            QCOMPARE(rc, int(UsbErrorTimeout));
        } else {
            QCOMPARE(rc, 0);
            QCOMPARE(answer, expected);
        }
    }
    // Scripted answers replace the command's handling: only the last one restarted.
    QCOMPARE(unit->state().videoRestarts, 1);

    QCOMPARE(rig.send(h, frameOf(16)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, QByteArray("\x12\x34", 2));

    CommandRule always;
    always.kind = CommandRule::Status;
    always.status = 9;
    // No count is set, so the rule answers every time until clearScripts() removes it. The loop
    // runs three times to see that it does not wear out.
    unit->script(40, always);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rig.send(h, frameOf(40)), 0);
        QCOMPARE(rig.read(h, &answer), 0);
        QCOMPARE(answer, answerOf(40, "\x09"));
    }
    unit->clearScripts();
    QCOMPARE(rig.send(h, frameOf(40)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    // 0x11 comes from the unit's state again, which the rule's 9 did not change.
    QCOMPARE(answer, answerOf(40, "\x11"));
    rig.bus.close(h);
}

void TestSim::silenceTimesOutOnTheClock()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    CommandRule silent;
    silent.kind = CommandRule::Silence;
    unit->script(0, silent);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    // The rule is in place before the frame is sent, since an answer is chosen when the frame
    // arrives.
    QCOMPARE(rig.send(h, frameOf(0)), 0);
    QElapsedTimer real;
    real.start();
    const qint64 start = rig.clock.steadyMs();
    // Starts with some text so that the check below proves that a timed-out read empties it.
    QByteArray answer("untouched");
    QCOMPARE(rig.read(h, &answer, 2000), int(UsbErrorTimeout));
    QVERIFY(answer.isEmpty());
    // The lower bound is on the bus clock: a read must not give up early. The real-time bound
    // after it proves that the time-out follows the fast clock and does not last 2000 real ms.
    QVERIFY(rig.clock.steadyMs() - start >= 2000);
    // 2000 clock ms are 25 real ms at this speed.
    QVERIFY2(real.elapsed() < 1000, qPrintable(QString::number(real.elapsed())));
    rig.bus.close(h);
}

void TestSim::delayedAnswer()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    CommandRule late;
    late.kind = CommandRule::Data;
    late.data = QByteArray("\x01\x06", 2);
    late.before = {QByteArray("stale")};
    // The delay also holds back the stale transfer that goes ahead of the answer, so nothing can
    // be read before it is over.
    late.delayMs = Delay;
    late.times = 1;
    unit->script(16, late);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    const qint64 sent = rig.clock.steadyMs();
    QCOMPARE(rig.send(h, frameOf(16)), 0);
    // 300 ms is far below the delay of 16000. The read gives up, but the answer stays under way
    // and is delivered to a later read.
    QCOMPARE(rig.read(h, nullptr, 300), int(UsbErrorTimeout));

    // The controller runs one command at a time: the next command's answer waits
    // behind the delayed one.
    QCOMPARE(rig.send(h, frameOf(0)), 0);
    QByteArray answer;
    QCOMPARE(rig.read(h, &answer, 300), int(UsbErrorTimeout));

    // Twice the delay leaves room however much of it has passed. The order is then the stale
    // bytes, the late answer, and the answer to the command sent while the unit was busy.
    QCOMPARE(rig.read(h, &answer, 2 * Delay), 0);
    QVERIFY(rig.clock.steadyMs() - sent >= Delay);
    QCOMPARE(answer, QByteArray("stale"));
    QCOMPARE(rig.read(h, &answer, 100), 0);
    QCOMPARE(answer, answerOf(16, "\x01\x06"));
    QCOMPARE(rig.read(h, &answer, 100), 0);
    QCOMPARE(answer, answerOf(0));
    rig.bus.close(h);
}

// The usual answer, its header at once and the rest late; the next command's answer
// comes after it.
void TestSim::lateAnswerInTwoParts()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    CommandRule late;
    late.kind = CommandRule::Late;
    // Five bytes are the whole header, so the host knows how much data to expect and has to wait
    // for it.
    late.splitAt = 5;
    late.delayMs = Delay;
    late.times = 1;
    unit->script(16, late);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    const qint64 sent = rig.clock.steadyMs();
    QCOMPARE(rig.send(h, frameOf(16)), 0);
    QByteArray answer;
    QCOMPARE(rig.read(h, &answer, 300), 0);
    QCOMPARE(answer, answerOf(16, "\x01\x06").left(5));
    QCOMPARE(rig.send(h, frameOf(0)), 0);
    // The second command was sent while the rest of the first answer was outstanding. Nothing may
    // come in between, or a host would take it for the missing data.
    QCOMPARE(rig.read(h, &answer, 300), int(UsbErrorTimeout));
    QCOMPARE(rig.read(h, &answer, 2 * Delay), 0);
    QVERIFY(rig.clock.steadyMs() - sent >= Delay);
    QCOMPARE(answer, QByteArray("\x01\x06", 2));
    QCOMPARE(rig.read(h, &answer, 100), 0);
    QCOMPARE(answer, answerOf(0));
    // The rule ran once: the next 16 is answered at once.
    QCOMPARE(rig.send(h, frameOf(16)), 0);
    QCOMPARE(rig.read(h, &answer, 100), 0);
    QCOMPARE(answer, answerOf(16, "\x01\x06"));
    rig.bus.close(h);
}

void TestSim::shortReadOverflows()
{
    Rig rig;
    rig.bus.addController(252100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);
    QCOMPARE(rig.send(h, frameOf(2)), 0);
    QByteArray answer;
    // The identity answer is 10 bytes: 5 of header, 4 of serial and 1 of revision. Room for 3
    // makes the read fail, yet those 3 bytes are handed over.
    QCOMPARE(rig.read(h, &answer, 300, 3), int(UsbErrorOverflow));
    QCOMPARE(answer, QByteArray("\x12\x34\x02", 3));
    // The transfer is gone, as with libusb.
    QCOMPARE(rig.read(h, nullptr, 100), int(UsbErrorTimeout));
    rig.bus.close(h);
}

void TestSim::unplug()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    // Unplugs when the second frame arrives, without answering it.
    unit->unplugAfterFrames(2);
    QCOMPARE(rig.send(h, frameOf(0)), 0);
    QCOMPARE(rig.send(h, frameOf(2)), 0);
    QVERIFY(!unit->isPlugged());
    QCOMPARE(unit->commands(), (QList<int>{0, 2}));
    // The queued answer to the first frame went with the unit.
    QCOMPARE(rig.read(h, nullptr), int(UsbErrorNoDevice));
    QCOMPARE(rig.write(h, frameOf(0)), int(UsbErrorNoDevice));
    QCOMPARE(rig.bus.claimInterface(h, 1), int(UsbErrorNoDevice));
    QCOMPARE(rig.bus.releaseInterface(h, 1), int(UsbErrorNoDevice));
    QCOMPARE(rig.bus.resetDevice(h), int(UsbErrorNoDevice));
    QVERIFY(rig.list().empty());
    rig.bus.close(h);
    // The first two entries are the open and the claim made by rig.open(). What follows shows that
    // calls on a vanished unit are logged as failed, while close still succeeds.
    QCOMPARE(rig.bus.calls().mid(2), (QStringList{"0 claim 1 failed", "0 release 1 failed",
                                                  "0 reset failed", "0 close"}));

    // An Unplug rule takes the unit away on arrival of its command.
    unit->plug();
    h = rig.open();
    QVERIFY(h);
    CommandRule pull;
    pull.kind = CommandRule::Unplug;
    unit->script(20, pull);
    // The send itself succeeds, because the unit leaves only once it has the whole frame. The host
    // notices at its next read.
    QCOMPARE(rig.send(h, frameOf(20)), 0);
    QVERIFY(!unit->isPlugged());
    QCOMPARE(rig.read(h, nullptr), int(UsbErrorNoDevice));
    rig.bus.close(h);
}

void TestSim::unplugWakesWaitingReader()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    int rc = 0;
    qint64 waited = 0;
    // The read blocks, so it runs on a thread of its own. The two results are looked at after
    // join(), which orders the writes before the checks.
    std::thread reader([&] {
        const qint64 start = rig.clock.steadyMs();
        // 100000 clock ms are 1.25 real seconds. The bound of 50000 below lies well under it, so a
        // pass means that the unplug ended the wait and not the time-out.
        rc = rig.read(h, nullptr, 100000);
        waited = rig.clock.steadyMs() - start;
    });
    // Gives the reader time to get into its wait. Should it come later than the unplug, it still
    // ends with the same error.
    rig.clock.sleepMs(500);
    unit->unplug();
    reader.join();
    QCOMPARE(rc, int(UsbErrorNoDevice));
    QVERIFY2(waited < 50000, qPrintable(QString::number(waited)));
    rig.bus.close(h);
}

// Only the handle that claimed the unit's interface moves data, as libusb allows.
void TestSim::transfersNeedTheClaimedInterface()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    // Opened by hand, because rig.open() would claim the interface at once and the unclaimed state
    // could not be seen.
    std::vector<UsbDevice*> devices = rig.list();
    QCOMPARE(devices.size(), size_t(1));
    UsbDeviceHandle* h = nullptr;
    UsbDeviceHandle* second = nullptr;
    QCOMPARE(rig.bus.open(devices[0], &h), 0);
    QCOMPARE(rig.bus.open(devices[0], &second), 0);
    rig.bus.freeDeviceList(devices);

    // Opened, not yet claimed.
    QCOMPARE(rig.write(h, frameOf(0)), int(UsbErrorNotFound));
    QCOMPARE(rig.read(h, nullptr), int(UsbErrorNotFound));

    QCOMPARE(rig.bus.claimInterface(h, 1), 0);
    // This answer is left unread for now, so the attempts of the second handle have something they
    // could wrongly take.
    QCOMPARE(rig.send(h, frameOf(0)), 0);
    // Another handle on the same unit holds no claim.
    QCOMPARE(rig.read(second, nullptr), int(UsbErrorNotFound));
    QCOMPARE(rig.write(second, frameOf(2)), int(UsbErrorNotFound));
    QByteArray answer;
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, answerOf(0));

    // Released: the answer queued before stays with the unit for the next claim.
    QCOMPARE(rig.send(h, frameOf(16)), 0);
    QCOMPARE(rig.bus.releaseInterface(h, 1), 0);
    QCOMPARE(rig.read(h, nullptr), int(UsbErrorNotFound));
    QCOMPARE(rig.write(h, frameOf(2)), int(UsbErrorNotFound));
    // Just the frames of the claiming handle arrived; the refused writes left no trace in the log.
    QCOMPARE(unit->commands(), (QList<int>{0, 16}));

    QCOMPARE(rig.bus.claimInterface(second, 1), 0);
    // The queue belongs to the unit and not to the handle, so the second handle gets the answer to
    // a command that the first one sent.
    QCOMPARE(rig.read(second, &answer), 0);
    QCOMPARE(answer, answerOf(16, "\x01\x06"));
    rig.bus.close(second);
    rig.bus.close(h);
}

void TestSim::closeOrReleaseCancelsAWaitingRead_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("handle closed") << true;
    QTest::newRow("interface released") << false;
}

// A read waiting on a handle that is closed, or whose interface is given up, is
// cancelled by the host at once (libusb: an I/O error); it does not run to its time-out.
void TestSim::closeOrReleaseCancelsAWaitingRead()
{
    QFETCH(bool, close);

    // Time stands still: only the cancel can end the read.
    GateClock clock;
    // Opened at once, so waits poll every few real ms instead of parking. The time itself stays at
    // 0.
    clock.open();
    SimBus bus(&clock);
    SimUnit* unit = bus.addController(252100042);
    std::vector<UsbDevice*> devices;
    QCOMPARE(bus.getDeviceList(devices), 1);
    UsbDeviceHandle* h = nullptr;
    QCOMPARE(bus.open(devices[0], &h), 0);
    bus.freeDeviceList(devices);
    QCOMPARE(bus.claimInterface(h, 1), 0);

    // Set as the last thing in the thread, so a test that sees it true also sees the final rc.
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread reader([&] {
        unsigned char buffer[64];
        int got = 0;
        rc = bus.bulkTransfer(h, UsbEndpointIn, buffer, sizeof buffer, &got, 1000);
        done = true;
    });
    // A std::thread destroyed while still joinable ends the program, and a failing check returns
    // from the middle of the test. This object is declared after the thread, so it is destroyed
    // first; the jump in time ends the read and lets the join return.
    struct Joiner {
        GateClock& clock;
        std::thread& thread;
        ~Joiner()
        {
            // However the test ends, the read times out and is joined.
            clock.now = std::numeric_limits<qint32>::max();
            thread.join();
        }
    } joiner{clock, reader};
    // The read must be waiting before the handle is closed. Closed earlier, the reader would start
    // a transfer on a dead handle, which misuseEndsTheTest shows to be fatal.
    QTRY_COMPARE_WITH_TIMEOUT(bus.waitingInReads(h), 1, 60000);

    if (close) {
        bus.close(h);
    } else {
        QCOMPARE(bus.releaseInterface(h, 1), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
    QCOMPARE(rc, int(UsbErrorIo));
    // The cancel concerns the host side alone: the unit is still on the bus.
    QVERIFY(unit->isPlugged());
    // The other row has closed the handle already.
    if (!close)
        bus.close(h);
}

void TestSim::misuseEndsTheTest_data()
{
    QTest::addColumn<QString>("misuse");
    QTest::addColumn<QString>("message");
    QTest::newRow("a transfer on a closed handle") << "closed handle"
        << "SimBus: bulkTransfer on a handle that was closed";
    // The row takes at least 10 real seconds, because the stall is measured in real time and the
    // fast clock does not shorten it.
    QTest::newRow("a library wait whose answer no reader hands on") << "stalled reader"
        << "FastClock: a library wait held the clock for 10000 real ms";
}

// What a kind bus would let pass makes the test that did it fail: run in a child
// process, the case ends with a fatal error that names it.
void TestSim::misuseEndsTheTest()
{
    QFETCH(QString, misuse);
    QFETCH(QString, message);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variable picks the case in the child. It is set in the child's environment alone, so
    // this process still skips misuseCase.
    environment.insert(QStringLiteral("SIM_MISUSE"), misuse);
    child.setProcessEnvironment(environment);
    // Both output streams are read as one, so the message is found on whichever of them it is
    // printed.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Starts this same test program with one slot name as its argument, so just misuseCase runs
    // there.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("misuseCase")});
    // Far above the 10 seconds that the stalled case needs before it gives up.
    QVERIFY(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    // A fatal message ends a process by a crash on some systems and by an exit code on others;
    // either will do.
    QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0, qPrintable(output));
    // The exit alone could have another cause. The text names the slot and the misuse, so an
    // unrelated crash in the child does not count as a pass.
    QVERIFY2(output.contains(QStringLiteral("QFATAL : TestSim::misuseCase() ") + message), qPrintable(output));
}

// Run by misuseEndsTheTest only.
void TestSim::misuseCase()
{
    // Unset in a normal run of all tests, where this slot is reached like any other and has to
    // step aside.
    const QString misuse = qEnvironmentVariable("SIM_MISUSE");
    if (misuse.isEmpty())
        QSKIP("run in a child process by misuseEndsTheTest");
    if (misuse == QLatin1String("closed handle")) {
        Rig rig;
        rig.bus.addController(252100042);
        UsbDeviceHandle* h = rig.open();
        QVERIFY(h);
        rig.bus.close(h);
        // The result is not looked at: the call is expected not to return.
        rig.write(h, frameOf(0));
    } else if (misuse == QLatin1String("stalled reader")) {
        FastClock clock(Speedup);
        // An answer is ready for a reader that never hands it on.
        clock.setDeliveryPending([] { return true; });
        QMutex mutex;
        QWaitCondition condition;
        QMutexLocker lock(&mutex);
        // Through library() the clock treats this as a wait inside the library. With an answer
        // reported ready it holds the time still, so the 100 ms never run out and the clock's own
        // limit has to strike.
        clock.library()->wait(condition, mutex, 100);
    }
    // Reached when a case got through or its name is unknown. The child then exits with an error,
    // but without the fatal message, and the parent fails on the output check.
    QFAIL("the misuse passed");
}

void TestSim::reenumerate()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    UsbDeviceHandle* old = rig.open();
    QVERIFY(old);
    // Not freed here, because the old record is compared with the new one and read again after the
    // unit has come back.
    std::vector<UsbDevice*> before = rig.list();
    QCOMPARE(before.size(), size_t(1));

    CommandRule bounce;
    bounce.kind = CommandRule::Reenumerate;
    bounce.delayMs = Delay;
    bounce.times = 1;
    unit->script(20, bounce);
    QCOMPARE(rig.send(old, frameOf(20)), 0);
    // The command gets no answer: the unit drops off when the frame arrives, and the handle
    // reports it gone.
    QCOMPARE(rig.read(old, nullptr), int(UsbErrorNoDevice));
    QVERIFY(rig.list().empty());

    // A second of clock time beyond the delay, so the check does not race with the return.
    rig.clock.sleepMs(Delay + 1000);
    std::vector<UsbDevice*> after = rig.list();
    QCOMPARE(after.size(), size_t(1));
    QVERIFY(after[0] != before[0]);
    // The old enumeration stays dead, its record still readable.
    QCOMPARE(rig.write(old, frameOf(0)), int(UsbErrorNoDevice));
    // The call fails and also resets the handle variable, which pointed to the earlier enumeration
    // until now.
    QCOMPARE(rig.bus.open(before[0], &old), int(UsbErrorNoDevice));
    QVERIFY(!old);
    UsbDeviceDescriptor descriptor;
    QCOMPARE(rig.bus.getDeviceDescriptor(before[0], &descriptor), 0);

    UsbDeviceHandle* fresh = rig.open();
    QVERIFY(fresh);
    QCOMPARE(rig.send(fresh, frameOf(0)), 0);
    QByteArray answer;
    QCOMPARE(rig.read(fresh, &answer), 0);
    QCOMPARE(answer, answerOf(0));

    // Coming back as the bootloader.
    unit->reenumerate(0, Identity::DfuBootloader);
    QCOMPARE(rig.read(fresh, nullptr), int(UsbErrorNoDevice));
    after = rig.list();
    QCOMPARE(after.size(), size_t(1));
    QCOMPARE(rig.bus.getDeviceDescriptor(after[0], &descriptor), 0);
    // Controller and bootloader share vendor and product, so the release number is what tells them
    // apart.
    QCOMPARE(descriptor.bcdDevice, quint16(0x0004));
    QCOMPARE(unit->identity(), Identity::DfuBootloader);
    rig.bus.close(fresh);
}

void TestSim::restartOnUpgradeEnd()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    // Command 21 does not take the unit off the bus by default, as defaultAnswers relies on. This
    // call turns it on and sets how long the unit stays away.
    unit->setRestartOnUpgradeEnd(true, Delay);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    // Answers first, then goes away and comes back.
    QCOMPARE(rig.send(h, frameOf(21)), 0);
    QByteArray answer;
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, answerOf(21));
    // Gone as soon as the answer has been read, so a host gets its confirmation before the handle
    // goes dead.
    QVERIFY(rig.list().empty());
    QCOMPARE(rig.read(h, nullptr), int(UsbErrorNoDevice));
    rig.clock.sleepMs(Delay + 1000);
    QCOMPARE(rig.list().size(), size_t(1));
    rig.bus.close(h);

    // A negative delay: gone for good.
    unit->setRestartOnUpgradeEnd(true, -1);
    h = rig.open();
    QVERIFY(h);
    QCOMPARE(rig.send(h, frameOf(21)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    // Clock time passes so that a late return would show up in the list below.
    rig.clock.sleepMs(3000);
    QVERIFY(rig.list().empty());
    QVERIFY(!unit->isPlugged());
    rig.bus.close(h);
}

// As a hub does: a unit keeps its port over unplugs and restarts, and each plug (a
// restart too) is a new device with an address of its own on the bus.
void TestSim::unitsSitOnPortsAndPlugsGetAddresses()
{
    Rig rig;
    struct Place {
        int port, address;
    };
    // Returns an empty map when a descriptor cannot be read or names another bus or a longer port
    // path, so the size check after each call catches that too.
    const auto places = [&rig] {
        QMap<int, Place> out;  // by vendor and release, one unit of each kind here
        std::vector<UsbDevice*> devices = rig.list();
        for (UsbDevice* device : devices) {
            UsbDeviceDescriptor d;
            if (rig.bus.getDeviceDescriptor(device, &d) != 0 || d.busNumber != 1 || d.portCount != 1)
                return QMap<int, Place>();
            // Vendor and release combined give each kind its key: 0x03EB ^ 0x0100 is 0x02EB for
            // the controller, and the module with release 0 keeps 0x22CA. Two units of one kind
            // would overwrite each other.
            out.insert(d.vendorId ^ d.bcdDevice, Place{d.portNumbers[0], d.deviceAddress});
        }
        rig.bus.freeDeviceList(devices);
        return out;
    };
    SimUnit* controller = rig.bus.addController(252100042);
    controller->setRestartOnUpgradeEnd(true, Delay);
    SimUnit* module = rig.bus.addRadioModule();
    module->setRadioRestartDelay(Delay);
    QVERIFY(controller->port() != module->port());
    QVERIFY(controller->address() != 0 && controller->address() != module->address());
    const int controllerKey = 0x03EB ^ 0x0100;
    const int moduleKey = 0x22CA;
    QMap<int, Place> seen = places();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[controllerKey].port, controller->port());
    QCOMPARE(seen[controllerKey].address, controller->address());
    QCOMPARE(seen[moduleKey].address, module->address());

    // Unplugged and plugged again: the same port, another address.
    const int firstAddress = controller->address();
    controller->unplug();
    // Address 0 stands for a unit that is off the bus. The port is still remembered, as the check
    // after plug() shows.
    QCOMPARE(controller->address(), 0);
    controller->plug();
    QCOMPARE(controller->port(), seen[controllerKey].port);
    QVERIFY(controller->address() != firstAddress);

    // A restart after command 21, and the bare module's own restart, come back the same way.
    const int beforeRestart = controller->address();
    UsbDeviceHandle* h = rig.open(0, 1);
    QVERIFY(h);
    QCOMPARE(rig.send(h, frameOf(21)), 0);
    // The read is needed: the restart waits for the answer to be taken.
    QCOMPARE(rig.read(h, nullptr), 0);
    rig.bus.close(h);
    const int moduleBefore = module->address();
    // Both units are away for the same delay, so the one sleep below covers their return.
    module->reenumerate(Delay);
    rig.clock.sleepMs(Delay + 1000);
    seen = places();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[controllerKey].port, controller->port());
    QVERIFY(seen[controllerKey].address != beforeRestart);
    QCOMPARE(seen[moduleKey].port, module->port());
    QVERIFY(seen[moduleKey].address != moduleBefore);

    // Another unit can take a port only once it is free; a new unit gets a free one.
    module->unplug();
    SimUnit* other = rig.bus.addRadioModule();
    QVERIFY(other->port() != controller->port());
    // The new unit is itself unplugged while it changes its port, then plugged in at the new
    // place.
    other->unplug();
    other->moveToPort(module->port());
    other->plug();
    QCOMPARE(other->port(), module->port());
    QVERIFY(other->address() != moduleBefore && other->address() != controller->address());
}

void TestSim::openAndClaimFailures()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    std::vector<UsbDevice*> devices = rig.list();
    QCOMPARE(devices.size(), size_t(1));

    // The second argument is the number of failures. The third open must work again and give a
    // handle.
    unit->failOpen(UsbErrorAccess, 2);
    UsbDeviceHandle* h = nullptr;
    QCOMPARE(rig.bus.open(devices[0], &h), int(UsbErrorAccess));
    QCOMPARE(rig.bus.open(devices[0], &h), int(UsbErrorAccess));
    QVERIFY(!h);
    QCOMPARE(rig.bus.open(devices[0], &h), 0);
    QVERIFY(h);

    unit->failClaim(UsbErrorIo, 1);
    // The injected failure is used up by this claim. The next one fails for a reason of its own: a
    // controller has no interface 0.
    QCOMPARE(rig.bus.claimInterface(h, 1), int(UsbErrorIo));
    QCOMPARE(rig.bus.claimInterface(h, 0), int(UsbErrorNotFound));

    // As long as a kernel driver holds the interface, a claim is busy. Detaching works once; a
    // second attempt finds no driver.
    unit->setKernelDriverActive(true);
    QCOMPARE(rig.bus.kernelDriverActive(h, 1), 1);
    QCOMPARE(rig.bus.claimInterface(h, 1), int(UsbErrorBusy));
    QCOMPARE(rig.bus.detachKernelDriver(h, 1), 0);
    QCOMPARE(rig.bus.kernelDriverActive(h, 1), 0);
    QCOMPARE(rig.bus.detachKernelDriver(h, 1), int(UsbErrorNotFound));
    QCOMPARE(rig.bus.claimInterface(h, 1), 0);

    UsbDeviceHandle* second = nullptr;
    QCOMPARE(rig.bus.open(devices[0], &second), 0);
    // Two handles on one unit compete for the same claim. The second can neither take it nor give
    // up what it does not hold.
    QCOMPARE(rig.bus.claimInterface(second, 1), int(UsbErrorBusy));
    QCOMPARE(rig.bus.releaseInterface(second, 1), int(UsbErrorNotFound));
    rig.bus.close(h);  // closing gives up the claim
    QCOMPARE(rig.bus.claimInterface(second, 1), 0);
    QCOMPARE(rig.bus.releaseInterface(second, 1), 0);
    QCOMPARE(rig.bus.resetDevice(second), 0);
    rig.bus.close(second);
    rig.bus.freeDeviceList(devices);

    // The log in the order of the calls above. The leading number is the same for both handles, so
    // it names the unit and not the handle. Asking for the kernel driver and listing devices leave
    // no entry.
    const QStringList expected = {
        "0 open failed", "0 open failed", "0 open",
        "0 claim 1 failed", "0 claim 0 failed", "0 claim 1 failed",
        "0 detach 1", "0 detach 1 failed", "0 claim 1",
        "0 open", "0 claim 1 failed", "0 release 1 failed", "0 close",
        "0 claim 1", "0 release 1", "0 reset", "0 close",
    };
    QCOMPARE(rig.bus.calls(), expected);
    rig.bus.clearCalls();
    QVERIFY(rig.bus.calls().isEmpty());
}

void TestSim::listAndDescriptorFailures()
{
    Rig rig;
    SimUnit* first = rig.bus.addController(252100042);
    rig.bus.addController(252100043);

    // This failure has no count: it stays until it is reset with 0, unlike the ones below that
    // count down.
    rig.bus.failInit(UsbErrorNoMem);
    QCOMPARE(rig.bus.init(), int(UsbErrorNoMem));
    rig.bus.failInit(0);
    QCOMPARE(rig.bus.init(), 0);

    rig.bus.failDeviceList(UsbErrorIo, 1);
    std::vector<UsbDevice*> devices;
    QCOMPARE(rig.bus.getDeviceList(devices), int(UsbErrorIo));
    QCOMPARE(rig.bus.getDeviceList(devices), 2);

    // Concerns the first unit only. The list still holds both, so a host can skip the unreadable
    // one and go on.
    first->failDescriptor(UsbErrorIo, 1);
    UsbDeviceDescriptor descriptor;
    QCOMPARE(rig.bus.getDeviceDescriptor(devices[0], &descriptor), int(UsbErrorIo));
    QCOMPARE(rig.bus.getDeviceDescriptor(devices[0], &descriptor), 0);
    rig.bus.freeDeviceList(devices);

    // Listing keeps insertion order; an unplugged unit drops out and returns at its place.
    first->unplug();
    QCOMPARE(rig.bus.getDeviceList(devices), 1);
    first->plug();
    QCOMPARE(rig.bus.getDeviceList(devices), 2);
    UsbDeviceHandle* h = nullptr;
    QCOMPARE(rig.bus.open(devices[0], &h), 0);
    rig.bus.close(h);
    // The replugged unit still has number 0. The open is the first entry, so neither init nor the
    // listings and descriptor reads before it were logged.
    QCOMPARE(rig.bus.calls().first(), QStringLiteral("0 open"));
    rig.bus.freeDeviceList(devices);
}

void TestSim::identities_data()
{
    QTest::addColumn<Identity>("identity");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<int>("release");
    QTest::addColumn<int>("interfaceNumber");

    QTest::newRow("controller") << Identity::Controller << 0x03EB << 0x2FDE << 0x0100 << 1;
    // -1 means that there is no interface to claim. Compared with the row above, nothing but the
    // release differs in the descriptor.
    QTest::newRow("dfu bootloader") << Identity::DfuBootloader << 0x03EB << 0x2FDE << 0x0004 << -1;
    QTest::newRow("radio module") << Identity::RadioModule << 0x22CA << 0x1111 << 0x0000 << 0;
}

void TestSim::identities()
{
    QFETCH(Identity, identity);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(int, release);
    QFETCH(int, interfaceNumber);

    Rig rig;
    SimUnit* unit = identity == Identity::Controller ? rig.bus.addController(252100042)
        : identity == Identity::DfuBootloader        ? rig.bus.addDfuBootloader()
                                                     : rig.bus.addRadioModule();
    QCOMPARE(unit->identity(), identity);
    std::vector<UsbDevice*> devices = rig.list();
    QCOMPARE(devices.size(), size_t(1));
    UsbDeviceDescriptor descriptor;
    QCOMPARE(rig.bus.getDeviceDescriptor(devices[0], &descriptor), 0);
    QCOMPARE(int(descriptor.vendorId), vendor);
    QCOMPARE(int(descriptor.productId), product);
    QCOMPARE(int(descriptor.bcdDevice), release);
    QCOMPARE(int(descriptor.deviceClass), 0);

    UsbDeviceHandle* h = nullptr;
    QCOMPARE(rig.bus.open(devices[0], &h), 0);
    rig.bus.freeDeviceList(devices);
    // Tries both interface numbers in use, so a unit that accepts the wrong one is caught as well
    // as one that refuses its own.
    for (int n = 0; n < 2; ++n)
        QCOMPARE(rig.bus.claimInterface(h, n), n == interfaceNumber ? 0 : int(UsbErrorNotFound));

    // Only the controller answers controller frames; a unit without an interface to
    // claim takes no transfer at all.
    if (interfaceNumber < 0) {
        QCOMPARE(rig.send(h, frameOf(0)), int(UsbErrorNotFound));
        QCOMPARE(rig.read(h, nullptr, 200), int(UsbErrorNotFound));
        // The refused write did not reach the unit at all.
        QVERIFY(unit->outTransfers().isEmpty());
        rig.bus.close(h);
        return;
    }
    QCOMPARE(rig.send(h, frameOf(0)), 0);
    QCOMPARE(rig.read(h, nullptr, 200),
             identity == Identity::Controller ? 0 : int(UsbErrorTimeout));
    // The radio module does receive the frame and logs the transfer, but it is not a frame of its
    // kind, so the read before ends in a time-out.
    QCOMPARE(unit->outTransfers(), QByteArrayList{frameOf(0)});
    rig.bus.close(h);
}

void TestSim::concurrentReadAndWrite()
{
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);

    // The time-out of each read is long, so an answer that fails to wake the reader costs visible
    // clock time.
    constexpr int Rounds = 30;
    constexpr unsigned int ReadTimeout = 20000;
    QList<int> seen;
    std::atomic<int> received{0};
    const qint64 start = rig.clock.steadyMs();
    std::thread reader([&] {
        for (int i = 0; i < Rounds; ++i) {
            QByteArray answer;
            if (rig.read(h, &answer, ReadTimeout) != 0 || answer.size() < 3)
                break;
            seen << quint8(answer.at(2));
            ++received;
        }
        // Also after a failed read. The writer waits for this counter, and without the jump to the
        // end it would spin for ever.
        received = Rounds;
    });
    std::thread writer([&] {
        for (int i = 0; i < Rounds; ++i) {
            // One frame at a time, sent while the reader is (mostly) blocked on IN.
            while (received < i)
                std::this_thread::yield();
            // In two rounds of three the reader is given time to block first; in the others the
            // frame follows at once, so both orders occur.
            rig.clock.sleepMs(i % 3 == 0 ? 0 : 40);
            // The payloads grow from 0 to 87 bytes. From round 19 on a frame fills or exceeds one
            // packet, and round 19 itself is exactly 64 bytes and needs the empty packet.
            rig.send(h, frameOf(quint8(100 + i), filler(i * 3)));
        }
    });
    writer.join();
    reader.join();
    const qint64 took = rig.clock.steadyMs() - start;

    QList<int> expected;
    for (int i = 0; i < Rounds; ++i)
        expected << 100 + i;
    // `seen` was written by the reader thread and is read here after the join, so it needs no
    // lock.
    QCOMPARE(seen, expected);
    QCOMPARE(unit->commands(), expected);
    // Each answer wakes the blocked reader rather than its time-out doing so.
    QVERIFY2(took < Rounds * ReadTimeout / 4, qPrintable(QString::number(took)));
    rig.bus.close(h);
}

void TestSim::inReadsCompleteInSubmissionOrder_data()
{
    // The results name the command whose answer a read got; -1 means that it got none.
    QTest::addColumn<unsigned>("firstTimeout");
    QTest::addColumn<int>("firstResult");
    QTest::addColumn<int>("firstGets");
    QTest::addColumn<int>("secondGets");

    // Command 11's answer is queued while the first waits, before the second is
    // submitted; command 12's after the first returned.
    QTest::newRow("both wait") << 100000u << int(UsbSuccess) << 11 << 12;
    // A read that times out leaves the line; the one behind it is served.
    QTest::newRow("first times out") << 100u << int(UsbErrorTimeout) << -1 << 11;
}

void TestSim::inReadsCompleteInSubmissionOrder()
{
    QFETCH(unsigned, firstTimeout);
    QFETCH(int, firstResult);
    QFETCH(int, firstGets);
    QFETCH(int, secondGets);

    // The gate is closed at first, so a read stops at its wait and the test decides what happens
    // before it goes on.
    GateClock clock;
    SimBus bus(&clock);
    bus.addController(252100042);
    std::vector<UsbDevice*> devices;
    QCOMPARE(bus.getDeviceList(devices), 1);
    UsbDeviceHandle* h = nullptr;
    QCOMPARE(bus.open(devices[0], &h), 0);
    bus.freeDeviceList(devices);
    QCOMPARE(bus.claimInterface(h, 1), 0);

    auto send = [&](quint8 command) {
        QByteArray frame = frameOf(command);
        int sent = 0;
        return bus.bulkTransfer(h, UsbEndpointOut, reinterpret_cast<unsigned char*>(frame.data()),
                                frame.size(), &sent, 1000);
    };
    // `done` is stored last in the thread, so rc and command are complete for whoever sees it
    // true. The other fields need no lock of their own.
    struct Reader {
        std::thread thread;
        std::atomic<bool> done{false};
        int rc = 0;
        int command = -1;
    };
    auto startRead = [&](Reader& reader, unsigned timeoutMs) {
        // The thread keeps a reference to the Reader, which must outlive it; the Joiner below sees
        // to that.
        reader.thread = std::thread([&bus, h, &reader, timeoutMs] {
            unsigned char buffer[64];
            int got = 0;
            reader.rc = bus.bulkTransfer(h, UsbEndpointIn, buffer, sizeof buffer, &got, timeoutMs);
            if (reader.rc == 0 && got >= 3)
                reader.command = buffer[2];
            reader.done = true;
        });
    };

    Reader first, second;
    // However the test ends, every read times out and is joined.
    struct Joiner {
        GateClock& clock;
        Reader& first;
        Reader& second;
        // The time goes far past both time-outs first, then the gate opens and lets parked reads
        // find that out. A reader whose thread was never started is skipped.
        ~Joiner()
        {
            clock.now = std::numeric_limits<qint32>::max();
            clock.open();
            for (Reader* reader : {&first, &second})
                if (reader->thread.joinable())
                    reader->thread.join();
        }
    } joiner{clock, first, second};
    startRead(first, firstTimeout);
    // The first read is known to wait before the second is submitted. Without this the order of
    // submission would be left to the scheduler.
    QVERIFY(clock.waitParked(1));
    QCOMPARE(bus.waitingInReads(h), 1);
    if (firstResult == int(UsbSuccess)) {
        // Queued while the first read waits: the later read may not take it.
        QCOMPARE(send(11), 0);
        startRead(second, 100000u);
        // A bus that wrongly gave the queued answer to the second read would let it finish without
        // parking. Looking at `done` as well lets the test go on to the comparisons below, which
        // then name the mix-up.
        QVERIFY(clock.waitParked(2) || second.done);
        clock.open();
        QTRY_VERIFY_WITH_TIMEOUT(first.done, 60000);
        // Sent once the first read is out of the way, so just the second is left to take it.
        QCOMPARE(send(12), 0);
    } else {
        startRead(second, 100000u);
        QVERIFY(clock.waitParked(2));
        // The time is set to 101 before the gate opens. The first read, with a time-out of 100, is
        // then over on its first look at the clock, while the second still has nearly all of its
        // 100000 left.
        clock.now = firstTimeout + 1;
        clock.open();
        QTRY_VERIFY_WITH_TIMEOUT(first.done, 60000);
        QCOMPARE(send(11), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(second.done, 60000);
    QCOMPARE(first.rc, firstResult);
    QCOMPARE(first.command, firstGets);
    QCOMPARE(second.rc, int(UsbSuccess));
    QCOMPARE(second.command, secondGets);
    // A read that ended, by an answer or by its time-out, must have left the line.
    QCOMPARE(bus.waitingInReads(h), 0);
    bus.close(h);
}

// While the clock is held a wait never runs out, yet it goes back to its caller now
// and then: a caller that looks at its own condition then sees a wake-up that met the
// end of a wait slice, which that slice's wait does not report.
void TestSim::heldWaitHandsBackToItsCaller()
{
    FastClock clock(Speedup);
    QMutex mutex;
    QWaitCondition condition;
    std::atomic<int> returns{0};
    std::atomic<bool> timedOut{false};
    bool done = false;
    // Held before the waiter starts, so the time noted below has to be the same at the end of the
    // test.
    clock.hold();
    const qint64 heldAt = clock.steadyMs();
    std::thread waiter([&] {
        QMutexLocker lock(&mutex);
        // `done` is a plain bool because it is read and written under the mutex alone.
        while (!done) {
            if (!clock.wait(condition, mutex, 400))
                timedOut.store(true);
            ++returns;
        }
    });
    // Ends the waiter however the test ends.
    struct End {
        std::function<void()> run;
        // Runs on a failed check too, before the thread object is destroyed.
        ~End() { run(); }
    } end{[&] {
        {
            // The lock covers the flag and the wake-up and is given up before the join: the waiter
            // needs the mutex to come out of its wait.
            QMutexLocker lock(&mutex);
            done = true;
            condition.wakeAll();
        }
        clock.release();
        waiter.join();
    }};
    // Nothing in the test wakes the condition up to here, so three returns mean that the wait came
    // back by itself, and timedOut shows that it did not call that a time-out.
    QTRY_VERIFY_WITH_TIMEOUT(returns.load() >= 3, 30000);
    QVERIFY(!timedOut.load());
    QCOMPARE(clock.steadyMs(), heldAt);
}

void TestSim::fastClock()
{
    FastClock clock(Speedup);
    QElapsedTimer real;
    real.start();

    const qint64 start = clock.steadyMs();
    // 1000 clock ms are 12.5 real ms. The limit of 500 leaves room for a loaded machine and still
    // rules out a sleep in real time.
    clock.sleepMs(1000);
    QVERIFY(clock.steadyMs() - start >= 1000);
    QVERIFY2(real.elapsed() < 500, qPrintable(QString::number(real.elapsed())));

    // A zero or negative sleep has to return, as a caller may compute a rest that has already
    // passed.
    clock.sleepMs(0);
    clock.sleepMs(-50);

    clock.setUtcSeconds(1000000);
    clock.sleepMs(2500);
    // 2500 ms add two whole seconds at least. The upper bound allows 100 clock seconds, which is
    // 1.25 real seconds of delay between the calls.
    QVERIFY(clock.utcSeconds() >= 1000002);
    QVERIFY(clock.utcSeconds() <= 1000100);

    QMutex mutex;
    QWaitCondition condition;
    QMutexLocker lock(&mutex);
    const qint64 before = clock.steadyMs();
    // Nobody wakes the condition, so the wait reports a time-out, and the line below checks that
    // it lasted its full time on the clock.
    QVERIFY(!clock.wait(condition, mutex, 400));
    QVERIFY(clock.steadyMs() - before >= 400);
    QCOMPARE(clock.speedup(), Speedup);
}

// ---- Radio module ----

void TestSim::radioAnswers_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("answer");

    auto row = [](const char* name, int command, const QByteArray& payload, const QByteArray& answer) {
        // Adds each row once for either link, since the module must answer the same whether or not
        // a controller relays.
        addLinkRows(name, [&](QTestData& data) { data << command << payload << answer; });
    };
    row("side", 0x7A, {}, QByteArray("\x02", 1));
    row("version", 0xE2, {}, QByteArray("\x04\x01\x09", 3));
    // The request is an address and a length, both low byte first: 10 00 03 00 asks for 3 bytes
    // from 0x0010. The next row asks for one more to show that the length is obeyed.
    row("info block of 3", 0x1D, le16(0x0010) + le16(3), QByteArray("\x31\x32\x33", 3));
    row("info block of 4", 0x1D, le16(0x0010) + le16(4), QByteArray("\x31\x32\x33\x34", 4));
    // 1E 00 asks for 30 bytes. The 5 characters of the name are filled up with 25 zeros, so the
    // answer has the full length.
    row("name", 0x1D, QByteArray("\x50\x30\x1E\x00", 4), QByteArray("CAM 7") + QByteArray(25, '\0'));
    row("storage cell", 0xD2, le16(1), QByteArray("\x0F", 1));
    // A cell that was never stored gives an empty payload with the normal status, not a refusal.
    row("unknown storage cell", 0xD2, le16(0x55), QByteArray());
    row("api get", 0x03, apiPayload(2, 87), QByteArray("\x02\x57\x00\x05", 4));
    // 500 is 0x01F4. The answer repeats operation and id, and the missing value is the only sign
    // that the id is unknown.
    row("api get of an unknown id", 0x03, apiPayload(2, 500), QByteArray("\x02\xF4\x01", 3));
    row("ir key", 0x20, QByteArray("\xFF\x00\x00\x00\x08\x00\x0B", 7), QByteArray());
    row("storage restore", 0xD3, {}, QByteArray());
    row("unknown command", 0x55, "xy", QByteArray());
}

void TestSim::radioAnswers()
{
    QFETCH(Link, link);
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, answer);

    RadioRig rig(link);
    QVERIFY(rig.h);
    // Values that differ from the defaults seen in other tests, so an answer built from constants
    // would not match.
    RadioState state;
    state.side = 2;
    state.version[0] = 4;
    state.version[1] = 1;
    state.version[2] = 9;
    const quint8 info[4] = {0x31, 0x32, 0x33, 0x34};
    std::copy(info, info + 4, state.infoBlock);
    state.osdName = "CAM 7";
    state.storage.insert(1, "\x0F");
    state.api.insert(87, "\x05");
    rig.unit->setRadioState(state);

    QVERIFY(rig.begin());
    QCOMPARE(rig.exchange(quint8(command), payload).toHex(),
             radioAnswerOf(quint8(command), answer).toHex());
    // One IN transfer per answer.
    QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
    QVERIFY(rig.end());
    // The frames of begin() and end() go to the controller and do not show up in the radio's log.
    QCOMPARE(rig.unit->radioFrames(), QByteArrayList{radioFrameOf(quint8(command), payload)});
    QCOMPARE(rig.unit->radioCommands(), QList<int>{command});
}

void TestSim::radioStateChanges_data()
{
    QTest::addColumn<Link>("link");
    addLinkRows("round trips", [](QTestData&) {});
}

void TestSim::radioStateChanges()
{
    QFETCH(Link, link);
    RadioRig rig(link);
    QVERIFY(rig.h);
    // Takes off the 8 header bytes and the check byte and makes sure that the echoed command is
    // the right one. Anything shorter than an empty answer counts as failed.
    auto payloadOf = [&](quint8 command, const QByteArray& payload = {}) {
        const QByteArray answer = rig.exchange(command, payload);
        if (answer.size() < 9 || quint8(answer.at(5)) != command)
            return QByteArray("failed");
        return answer.mid(8, answer.size() - 9);
    };

    QVERIFY(rig.begin());
    const QByteArray channels = filler(28);
    // 0x8B stores a cell and 0xD2 reads it back. The second store is shorter than the first and
    // must replace the whole cell, not just its first byte.
    QCOMPARE(payloadOf(0x8B, le16(0x7F) + channels), QByteArray());
    QCOMPARE(payloadOf(0xD2, le16(0x7F)), channels);
    QCOMPARE(payloadOf(0x8B, le16(0x7F) + "\x01"), QByteArray());
    QCOMPARE(payloadOf(0xD2, le16(0x7F)), QByteArray("\x01"));

    // Settings are written under one id and read under another: 88 and 87, 345 and 346, 75 and 76,
    // 78 and 89, 103 and 93, 359 and 363. The numbers follow no common step, so each pair is
    // tried.
    QCOMPARE(payloadOf(0x03, apiPayload(1, 88, "\x0F")), QByteArray("\x01\x58\x00", 3));
    // A setting written under its write id reads back under its read id.
    QCOMPARE(payloadOf(0x03, apiPayload(2, 87)), QByteArray("\x02\x57\x00\x0F", 4));
    QCOMPARE(payloadOf(0x03, apiPayload(1, 345, "ten bytes!")), QByteArray("\x01\x59\x01", 3));
    QCOMPARE(payloadOf(0x03, apiPayload(2, 346)), QByteArray("\x02\x5A\x01ten bytes!", 13));
    QCOMPARE(payloadOf(0x03, apiPayload(1, 75, "\x02")), QByteArray("\x01\x4B\x00", 3));
    QCOMPARE(payloadOf(0x03, apiPayload(2, 76)), QByteArray("\x02\x4C\x00\x02", 4));
    QCOMPARE(payloadOf(0x03, apiPayload(1, 78, "\x01")), QByteArray("\x01\x4E\x00", 3));
    QCOMPARE(payloadOf(0x03, apiPayload(2, 89)), QByteArray("\x02\x59\x00\x01", 4));
    QCOMPARE(payloadOf(0x03, apiPayload(1, 103, "\x01")), QByteArray("\x01\x67\x00", 3));
    QCOMPARE(payloadOf(0x03, apiPayload(2, 93)), QByteArray("\x02\x5D\x00\x01", 4));
    // The channel list's write leads with a 1 that its read leaves out.
    QCOMPARE(payloadOf(0x03, apiPayload(1, 359, QByteArray::fromHex("0158CA"))), QByteArray("\x01\x67\x01", 3));
    QCOMPARE(payloadOf(0x03, apiPayload(2, 363)), QByteArray("\x02\x6B\x01\x58\xCA", 5));

    // The name is written as 30 bytes, zero-padded; it ends at the first zero.
    const QByteArray nameHeader("\x50\x30\x1E\x00", 4);
    QByteArray name = QByteArray("NEW NAME") + QByteArray(22, '\0');
    // Puts three letters behind the zero that ends the name. The read below expects zeros there,
    // so the leftovers must not have been stored.
    name.replace(20, 3, "old");
    QCOMPARE(payloadOf(0x1C, nameHeader + name), QByteArray());
    QCOMPARE(payloadOf(0x1D, nameHeader), QByteArray("NEW NAME") + QByteArray(22, '\0'));
    // All 30 bytes are used and no zero ends the name. It must come back whole.
    const QByteArray longest(30, 'N');
    QCOMPARE(payloadOf(0x1C, nameHeader + longest), QByteArray());
    QCOMPARE(payloadOf(0x1D, nameHeader), longest);

    // The last byte of the payload is the key; the two keys sent must be logged in their order.
    const QByteArray key("\xFF\x00\x00\x00\x08\x00", 6);
    QCOMPARE(payloadOf(0x20, key + "\x0B"), QByteArray());
    QCOMPARE(payloadOf(0x20, key + "\x02"), QByteArray());
    QCOMPARE(payloadOf(0x2A), QByteArray());
    QCOMPARE(payloadOf(0x8A), QByteArray());
    QCOMPARE(payloadOf(0xD3), QByteArray());
    QVERIFY(rig.end());

    const RadioState state = rig.unit->radioState();
    QCOMPARE(state.storage.value(0x7F), QByteArray("\x01"));
    QCOMPARE(state.api.value(87), QByteArray("\x0F"));
    QCOMPARE(state.api.value(346), QByteArray("ten bytes!"));
    QCOMPARE(state.osdName, longest);
    QCOMPARE(state.irKeys, (QList<int>{0x0B, 0x02}));
    QCOMPARE(state.pairModeCount, 1);
    // 0x8A and 0xD3 both count as a restore, while 0x2A is the pairing checked one line above.
    QCOMPARE(state.restoreCount, 2);
    // Radio pairing is not the controller's pairing command.
    QCOMPARE(rig.unit->state().pairModeCount, 0);

    QList<int> operations;
    // Both lists run in step: the set of 88 is operation 1 and the get of 87 that follows is
    // operation 2, and so on through the pairs.
    QCOMPARE(rig.unit->radioApiIds(&operations), (QList<int>{88, 87, 345, 346, 75, 76, 78, 89, 103, 93, 359, 363}));
    QCOMPARE(operations, (QList<int>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
    QCOMPARE(rig.unit->radioCommands(),
             (QList<int>{0x8B, 0xD2, 0x8B, 0xD2, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
                         0x03, 0x03, 0x1C, 0x1D, 0x1C, 0x1D, 0x20,
                         0x20, 0x2A, 0x8A, 0xD3}));
    rig.unit->clearLogs();
    QVERIFY(rig.unit->radioFrames().isEmpty());
    QVERIFY(rig.unit->radioApiIds().isEmpty());
}

void TestSim::radioReassembly_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<QByteArrayList>("transfers");
    QTest::addColumn<QList<int>>("answered");

    const QByteArray side = radioFrameOf(0x7A);
    const QByteArray store = radioFrameOf(0x8B, le16(0x7F) + filler(28));
    QByteArray badCheck = radioFrameOf(0xE2);
    // Flips one bit of the check byte, so everything else in the frame stays valid and the check
    // alone has to reject it.
    badCheck[badCheck.size() - 1] = char(badCheck.at(badCheck.size() - 1) ^ 0x01);

    auto row = [](const char* name, const QByteArrayList& transfers, const QList<int>& answered) {
        addLinkRows(name, [&](QTestData& data) { data << transfers << answered; });
    };
    row("one frame", {side}, {0x7A});
    // Cut after the two start bytes and again after the first payload byte, so command and length
    // arrive in a transfer that has no start mark.
    row("split in three", {store.left(2), store.mid(2, 3), store.mid(5)}, {0x8B});
    row("two frames in one transfer", {side + radioFrameOf(0xE2)}, {0x7A, 0xE2});
    // The bad frame gets no answer, not even a refusal, and the good frame after it is understood.
    row("bad check byte dropped", {badCheck, side}, {0x7A});
    // The second transfer ends in a valid start mark after a wrong byte. It must not be joined
    // with the next transfer, whose own start would then be read as a command and a length.
    row("bad start dropped", {QByteArray("\xAA\xCC\x7A\x00\x00", 5), QByteArray("\x55\xAA\xBB", 3), side},
        {0x7A});
    row("zero-length packet ignored", {QByteArray(), side}, {0x7A});
}

void TestSim::radioReassembly()
{
    QFETCH(Link, link);
    QFETCH(QByteArrayList, transfers);
    QFETCH(QList<int>, answered);

    RadioRig rig(link);
    QVERIFY(rig.h);
    QVERIFY(rig.begin());
    for (const QByteArray& transfer : transfers)
        QCOMPARE(rig.write(rig.h, transfer), 0);
    // Checked before any read: the frames are taken in when they are written, and an answer need
    // not be fetched first.
    QCOMPARE(rig.unit->radioCommands(), answered);
    for (int command : answered) {
        QByteArray answer;
        QCOMPARE(rig.read(rig.h, &answer), 0);
        // Nine bytes are an answer without payload, and offset 5 holds the echoed command. The
        // payload itself is left to radioAnswers.
        QVERIFY2(answer.size() >= 9 && quint8(answer.at(5)) == command, answer.toHex().constData());
    }
    QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
    QVERIFY(rig.end());
}

void TestSim::radioNeedsPassThrough()
{
    RadioRig rig(Link::Controller);
    QVERIFY(rig.h);
    const QByteArray side = radioFrameOf(0x7A);
    QByteArray answer;

    // Not relaying: the controller drops radio bytes.
    QCOMPARE(rig.write(rig.h, side), 0);
    QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
    // The radio has not even seen the frame, so a later begin() cannot bring up a late answer to
    // it.
    QVERIFY(rig.unit->radioFrames().isEmpty());

    QVERIFY(rig.begin());
    QCOMPARE(rig.exchange(0x7A), radioAnswerOf(0x7A, "\x01"));
    // Controller frames still reach the controller while it relays.
    QCOMPARE(rig.send(rig.h, frameOf(0)), 0);
    QCOMPARE(rig.read(rig.h, &answer), 0);
    QCOMPARE(answer, answerOf(0));
    QVERIFY(rig.end());

    QCOMPARE(rig.write(rig.h, side), 0);
    QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
    QCOMPARE(rig.unit->radioCommands(), QList<int>{0x7A});
    QCOMPARE(rig.unit->commands(), (QList<int>{49, 0, 50}));
    // The transfer log counts all three attempts, whereas the radio's log above holds just the one
    // made while the relay was on.
    QCOMPARE(rig.unit->outTransfers().count(side), 3);
}

void TestSim::radioRules_data()
{
    QTest::addColumn<RadioRule>("rule");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("traceRecords");  // of a trace frame ahead of the answer; -1 none
    QTest::addColumn<bool>("split");        // that trace frame ends in a second transfer
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("applied");      // the command still took effect

    auto ruleOf = [](RadioRule::Kind kind) {
        RadioRule rule;
        rule.kind = kind;
        return rule;
    };
    // A write that changes the stored setting. Rows with this payload show by the API store
    // whether the command was carried out.
    const QByteArray setRegion = apiPayload(1, 88, "\x0F");
    const QByteArray setAnswer("\x01\x58\x00", 3);

    // A refusal is an answer with status 2 and no payload, and the command has no effect.
    QTest::newRow("nak") << ruleOf(RadioRule::Nak) << 0x2A << QByteArray() << -1 << false
                         << radioAnswerOf(0x2A, {}, -1, 2) << false;
    QTest::newRow("silence") << ruleOf(RadioRule::Silence) << 0x03 << setRegion << -1 << false
                             << QByteArray() << false;
    RadioRule foreign = ruleOf(RadioRule::ForeignFirst);
    foreign.foreignEcho = 0x7A;
    // The answer of another command comes first and the real one follows in the same transfer, so
    // a host has to look at the echo and read on.
    QTest::newRow("foreign first") << foreign << 0x2A << QByteArray() << -1 << false
                                   << radioAnswerOf(0x7A, "\x01") + radioAnswerOf(0x2A) << true;
    RadioRule trace = ruleOf(RadioRule::TraceBefore);
    trace.traceRecords = 3;
    // Three records make a trace frame of 28 bytes in front of the answer, in the same transfer.
    QTest::newRow("trace before") << trace << 0x03 << setRegion << 3 << false
                                  << radioAnswerOf(0x03, setAnswer) << true;
    QTest::newRow("split trace") << ruleOf(RadioRule::SplitTrace) << 0x2A << QByteArray() << 2
                                 << true << radioAnswerOf(0x2A) << true;
    RadioRule overLong = ruleOf(RadioRule::OverLong);
    overLong.overLength = 64;
    // The length byte says 64 while three bytes follow. A host that trusts the length would wait
    // for data that does not come.
    QTest::newRow("over long") << overLong << 0xE2 << QByteArray() << -1 << false
                               << radioAnswerOf(0xE2, "\x03\x34\x01", 64) << false;
    QTest::newRow("over long keeps the effect") << ruleOf(RadioRule::OverLong) << 0x03 << setRegion
                                                << -1 << false << radioAnswerOf(0x03, setAnswer, 200)
                                                << true;
    RadioRule payload = ruleOf(RadioRule::Payload);
    payload.payload = "\x07\x08";
    // A payload rule answers in place of the command, so the setting stays as it was.
    QTest::newRow("payload") << payload << 0x03 << setRegion << -1 << false
                             << radioAnswerOf(0x03, "\x07\x08") << false;
    // The length byte is 0x8E with no payload behind it, yet the command has been carried out.
    QTest::newRow("length 8E") << ruleOf(RadioRule::Length8E) << 0x03 << setRegion << -1 << false
                               << radioAnswerOf(0x03, {}, 0x8E) << true;
}

void TestSim::radioRules()
{
    QFETCH(RadioRule, rule);
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(int, traceRecords);
    QFETCH(bool, split);
    QFETCH(QByteArray, answer);
    QFETCH(bool, applied);

    // The bare module is enough here: the rules belong to the radio, and the link plays no part in
    // them.
    RadioRig rig(Link::Module);
    QVERIFY(rig.h);
    rig.unit->scriptRadio(quint8(command), rule);
    QCOMPARE(rig.write(rig.h, radioFrameOf(quint8(command), payload)), 0);

    QByteArray received;
    if (answer.isEmpty()) {
        // An empty expected answer stands for silence.
        QCOMPARE(rig.read(rig.h, &received, 100), int(UsbErrorTimeout));
    } else {
        QCOMPARE(rig.read(rig.h, &received), 0);
        if (split) {
            // The first transfer ends inside the trace frame's records.
            QCOMPARE(traceLength(received), -1);
            QVERIFY(received.size() > 6);
            QByteArray rest;
            QCOMPARE(rig.read(rig.h, &rest), 0);
            received += rest;
        }
        if (traceRecords >= 0) {
            QCOMPARE(quint8(received.at(5)), quint8(traceRecords));
            QCOMPARE(traceLength(received), 7 * traceRecords + 7);
            // Takes off the trace frame, 7 bytes for each record and 7 around them, so that what
            // is left is the answer alone.
            received.remove(0, 7 * traceRecords + 7);
        }
        QCOMPARE(received.toHex(), answer.toHex());
    }
    QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
    const RadioState state = rig.unit->radioState();
    // The commands of the table leave a trace in one of two places: 0x2A counts a pairing and 0x03
    // changes the API store. Comparing the store with a fresh state spares a column for the
    // expected value.
    QCOMPARE(state.pairModeCount != 0 || state.api != RadioState().api, applied);
}

void TestSim::radioRuleUnplugs_data()
{
    QTest::addColumn<Link>("link");
    addLinkRows("unplug", [](QTestData&) {});
}

// The unit leaves the bus when the named frame arrives; frames before it are answered.
void TestSim::radioRuleUnplugs()
{
    QFETCH(Link, link);
    RadioRig rig(link);
    QVERIFY(rig.h);
    QVERIFY(link == Link::Module || rig.begin());
    RadioRule unplug;
    unplug.kind = RadioRule::Unplug;
    // Limits the rule to requests for this id, so the get of 87 goes through although it is the
    // same command.
    unplug.apiId = 345;
    rig.unit->scriptRadio(0x03, unplug);
    QCOMPARE(rig.exchange(0x03, apiPayload(2, 87)), radioAnswerOf(0x03, apiPayload(2, 87) + "\x0a"));
    // The unit is gone before it answers, which exchange() reports as failed.
    QCOMPARE(rig.exchange(0x03, apiPayload(1, 345, "NEW")), QByteArray("failed"));
    QVERIFY(!rig.unit->isPlugged());
    // The new name was not stored: 346, the read side of 345, still has its default.
    QCOMPARE(rig.unit->radioState().api.value(346), QByteArray("PYLO TX"));
}

void TestSim::radioRuleMatching()
{
    RadioRig rig(Link::Module);
    QVERIFY(rig.h);

    // For 0x03 a rule may name an API id; rules are used in order, each for its count.
    RadioRule nak;
    nak.kind = RadioRule::Nak;
    nak.apiId = 88;
    nak.times = 1;
    rig.unit->scriptRadio(0x03, nak);
    RadioRule once;
    once.kind = RadioRule::Payload;
    once.payload = "\x09";
    once.times = 1;
    rig.unit->scriptRadio(0x03, once);

    // The first rule is for id 88, so this request passes over it and uses the second one, which
    // is for any id. The request after it finds that one used up and gets the real value.
    QCOMPARE(rig.exchange(0x03, apiPayload(2, 87)), radioAnswerOf(0x03, "\x09"));
    QCOMPARE(rig.exchange(0x03, apiPayload(2, 87)), radioAnswerOf(0x03, apiPayload(2, 87) + "\x0a"));
    // The first rule is still waiting for its id and strikes now, once; the same write then
    // succeeds.
    QCOMPARE(rig.exchange(0x03, apiPayload(1, 88, "\x01")), radioAnswerOf(0x03, {}, -1, 2));
    QCOMPARE(rig.exchange(0x03, apiPayload(1, 88, "\x01")), radioAnswerOf(0x03, apiPayload(1, 88)));
    QCOMPARE(rig.unit->radioState().api.value(87), QByteArray("\x01"));

    RadioRule always;
    always.kind = RadioRule::Nak;
    rig.unit->scriptRadio(0xE2, always);
    // Without a count the refusal repeats until clearRadioScripts().
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rig.exchange(0xE2), radioAnswerOf(0xE2, {}, -1, 2));
    rig.unit->clearRadioScripts();
    QCOMPARE(rig.exchange(0xE2), radioAnswerOf(0xE2, "\x03\x34\x01"));

    RadioRule late;
    late.kind = RadioRule::TraceBefore;
    late.delayMs = Delay;
    late.times = 1;
    rig.unit->scriptRadio(0x7A, late);
    const qint64 sent = rig.clock.steadyMs();
    QCOMPARE(rig.write(rig.h, radioFrameOf(0x7A)), 0);
    // The delay holds back the trace frame as well, so nothing arrives in the first 300 ms.
    QCOMPARE(rig.read(rig.h, nullptr, 300), int(UsbErrorTimeout));
    QByteArray answer;
    QCOMPARE(rig.read(rig.h, &answer, 2 * Delay), 0);
    QVERIFY(rig.clock.steadyMs() - sent >= Delay);
    // Skips the trace frame by its own length, so the test does not depend on how many records the
    // rule puts in by default.
    QCOMPARE(answer.mid(traceLength(answer)), radioAnswerOf(0x7A, "\x01"));
}

void TestSim::radioRestartBareModule()
{
    RadioRig rig(Link::Module);
    QVERIFY(rig.h);
    rig.unit->setRadioRestartDelay(Delay);
    const std::vector<UsbDevice*> before = rig.list();

    // Answers, then vanishes once the answer is read.
    QCOMPARE(rig.exchange(0xFF), radioAnswerOf(0xFF));
    QCOMPARE(rig.unit->radioState().restartCount, 1);
    // The module leaves once its answer is read, and the exchange above has read it.
    QVERIFY(rig.list().empty());
    QCOMPARE(rig.read(rig.h, nullptr), int(UsbErrorNoDevice));
    rig.clock.sleepMs(Delay + 1000);
    const std::vector<UsbDevice*> after = rig.list();
    QCOMPARE(after.size(), size_t(1));
    QVERIFY(after[0] != before[0]);
    QCOMPARE(rig.write(rig.h, radioFrameOf(0x7A)), int(UsbErrorNoDevice));
    rig.bus.close(rig.h);
    // The old handle belongs to the enumeration that is gone. The module is claimed on interface
    // 0, and storing the handle in the rig lets its destructor close it.
    rig.h = rig.open(0, 0);
    QVERIFY(rig.h);
    QCOMPARE(rig.exchange(0x7A), radioAnswerOf(0x7A, "\x01"));

    // Unread, the answer does not keep it alive: the next write finds it gone ...
    QCOMPARE(rig.write(rig.h, radioFrameOf(0xFF)), 0);
    // A further write while the answer is unread makes the module go at once; the frame is not
    // taken.
    QCOMPARE(rig.write(rig.h, radioFrameOf(0x7A)), int(UsbErrorNoDevice));
    rig.clock.sleepMs(Delay + 1000);
    rig.bus.close(rig.h);
    rig.h = rig.open(0, 0);
    QVERIFY(rig.h);

    // ... and so does the host's answer wait running out.
    rig.unit->setRadioRestartDelay(-1);
    QCOMPARE(rig.write(rig.h, radioFrameOf(0xFF)), 0);
    // No read and no write happens in these 11 clock seconds, so the module has to leave by
    // itself.
    rig.clock.sleepMs(11000);
    QVERIFY(!rig.unit->isPlugged());
    rig.clock.sleepMs(Delay);
    QVERIFY(rig.list().empty());
    // All three restarts are counted, so the radio's state outlives them.
    QCOMPARE(rig.unit->radioState().restartCount, 3);
}

void TestSim::radioRestartBehindController()
{
    RadioRig rig(Link::Controller);
    QVERIFY(rig.h);
    // Even with no time away, a new enumeration would give another device record, which the
    // comparison of the lists below would show.
    rig.unit->setRadioRestartDelay(0);
    const std::vector<UsbDevice*> before = rig.list();

    QVERIFY(rig.begin());
    QCOMPARE(rig.exchange(0xFF), radioAnswerOf(0xFF));
    // The module is back at once behind the controller, and the relay is still on.
    QCOMPARE(rig.exchange(0x7A), radioAnswerOf(0x7A, "\x01"));
    QVERIFY(rig.end());
    QCOMPARE(rig.unit->radioState().restartCount, 1);
    rig.clock.sleepMs(1000);
    // The same record as before: the restart of the radio did not take the controller off the bus.
    QCOMPARE(rig.list(), before);
    QVERIFY(rig.unit->isPlugged());
}

void TestSim::radioTraceStream_data()
{
    QTest::addColumn<Link>("link");
    addLinkRows("endless traces", [](QTestData&) {});
}

void TestSim::radioTraceStream()
{
    QFETCH(Link, link);
    RadioRig rig(link);
    QVERIFY(rig.h);
    // The stream has no end, so reads never find the queue empty while it is passed on.
    rig.unit->setTraceStream(true);

    // The controller passes the radio's traces on only while it relays.
    if (link == Link::Controller)
        QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
    QVERIFY(rig.begin());

    // A long time-out would fail the test if the stream ever paused.
    QByteArray previous;
    for (int i = 0; i < 50; ++i) {
        QByteArray trace;
        QCOMPARE(rig.read(rig.h, &trace, 100000), 0);
        QCOMPARE(traceLength(trace), trace.size());
        // Consecutive frames must differ, so a host test can tell a new trace from one that was
        // delivered twice.
        QVERIFY(trace != previous);
        previous = trace;
    }
    // An answer overtakes the stream.
    QCOMPARE(rig.exchange(0x7A), radioAnswerOf(0x7A, "\x01"));
    QByteArray trace;
    QCOMPARE(rig.read(rig.h, &trace, 100000), 0);
    QCOMPARE(traceLength(trace), trace.size());

    // Needs the same precedence: the controller's answer to command 50 comes through although
    // traces are still flowing.
    QVERIFY(rig.end());
    if (link == Link::Controller)
        QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
    // The bare module has no relay to close, so this is what stops the stream there.
    rig.unit->setTraceStream(false);
    QCOMPARE(rig.read(rig.h, nullptr, 100), int(UsbErrorTimeout));
}

void TestSim::radioTraceStreamWakesAndYields()
{
    RadioRig rig(Link::Module);
    QVERIFY(rig.h);

    // A reader already waiting gets a trace frame as soon as the stream starts.
    int rc = -1;
    QByteArray first;
    qint64 waited = 0;
    std::thread waiting([&] {
        const qint64 start = rig.clock.steadyMs();
        rc = rig.read(rig.h, &first, 100000);
        waited = rig.clock.steadyMs() - start;
    });
    // Lets the reader get into its wait while there is nothing to read, so the start of the stream
    // has to wake it.
    rig.clock.sleepMs(500);
    rig.unit->setTraceStream(true);
    waiting.join();
    QCOMPARE(rc, 0);
    QCOMPARE(traceLength(first), first.size());
    // Half of the read's time-out: a reader that was not woken would have waited for all of it.
    QVERIFY2(waited < 50000, qPrintable(QString::number(waited)));

    // A reader draining without pause does not lock out a writer.
    std::atomic<bool> answered{false};
    int reads = 0;
    std::thread drainer([&] {
        // The upper limit ends the loop when the answer never comes; without it the endless stream
        // would keep the thread alive for ever.
        for (; reads < 200000 && !answered; ++reads) {
            QByteArray bytes;
            if (rig.read(rig.h, &bytes, 100000) != 0)
                break;
            if (bytes == radioAnswerOf(0x7A, "\x01"))
                answered = true;
        }
    });
    rig.clock.sleepMs(100);
    // Has to get the bus lock while the other thread reads without a pause. If the reader kept it,
    // this write would not get through.
    QCOMPARE(rig.write(rig.h, radioFrameOf(0x7A)), 0);
    drainer.join();
    QVERIFY2(answered, qPrintable(QString::number(reads)));
}

// ---- Wired pairing ----

void TestSim::pairingCommands_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArrayList>("payloads");  // one frame each
    QTest::addColumn<ControllerEdit>("setup");
    QTest::addColumn<QByteArrayList>("answers");   // answer data, one per frame
    QTest::addColumn<ControllerEdit>("effect");

    // For rows that need no setup or expect no change.
    const ControllerEdit none = [](ControllerState&) {};
    const QByteArray zero(1, '\0');
    const QByteArray info = filler(120);
    const QByteArray code = QByteArray::fromHex("A1B2C3D4E5F6");

    QTest::newRow("112 is counted") << 112 << QByteArrayList{{}, {}} << none << QByteArrayList{zero, zero}
                                    << ControllerEdit([](ControllerState& s) { s.registrationPrepares = 2; });
    QTest::newRow("114 answers the registration info")
        << 114 << QByteArrayList{{}} << ControllerEdit([](ControllerState& s) { s.registrationInfo = "TX-INFO"; })
        << QByteArrayList{"TX-INFO"} << none;
    // 120 bytes are stored and 97 come back. The second frame shows that the cut applies to the
    // answer and does not use up the stored bytes.
    QTest::newRow("114 answers at most 97 bytes")
        << 114 << QByteArrayList{{}, {}} << ControllerEdit([info](ControllerState& s) { s.registrationInfo = info; })
        << QByteArrayList{info.left(97), info.left(97)} << none;
    QTest::newRow("115 keeps each payload and accepts")
        << 115 << QByteArrayList{"first", filler(97)} << none << QByteArrayList{zero, zero}
        << ControllerEdit([](ControllerState& s) { s.registrationInfoReceived = {"first", filler(97)}; });
    // The refusal is the status in the answer; the payload has been logged all the same, so a test
    // can still see what the host sent.
    QTest::newRow("115 refused still keeps the payload")
        << 115 << QByteArrayList{"info"} << ControllerEdit([](ControllerState& s) { s.registrationAcceptStatus = 1; })
        << QByteArrayList{QByteArray(1, '\1')}
        << ControllerEdit([](ControllerState& s) { s.registrationInfoReceived = {"info"}; });
    QTest::newRow("116 answers done unless scripted")
        << 116 << QByteArrayList{{}, {}} << none << QByteArrayList{"\x04", "\x04"}
        << ControllerEdit([](ControllerState& s) { s.registrationPolls = 2; });
    // Each poll takes one status from the list. When it is empty the answer is 4, so four polls of
    // 0, 0, 4 end in a second 4.
    QTest::newRow("116 answers its statuses in order, then done")
        << 116 << QByteArrayList{{}, {}, {}, {}}
        << ControllerEdit([](ControllerState& s) { s.registrationStatuses = {0, 0, 4}; })
        << QByteArrayList{zero, zero, "\x04", "\x04"} << ControllerEdit([](ControllerState& s) {
               s.registrationStatuses.clear();
               s.registrationPolls = 4;
           });
    // A status that is not 4 is handed out just as it was set, and the list falls back to 4
    // afterwards.
    QTest::newRow("116 failure status") << 116 << QByteArrayList{{}, {}}
                                        << ControllerEdit([](ControllerState& s) { s.registrationStatuses = {7}; })
                                        << QByteArrayList{"\x07", "\x04"} << ControllerEdit([](ControllerState& s) {
                                               s.registrationStatuses.clear();
                                               s.registrationPolls = 2;
                                           });
    QTest::newRow("118 is counted") << 118 << QByteArrayList{{}} << none << QByteArrayList{zero}
                                    << ControllerEdit([](ControllerState& s) { s.registrationEnds = 1; });
    // Two bytes are kept as readily as six: the unit does not check the length.
    QTest::newRow("121 keeps its bytes") << 121 << QByteArrayList{code, "\x01\x02"} << none
                                         << QByteArrayList{zero, zero} << ControllerEdit([code](ControllerState& s) {
                                                s.pairingCodesReceived = {code, "\x01\x02"};
                                            });
    QTest::newRow("122 answers the pairing code")
        << 122 << QByteArrayList{{}} << ControllerEdit([code](ControllerState& s) { s.pairingCode = code; })
        << QByteArrayList{code} << none;
    QTest::newRow("122 short code as it is")
        << 122 << QByteArrayList{{}} << ControllerEdit([](ControllerState& s) { s.pairingCode = "\x09\x08"; })
        << QByteArrayList{"\x09\x08"} << none;
}

void TestSim::pairingCommands()
{
    QFETCH(int, command);
    QFETCH(QByteArrayList, payloads);
    QFETCH(ControllerEdit, setup);
    QFETCH(QByteArrayList, answers);
    QFETCH(ControllerEdit, effect);

    Rig rig;
    // The unit under test is the second one: its state must be its own.
    SimUnit* other = rig.bus.addController(202100042);
    SimUnit* unit = rig.bus.addController(95400007);
    // Starts from the unit's own defaults, so a row sets up just what it needs. The same copy
    // serves as the expected state later on.
    ControllerState state = unit->state();
    setup(state);
    unit->setState(state);
    const QString otherBefore = pairingSummary(other->state());
    // Index 1 is the second unit in the order in which they were added.
    UsbDeviceHandle* h = rig.open(1);
    QVERIFY(h);

    for (int i = 0; i < payloads.size(); ++i) {
        QCOMPARE(rig.send(h, frameOf(quint8(command), payloads.at(i))), 0);
        QByteArray answer;
        QCOMPARE(rig.read(h, &answer), 0);
        QCOMPARE(answer.toHex(), answerOf(quint8(command), answers.at(i)).toHex());
    }
    // Applies the row's expected change to the copy that was set up. The unit's real state must
    // then read the same, with nothing changed beyond it.
    effect(state);
    QCOMPARE(pairingSummary(unit->state()), pairingSummary(state));
    // Catches pairing data kept in one place for all units instead of in each unit's state.
    QCOMPARE(pairingSummary(other->state()), otherBefore);
    rig.bus.close(h);
}

void TestSim::pairingApiIds_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<QByteArrayList>("requests");  // 0x03 payloads, one frame each
    QTest::addColumn<RadioEdit>("setup");
    QTest::addColumn<QList<RadioRule>>("rules");
    QTest::addColumn<QByteArrayList>("answers");   // whole radio answers, one per frame ("" none)
    QTest::addColumn<RadioEdit>("effect");

    auto row = [](const char* name, const QByteArrayList& requests, const RadioEdit& setup,
                  const QList<RadioRule>& rules, const QByteArrayList& answers, const RadioEdit& effect) {
        addLinkRows(name, [&](QTestData& data) { data << requests << setup << rules << answers << effect; });
    };
    const RadioEdit none = [](RadioState&) {};
    // An answer repeats the operation and the id; for a set there is nothing more, for a get the
    // value follows.
    auto echo = [](int operation, int id, const QByteArray& value = {}) {
        return radioAnswerOf(0x03, apiPayload(operation, id, value));
    };
    const QByteArray longPacket = filler(140);

    row("400 set is counted", {apiPayload(1, 400), apiPayload(1, 400)}, none, {},
        {echo(1, 400), echo(1, 400)}, [](RadioState& s) { s.registrationStarts = 2; });
    // The last packet stays in the list, so a third request gets it again. The byte sent with each
    // request is logged: 0, 1, 1.
    row("401 answers its packets in order, the last repeating",
        {apiPayload(2, 401, QByteArray(1, '\0')), apiPayload(2, 401, "\x01"), apiPayload(2, 401, "\x01")},
        [](RadioState& s) { s.registrationPackets = {"P-ONE", "P-TWO"}; }, {},
        {echo(2, 401, "P-ONE"), echo(2, 401, "P-TWO"), echo(2, 401, "P-TWO")}, [](RadioState& s) {
            s.registrationPackets = {"P-TWO"};
            s.packetRequests = {0, 1, 1};
        });
    // 140 bytes are cut to 125, which makes a payload of 128 with operation and id. The stored
    // packet keeps its full length.
    row("401 packet of at most 125 bytes", {apiPayload(2, 401, QByteArray(1, '\0'))},
        [longPacket](RadioState& s) { s.registrationPackets = {longPacket}; }, {},
        {echo(2, 401, longPacket.left(125))}, [](RadioState& s) { s.packetRequests = {0}; });
    // The missing byte is logged as -1, so it can be told from a request with byte 0, and the
    // packet is sent regardless.
    row("401 without a request byte", {apiPayload(2, 401)}, none, {}, {echo(2, 401, "REGPACKET")},
        [](RadioState& s) { s.packetRequests = {-1}; });
    row("402 keeps the packets in order", {apiPayload(1, 402, "P-ONE"), apiPayload(1, 402, filler(125))},
        none, {}, {echo(1, 402), echo(1, 402)},
        [](RadioState& s) { s.packetsReceived = {"P-ONE", filler(125)}; });
    // Unlike command 116, which falls back to 4, this list repeats its last entry: after 1, 2 and
    // 3 the fourth read gives 3 again.
    row("403 answers its statuses in order, the last repeating",
        {apiPayload(2, 403), apiPayload(2, 403), apiPayload(2, 403), apiPayload(2, 403)},
        [](RadioState& s) { s.registrationStatuses = {1, 2, 3}; }, {},
        {echo(2, 403, "\x01"), echo(2, 403, "\x02"), echo(2, 403, "\x03"), echo(2, 403, "\x03")},
        [](RadioState& s) {
            s.registrationStatuses = {3};
            s.statusReads = 4;
        });
    RadioRule nak;
    nak.kind = RadioRule::Nak;
    nak.apiId = 403;
    nak.times = 2;
    // The two refusals use up no status and are not counted as reads: of 6 and 3 the third request
    // gets the 6.
    row("403 refused twice, then its status", {apiPayload(2, 403), apiPayload(2, 403), apiPayload(2, 403)},
        [](RadioState& s) { s.registrationStatuses = {6, 3}; }, {nak},
        {radioAnswerOf(0x03, {}, -1, 2), radioAnswerOf(0x03, {}, -1, 2), echo(2, 403, "\x06")},
        [](RadioState& s) {
            s.registrationStatuses = {3};
            s.statusReads = 1;
        });
    RadioRule silent;
    silent.kind = RadioRule::Silence;
    silent.apiId = 403;
    // No count, so no request is ever answered; the empty strings stand for the time-outs. The
    // state must not change either.
    row("403 silent for ever", {apiPayload(2, 403), apiPayload(2, 403)}, none, {silent}, {"", ""}, none);
    // A rule for another id leaves the pairing ids alone.
    RadioRule elsewhere = nak;
    elsewhere.apiId = 87;
    row("a rule for another id", {apiPayload(2, 403)}, none, {elsewhere}, {echo(2, 403, "\x03")},
        [](RadioState& s) { s.statusReads = 1; });
}

void TestSim::pairingApiIds()
{
    QFETCH(Link, link);
    QFETCH(QByteArrayList, requests);
    QFETCH(RadioEdit, setup);
    QFETCH(QList<RadioRule>, rules);
    QFETCH(QByteArrayList, answers);
    QFETCH(RadioEdit, effect);

    RadioRig rig(link);
    QVERIFY(rig.h);
    // Read from the unit and changed, not built anew, so the fields that a row does not touch keep
    // their defaults on both sides of the final comparison.
    RadioState state = rig.unit->radioState();
    setup(state);
    rig.unit->setRadioState(state);
    for (const RadioRule& rule : rules)
        rig.unit->scriptRadio(0x03, rule);

    QVERIFY(rig.begin());
    for (int i = 0; i < requests.size(); ++i) {
        QByteArray answer;
        // Written and read apart and not through exchange(), because a row may expect silence,
        // which exchange() would report as failed.
        QCOMPARE(rig.write(rig.h, radioFrameOf(0x03, requests.at(i))), 0);
        if (answers.at(i).isEmpty()) {
            QCOMPARE(rig.read(rig.h, &answer, 100), int(UsbErrorTimeout));
        } else {
            QCOMPARE(rig.read(rig.h, &answer), 0);
            QCOMPARE(answer.toHex(), answers.at(i).toHex());
        }
    }
    QVERIFY(rig.end());
    effect(state);
    // Read after end(), when all requests are done. The summary also lists the ids of the API
    // store, which the pairing ids must not have entered.
    QCOMPARE(pairingSummary(rig.unit->radioState()), pairingSummary(state));
}

void TestSim::sixControllersAndTheirHandles()
{
    Rig rig;
    // Library and radio-API models mixed; each its own serial, region, version and side.
    const QList<quint32> serials = {213900001, 95400002, 210200003, 185600004, 95300005, 222200006};
    QList<SimUnit*> units;
    for (int i = 0; i < serials.size(); ++i) {
        units << rig.bus.addController(serials.at(i));
        RadioState radio = units.last()->radioState();
        // The values are built from the index: region 20 to 25, version ending in 0 to 5, side 1
        // or 2 in turn. An answer from a neighbouring unit would show a wrong number.
        radio.api.insert(87, QByteArray(1, char(20 + i)));
        radio.version[2] = quint8(i);
        radio.side = 1 + i % 2;
        units.last()->setRadioState(radio);
    }

    // Unplugged while the scan is away; a replug is a new device with a dead old handle.
    units.at(2)->unplug();
    QCOMPARE(rig.list().size(), size_t(5));
    UsbDeviceHandle* early = rig.open(2);  // the fourth unit, listed third now
    QVERIFY(early);
    QCOMPARE(rig.bus.unitFor(early), units.at(3));
    // Out and in again: the unit is present, but the handle opened before belongs to an
    // enumeration that is over.
    units.at(3)->unplug();
    units.at(3)->plug();
    units.at(2)->plug();
    QCOMPARE(rig.list().size(), size_t(6));
    // A handle of a gone enumeration still names its unit until it is closed.
    QCOMPARE(rig.bus.unitFor(early), units.at(3));
    QCOMPARE(rig.send(early, frameOf(2)), int(UsbErrorNoDevice));
    rig.bus.close(early);
    // Closing ends the link between handle and unit; from here on the pointer is unknown to the
    // bus.
    QCOMPARE(rig.bus.unitFor(early), static_cast<SimUnit*>(nullptr));

    std::vector<UsbDevice*> devices = rig.list();
    QList<UsbDeviceHandle*> handles;
    for (UsbDevice* device : devices) {
        UsbDeviceHandle* h = nullptr;
        QCOMPARE(rig.bus.open(device, &h), 0);
        QCOMPARE(rig.bus.claimInterface(h, 1), 0);
        handles << h;
    }
    QCOMPARE(handles.size(), 6);
    QSet<SimUnit*> found;
    for (UsbDeviceHandle* h : handles) {
        SimUnit* unit = rig.bus.unitFor(h);
        QVERIFY(unit);
        found << unit;
        // The unit behind a handle is looked up, not assumed from the order of the list, so the
        // expected values belong to the right unit.
        const int i = units.indexOf(unit);
        const quint32 serial = serials.at(i);

        // Its own identity, and, behind its pass-through, its own region and version.
        QByteArray answer;
        QCOMPARE(rig.send(h, frameOf(2)), 0);
        QCOMPARE(rig.read(h, &answer), 0);
        QByteArray identity;
        // The serial goes out low byte first, as in the identity row of defaultAnswers.
        for (int shift = 0; shift < 32; shift += 8)
            identity.append(char((serial >> shift) & 0xFF));
        QCOMPARE(answer.toHex(), answerOf(2, identity + "\x01").toHex());
        // Such a model does not take radio frames through its pass-through, so its setting is read
        // from the state and the frames below are left out.
        if (modelFeatures(modelCodeFromSerial(serial)).libraryRadio) {
            // The radio is the chip's, reached through the link library.
            QCOMPARE(unit->radioState().api.value(87), QByteArray(1, char(20 + i)));
            continue;
        }
        QCOMPARE(rig.send(h, frameOf(49)), 0);
        QCOMPARE(rig.read(h, &answer), 0);
        QCOMPARE(rig.write(h, radioFrameOf(0x03, apiPayload(2, 87))), 0);
        QCOMPARE(rig.read(h, &answer), 0);
        QCOMPARE(answer.toHex(), radioAnswerOf(0x03, apiPayload(2, 87, QByteArray(1, char(20 + i)))).toHex());
        QCOMPARE(rig.write(h, radioFrameOf(0xE2)), 0);
        QCOMPARE(rig.read(h, &answer), 0);
        // The first two version bytes are the defaults and the third is the index set above.
        QCOMPARE(answer.toHex(), radioAnswerOf(0xE2, QByteArray("\x03\x34", 2) + char(i)).toHex());
        QCOMPARE(rig.write(h, radioFrameOf(0x7A)), 0);
        QCOMPARE(rig.read(h, &answer), 0);
        QCOMPARE(answer.toHex(), radioAnswerOf(0x7A, QByteArray(1, char(1 + i % 2))).toHex());
    }
    // A set of units: six handles that led to fewer units would make it smaller.
    QCOMPARE(found.size(), 6);

    // Only pointers the bus gave out are looked into.
    int notAHandle = 0;
    QCOMPARE(rig.bus.unitFor(reinterpret_cast<UsbDeviceHandle*>(&notAHandle)), static_cast<SimUnit*>(nullptr));
    QCOMPARE(rig.bus.unitFor(nullptr), static_cast<SimUnit*>(nullptr));
    for (UsbDeviceHandle* h : handles)
        rig.bus.close(h);
    QCOMPARE(rig.bus.unitFor(handles.first()), static_cast<SimUnit*>(nullptr));
}

void TestSim::frameTimesFollowTheClock()
{
    RadioRig rig(Link::Controller);
    QVERIFY(rig.h);
    const int pause = 1000;

    // The times are checked against clock readings taken around the calls, since the exact moment
    // of a frame cannot be known.
    const qint64 start = rig.clock.steadyMs();
    QVERIFY(rig.begin());
    QCOMPARE(rig.exchange(0x7A), radioAnswerOf(0x7A, "\x01"));
    const qint64 mid = rig.clock.steadyMs();
    rig.clock.sleepMs(pause);
    QCOMPARE(rig.exchange(0xE2).size(), radioAnswerOf(0xE2, "\x03\x34\x01").size());
    QVERIFY(rig.end());
    // A frame split over two transfers arrives with its last byte.
    const QByteArray split = frameOf(112);
    // Three bytes now and four after a pause, so the first and last byte of the frame lie at least
    // 1000 clock ms apart.
    QCOMPARE(rig.write(rig.h, split.left(3)), 0);
    rig.clock.sleepMs(pause);
    const qint64 beforeLast = rig.clock.steadyMs();
    QCOMPARE(rig.write(rig.h, split.mid(3)), 0);
    const qint64 end = rig.clock.steadyMs();

    const QList<qint64> times = rig.unit->frameTimes();
    // One time for each frame, in the same order, so an index is good for both lists.
    QCOMPARE(times.size(), rig.unit->frames().size());
    QCOMPARE(rig.unit->commands(), (QList<int>{49, 50, 112}));
    QVERIFY(start <= times.at(0) && times.at(0) <= mid);
    // Command 50 was sent after the pause and 49 before it.
    QVERIFY2(times.at(1) - times.at(0) >= pause, qPrintable(QString::number(times.at(1) - times.at(0))));
    QVERIFY(beforeLast <= times.at(2) && times.at(2) <= end);

    const QList<qint64> radioTimes = rig.unit->radioFrameTimes();
    QCOMPARE(radioTimes.size(), 2);
    // Controller and radio times come from the same clock: the radio frames lie between the
    // commands that opened and closed the relay.
    QVERIFY(times.at(0) <= radioTimes.at(0) && radioTimes.at(0) <= mid);
    QVERIFY(radioTimes.at(1) - radioTimes.at(0) >= pause);
    QVERIFY(radioTimes.at(1) <= times.at(1));

    rig.unit->clearLogs();
    QVERIFY(rig.unit->frameTimes().isEmpty());
    QVERIFY(rig.unit->radioFrameTimes().isEmpty());
}

void TestSim::faultOnTheNthFrame()
{
    // Counted from the first frame of command 20, whatever the later frames' commands.
    Rig rig;
    SimUnit* unit = rig.bus.addController(252100042);
    UsbDeviceHandle* h = rig.open();
    QVERIFY(h);
    CommandRule garbage;
    garbage.kind = CommandRule::RawIn;
    garbage.data = "\xA5\x5A";
    // Arguments are the position, the rule and the command that starts the count. The first ping
    // comes before command 20 and is not counted, so 20 is the first, the next ping the second and
    // command 16 the third.
    unit->faultAtFrame(3, garbage, 20);
    QByteArray answer;
    for (quint8 command : {quint8(0), quint8(20), quint8(0)}) {
        QCOMPARE(rig.send(h, frameOf(command)), 0);
        QCOMPARE(rig.read(h, &answer), 0);
        QCOMPARE(answer, answerOf(command));
    }
    QCOMPARE(rig.send(h, frameOf(16)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    // The bytes arrive as they are, without a header, in place of the answer.
    QCOMPARE(answer, QByteArray("\xA5\x5A"));
    // It runs once.
    QCOMPARE(rig.send(h, frameOf(16)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, answerOf(16, "\x01\x06"));
    // Disarmed, it never runs.
    unit->faultAtFrame(1, garbage);
    unit->faultAtFrame(0, garbage);
    QCOMPARE(rig.send(h, frameOf(0)), 0);
    QCOMPARE(rig.read(h, &answer), 0);
    QCOMPARE(answer, answerOf(0));
    rig.bus.close(h);

    // The radio's: the second frame from now gets its garbage, then all is as usual.
    RadioRig radio(Link::Module);
    QVERIFY(radio.h);
    RadioRule raw;
    raw.kind = RadioRule::Garbage;
    raw.payload = "\x5A\x5A\x01";
    // The position counts from this call: the first exchange is normal, the second gets the
    // garbage.
    radio.unit->faultAtRadioFrame(2, raw);
    QCOMPARE(radio.exchange(0xE2), radioAnswerOf(0xE2, "\x03\x34\x01"));
    QCOMPARE(radio.exchange(0xE2), QByteArray("\x5A\x5A\x01"));
    QCOMPARE(radio.exchange(0xE2), radioAnswerOf(0xE2, "\x03\x34\x01"));
}

// Supplies a main() with a core application and no display. misuseEndsTheTest needs both: the
// application object for its file path, and the handling of slot names on the command line.
QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
