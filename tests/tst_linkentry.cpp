// The library's entry points on a simulated chip behind a small controller model:
// what the chip received, what the worker was told, and what was left running.

#include "bulkonlytransport.h"
#include "countingtransport.h"
#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "mrnlibrary.h"
#include "ownstampkey.h"
#include "pylocommsthread.h"
#include "pyloids.h"
#include "simbus.h"
#include "simchip.h"
#include "mrnbuilder.h"
#include "tracexml.h"
#include "workerharness.h"

#include <QDir>
#include <QScopeGuard>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// The controller with its pass-through on: OUT bytes go to the chip (baud frames
// set the link rate), the chip's bytes come back as 12 34 channel lenH lenL frames.
class ChipController final : public sim::BulkOnlyTransport
{
public:
    explicit ChipController(Clock* clock)
        : m_clock(clock)
    {
        // Chip output is cut into pieces of at most 511 bytes, each with its own header and a
        // length with the high byte first. For example, 600 bytes become 511 (01 FF) and 89 (00
        // 59). The lock is needed because reads may run on another thread.
        chip.setOutput([this](int channel, const QByteArray& bytes) {
            QMutexLocker lock(&m_mutex);
            for (int at = 0; at < bytes.size(); at += 511) {
                const QByteArray piece = bytes.mid(at, 511);
                m_in.append(char(0x12)).append(char(0x34)).append(char(channel));
                m_in.append(char(piece.size() >> 8)).append(char(piece.size() & 0xFF));
                m_in.append(piece);
            }
            m_arrived.wakeAll();
        });
    }


    // OUT transfers finish at once and take all bytes. IN transfers hand out what the stream
    // holds, without regard to frame borders, so the library has to join frames itself.
    int bulkTransfer(UsbDeviceHandle*, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        *transferred = 0;
        if (endpoint == UsbEndpointOut) {
            const QByteArray bytes(reinterpret_cast<const char*>(data), length);
            // A seven-byte frame starting with 12 34 sets the rate just between packets. Inside a
            // packet the same bytes are the chip's data and must reach it, hence the test of the
            // boundary.
            if (length == 7 && bytes.startsWith("\x12\x34") && chip.atPacketBoundary()) {
                chip.setLinkBaud(quint8(bytes.at(2)) == 0x80 ? sim::SimChip::kQuickBaud
                                                             : sim::SimChip::kBaseBaud);
                baudFrames.fetch_add(1);
            } else if (length > 0) {
                // m_mutex must not be held here: the chip's output callback locks it, and a QMutex
                // is not recursive, so an answer given from within receive() would deadlock.
                chip.receive(bytes);
            }
            *transferred = length;
            return UsbSuccess;
        }
        QMutexLocker lock(&m_mutex);
        // The stream is tested under the lock that the writers take, so bytes arriving just before
        // the wait are not missed. There is one wait and no loop: waking to an empty stream is
        // reported as a time-out.
        if (m_in.isEmpty())
            m_clock->wait(m_arrived, m_mutex, timeoutMs);
        if (m_in.isEmpty())
            return UsbErrorTimeout;
        // A short read takes the front of the stream and leaves the rest for the next one.
        const int n = qMin(length, m_in.size());
        std::memcpy(data, m_in.constData(), size_t(n));
        m_in.remove(0, n);
        *transferred = n;
        return UsbSuccess;
    }

    // Bytes on the IN stream as they stand, outside the chip's frames.
    void pushIn(const QByteArray& bytes)
    {
        QMutexLocker lock(&m_mutex);
        m_in.append(bytes);
        m_arrived.wakeAll();
    }
    // Bytes no read has taken yet. The fast clock asks for this through setDeliveryPending, and a
    // test uses it to see that the reader has consumed its input.
    int inPending()
    {
        QMutexLocker lock(&m_mutex);
        return m_in.size();
    }

    sim::SimChip chip;
    // Atomic because the library may send from a thread other than the test's. An unchanged count
    // shows that a call sent no rate frame.
    std::atomic<int> baudFrames{0};

private:
    Clock* m_clock;
    QMutex m_mutex;
    QWaitCondition m_arrived;
    QByteArray m_in;
};

// Steady time the test sets; waits pass in real time without moving it.
class ManualClock final : public Clock
{
public:
    qint64 steadyMs() const override { return now.load(); }
    qint64 utcSeconds() const override { return 0; }
    void sleepMs(qint64) override { QThread::usleep(1000); }
    // Whatever time is asked for, the real wait lasts 1 to 5 ms: 0 becomes 1, 4000 becomes 5.
    // Callers therefore come back often and see soon what the test has changed.
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
    {
        return condition.wait(&mutex, ulong(qBound<qint64>(1, ms, 5)));
    }
    std::atomic<qint64> now{0};
};

// Lines and progress as the worker emitted them, on whichever thread emitted them.
class Emitted
{
public:
    // Direct connections run the lambdas on the emitting thread, so lines are recorded without an
    // event loop. The lambdas hold this, so the worker may emit nothing more once the object is
    // gone.
    explicit Emitted(PyloCommsThread* worker)
    {
        QObject::connect(worker, &PyloCommsThread::sendAppLogOutput, worker,
                         [this](const QString& line) { add(m_app, line); }, Qt::DirectConnection);
        QObject::connect(worker, &PyloCommsThread::sendMacLogOutput, worker,
                         [this](const QString& line) { add(m_mac, line); }, Qt::DirectConnection);
        QObject::connect(worker, &PyloCommsThread::upgradeProgess, worker,
                         [this](qlonglong done, qlonglong total, int id) {
                             // One progress step becomes one text, such as "24750000 25000000
                             // Dual", so that tests can compare it whole.
                             add(m_progress, QStringLiteral("%1 %2 %3").arg(done).arg(total).arg(upgradeBits(id)));
                         },
                         Qt::DirectConnection);
    }
    QStringList app() const { return take(m_app); }
    QStringList mac() const { return take(m_mac); }
    QStringList progress() const { return take(m_progress); }

private:
    void add(QStringList& list, const QString& line)
    {
        QMutexLocker lock(&m_mutex);
        list.append(line);
    }
    // Returns a copy made under the lock, which a test can inspect while other threads go on
    // appending.
    QStringList take(const QStringList& list) const
    {
        QMutexLocker lock(&m_mutex);
        return list;
    }
    mutable QMutex m_mutex;
    QStringList m_app, m_mac, m_progress;
};

// An ended thread may still be listed for a moment after it was joined.
int threadCount()
{
    // Linux lists one directory per thread of the process here. Because of the delay, tests
    // compare this number with a retrying check and not at once.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// ChipController ignores the handle it is given, so a non-null address with nothing behind it is
// enough.
UsbDeviceHandle* const Handle = reinterpret_cast<UsbDeviceHandle*>(0x1000);

constexpr quint32 LibraryRx = 2522u * 100000u + 5;
constexpr quint32 LibraryTx = 2521u * 100000u + 5;

// The worker on the simulated bus with the real library bound to it.
struct BoundWorker
{
    // The harness is already built here, bus, clock and worker included. The library gets its
    // transport and clock before the worker is published as the instance it reports to.
    BoundWorker()
    {
        setUsbTransport(&h.bus);
        bindLinkLibrary(h.clock.library());
        commsThreadInstance = h.worker.get();
        emitted.reset(new Emitted(h.worker.get()));
    }
    // The worker stops first, while the transport, the clock and the instance pointer it may be
    // using are still set. The members go after this body, emitted before the harness because it
    // was declared later.
    ~BoundWorker()
    {
        h.stop();
        commsThreadInstance = nullptr;
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }
    // Waits until the worker has learnt the unit's model. Tests that make a request of the worker
    // call this first.
    bool identified()
    {
        return h.waitFor([this] { return h.recorder->infoBits() & DeviceInfoBits::Model; });
    }

    WorkerHarness h;
    std::unique_ptr<Emitted> emitted;
};

} // namespace

class TestLinkEntry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void traceLinePrefix_data();
    void traceLinePrefix();
    void readCommandWithEmptyAnswerLeavesBufferAlone();
    void versionTextSplitIntoNumbers();
    void commandOverLongestDataUnsent();
    void frameCutByCloseIsNotContinued();
    void persistentConnectionOpensOnce();
    void badTraceDefinitionsFailTheOpen();
    void temporaryConnectionsLeaveNothingBehind();
    void traceDefinitionsParsedOnlyWhenTheFileChanged_data();
    void traceDefinitionsParsedOnlyWhenTheFileChanged();
    void missingFirmwareFileKeepsPersistentConnection();
    void progressRelayedInSixtyFourBits();
    void stopEndsLibraryWaitAtOnce();
    void failingReadsAreWaitedOut();
    void sideConnectionOfAGoneUnitEnds();

    void libraryUnitInformation();
    void traceModeLinesAndStop();
    void tcpLibraryCommand_data();
    void tcpLibraryCommand();
    void radioUpgradeFromMrn_data();
    void radioUpgradeFromMrn();

private:
    const sim::OwnStampKey m_stampKey{QStringLiteral("FernwheelLinkEntry-")};  // each test's worker in turn
    std::unique_ptr<sim::FastClock> m_clock;
    std::unique_ptr<ChipController> m_controller;
    std::unique_ptr<PyloCommsThread> m_worker;
    std::unique_ptr<Emitted> m_emitted;
    ManualClock m_manualClock;
    // A member because the worker is handed its address. It has to outlive the request, so
    // cleanup() empties it after the worker is gone.
    QByteArray m_image;
};

void TestLinkEntry::init()
{
    m_clock.reset(new sim::FastClock(20.0));
    m_controller.reset(new ChipController(m_clock.get()));
    setUsbTransport(m_controller.get());
    // Binding gives the host layer the worker to report to.
    bindLinkLibrary(m_clock->library());
    ChipController* controller = m_controller.get();
    // The clock keeps a plain pointer to the controller, which is why cleanup() clears this
    // callback before destroying the controller.
    m_clock->setDeliveryPending([controller] { return controller->inPending() > 0; });
    // The abort latch and the device type are global and would carry over from the test before: a
    // latched stop would end waits early, and an old side would show in the trace prefix.
    ostraEventManager().setAbortLatch(false);
    ostraDeviceType.store(0);
    PyloCommsEnvironment environment;
    environment.clock = m_clock.get();
    environment.sharedMemoryKey = m_stampKey.key();
    m_worker.reset(new PyloCommsThread(environment));
    m_emitted.reset(new Emitted(m_worker.get()));
    commsThreadInstance = m_worker.get();
}

void TestLinkEntry::cleanup()
{
    // Closing comes first, while the worker, clock and transport that the connection's reader uses
    // still exist. With no connection open the call does nothing, so tests may end or fail with or
    // without one.
    ostraSetPersistentHandle(Handle, false, nullptr, nullptr);
    commsThreadInstance = nullptr;
    m_emitted.reset();
    m_worker.reset();
    m_image.clear();
    ostraSetClock(nullptr);
    setUsbTransport(nullptr);
    m_clock->setDeliveryPending(nullptr);
    m_controller.reset();
    m_clock.reset();
    resetLinkLibrary();
}

void TestLinkEntry::traceLinePrefix_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<bool>("mac");
    QTest::addColumn<QString>("prefix");

    // The number after the point is the rest in milliseconds without leading zeros: 12005 ms is 12
    // s and 5 ms and gives "12.5", not "12.005". Likewise 999 gives "0.999" and 61000 gives
    // "61.0".
    QTest::newRow("receiver, milliseconds not padded") << 2 << qint64(12005) << false << "[12.5] RX APP: ";
    QTest::newRow("transmitter") << 1 << qint64(999) << false << "[0.999] TX APP: ";
    QTest::newRow("side unknown") << 0 << qint64(61000) << false << "[61.0] UNDEF APP: ";
    QTest::newRow("MAC record") << 2 << qint64(12005) << true << "[12.5] RX MAC: ";
}

void TestLinkEntry::traceLinePrefix()
{
    QFETCH(int, side);
    QFETCH(qint64, elapsedMs);
    QFETCH(bool, mac);
    QFETCH(QString, prefix);

    ostraSetClock(&m_manualClock);
    // The trace clock restarts at 5000 and not at 0, so the prefix comes out right only if it is
    // counted from the restart.
    m_manualClock.now = 5000;
    ostraRestartTraceClock();
    m_manualClock.now = 5000 + elapsedMs;
    ostraDeviceType.store(side);

    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    // A MAC record is complete only when the next one starts.
    if (mac) {
        // The second record completes the first and itself stays open, which is why one line is
        // expected below and not two.
        m_controller->chip.emitMacRecord(QByteArray::fromHex("10d920"));
        m_controller->chip.emitMacRecord(QByteArray::fromHex("11"));
    }
    else
        m_controller->chip.emitTrace(7, {QByteArray("\x01", 1)});
    const auto lines = [&] { return mac ? m_emitted->mac() : m_emitted->app(); };
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 1, 60000);
    const QString line = lines().at(0);
    QVERIFY2(line.startsWith(prefix), qPrintable(line));
    // Without trace definitions the line still carries some text after the prefix. The next check
    // makes sure that it did not also appear in the other log.
    QVERIFY(line.size() > prefix.size());
    QCOMPARE((mac ? m_emitted->app() : m_emitted->mac()).size(), 0);
    QCOMPARE(ostraSetPersistentHandle(Handle, false, nullptr, nullptr), 0);
}

void TestLinkEntry::readCommandWithEmptyAnswerLeavesBufferAlone()
{
    m_controller->chip.setValue(500, QByteArray());
    m_controller->chip.setValue(600, QByteArray::fromHex("0a0b0c"));

    // The filling shows which bytes a call has written. The 77 does the same for the length.
    quint8 answer[128];
    std::memset(answer, 0xEE, sizeof answer);
    int length = 77;
    // An empty answer is a success that touches neither buffer nor length. A caller that needs to
    // recognise it must set the length to 0 beforehand.
    QCOMPARE(ostraReadCommand(Handle, 500, nullptr, 0, answer, &length, nullptr, nullptr), 0);
    QCOMPARE(length, 77);
    QCOMPARE(answer[0], quint8(0xEE));

    QCOMPARE(ostraReadCommand(Handle, 600, nullptr, 0, answer, &length, nullptr, nullptr), 0);
    QCOMPARE(length, 3);
    // Four bytes are compared for an answer of three: the fourth must still be EE, so nothing was
    // written past the reported length.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(answer), 4), QByteArray::fromHex("0a0b0cee"));
}

void TestLinkEntry::versionTextSplitIntoNumbers()
{
    m_controller->chip.setMrnVersion(QByteArray::fromHex("020e0309"));
    quint8 parts[8] = {};
    // Goes in as the room in parts and comes back as the number filled.
    quint32 count = sizeof parts;
    QCOMPARE(ostraGetMrnVersion(Handle, parts, &count), 0);
    QCOMPARE(count, 3u);
    // The chip holds four version bytes, 02 0e 03 09, but three are handed out. The fourth place
    // keeps its 0 and the 09 does not appear.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(parts), 4), QByteArray::fromHex("020e0300"));

    // Never more parts than the room given.
    quint8 two[2] = {};
    count = 2;
    QCOMPARE(ostraGetMrnVersion(Handle, two, &count), 0);
    QCOMPARE(count, 2u);
    QCOMPARE(two[1], quint8(14));
}

void TestLinkEntry::commandOverLongestDataUnsent()
{
    // One byte over the limit of 247. The packet log is cleared so that it covers just the two
    // refused calls.
    const QByteArray data(248, '\x5A');
    m_controller->chip.clearPacketLog();
    quint8 answer[128];
    int length = 0;
    QCOMPARE(ostraWriteCommand(Handle, 700, reinterpret_cast<const quint8*>(data.constData()),
                               data.size(), nullptr, nullptr),
             1);
    QCOMPARE(ostraReadCommand(Handle, 700, reinterpret_cast<const quint8*>(data.constData()),
                              data.size(), answer, &length, nullptr, nullptr),
             1);
    // Both calls returned 1 without a packet reaching the chip: the length is checked before
    // sending, not left to the chip to refuse.
    QCOMPARE(m_controller->chip.packetLog(), QStringList());

    // Exactly at the limit the command goes out, and the chip holds all 247 bytes.
    QCOMPARE(ostraWriteCommand(Handle, 700, reinterpret_cast<const quint8*>(data.constData()), 247,
                               nullptr, nullptr),
             0);
    QCOMPARE(m_controller->chip.value(700), data.left(247));
}

void TestLinkEntry::frameCutByCloseIsNotContinued()
{
    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    // A channel-0 frame of 200 bytes whose first 3 arrived before the close.
    m_controller->pushIn(QByteArray::fromHex("123400 00c8 aabbcc"));
    // The close has to wait until the reader has taken the fragment. Otherwise the bytes would
    // still be on the stream and the next connection would read them as new.
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->inPending(), 0, 60000);
    QCOMPARE(ostraSetPersistentHandle(Handle, false, nullptr, nullptr), 0);

    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    // A parser still waiting for 197 bytes would swallow this trace as the rest of the old frame,
    // and no line would appear.
    m_controller->chip.emitTrace(9, {});
    QTRY_COMPARE_WITH_TIMEOUT(m_emitted->app().size(), 1, 60000);
}

void TestLinkEntry::persistentConnectionOpensOnce()
{
    const int baseline = threadCount();
    // Off with none open does nothing.
    QCOMPARE(ostraSetPersistentHandle(Handle, false, nullptr, nullptr), 0);
    QVERIFY(!ostraPersistentHandle);

    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    OstraHandle* first = ostraPersistentHandle;
    QVERIFY(first);
    // An open persistent connection costs one thread, its reader. The check retries because a
    // thread shows up or vanishes with some delay.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline + 1, 60000);

    // Asked again, as the trace-mode request may: the open one stays, nothing more runs.
    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    QCOMPARE(ostraPersistentHandle, first);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline + 1, 60000);
    int side = 0;
    // A call made while the persistent connection is open leaves no second reader behind it.
    QCOMPARE(ostraGetDeviceType(Handle, &side), 0);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline + 1, 60000);

    QCOMPARE(ostraSetPersistentHandle(Handle, false, nullptr, nullptr), 0);
    QVERIFY(!ostraPersistentHandle);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline, 60000);
}

void TestLinkEntry::badTraceDefinitionsFailTheOpen()
{
    QTemporaryDir dir;
    // A file that exists but is not XML, as opposed to the path below that names no file at all.
    const QString bad = dir.filePath(QStringLiteral("bad.xml"));
    {
        QFile file(bad);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is no trace definition");
    }
    const QByteArray badPath = bad.toLocal8Bit();
    const QByteArray missing = dir.filePath(QStringLiteral("none.xml")).toLocal8Bit();
    const int baseline = threadCount();

    // A file that is not there is no trace file; one that does not parse fails the open.
    QCOMPARE(ostraSetPersistentHandle(Handle, true, missing.constData(), missing.constData()), 0);
    QCOMPARE(ostraSetPersistentHandle(Handle, false, nullptr, nullptr), 0);
    QCOMPARE(ostraSetPersistentHandle(Handle, true, badPath.constData(), nullptr), -1);
    QVERIFY(!ostraPersistentHandle);
    // A command on a temporary connection opens with the same definitions and so fails with the
    // same -1. The thread count then shows that the failed opens left no reader running.
    QCOMPARE(ostraWriteCommand(Handle, 700, nullptr, 0, nullptr, badPath.constData()), -1);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline, 60000);
}

void TestLinkEntry::temporaryConnectionsLeaveNothingBehind()
{
    m_controller->chip.setSide(2);
    const int baseline = threadCount();
    // A hundred rounds make even one thread left over per call plain in the count. Each round must
    // also leave the persistent pointer null.
    for (int i = 0; i < 100; ++i) {
        int side = 0;
        QCOMPARE(ostraGetDeviceType(Handle, &side), 0);
        QCOMPARE(side, 2);
        QVERIFY(!ostraPersistentHandle);
    }
    // Asking for the side also stores it globally, where the trace prefix takes it from.
    QCOMPARE(ostraDeviceType.load(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline, 60000);
}

namespace {

// Size and time are changed one at a time, so that each has to be enough by itself to have the
// file parsed again.
enum class FileChange { None, SameSizeNewTime, NewSizeSameTime, Unparsable, Removed };

// Writes a file that defines trace 7 alone. A short write counts as failure, so a test does not go
// on with half a file.
bool writeDefinitions(const QString& path, const QByteArray& text)
{
    QFile file(path);
    const QByteArray bytes = tracexml::definitionFile({{7, text}});
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The open persistent connection's text for trace 7 with the argument -2, or why none.
QString formatted(bool mac)
{
    // Gives a text in place of following a null pointer, so a comparison fails with a readable
    // reason.
    if (!ostraPersistentHandle || !ostraPersistentHandle->library)
        return QStringLiteral("(no connection)");
    char text[128] = {};
    // The two bytes fffe read as a 16-bit number are -2 with %d and 65534 with %u, so the text
    // also shows which format, and thus which file, was used.
    const QByteArray bytes = mac ? tracexml::macRecord(7, {QByteArray::fromHex("fffe")})
                                 : tracexml::applicationTrace(7, {QByteArray::fromHex("fffe")});
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    if (mac)
        ostraPersistentHandle->library->FormatMacTrace(data, uint32_t(bytes.size()), text, sizeof text);
    else
        ostraPersistentHandle->library->FormatAppTrace(data, uint32_t(bytes.size()), text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

// The macro specialises a Qt template and has to stand outside the unnamed namespace. It must also
// precede the columns and QFETCH that use the type.
Q_DECLARE_METATYPE(FileChange)

void TestLinkEntry::traceDefinitionsParsedOnlyWhenTheFileChanged_data()
{
    QTest::addColumn<FileChange>("change");
    QTest::addColumn<int>("parsed");    // files parsed by the second open
    QTest::addColumn<QString>("text");  // the application trace then, or "fails"

    QTest::newRow("unchanged") << FileChange::None << 0 << "a=-2";
    QTest::newRow("same size, new time") << FileChange::SameSizeNewTime << 1 << "b=-2";
    QTest::newRow("new size, same time") << FileChange::NewSizeSameTime << 1 << "long=-2";
    // The failed attempt counts as a parse, hence 1. In the next row there is no file to parse:
    // the count is 0, the open succeeds and trace 7 is simply unknown.
    QTest::newRow("no longer parses") << FileChange::Unparsable << 1 << "fails";
    QTest::newRow("removed") << FileChange::Removed << 0 << "Unknown trace: ";
}

// Temporary connections open for each call: what they hold of the definitions is
// what the files hold, and an unchanged file is not parsed again.
void TestLinkEntry::traceDefinitionsParsedOnlyWhenTheFileChanged()
{
    QFETCH(FileChange, change);
    QFETCH(int, parsed);
    QFETCH(QString, text);

    QTemporaryDir dir;
    const QString appPath = dir.filePath(QStringLiteral("app.xml"));
    const QString macPath = dir.filePath(QStringLiteral("mac.xml"));
    QVERIFY(writeDefinitions(appPath, "a=%d"));
    QVERIFY(writeDefinitions(macPath, "m=%u"));
    const QByteArray app = QFile::encodeName(appPath);
    const QByteArray mac = QFile::encodeName(macPath);
    // The counter runs on through the whole process, so the test works with differences from this
    // value.
    const quint64 before = ostraTraceFilesParsed();

    QCOMPARE(ostraSetPersistentHandle(Handle, true, app.constData(), mac.constData()), 0);
    QCOMPARE(formatted(false), QStringLiteral("a=-2"));
    QCOMPARE(formatted(true), QStringLiteral("m=65534"));
    QCOMPARE(ostraSetPersistentHandle(Handle, false, nullptr, nullptr), 0);
    // Two files, each parsed once. The calls in the loop below must leave the number as it is.
    QCOMPARE(ostraTraceFilesParsed(), before + 2);
    // Calls on temporary connections, each of which opens with both files.
    for (int i = 0; i < 3; ++i) {
        int side = 0;
        QCOMPARE(ostraGetDeviceType(Handle, &side), 0);
        ostraWriteCommand(Handle, 300, reinterpret_cast<const uint8_t*>("\x01"), 1, app.constData(),
                          mac.constData());
    }
    QCOMPARE(ostraTraceFilesParsed(), before + 2);

    QFile file(appPath);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The time of the first version, taken before the file is rewritten. One case moves on from
    // it, another puts it back.
    const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
    file.close();
    switch (change) {
    case FileChange::None:
        break;
    case FileChange::SameSizeNewTime:
        QVERIFY(writeDefinitions(appPath, "b=%d"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Set after the writing, which changes the time itself. Ten seconds ahead is a clear
        // difference even where a file system keeps coarse times. The file has to be open for
        // setFileTime.
        QVERIFY(file.setFileTime(modified.addSecs(10), QFileDevice::FileModificationTime));
        file.close();
        break;
    case FileChange::NewSizeSameTime:
        QVERIFY(writeDefinitions(appPath, "long=%d"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Puts the old time back, so the longer text is all that gives the change away.
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        file.close();
        break;
    case FileChange::Unparsable:
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The closing root tag is missing, so the text is not well-formed XML.
        file.write("<root><index>7</index><string>a=%d</string>");
        file.close();
        break;
    case FileChange::Removed:
        QVERIFY(QFile::remove(appPath));
        break;
    }

    const int opened = ostraSetPersistentHandle(Handle, true, app.constData(), mac.constData());
    // Checked before the result, since a failed open counts too. The allowance is for the
    // application file alone: the MAC file is unchanged in all rows and must not be parsed again.
    QCOMPARE(ostraTraceFilesParsed(), before + 2 + quint64(parsed));
    if (text == QLatin1String("fails")) {
        QCOMPARE(opened, -1);
        return;
    }
    QCOMPARE(opened, 0);
    // A prefix is enough because the text for an unknown trace goes on after the colon.
    QVERIFY2(formatted(false).startsWith(text), qPrintable(formatted(false)));
    QCOMPARE(formatted(true), QStringLiteral("m=65534"));
}

void TestLinkEntry::missingFirmwareFileKeepsPersistentConnection()
{
    QTemporaryDir dir;
    const QByteArray missing = dir.filePath(QStringLiteral("none.mrn")).toLocal8Bit();
    const int baseline = threadCount();

    QCOMPARE(ostraMrnFirmwareUpgrade(Handle, missing.constData(), nullptr, nullptr), -1);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline, 60000);
    // A missing file sends nothing, not even the rate frame.
    QCOMPARE(m_controller->baudFrames.load(), 0);

    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    OstraHandle* open = ostraPersistentHandle;
    // Taken after the open, which may send a rate frame of its own, so the comparison below covers
    // the failed upgrade alone.
    const int frames = m_controller->baudFrames.load();
    QCOMPARE(ostraMrnFirmwareUpgrade(Handle, missing.constData(), nullptr, nullptr), -1);
    QCOMPARE(m_controller->baudFrames.load(), frames);
    QCOMPARE(ostraPersistentHandle, open);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline + 1, 60000);
    m_controller->chip.setSide(1);
    int side = 0;
    // The connection must not just still exist but work: the side set a moment ago has to come
    // back through it.
    QCOMPARE(ostraGetDeviceType(Handle, &side), 0);
    QCOMPARE(side, 1);
}

void TestLinkEntry::progressRelayedInSixtyFourBits()
{
    // 25 MB x 99 does not fit in 32 bits.
    m_image = QByteArray(25000000, '\0');
    // This test never starts the worker's thread. The request is there to give the progress line
    // its total and its "Dual".
    m_worker->requestDualUpgrade(QStringLiteral("radio.mrn"), &m_image);

    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    // 25000000 x 99 is 2475000000, above the signed 32-bit limit of 2147483647. Divided by 100 it
    // gives the 24750000 expected below.
    const quint8 percent = 99;
    ostraEventManager().SetWithData(0, &percent, 1);
    // By the time the connection is closed the percentage has reached the worker, once.
    QCOMPARE(ostraSetPersistentHandle(Handle, false, nullptr, nullptr), 0);
    QCOMPARE(m_emitted->progress(), QStringList{QStringLiteral("24750000 25000000 Dual")});
}

void TestLinkEntry::stopEndsLibraryWaitAtOnce()
{
    // Real time: a silent chip keeps ostraWaitReady busy for 25 s.
    ostraSetClock(Clock::system());
    bindLinkLibrary(Clock::system());
    m_controller->chip.addRule({sim::ChipRule::Silence, -1, 1, 0, {}, -1, 0});

    // Set after result, so once the test sees done the result is final. The -100 is a value the
    // call would not be mistaken for.
    std::atomic<bool> done{false};
    std::atomic<int> result{-100};
    std::thread call([&] {
        result = linkLibrary().waitReady(Handle);
        done = true;
    });
    // The stop comes while the chip is being asked and does not answer.
    m_worker->startThread();
    // A packet in the log proves that the call is under way, so the stop meets a running wait and
    // not one yet to begin.
    QTRY_VERIFY_WITH_TIMEOUT(!m_controller->chip.packetLog().isEmpty(), 60000);
    m_worker->stopThread();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
    call.join();
    QCOMPARE(result.load(), 1);
    // The next start lifts it.
    m_worker->startThread();
    // With no event pending and no time to wait, a plain time-out is the answer. While the stop
    // was in force, the wait would have been reported as ended by it.
    QCOMPARE(ostraEventManager().Wait(204, 0), int(EventInterface::WaitTimedOut));
}

// A read that fails at once, over and over (a stalled endpoint): the reader reads
// no more often than its read time-out, and does not take the link for lost.
void TestLinkEntry::failingReadsAreWaitedOut()
{
    sim::CountingTransport usb(m_controller.get());
    usb.inFailure = UsbErrorIo;
    setUsbTransport(&usb);
    // Declared after usb and so destroyed before it: the reader is closed and the transport put
    // back while usb still exists, also when a check leaves the test early.
    const auto restore = qScopeGuard([this] {
        ostraSetPersistentHandle(Handle, false, nullptr, nullptr);
        setUsbTransport(m_controller.get());
    });

    const qint64 opened = m_clock->steadyMs();
    QCOMPARE(ostraSetPersistentHandle(Handle, true, nullptr, nullptr), 0);
    // The wait itself runs in real time, up to 60 s, while the pauses are measured on the test's
    // fast clock.
    QVERIFY(WorkerHarness::waitFor([&] { return usb.inReads(Handle, UsbErrorIo) >= 5; }, 60000));
    // Four pauses of a read's 100 ms lie between the first failed read and the fifth.
    const qint64 elapsed = m_clock->steadyMs() - opened;
    // A lower bound only, so a slow machine cannot fail it. A reader retrying without a pause
    // would make five reads in far less time.
    QVERIFY2(elapsed >= 400, qPrintable(QStringLiteral("5 failed reads in %1 clock ms").arg(elapsed)));
    QVERIFY(!ostraPersistentHandle->linkLost.load());
}

// An extra unit that goes during a call on its own connection, while the main unit's
// persistent connection is open: its reader reads the gone unit once and ends, the
// call fails at its own time-out, and the main unit is still served.
void TestLinkEntry::sideConnectionOfAGoneUnitEnds()
{
    // This test needs two units at once, so it builds its own bus and clock in place of the single
    // controller from init().
    sim::FastClock clock(20.0);
    sim::SimBus bus(&clock);
    sim::SimUnit* mainUnit = bus.addController(LibraryTx);
    sim::SimUnit* extra = bus.addController(LibraryRx);
    mainUnit->chip().setSide(1);
    UsbDeviceHandle* mainHandle = bus.openClaimed(mainUnit);
    UsbDeviceHandle* extraHandle = bus.openClaimed(extra);
    QVERIFY(mainHandle && extraHandle);
    // The main unit relays its chip, as it does while traces are captured.
    const quint8 relay[] = {0x12, 0x34, CmdLibrarySessionOpen, 0, 0, 0, 0};
    int moved = 0;
    QCOMPARE(bus.bulkTransfer(mainHandle, UsbEndpointOut, const_cast<quint8*>(relay), 7, &moved, 100), 0);
    quint8 answer[128];
    // Takes the answer to the relay command off the IN stream, so that the connection opened later
    // does not find it among the chip's bytes.
    QCOMPARE(bus.bulkTransfer(mainHandle, UsbEndpointIn, answer, sizeof answer, &moved, 100), 0);

    sim::CountingTransport usb(&bus);
    // The extra unit goes as the call's command reaches it, while its reader reads.
    usb.afterOut = [&](UsbDeviceHandle* handle) {
        // Other units' transfers pass untouched, and once the extra unit is gone the hook does
        // nothing more.
        if (handle != extraHandle || !extra->isPlugged())
            return;
        // Waits until a read is pending, so the unplugging hits the reader inside it and not
        // between two reads.
        WorkerHarness::waitFor([&] { return bus.waitingInReads(extraHandle) > 0; }, 60000);
        extra->unplug();
    };
    setUsbTransport(&usb);
    bindLinkLibrary(clock.library());
    // Undone in order: the connection ends while its bus is there, then the fixture's clock and
    // transport return, and the two handles close last. The guard comes after the objects it
    // refers to and so runs before they are destroyed.
    const auto restore = qScopeGuard([&] {
        ostraSetPersistentHandle(mainHandle, false, nullptr, nullptr);
        bindLinkLibrary(m_clock->library());
        setUsbTransport(m_controller.get());
        bus.close(mainHandle);
        bus.close(extraHandle);
    });
    QCOMPARE(ostraSetPersistentHandle(mainHandle, true, nullptr, nullptr), 0);

    int length = 0;
    const qint64 start = clock.steadyMs();
    QVERIFY(ostraReadCommand(extraHandle, 122, nullptr, 0, answer, &length, nullptr, nullptr) != 0);
    const qint64 took = clock.steadyMs() - start;
    // Confirms that the hook really ran. Otherwise the failed call would say nothing about a unit
    // that disappears.
    QVERIFY(!extra->isPlugged());
    // At most one read may report the missing device. A reader that went on trying until the
    // call's time-out would gather many.
    const int goneReads = usb.inReads(extraHandle, UsbErrorNoDevice);
    QVERIFY2(goneReads <= 1, qPrintable(QStringLiteral("%1 reads of the gone unit in %2 clock ms")
                                            .arg(goneReads).arg(took)));

    int side = 0;
    // Goes over the persistent connection, whose reader must have been left alone by the loss of
    // the other unit.
    QCOMPARE(ostraGetDeviceType(mainHandle, &side), 0);
    QCOMPARE(side, 1);
    QVERIFY(!ostraPersistentHandle->linkLost.load());
}

void TestLinkEntry::libraryUnitInformation()
{
    BoundWorker bound;
    sim::SimUnit* unit = bound.h.bus.addController(LibraryRx);
    // Side and version are set before the worker starts, so its first questions already find them.
    unit->chip().setSide(2);
    unit->chip().setMrnVersion(QByteArray::fromHex("04010900"));
    bound.h.start();
    QVERIFY(bound.h.waitFor([&] { return bound.h.recorder->infoBits() & DeviceInfoBits::LibraryRadioVersion; }));
    QCOMPARE(bound.h.worker->radioInfo().left(3), QByteArray::fromHex("040109"));
    QCOMPARE(bound.h.worker->side(), 2);
    // The chip was asked for its side and version, each inside a pass-through bracket.
    const QString log = unit->chip().packetLog().join('\n');
    QVERIFY2(log.contains(QLatin1String("122")) && log.contains(QLatin1String("1002")), qPrintable(log));
    // At least two, one for the side and one for the version. Both run on temporary connections,
    // so the persistent pointer is null afterwards.
    QVERIFY(unit->commands().count(CmdPassThroughOn) >= 2);
    QVERIFY(!ostraPersistentHandle);
}

void TestLinkEntry::traceModeLinesAndStop()
{
    BoundWorker bound;
    sim::SimUnit* unit = bound.h.bus.addController(LibraryTx);
    unit->chip().setSide(1);
    bound.h.start();
    QVERIFY(bound.identified());

    bound.h.worker->requestTraceMode(true);
    // The connection is checked, and the chip made to speak, once the worker has reported the
    // trace mode as finished. Lines sent earlier could come before a reader exists.
    QVERIFY(bound.h.waitFor([&] { return bound.h.recorder->count("setFinished true TraceMode") == 1; }));
    QVERIFY(ostraPersistentHandle);
    unit->chip().emitTrace(3, {QByteArray("\x05", 1)});
    // Two records for one line, since the second is what completes the first.
    unit->chip().emitMacRecord(QByteArray::fromHex("2030"));
    unit->chip().emitMacRecord(QByteArray::fromHex("40"));
    QVERIFY(bound.h.waitFor([&] { return bound.emitted->app().size() == 1 && bound.emitted->mac().size() == 1; }));
    // The time in front of the side differs from run to run, so the check looks for the part
    // behind it.
    QVERIFY2(bound.emitted->app().at(0).contains(QLatin1String(" TX APP: ")), qPrintable(bound.emitted->app().at(0)));
    QVERIFY(bound.emitted->mac().at(0).contains(QLatin1String(" TX MAC: ")));

    // Closing with the connection open: the worker ends it, its reader and its library.
    QVERIFY(bound.h.stop(5000));
    QVERIFY(!ostraPersistentHandle);
}

void TestLinkEntry::tcpLibraryCommand_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QByteArray>("value");

    // Id 300 = 0x012C: bytes 2C 01, bit 7 of the second byte for a write.
    QTest::newRow("read") << QByteArray::fromHex("0a0b") << QByteArray::fromHex("122c01")
                          << QByteArray::fromHex("122c010a0b") << QByteArray::fromHex("0a0b");
    // An empty answer is not sent as a bare header: one 00 byte follows the id.
    QTest::newRow("read, empty answer") << QByteArray() << QByteArray::fromHex("122c01")
                                        << QByteArray::fromHex("122c0100") << QByteArray();
    // The answer to a write repeats the id without the write bit, 01 in place of 81, followed by
    // 00.
    QTest::newRow("write") << QByteArray() << QByteArray::fromHex("122c81070809")
                           << QByteArray::fromHex("122c0100") << QByteArray::fromHex("070809");
}

void TestLinkEntry::tcpLibraryCommand()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, response);
    QFETCH(QByteArray, value);

    BoundWorker bound;
    sim::SimUnit* unit = bound.h.bus.addController(LibraryTx);
    // For the write row this is empty, so the value found at the end can only come from the
    // request.
    unit->chip().setValue(300, stored);
    bound.h.start();
    QVERIFY(bound.identified());
    bound.h.worker->requestTcpCommand(nullptr, request.constData(), quint16(request.size()));
    QVERIFY(bound.h.waitFor([&] { return !bound.h.recorder->linesOf("sendCmdResponse").isEmpty(); }));
    // The first response is compared as a whole, in hex with blanks between the bytes. The chip's
    // value is then checked too: a read must leave it, a write must replace it.
    QCOMPARE(bound.h.recorder->linesOf("sendCmdResponse").first(),
             QStringLiteral("sendCmdResponse ") + QString::fromLatin1(response.toHex(' ')));
    QCOMPARE(unit->chip().value(300), value);
}

void TestLinkEntry::radioUpgradeFromMrn_data()
{
    QTest::addColumn<bool>("stopMidway");
    QTest::newRow("to the end") << false;
    QTest::newRow("stopped midway") << true;
}

void TestLinkEntry::radioUpgradeFromMrn()
{
    QFETCH(bool, stopMidway);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("radio.mrn"));
    // One transmitter section, to suit the unit below with its side of 1. The bytes are declared
    // ahead of bound and so outlive the worker, which is given their address.
    QByteArray file = MrnBuilder()
                          .setVersion(QByteArray::fromHex("05020100"))
                          .addSection(MrnBuilder::Application, MrnBuilder::Transmitter, MrnBuilder::image(8192))
                          .build();
    {
        // The inner block closes the file and so flushes it before the worker is told its path.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }

    BoundWorker bound;
    sim::SimUnit* unit = bound.h.bus.addController(LibraryTx);
    unit->chip().setSide(1);
    unit->setRestartOnUpgradeEnd(true, 1000);
    bound.h.start();
    QVERIFY(bound.identified());
    bound.h.worker->requestDualUpgrade(path, &file);
    const auto progress = [&] { return bound.h.recorder->linesOf("upgradeProgess"); };
    if (stopMidway) {
        // A first progress line shows that data is on its way, so the stop falls into the running
        // upgrade. It must end within 5000 ms and leave no connection open.
        QVERIFY(bound.h.waitFor([&] { return !progress().isEmpty(); }, 60000));
        QVERIFY(bound.h.stop(5000));
        QVERIFY(!ostraPersistentHandle);
        return;
    }
    QVERIFY2(bound.h.waitFor([&] { return bound.h.recorder->count("upgradeFinished true Dual") == 1; }, 120000),
             qPrintable(bound.h.recorder->lines().join('\n')));
    const QString total = QString::number(file.size());
    // The last step has to reach the full size, with done and total equal.
    QVERIFY(progress().contains(QStringLiteral("upgradeProgess %1 %1 Dual").arg(total)));
    // Every step counts against the whole file, for the one component.
    for (const QString& line : progress())
        QCOMPARE(line.section(QLatin1Char(' '), 2), QStringLiteral("%1 Dual").arg(total));
    // The version comes from the file, so finding it on the chip shows that the upgrade was
    // carried through there and not just reported as finished.
    QCOMPARE(unit->chip().mrnVersion(), QByteArray::fromHex("05020100"));
}

QTEST_GUILESS_MAIN(TestLinkEntry)
#include "tst_linkentry.moc"
