// The library object on the simulated chip: its write callback feeds the chip and
// the reader thread hands the chip's bytes to MrnLibrary::ReceiveData.

#include "host/lock.h"
#include "host/lockfactory.h"
#include "linkloop.h"
#include "lockinterface.h"
#include "mrnlibrary.h"

#include <QtTest>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

constexpr uint16_t kSetCell = 97;
constexpr uint16_t kGetCell = 98;

// Locks that count what was taken and given back and say whether one is held.
struct LockCounts
{
    // Raised once the inner lock is taken and lowered before it is given back, so a value above
    // zero means that some thread owns the lock at that moment.
    std::atomic<int> held{0};
    std::atomic<int> acquired{0};
    std::atomic<int> released{0};
};

class WatchedLock final : public LockInterface
{
public:
    explicit WatchedLock(LockCounts* counts) : counts(counts) {}
    int Acquire() override
    {
        // The counters move whatever the inner call returns. They are atomic because the reader
        // thread looks at them while the sending thread changes them.
        const int result = inner.Acquire();
        ++counts->held;
        ++counts->acquired;
        return result;
    }
    int Release() override
    {
        --counts->held;
        ++counts->released;
        return inner.Release();
    }

private:
    LockCounts* counts;
    Lock inner;
};

// Hands out locks that all share one set of counts, so a test sees totals over every lock the
// library asked for. Each lock points into this object, which therefore has to outlive the library
// that uses it.
class WatchedLockFactory final : public LockFactoryInterface
{
public:
    LockInterface* CreateLock() override { return new WatchedLock(&counts); }
    void DeleteLock(LockInterface* lock) override { delete lock; }

    LockCounts counts;
};

// CRC-8 of the chip's packets (polynomial 0x07), kept apart from the library's.
uint8_t crc8(const QByteArray& bytes)
{
    // Starts at zero, takes the highest bit first and has no final XOR. The single byte 0x01 is
    // shifted up to 0x80 in seven steps, and the eighth step drops that bit and leaves 0x07.
    uint8_t crc = 0;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The chip's answer to a command request `request` (a whole packet), with `data`.
QByteArray answerTo(const QByteArray& request, const QByteArray& data)
{
    // The length byte is the data size plus 8, so four data bytes give 12 in a packet of 17 bytes.
    // It is one byte wide, which limits `data` to 247 bytes.
    QByteArray packet = QByteArray::fromHex("02A103");
    packet += char(data.size() + 5 + 3);
    packet += QByteArray::fromHex("0100");
    // This first checksum covers the six bytes before it. The last one covers the whole packet
    // before it, this checksum included, so it has to be added at the very end.
    packet += char(crc8(packet));
    packet += char(0xFF);
    packet += char(COMMAND_TYPE_READ_RESPONSE);
    // Byte 9 is the token and bytes 10 and 11 are the command id. The request has them at the same
    // places, so they can be copied as they are.
    packet += request.mid(9, 3);  // token and command id echoed
    packet += data;
    packet += char(crc8(packet));
    return packet;
}

// The library on the chip; `prepare` may change the configuration before Create.
struct Library : linkloop::ChipLoop
{
    // A slower clock keeps the library's fixed time-outs (4000 ms for the bootloader
    // query) long in real time, so a loaded machine does not turn answers into time-outs.
    explicit Library(const std::function<void(MrnLibraryConfig&)>& prepare = {})
        : linkloop::ChipLoop(4.0)
    {
        config.lockFactory = &locks;
        // A copy of the loop's own write routine, taken before config.write is replaced. Calling
        // config.write from inside the new lambda would call the lambda itself.
        const LibraryWriteRoutine toChip = config.write;
        config.write = [this, toChip](const uint8_t* data, uint32_t length, void* user) {
            const QByteArray bytes(reinterpret_cast<const char*>(data), int(length));
            // `intercept` is looked up on each write, so a test can set it after the library
            // exists. A packet it takes never reaches the chip, but the library is still told that
            // the full length was written.
            if (!intercept || !intercept(bytes))
                return toChip(data, length, user);
            return int(length);
        };
        // Runs after the lock factory and the write wrapper are in place, so a test that wraps
        // config.write again still has `intercept` and the chip beneath its own routine.
        if (prepare)
            prepare(config);
        // Must come before setReceiver, because the receiver uses `library` without checking it
        // for null.
        library = MrnLibrary::Create(config);
        setReceiver([this](const uint8_t* bytes, uint32_t count) {
            // Sampled on the thread that delivers the bytes, just before ReceiveData. It counts
            // the deliveries that came while a command was holding the lock.
            receivedWhileHeld += locks.counts.held > 0 ? 1 : 0;
            library->ReceiveData(bytes, count);
        });
    }
    ~Library() override
    {
        // Stopping comes first because the receiver calls into the library and must not run after
        // Destroy. The lock factory is a member and so still exists while the library is torn
        // down.
        stop();
        MrnLibrary::Destroy(library);
    }

    // Stores `values` in cell `id` through the library.
    int setCell(uint16_t id, const QByteArray& values)
    {
        // The cell id goes ahead of the values, low byte first: cell 5 becomes 05 00, and id 300
        // would become 2C 01.
        const QByteArray data = QByteArray(1, char(id & 0xFF)) + char(id >> 8) + values;
        uint8_t answer[128];
        uint16_t length = sizeof answer;
        return library->SendCommand(kSetCell, COMMAND_TYPE_WRITE,
                                    reinterpret_cast<const uint8_t*>(data.constData()),
                                    uint16_t(data.size()), answer, &length, 8000);
    }

    WatchedLockFactory locks;
    MrnLibrary* library = nullptr;
    std::atomic<int> receivedWhileHeld{0};
    // Takes a packet the library writes in place of the chip when it returns true.
    std::function<bool(const QByteArray&)> intercept;
};

QByteArray pattern(int n)
{
    QByteArray bytes;
    // Steps of 7 taken modulo 256 do not repeat within 256 bytes, so a shifted or shortened copy
    // of a shorter pattern cannot compare equal.
    for (int i = 0; i < n; ++i)
        bytes.append(char(i * 7 + 1));
    return bytes;
}

} // namespace

class TestLinkFacade : public QObject
{
    Q_OBJECT

private slots:
    void answerCapacity_data();
    void answerCapacity();
    void commandLength_data();
    void commandLength();
    void mrnVersion();
    void libraryVersion_data();
    void libraryVersion();
    void bootloaderQuery_data();
    void bootloaderQuery();
    void logSink_data();
    void logSink();
    void writeFallbacks_data();
    void writeFallbacks();
    void receiveWhileCommandHoldsLock();
    void lockReleasedWhenCalleeThrows();
};

void TestLinkFacade::answerCapacity_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("length");

    // The cell holds 129 bytes. The length passed in is the capacity and comes back as the size of
    // the answer, so 200 turns into 129, while a refused call leaves its 128 as it was.
    QTest::newRow("one byte short") << 128 << 1 << 128;
    QTest::newRow("exact") << 129 << 0 << 129;
    QTest::newRow("roomy") << 200 << 0 << 129;
}

void TestLinkFacade::answerCapacity()
{
    QFETCH(int, capacity);
    QFETCH(int, result);
    QFETCH(int, length);

    Library lib;
    const QByteArray values = pattern(129);
    QCOMPARE(lib.setCell(5, values), 0);

    uint8_t answer[256];
    // The filler shows which bytes the call touched. The buffer is larger than the biggest
    // capacity given, so writes past the answer show up too.
    std::memset(answer, 0xEE, sizeof answer);
    uint16_t answerLength = uint16_t(capacity);
    const uint8_t cell[2] = {5, 0};
    QCOMPARE(lib.library->SendCommand(kGetCell, COMMAND_TYPE_READ, cell, 2, answer, &answerLength,
                                      8000),
             result);
    QCOMPARE(int(answerLength), length);
    const QByteArray copied(reinterpret_cast<const char*>(answer), int(sizeof answer));
    // On success nothing behind the 129th byte may change. On refusal the buffer stays wholly
    // untouched, so not even the 128 bytes that would have fitted are copied.
    if (result == 0) {
        QCOMPARE(copied.left(129), values);
        QCOMPARE(copied.mid(129), QByteArray(256 - 129, char(0xEE)));
    } else {
        QCOMPARE(copied, QByteArray(256, char(0xEE)));
    }
}

void TestLinkFacade::commandLength_data()
{
    QTest::addColumn<int>("values");  // data = the two cell id bytes and these
    QTest::addColumn<int>("result");

    // With the two id bytes, 245 values make 247 bytes, the longest command accepted. The 300 row
    // guards against a length cut to one byte before it is checked: 300 would become 44 and look
    // acceptable.
    QTest::newRow("247 bytes") << 245 << 0;
    QTest::newRow("248 bytes") << 246 << 1;
    QTest::newRow("300 bytes") << 298 << 1;
}

void TestLinkFacade::commandLength()
{
    QFETCH(int, values);
    QFETCH(int, result);

    Library lib;
    const QStringList before = lib.chip.packetLog();
    const uint8_t token = PeekCommandToken();
    QCOMPARE(lib.setCell(6, pattern(values)), result);
    if (result == 0) {
        QCOMPARE(lib.chip.cell(6), pattern(values));
    } else {
        // Refused before anything was built or sent: no token drawn, nothing received.
        QCOMPARE(PeekCommandToken(), token);
        QCOMPARE(lib.chip.packetLog(), before);
        QCOMPARE(lib.chip.cell(6), QByteArray());
    }
}

void TestLinkFacade::mrnVersion()
{
    Library lib;
    char text[16];

    // The first three bytes make up the text and the fourth, 09, does not appear in it. Comparing
    // through QByteArray(text) also needs the terminator, since the rest of the buffer is filled
    // with Z.
    lib.chip.setMrnVersion(QByteArray::fromHex("01020709"));
    std::memset(text, 'Z', sizeof text);
    QCOMPARE(lib.library->GetMrnVersion(text, sizeof text), 0);
    QCOMPARE(QByteArray(text), QByteArray("1.2.7"));

    // A four-byte answer (a version the chip never had stamped) is refused. It is fed
    // in on the sending thread, so the reader thread must be done with the last one.
    lib.waitIdle();
    lib.intercept = [&lib](const QByteArray& request) {
        // EA 03 is command 1002, low byte first. Other packets return false and go on to the chip.
        // The answer carries the same four bytes as the version set above, so the refusal comes
        // from its length and not from its values.
        if (request.mid(10, 2) != QByteArray::fromHex("EA03"))
            return false;
        const QByteArray answer = answerTo(request, QByteArray::fromHex("01020709"));
        lib.library->ReceiveData(reinterpret_cast<const uint8_t*>(answer.constData()),
                                 uint32_t(answer.size()));
        return true;
    };
    std::memset(text, 'Z', sizeof text);
    QCOMPARE(lib.library->GetMrnVersion(text, sizeof text), 1);
}

void TestLinkFacade::libraryVersion_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("expected");  // the whole 12-byte buffer afterwards

    // The version text has nine characters. Unused room up to `size` is filled with zeros, a
    // terminator appears only if `size` is at least 10, and bytes from `size` onward keep their Z.
    // The explicit 12 keeps the zeros inside the expected arrays.
    QTest::newRow("64") << 64 << QByteArray("13.2.10.0\0\0\0", 12);
    QTest::newRow("10") << 10 << QByteArray("13.2.10.0\0ZZ", 12);
    QTest::newRow("9, no terminator") << 9 << QByteArray("13.2.10.0ZZZ", 12);
    QTest::newRow("4") << 4 << QByteArray("13.2ZZZZZZZZ", 12);
    QTest::newRow("0") << 0 << QByteArray("ZZZZZZZZZZZZ", 12);
}

void TestLinkFacade::libraryVersion()
{
    QFETCH(int, size);
    QFETCH(QByteArray, expected);

    char buffer[64];
    std::memset(buffer, 'Z', sizeof buffer);
    MrnLibrary::GetLibraryVersion(buffer, uint32_t(size));
    QCOMPARE(QByteArray(buffer, 12), expected);
}

void TestLinkFacade::bootloaderQuery_data()
{
    QTest::addColumn<bool>("bootloader");  // the chip's mode
    QTest::addColumn<bool>("refused");     // the query is refused with a NACK
    QTest::addColumn<bool>("expected");

    QTest::newRow("application") << false << false << false;
    QTest::newRow("bootloader") << true << false << true;
    QTest::newRow("refusal means bootloader") << false << true << true;
}

void TestLinkFacade::bootloaderQuery()
{
    QFETCH(bool, bootloader);
    QFETCH(bool, refused);
    QFETCH(bool, expected);

    Library lib;
    lib.chip.setMode(bootloader ? sim::SimChip::Mode::Bootloader : sim::SimChip::Mode::Application);
    if (refused) {
        // The chip stays in application mode here, so a true flag can only come from the refusal
        // itself. IsBootloader still returns 0, as the refusal counts as an answer.
        sim::ChipRule r;
        r.kind = sim::ChipRule::Nack;
        r.command = 148;
        lib.chip.addRule(r);
    }
    // Starts as the opposite of what is expected, so the test fails if the call never writes the
    // flag.
    bool flag = !expected;
    QCOMPARE(lib.library->IsBootloader(&flag), 0);
    QCOMPARE(flag, expected);
}

void TestLinkFacade::logSink_data()
{
    QTest::addColumn<bool>("sink");

    QTest::newRow("no sink") << false;
    QTest::newRow("sink") << true;
}

void TestLinkFacade::logSink()
{
    QFETCH(bool, sink);

    // Declared before `lib` so that it outlives the library, whose sink refers to it.
    std::atomic<int> sinkCalls{0};
    Library lib([&](MrnLibraryConfig& config) {
        config.logSink = sink ? LibraryLogSink([&](const char*) { ++sinkCalls; }) : LibraryLogSink();
    });
    // Refuses only the reading command, so the store before it succeeds and exactly one NACK line
    // is due.
    lib.chip.addRule([] {
        sim::ChipRule r;
        r.kind = sim::ChipRule::Nack;
        r.command = kGetCell;
        return r;
    }());
    QCOMPARE(lib.setCell(2, "ab"), 0);
    uint8_t answer[8];
    uint16_t length = sizeof answer;
    const uint8_t cell[2] = {2, 0};
    QCOMPARE(lib.library->SendCommand(kGetCell, COMMAND_TYPE_READ, cell, 2, answer, &length, 8000), 1);
    lib.waitIdle();

    // The sink is never called, even when it is given. Its presence decides whether lines reach
    // `lib.log`: with one they are there, without one the log stays empty.
    QCOMPARE(sinkCalls.load(), 0);
    if (sink) {
        QVERIFY(lib.log.countStartingWith("AppBoardWorker::SendCommand") > 0);
        QCOMPARE(lib.log.countStartingWith("SendCommand: got NACK error="), 1);
    } else {
        QCOMPARE(lib.log.lines(), QStringList());
    }
}

void TestLinkFacade::writeFallbacks_data()
{
    QTest::addColumn<bool>("viaRawWrite");
    QTest::addColumn<bool>("userGiven");

    QTest::newRow("raw write") << true << false;
    QTest::newRow("write without user") << false << false;
    QTest::newRow("write with user") << false << true;
}

void TestLinkFacade::writeFallbacks()
{
    QFETCH(bool, viaRawWrite);
    QFETCH(bool, userGiven);

    int hostUser = 0;
    std::atomic<void*> seenUser{nullptr};
    Library lib([&](MrnLibraryConfig& config) {
        LibraryWriteRoutine toChip = config.write;
        LibraryWriteRoutine recording = [toChip, &seenUser](const uint8_t* data, uint32_t length,
                                                            void* user) {
            seenUser = user;
            return toChip(data, length, user);
        };
        // In the raw write row config.write is empty, so the packets can reach the chip only
        // through rawWrite. In the other rows it is the other way round.
        config.write = viaRawWrite ? LibraryWriteRoutine() : recording;
        config.rawWrite = viaRawWrite ? recording : LibraryWriteRoutine();
        config.user = userGiven ? &hostUser : nullptr;
    });
    QCOMPARE(lib.setCell(4, "xy"), 0);
    QCOMPARE(lib.chip.cell(4), QByteArray("xy"));
    // A user pointer given in the configuration must arrive unchanged. Without one the callback
    // still gets a pointer that is not null.
    if (userGiven)
        QCOMPARE(seenUser.load(), static_cast<void*>(&hostUser));
    else
        QVERIFY(seenUser.load() != nullptr);  // the library's own context
}

void TestLinkFacade::receiveWhileCommandHoldsLock()
{
    Library lib;
    int result = -1;
    std::thread sender([&] { result = lib.setCell(3, pattern(40)); });
    sender.join();

    // The answer came in through ReceiveData while the sender held the lock; had
    // ReceiveData waited for it, the command would have timed out.
    QCOMPARE(result, 0);
    QVERIFY(lib.receivedWhileHeld.load() > 0);
    // One acquisition since the library was made: the command took the lock once, and neither
    // Create nor ReceiveData took one from this factory.
    QCOMPARE(lib.locks.counts.acquired.load(), 1);
    QCOMPARE(lib.locks.counts.released.load(), 1);
    QCOMPARE(lib.chip.cell(3), pattern(40));
}

void TestLinkFacade::lockReleasedWhenCalleeThrows()
{
    std::atomic<bool> fail{true};
    Library lib([&](MrnLibraryConfig& config) {
        LibraryWriteRoutine toChip = config.write;
        config.write = [toChip, &fail](const uint8_t* data, uint32_t length, void* user) {
            if (fail)
                throw std::runtime_error("link gone");
            return toChip(data, length, user);
        };
    });
    // The exception starts in the write callback and passes through SendCommand to the caller.
    // Equal counts afterwards show that the lock was given back on the way out.
    QVERIFY_EXCEPTION_THROWN(lib.setCell(1, "a"), std::runtime_error);
    QCOMPARE(lib.locks.counts.acquired.load(), 1);
    QCOMPARE(lib.locks.counts.released.load(), 1);

    // The same library object is used again, so the failed command must leave nothing behind that
    // blocks the next one.
    fail = false;
    QCOMPARE(lib.setCell(1, "a"), 0);
    QCOMPARE(lib.chip.cell(1), QByteArray("a"));
}

QTEST_GUILESS_MAIN(TestLinkFacade)
#include "tst_linkfacade.moc"
