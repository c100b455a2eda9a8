/*
 * Checks the host side of the link: the event table, the locks, the memory manager, the wait for a
 * controller's answer and the two file read callbacks. The event tests give the EventManager a
 * clock of their own, so a time-out can be counted, or made to fall together with a signal. Tests
 * that need a blocked thread start a Waiter, hold back until the clock has seen its wait begin,
 * and then signal or abort. The file test plays tables of reads against a disk file and a
 * CountedFile and compares the results with the bytes in memory.
 */
#include "host/eventmanager.h"
#include "host/lock.h"
#include "host/lockfactory.h"
#include "host/memorymanager.h"
#include "host/ostrahandle.h"

#include "simbus.h"

#include <QAtomicInt>
#include <QFile>
#include <QTemporaryDir>
#include <QVector>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// A fast clock that counts the waits it has begun. Clock::wait is entered with the
// event mutex held, so once the count moves the waiter is inside the wait and a
// signal from another thread can only reach it by waking it.
class ObservedClock final : public Clock
{
public:
    qint64 steadyMs() const override { return m_inner.steadyMs(); }
    qint64 utcSeconds() const override { return m_inner.utcSeconds(); }
    void sleepMs(qint64 ms) override { m_inner.sleepMs(ms); }
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
    {
        // Counted before the inner wait, because that call lets go of the mutex and blocks;
        // counting afterwards would show a wait only once it had ended.
        m_waits.fetchAndAddOrdered(1);
        return m_inner.wait(condition, mutex, ms);
    }

    int waitsBegun() const { return m_waits.loadAcquire(); }

private:
    sim::FastClock m_inner{20.0};
    // Atomic because the waiting thread raises it while the test thread polls it.
    QAtomicInt m_waits;
};

// A clock on which every wait runs out its whole time and, just before it returns,
// the event it waits for is signalled: the signal and the deadline come together.
class SignalAtDeadlineClock final : public Clock
{
public:
    // Runs inside wait() on the waiting thread. Empty means the time simply runs out.
    std::function<void()> atDeadline;
    qint64 steadyMs() const override { return m_now; }
    qint64 utcSeconds() const override { return 0; }
    void sleepMs(qint64 ms) override { m_now += ms; }
    bool wait(QWaitCondition&, QMutex& mutex, qint64 ms) override
    {
        m_now += ms;
        // The caller enters with the mutex locked and expects it locked on return, as with
        // QWaitCondition::wait. It is let go around the callback so that the callback can signal
        // the same EventManager from this thread.
        mutex.unlock();
        if (atDeadline)
            atDeadline();
        mutex.lock();
        // False reports a time-out even though the event may just have been signalled, so the
        // manager has to look at the event again before it believes the clock.
        return false;
    }

private:
    // Moves only through sleepMs() and wait(), so no real time passes.
    qint64 m_now = 0;
};

// Runs one WaitWithData on its own thread.
class Waiter : public QThread
{
public:
    Waiter(EventManager* events, std::uint8_t id, int timeoutMs, Clock* clock)
        : m_events(events), m_id(id), m_timeoutMs(timeoutMs), m_clock(clock) {}

    // The four results are written by run() without a lock. Read them only after QThread::wait()
    // has returned true; until then -1 here means that no result has been stored.
    int result = -1;
    std::uint16_t length = 0;
    std::uint8_t buffer[8] = {};
    qint64 elapsedMs = -1;

protected:
    void run() override
    {
        // Uses the same clock as the EventManager under test, so that the elapsed time and the
        // time-out are in the same milliseconds.
        const qint64 start = m_clock->steadyMs();
        result = m_events->WaitWithData(m_id, m_timeoutMs, buffer, sizeof buffer, &length);
        elapsedMs = m_clock->steadyMs() - start;
    }

private:
    EventManager* m_events;
    std::uint8_t m_id;
    int m_timeoutMs;
    Clock* m_clock;
};

// A FILE over bytes in memory that counts what stdio asks of it.
class CountedFile
{
public:
    explicit CountedFile(const QByteArray& bytes) : m_bytes(bytes) {}
    ~CountedFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    // The open FILE holds this object's address as its cookie, and the destructor closes that
    // FILE. A copy would close it a second time and leave the cookie pointing at the wrong object.
    CountedFile(const CountedFile&) = delete;
    CountedFile& operator=(const CountedFile&) = delete;

    FILE* open()
    {
        // Zeroed, so the write and close hooks stay null: the stream is only read, and the bytes
        // belong to this object, which leaves nothing to do on close.
        cookie_io_functions_t io {};
        io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
            auto* self = static_cast<CountedFile*>(cookie);
            ++self->reads;
            // Clamped to what is left, and to 0 when a seek has gone past the end, which stdio
            // takes as end of file. At position 300000 of 300007 bytes, a request for 4096 returns
            // 7.
            const qint64 n = qBound<qint64>(0, self->m_bytes.size() - self->m_position, qint64(size));
            std::memcpy(buffer, self->m_bytes.constData() + self->m_position, size_t(n));
            self->m_position += n;
            return ssize_t(n);
        };
        io.seek = [](void* cookie, off64_t* offset, int whence) {
            auto* self = static_cast<CountedFile*>(cookie);
            ++self->seeks;
            // The three origins of fseek: the start, the current position, or else the end. The
            // new absolute position must be written back through the offset pointer, since stdio
            // takes its own idea of the position from there.
            const qint64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->m_position : self->m_bytes.size();
            self->m_position = base + *offset;
            *offset = self->m_position;
            return 0;
        };
        m_file = fopencookie(this, "r", io);
        return m_file;
    }

    // Counts calls that reach the cookie, which is the cost the test wants to bound.
    int seeks = 0;
    int reads = 0;

private:
    QByteArray m_bytes;
    qint64 m_position = 0;
    FILE* m_file = nullptr;
};

struct ReadAt
{
    quint32 offset;
    quint32 length;
};
using ReadList = QVector<ReadAt>;

// The seed is fixed, so each run sees the same bytes. The top byte of the state is used because
// the low bits of such a generator repeat after short periods, and a read from a wrong offset
// could then match by chance.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 7;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    return bytes;
}

using FileField = FILE* OstraHandle::*;
using ReadCallback = uint32_t (*)(uint32_t, uint8_t*, uint32_t, void*);

} // namespace

// Lets a ReadList travel through a test data table. The macro specialises a Qt template and so has
// to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ReadList)

class TestLinkHost : public QObject
{
    Q_OBJECT

private slots:
    void signalBeforeWaitCopiesAtMostCapacity_data();
    void signalBeforeWaitCopiesAtMostCapacity();
    void nullBufferLeavesLengthAlone();
    void resetUnmarksAndTimesOutOnTheClock();
    void signalAtTheDeadlineIsTaken();
    void zeroTimeOutTestsOnceAndKeepsTheEntry();
    void resetNeverMakesAnEntry();
    void signalFromAnotherThreadEndsTheWait();
    void abortAllEndsAWaitingThread();
    void controllerAnswerWaitSaysWhyItEnded();

    void lockSerialisesTwoThreads();
    void lockFactoryMakesWorkingLocks();

    void memoryManagerGivesWritableBlocks();

    void fileCallbacksReadTheFileAsItIs_data();
    void fileCallbacksReadTheFileAsItIs();
};

// Each row offers a buffer size for the same three-byte signal; the expected length is the smaller
// of the two.
void TestLinkHost::signalBeforeWaitCopiesAtMostCapacity_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("expectedLength");

    QTest::newRow("capacity 2 of 3") << 2 << 2;
    QTest::newRow("capacity 8 of 3") << 8 << 3;
    QTest::newRow("capacity 0") << 0 << 0;
}

void TestLinkHost::signalBeforeWaitCopiesAtMostCapacity()
{
    QFETCH(int, capacity);
    QFETCH(int, expectedLength);

    sim::FastClock clock(20.0);
    EventManager events(&clock);
    const std::uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    QCOMPARE(events.SetWithData(7, data, sizeof data), 0);

    std::uint8_t buffer[8];
    // The filler differs from the data, so a byte written past the expected length shows up. The
    // largest expected length is 3, which keeps the check at buffer[expectedLength] inside the
    // eight bytes.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Starts at a value no row expects, so that a length of 0 has to be written and cannot be left
    // over.
    std::uint16_t length = 0xBEEF;
    const qint64 start = clock.steadyMs();
    QCOMPARE(events.WaitWithData(7, 1000, buffer, static_cast<std::uint16_t>(capacity), &length), 0);
    // The signal was there before the wait, so the wait must return without using up its second.
    QVERIFY(clock.steadyMs() - start < 1000);
    QCOMPARE(int(length), expectedLength);
    for (int i = 0; i < expectedLength; ++i)
        QCOMPARE(buffer[i], data[i]);
    // Nothing beyond the capacity is written.
    QCOMPARE(buffer[expectedLength], std::uint8_t(0xEE));

    // The signal was consumed with the entry: the next wait times out.
    QCOMPARE(events.WaitWithData(7, 50, buffer, sizeof buffer, &length), 3);
}

// A wait without a buffer still succeeds and consumes the signal, but leaves the caller's length
// as it was, although 2 bytes were sent.
void TestLinkHost::nullBufferLeavesLengthAlone()
{
    sim::FastClock clock(20.0);
    EventManager events(&clock);
    const std::uint8_t data[2] = {1, 2};
    events.SetWithData(9, data, sizeof data);
    std::uint16_t length = 0x1234;
    QCOMPARE(events.WaitWithData(9, 1000, nullptr, 8, &length), 0);
    QCOMPARE(length, std::uint16_t(0x1234));

    // A signal with a null data pointer carries the length's worth of zero bytes.
    events.SetWithData(9, nullptr, 3);
    // Filled with 9 so that the three zeros are seen to be written and the fourth byte is seen to
    // be left alone.
    std::uint8_t buffer[4] = {9, 9, 9, 9};
    QCOMPARE(events.WaitWithData(9, 1000, buffer, sizeof buffer, &length), 0);
    QCOMPARE(length, std::uint16_t(3));
    QCOMPARE(buffer[0], std::uint8_t(0));
    QCOMPARE(buffer[2], std::uint8_t(0));
    QCOMPARE(buffer[3], std::uint8_t(9));
}

void TestLinkHost::resetUnmarksAndTimesOutOnTheClock()
{
    sim::FastClock clock(20.0);
    EventManager events(&clock);
    QCOMPARE(events.Set(7), 0);
    QCOMPARE(events.Reset(7), 0);

    const qint64 start = clock.steadyMs();
    QCOMPARE(events.Wait(7, 100), 3);
    // The time-out is measured on the given clock, not on the system clock.
    QVERIFY2(clock.steadyMs() - start >= 100, qPrintable(QString::number(clock.steadyMs() - start)));

    // A Set after the reset is seen again.
    events.Set(7);
    QCOMPARE(events.Wait(7, 100), 0);
}

// The clock reports a time-out, yet the signal arrived before the mutex was taken again. The wait
// must return 0 with the data; a manager that trusted the clock's answer alone would return 3 and
// lose a packet.
void TestLinkHost::signalAtTheDeadlineIsTaken()
{
    SignalAtDeadlineClock clock;
    EventManager events(&clock);
    const std::uint8_t sent[2] = {0x5A, 0xA5};
    clock.atDeadline = [&] { events.SetWithData(9, sent, sizeof sent); };
    std::uint8_t buffer[4] = {};
    std::uint16_t length = 0;
    QCOMPARE(events.WaitWithData(9, 100, buffer, sizeof buffer, &length), 0);
    QCOMPARE(length, std::uint16_t(2));
    QCOMPARE(buffer[0], std::uint8_t(0x5A));
    // Taken, not left behind for the next wait.
    clock.atDeadline = nullptr;
    QCOMPARE(events.Wait(9, 0), 3);
}

void TestLinkHost::zeroTimeOutTestsOnceAndKeepsTheEntry()
{
    ObservedClock clock;
    EventManager events(&clock);
    QCOMPARE(events.Wait(5, 0), 3);
    // With a time-out of 0 the manager must not enter the clock's wait at all.
    QCOMPARE(clock.waitsBegun(), 0);

    // The entry that timed out stays: an abort reaches it.
    events.AbortAll();
    QCOMPARE(events.Wait(5, 0), int(EventInterface::WaitAborted));
    // ...and a wait that sees the abort erases it.
    QCOMPARE(events.Wait(5, 0), 3);

    events.Set(5);
    QCOMPARE(events.Wait(5, 0), 0);
}

// Had Reset made an entry for 11, AbortAll would have marked it and the wait would return
// WaitAborted, as it does for the entry left behind in the test above. A plain time-out, 3, shows
// there was nothing to mark.
void TestLinkHost::resetNeverMakesAnEntry()
{
    sim::FastClock clock(20.0);
    EventManager events(&clock);
    events.Reset(11);
    events.AbortAll();
    QCOMPARE(events.Wait(11, 0), 3);
}

void TestLinkHost::signalFromAnotherThreadEndsTheWait()
{
    ObservedClock clock;
    EventManager events(&clock);
    const int timeoutMs = 60000;
    Waiter waiter(&events, 200, timeoutMs, &clock);
    waiter.start();
    // Without this the signal could come before the thread waits, and the test would pass through
    // the path for events already set without waking anybody.
    QTRY_COMPARE_WITH_TIMEOUT(clock.waitsBegun(), 1, 60000);

    const std::uint8_t packet[4] = {0x55, 0x01, 0x02, 0x03};
    QCOMPARE(events.SetWithData(200, packet, sizeof packet), 0);
    QVERIFY(waiter.wait(30000));

    QCOMPARE(waiter.result, 0);
    QCOMPARE(int(waiter.length), 4);
    QCOMPARE(std::memcmp(waiter.buffer, packet, sizeof packet), 0);
    // Shows that the signal ended the wait and not the deadline.
    QVERIFY(waiter.elapsedMs < timeoutMs);
}

void TestLinkHost::abortAllEndsAWaitingThread()
{
    ObservedClock clock;
    EventManager events(&clock);
    const int timeoutMs = 60000;
    Waiter waiter(&events, 201, timeoutMs, &clock);
    waiter.start();
    // The abort must come after the wait has begun: AbortAll marks entries that exist, so an
    // earlier one could find none for 201 and leave the thread waiting for its whole time.
    QTRY_COMPARE_WITH_TIMEOUT(clock.waitsBegun(), 1, 60000);

    events.AbortAll();
    QVERIFY(waiter.wait(30000));
    QCOMPARE(waiter.result, int(EventInterface::WaitAborted));
    QVERIFY(waiter.elapsedMs < timeoutMs);
}

// The worker reads 1 as stopped and 3 as silent; the event manager's own codes
// must not leak through, or a stop would pass for a silent unit.
void TestLinkHost::controllerAnswerWaitSaysWhyItEnded()
{
    quint8 answer[8] = {};
    int length = sizeof answer;
    ostraExpectControllerAnswer(5);
    QCOMPARE(ostraTakeControllerAnswer(0, answer, &length), 3);

    // The abort is switched on before the wait, so the wait ends with 1 long before its 60000 ms
    // are over.
    ostraAbortWaits(true);
    ostraExpectControllerAnswer(5);
    const int stopped = ostraTakeControllerAnswer(60000, answer, &length);
    // Switched off before the result is compared, because a failing QCOMPARE leaves the function
    // at once and the abort would stay on for whatever waits next.
    ostraAbortWaits(false);
    QCOMPARE(stopped, 1);
}

void TestLinkHost::lockSerialisesTwoThreads()
{
    Lock lock;
    // Read, pause, write: without the lock the two threads lose increments.
    volatile int counter = 0;
    const int rounds = 20000;
    auto work = [&] {
        for (int i = 0; i < rounds; ++i) {
            lock.Acquire();
            const int seen = counter;
            // Gives up the processor between the read and the write every 64th round, so that a
            // lock that fails to exclude the other thread is very likely to lose a count.
            if (i % 64 == 0)
                QThread::yieldCurrentThread();
            counter = seen + 1;
            lock.Release();
        }
    };

    // Taken before the threads start, so both meet a held lock on their first round.
    QCOMPARE(lock.Acquire(), 0);
    std::unique_ptr<QThread> first(QThread::create(work));
    std::unique_ptr<QThread> second(QThread::create(work));
    first->start();
    second->start();
    // Both are held off while this thread has the lock.
    QCOMPARE(int(counter), 0);
    QCOMPARE(lock.Release(), 0);

    QVERIFY(first->wait(60000));
    QVERIFY(second->wait(60000));
    // Read after both threads have ended. Two times 20000 rounds must give exactly 40000; one
    // overlap would leave it lower.
    QCOMPARE(int(counter), 2 * rounds);
}

void TestLinkHost::lockFactoryMakesWorkingLocks()
{
    LockFactory factory;
    LockInterface* lock = factory.CreateLock();
    QVERIFY(lock);
    QCOMPARE(lock->Acquire(), 0);
    QCOMPARE(lock->Release(), 0);
    factory.DeleteLock(lock);
    // A null lock is ignored.
    factory.DeleteLock(nullptr);
}

void TestLinkHost::memoryManagerGivesWritableBlocks()
{
    MemoryManager memory;
    MemoryManagerInterface& allocator = memory;
    const std::size_t sizes[] = {1, 64, 256, 4096};
    for (std::size_t size : sizes) {
        auto* block = static_cast<std::uint8_t*>(allocator.Allocate(size));
        QVERIFY(block);
        std::memset(block, 0x5A, size);
        // The last byte proves that the whole requested size can be written, down to a block of
        // one byte.
        QCOMPARE(block[size - 1], std::uint8_t(0x5A));
        allocator.Free(block);
    }
    allocator.Free(nullptr);
}


namespace {
constexpr int FileSize = 300007;  // several of any buffer, and an odd end
}

void TestLinkHost::fileCallbacksReadTheFileAsItIs_data()
{
    QTest::addColumn<ReadList>("reads");
    QTest::addColumn<int>("maxSeeks");  // of the file, -1 for no bound

    ReadList bytes;
    // The bound is inclusive: the last of the 300008 reads starts exactly at the end and must give
    // no bytes.
    for (quint32 at = 0; at <= FileSize; ++at)
        bytes.append({at, 1});
    QTest::newRow("sequential bytes to past the end") << bytes << 4;

    ReadList chunks;
    // The length runs 1, 4, 13, 40 and so on, and the remainder keeps it between 1 and 70001.
    // Starting offsets go up to nine bytes past the end, so a chunk that crosses the end is
    // covered too.
    for (quint32 at = 0, n = 1; at < FileSize + 10; at += n, n = n * 3 % 70001 + 1)
        chunks.append({at, n});
    QTest::newRow("sequential chunks of every size") << chunks << 16;

    ReadList backward;
    // Signed, so that stepping below zero ends the loop instead of wrapping to a huge offset.
    for (int at = FileSize - 1; at >= 0; at -= 997)
        backward.append({quint32(at), 1});
    for (int at = FileSize - 5000; at >= 0; at -= 5000)
        backward.append({quint32(at), 5000});
    QTest::newRow("backward") << backward << -1;

    ReadList random;
    quint32 state = 99;
    // Offsets reach up to 99 past the end. Every tenth length can be as large as 70000, the others
    // stay within 300, which mixes reads inside and beyond a buffer.
    for (int i = 0; i < 3000; ++i) {
        state = state * 1664525u + 1013904223u;
        const quint32 at = (state >> 8) % (FileSize + 100);
        state = state * 1664525u + 1013904223u;
        random.append({at, 1 + (state >> 8) % (i % 10 == 0 ? 70000 : 300)});
    }
    // Offset plus length is exactly 2^32, which becomes 0 in 32 bits; a range check done on that
    // sum would take the read for one inside the file.
    random.append({0xFFFFFFF0u, 16});
    QTest::newRow("random offsets and lengths") << random << -1;
}

// Both file callbacks, on a file on disk and on one that counts its seeks: every
// read gives the file's bytes at its offset, and a read that follows the last
// one seeks nothing.
void TestLinkHost::fileCallbacksReadTheFileAsItIs()
{
    QFETCH(ReadList, reads);
    QFETCH(int, maxSeeks);

    const QByteArray data = patternBytes(FileSize);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file.bin"));
    {
        // The inner block closes the QFile, which flushes it, before the path is opened again with
        // fopen.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(data), qint64(data.size()));
    }
    // The member pointer says which field of the handle the callback reads from, so one loop can
    // serve both.
    const struct {
        const char* name;
        FileField field;
        ReadCallback read;
    } callbacks[] = {{"trace file", &OstraHandle::traceFile, ostraReadTraceFile},
                     {"firmware file", &OstraHandle::firmwareFile, ostraReadFirmwareFile}};

    for (const auto& callback : callbacks) {
        for (bool counted : {false, true}) {
            CountedFile memory(data);
            FILE* file = counted ? memory.open() : std::fopen(QFile::encodeName(path).constData(), "rb");
            QVERIFY(file);
            OstraHandle handle;
            handle.*callback.field = file;
            QByteArray buffer;
            for (const ReadAt& r : reads) {
                // Refilled for each read, so bytes left from the read before cannot pass for a
                // correct answer.
                buffer.fill('\xEE', int(r.length));
                const uint32_t got = callback.read(r.offset, reinterpret_cast<uint8_t*>(buffer.data()),
                                                   r.length, &handle);
                // The offset is compared unsigned before it is cast: 0xFFFFFFF0 would become -16
                // as an int. mid() shortens at the end, so 300 bytes at 300000 expect 7.
                const QByteArray expected = r.offset < quint32(data.size()) ? data.mid(int(r.offset), int(r.length))
                                                                              : QByteArray();
                if (got != uint32_t(expected.size()) || buffer.left(int(got)) != expected)
                    QFAIL(qPrintable(QStringLiteral("%1, %2: %3 bytes at %4 gave %5")
                                         .arg(callback.name, counted ? "counted" : "on disk")
                                         .arg(r.length).arg(r.offset).arg(got)));
            }
            // The test keeps ownership of the file: the handle lets go of it here, before it is
            // closed below or by the CountedFile's destructor.
            handle.*callback.field = nullptr;
            if (!counted)
                std::fclose(file);
            else if (maxSeeks >= 0)
                QVERIFY2(memory.seeks <= maxSeeks, qPrintable(QStringLiteral("%1: %2 seeks for %3 reads")
                                                                  .arg(callback.name).arg(memory.seeks).arg(reads.size())));
        }
    }
}

QTEST_GUILESS_MAIN(TestLinkHost)
#include "tst_linkhost.moc"
