/*
 * Exercises the firmware upgrade from its file reader up to whole runs against a simulated chip.
 * The lower tests feed a FirmwareReader from memory and check its reads, skips, counts and the
 * header parsed through it, or feed byte counts to the progress calculation. The upper tests build
 * an UpgradeLoop, prepare the chip's side, rules and flash, run the operation through the
 * repository and then compare the chip's state, return code, percents and log with a row's
 * expectations. The preparation must come before the call, because the rules act on the commands
 * sent during it.
 */
#include "linkloop.h"

#include "businesslogicrepository.h"
#include "eventinterface.h"
#include "firmwareupgradeapi.h"
#include "firmwarereader.h"
#include "libraryevents.h"
#include "mrnbuilder.h"

#include <QtTest>

namespace {

// A file in memory whose read callback records every call, and which can stop
// delivering after a given number of bytes.
struct MemoryFile
{
    // Tests fill this struct by position, as {bytes, limit, calls, perCall}, so a new field
    // belongs at the end.
    QByteArray bytes;
    int limit = -1;  // total bytes it delivers; -1 all
    QStringList calls;
    int perCall = -1;  // most bytes one read delivers; -1 all asked

    // The callback holds a pointer to this object, so the MemoryFile must stay in place and
    // outlive the reader that uses it.
    LibraryFileReadCallback callback()
    {
        return [this](uint32_t offset, uint8_t* buffer, uint32_t length, void*) -> uint32_t {
            // Notes what was asked before any cut, so a read at the end that delivers nothing
            // still appears, as in "100+10".
            calls << QStringLiteral("%1+%2").arg(offset).arg(length);
            const int end = limit < 0 ? bytes.size() : std::min(limit, int(bytes.size()));
            // Keeps the subtraction below from wrapping: an offset at or past the end delivers 0.
            if (int(offset) >= end)
                return 0;
            // With a limit of 300, a request for 256 bytes at offset 256 gets the 44 that are
            // left.
            uint32_t n = std::min<uint32_t>(length, uint32_t(end) - offset);
            if (perCall >= 0)
                n = std::min<uint32_t>(n, uint32_t(perCall));
            memcpy(buffer, bytes.constData() + offset, n);
            return n;
        };
    }
};

QByteArray pattern(int n)
{
    QByteArray out(n, '\0');
    // Adding i / 256 moves each 256-byte block on by one, so byte 0 is 0 and byte 256 is 1, where
    // i * 7 alone would repeat. A block taken from the wrong place therefore shows.
    for (int i = 0; i < n; ++i)
        out[i] = char(i * 7 + i / 256);
    return out;
}

struct ProgressLog final : ProgressInterface
{
    QList<uint32_t> counts;
    void OnProgress(uint32_t bytes) override { counts << bytes; }
};

// Passes every call on to the library's events and writes down the percents
// signalled on the progress event and the pauses asked for.
class RecordingEvents final : public EventInterface
{
public:
    // Without a next target the setters answer 0 and the waits report a time-out at once. That is
    // enough for the percent test, which has no event library behind it.
    explicit RecordingEvents(EventInterface* next_ = nullptr) : next(next_) {}

    QList<int> percents() const
    {
        QMutexLocker lock(&mutex);
        return m_percents;
    }

    int Set(std::uint8_t id) override { return next ? next->Set(id) : 0; }
    int SetWithData(std::uint8_t id, const std::uint8_t* data, std::uint16_t length) override
    {
        // Progress ends here: it is written down and answered with 0, not handed to next.
        if (id == EventProgress) {
            QMutexLocker lock(&mutex);
            // The payload should be one byte holding the percent. A longer one is stored as its
            // negative length, so 2 bytes become -2 and match no expected list.
            m_percents << (length == 1 ? int(data[0]) : -int(length));
            return 0;
        }
        return next ? next->SetWithData(id, data, length) : 0;
    }
    int Reset(std::uint8_t id) override { return next ? next->Reset(id) : 0; }
    int Wait(std::uint8_t id, int timeoutMs) override
    {
        return next ? next->Wait(id, timeoutMs) : WaitTimedOut;
    }
    int WaitWithData(std::uint8_t id, int timeoutMs, std::uint8_t* buffer,
                     std::uint16_t capacity, std::uint16_t* lengthOut) override
    {
        return next ? next->WaitWithData(id, timeoutMs, buffer, capacity, lengthOut)
                    : WaitTimedOut;
    }

private:
    EventInterface* next;
    // Guards m_percents; mutable so that percents() can lock it although it is const.
    mutable QMutex mutex;
    QList<int> m_percents;
};

using linkloop::LinkLoop;
using sim::ChipRule;
using sim::SimChip;

ChipRule rule(ChipRule::Kind kind, int command, int times = 1)
{
    ChipRule r;
    r.kind = kind;
    r.command = command;
    r.times = times;
    return r;
}

// The workers, the flash operations and the upgrade over them, as the library
// wires them, on the simulated chip; the link speed follows the baud callback.
struct UpgradeLoop : LinkLoop
{
    // The initialisers hand out addresses: the repository gets that of repositoryConfig, which the
    // body fills in only afterwards. progress and repositoryConfig are declared before repository
    // so that they exist by then.
    UpgradeLoop()
        : api(&memory, &bootloader, &app, config.LogFlag()),
          progress(&events),
          repository(&repositoryConfig, &memory, &app, &api, &record)
    {
        config.baudRate = [this](uint32_t baud) {
            {
                // The lock covers only the two lists and is released before the chip is called, so
                // this callback never enters chip code while holding baudMutex.
                QMutexLocker lock(&baudMutex);
                bauds << int(baud);
                // A lost rate is still listed in bauds, but the chip's link is not told of it and
                // the caller gets 2.
                if (lostBauds.contains(int(baud)))
                    return 2;  // the frame never reached the relay
            }
            chip.setLinkBaud(int(baud));
            return 0;
        };
        // Copied after baudRate is set, so the copy has the callback too. Only the copy's events
        // go through progress; config keeps its own.
        repositoryConfig = config;
        repositoryConfig.events = &progress;
    }

    // The file is captured by value, so its bytes live as long as the callback does, whatever the
    // caller does with its own.
    int upgrade(const QByteArray& file, int index)
    {
        const LibraryFileReadCallback read = [file](uint32_t offset, uint8_t* buffer,
                                                    uint32_t length, void*) -> uint32_t {
            if (offset >= uint32_t(file.size()))
                return 0;
            const uint32_t n = std::min(length, uint32_t(file.size()) - offset);
            memcpy(buffer, file.constData() + offset, n);
            return n;
        };
        return repository.MrnFirmwareUpgrade(read, index);
    }

    QList<int> baudChanges()
    {
        QMutexLocker lock(&baudMutex);
        return bauds;
    }

    FirmwareUpgradeApi api;
    RecordingEvents progress;
    MrnLibraryConfig repositoryConfig;
    BusinessLogicRepository repository;
    QMutex baudMutex;
    QList<int> bauds;
    // Set this before upgrade() starts: the test writes it without taking baudMutex.
    QList<int> lostBauds;  // rates the relay is never switched to
};

// One upgrade run and what the chip and the user are left with.
struct Run
{
    QByteArray file;
    int index = 2;                  // every section for the chip; 0, 1, 3 one section
    int side = MrnBuilder::Transmitter;
    QList<ChipRule> rules;
    int result = 0;
    QByteArray version;             // the chip's four version bytes afterwards
    quint8 modeByte = 0;
    // Sixteen zero bytes are what the chip must report when no product id was sent.
    QByteArray productId = QByteArray(16, '\0');
    // Its length also sets how many bytes are compared, so 1000 expected bytes check the first
    // 1000 at the address.
    QByteArray macFlash;            // at the lookup table's address of each image
    QByteArray appFlash;
    QList<int> percents;            // empty: rising and ending in 99, 100 (byte-wise reads)
    QList<int> bauds;
    QList<int> lostBauds;
    int stage = 0;
    QStringList logs;               // lines that must appear
    // Looked at only when percents is empty: false then demands that no percent was signalled at
    // all.
    bool anyPercents = true;
    bool configured = false;        // cell 7 and the boot parameters of the test's XML
};

const QByteArray kUntouched(512, '\xFF');
// In upgradeRuns() these three tell how far a run got: the file's version when it finished, the
// chip's own when it stopped before the version was invalidated, and the invalid one when it
// stopped after that or burnt a single section.
const QByteArray kFileVersion = QByteArray::fromHex("05060708");
const QByteArray kChipVersion = QByteArray::fromHex("01000000");
const QByteArray kInvalidVersion = QByteArray::fromHex("ffffffff");

} // namespace

// The macro must stand outside any namespace, so it follows the unnamed one that holds Run.
Q_DECLARE_METATYPE(Run)
Q_DECLARE_METATYPE(QList<ChipRule>)
Q_DECLARE_METATYPE(MrnBuilder::Section)
Q_DECLARE_METATYPE(QList<SimChip::FlashImage>)

class TestLinkUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void readerReadsInOrder_data();
    void readerReadsInOrder();
    void readerSkips_data();
    void readerSkips();
    void readerSeekEmptiesTheBlock();
    void readerReportsRequestedCountsWhileEnabled();

    void headerParses_data();
    void headerParses();

    void progressPercents_data();
    void progressPercents();

    void upgradeRuns_data();
    void upgradeRuns();
    void queries_data();
    void queries();
    void legacyBurnStaysInItsSlot_data();
    void legacyBurnStaysInItsSlot();
};

void TestLinkUpgrade::readerReadsInOrder_data()
{
    QTest::addColumn<QList<int>>("reads");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<int>>("delivered");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("blocks of 256") << QList<int>{256, 256} << -1 << QList<int>{256, 256}
                                   << QStringList{"0+256", "256+256"};
    // Each call starts where the one before ended: 27 and 15 bytes put the third at 42, and its
    // single byte puts the fourth at 43.
    QTest::newRow("other counts straight") << QList<int>{27, 15, 1, 1024} << -1
                                           << QList<int>{27, 15, 1, 1024}
                                           << QStringList{"0+27", "27+15", "42+1", "43+1024"};
    QTest::newRow("short block at the end") << QList<int>{256, 256} << 300
                                            << QList<int>{256, 44}
                                            << QStringList{"0+256", "256+256"};
    QTest::newRow("nothing left") << QList<int>{100, 10} << 100 << QList<int>{100, 0}
                                  << QStringList{"0+100", "100+10"};
}

void TestLinkUpgrade::readerReadsInOrder()
{
    QFETCH(QList<int>, reads);
    QFETCH(int, limit);
    QFETCH(QList<int>, delivered);
    QFETCH(QStringList, calls);

    MemoryFile file{pattern(4096), limit, {}};
    FirmwareReader reader(file.callback(), nullptr);
    QByteArray got;
    QList<int> counts;
    for (int n : reads) {
        // The 0xEE filling shows if the reader reports more bytes than it wrote.
        QByteArray chunk(n, '\xEE');
        const uint32_t r = reader.Read(reinterpret_cast<uint8_t*>(chunk.data()), uint32_t(n));
        counts << int(r);
        got += chunk.left(int(r));
    }
    QCOMPARE(counts, delivered);
    QCOMPARE(file.calls, calls);
    QCOMPARE(got, file.bytes.left(got.size()));
    // The position moves by what arrived, not by what was asked: it is 300 after two requests of
    // 256 on a file that stops at 300.
    QCOMPARE(reader.Position(), uint32_t(got.size()));
}

void TestLinkUpgrade::readerSkips_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("perCall");
    QTest::addColumn<int>("before");  // bytes read before the skip
    QTest::addColumn<int>("skip");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<QStringList>("calls");  // the skip's reads

    // The most that Skip() asks for in one read.
    const int chunk = 16384;
    QTest::newRow("a few bytes in one read") << 64 << -1 << 0 << 4 << 4 << QStringList{"0+4"};
    QTest::newRow("nothing to skip") << 64 << -1 << 0 << 0 << 0 << QStringList{};
    // Skipping 20 from offset 4 gets 6 bytes, then asks for the other 14 at offset 10 and gets
    // none; only an empty read ends a skip early.
    QTest::newRow("stops where the file ends") << 10 << -1 << 4 << 20 << 6 << QStringList{"4+20", "10+14"};
    QTest::newRow("at the end already") << 10 << -1 << 10 << 5 << 0 << QStringList{"10+5"};
    QTest::newRow("across reads of 16 KiB")
        << 3 * chunk + 100 << -1 << 10 << 2 * chunk + 5 << 2 * chunk + 5
        << QStringList{"10+16384", "16394+16384", "32778+5"};
    // The file has 16484 bytes: the first read takes 16384, the second 100 and the third none, so
    // 16484 of the 49152 asked count as skipped.
    QTest::newRow("cut short inside a read")
        << chunk + 100 << -1 << 0 << 3 * chunk << chunk + 100
        << QStringList{"0+16384", "16384+16384", "16484+16384"};
    // A read that delivers less than asked is not yet the end of the file.
    QTest::newRow("a file that hands out less than asked")
        << 5000 << 1000 << 0 << 2500 << 2500 << QStringList{"0+2500", "1000+1500", "2000+500"};
}

void TestLinkUpgrade::readerSkips()
{
    QFETCH(int, size);
    QFETCH(int, perCall);
    QFETCH(int, before);
    QFETCH(int, skip);
    QFETCH(int, skipped);
    QFETCH(QStringList, calls);

    MemoryFile file{pattern(size), -1, {}, perCall};
    FirmwareReader reader(file.callback(), nullptr);
    QByteArray head(before, '\0');
    QCOMPARE(reader.Read(reinterpret_cast<uint8_t*>(head.data()), uint32_t(before)), uint32_t(before));
    // Drops the call made for the head, so the list below holds the skip's calls alone.
    file.calls.clear();
    QCOMPARE(reader.Skip(uint32_t(skip)), uint32_t(skipped));
    QCOMPARE(file.calls, calls);
    QCOMPARE(reader.Position(), uint32_t(before + skipped));
    // The next read starts right after what was skipped.
    uint8_t next = 0;
    const bool more = before + skipped < size;
    QCOMPARE(reader.Read(&next, 1), more ? 1u : 0u);
    if (more)
        QCOMPARE(next, uint8_t(file.bytes.at(before + skipped)));
}

void TestLinkUpgrade::readerSeekEmptiesTheBlock()
{
    MemoryFile file{pattern(1024), -1, {}};
    FirmwareReader reader(file.callback(), nullptr);
    uint8_t block[256];
    QCOMPARE(reader.Read(block, 256), 256u);

    reader.Seek(100);
    QCOMPARE(reader.Position(), 100u);
    uint8_t bytes[8];
    QCOMPARE(reader.Read(bytes, 8), 8u);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(bytes), 8), file.bytes.mid(100, 8));
    // The first read already brought in bytes 100 to 107, yet after a seek they must come from a
    // new call to the file.
    QCOMPARE(file.calls.last(), QStringLiteral("100+8"));
    QCOMPARE(reader.Position(), 108u);
}

void TestLinkUpgrade::readerReportsRequestedCountsWhileEnabled()
{
    MemoryFile file{pattern(512), 300, {}};
    FirmwareReader reader(file.callback(), nullptr);
    ProgressLog log;
    uint8_t buffer[256];

    reader.Read(buffer, 10);  // no sink yet
    reader.SetProgressSink(&log);
    reader.Read(buffer, 256);  // asks 256, the file holds 290 more
    // While reporting is off, the read and the skip still move the position on, from 266 to 289,
    // but leave no count.
    reader.SetProgressEnabled(false);
    reader.Read(buffer, 20);
    reader.Skip(3);
    reader.SetProgressEnabled(true);
    // Skipped bytes are reported one at a time, so 2 bytes give two counts of 1.
    reader.Skip(2);
    reader.Read(buffer, 256);  // a short read still reports what was asked
    reader.SetProgressSink(nullptr);
    reader.Read(buffer, 5);
    QCOMPARE(log.counts, (QList<uint32_t>{256, 1, 1, 256}));

    // A new sink switches reporting back on.
    reader.SetProgressEnabled(false);
    reader.SetProgressSink(&log);
    // The 300 bytes are used up by now, so this read gets nothing and still reports 7.
    reader.Read(buffer, 7);
    QCOMPARE(log.counts.last(), 7u);
}

void TestLinkUpgrade::headerParses_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("entries");  // "type/device/size" of the parsed entries
    QTest::addColumn<int>("position");         // where the reader stands afterwards

    // The builder fills the table up to four entries, the smallest count the parser takes; these
    // are the two empty ones.
    const QStringList padding{"0/0/0", "0/0/0"};
    MrnBuilder two;
    // 0xA1 comes out as type 1, because the high nibble is cut off.
    two.addSection(0xA1, 2, MrnBuilder::image(300)).addSection(0x04, 1, "<x/>");
    QTest::newRow("two sections padded to four")
        << two.build() << 0 << (QStringList{"1/2/300", "4/1/4"} + padding) << 256;

    MrnBuilder fourteen;
    QStringList fourteenEntries;
    for (int i = 0; i < 14; ++i) {
        fourteen.addSection(quint8(i % 5), quint8(1 + i % 2), MrnBuilder::image(i));
        fourteenEntries << QStringLiteral("%1/%2/%3").arg(i % 5).arg(1 + i % 2).arg(i);
    }
    QTest::newRow("fourteen entries") << fourteen.build() << 0 << fourteenEntries << 256;

    // Counts outside 4 to 14 fail. 0x10000004 has a low byte of 4, so the whole 32 bits must be
    // looked at, not one byte.
    for (quint32 count : {0u, 3u, 15u, 0x10000004u}) {
        MrnBuilder b;
        for (int i = 0; i < 15; ++i)
            b.addSection(0, 1, QByteArray(1, 'a'));
        b.setEntryCount(count);
        // The reader stops at 27, after the fixed bytes and before the first entry.
        QTest::addRow("count %u", count) << b.build() << 1 << QStringList() << 27;
    }

    MrnBuilder trailing;
    MrnBuilder::Section bad;
    bad.data = MrnBuilder::image(10);
    bad.trailing = 0x01000000;  // only the entry's last byte
    trailing.addSection(1, 1, "abc").addSection(bad).addSection(4, 1, "xyz");
    // The count ends at the entry before the bad one, though the reader stands at 256 all the
    // same.
    QTest::newRow("non-zero trailing byte")
        << trailing.build() << 1 << QStringList{"1/1/3"} << 256;

    const QByteArray whole = two.build();
    QTest::newRow("file shorter than the fixed bytes") << whole.left(26) << 1 << QStringList()
                                                       << 26;
    // 27 fixed bytes, one whole entry of 15 and 7 bytes of the next make 49, so one entry is
    // counted.
    QTest::newRow("cut inside the entries") << whole.left(27 + 15 + 7) << 1
                                            << QStringList{"1/2/300"} << 49;
    // One byte less than the 256 of the header: all four entries parse, yet the result is 1.
    QTest::newRow("cut before the end of the header") << whole.left(255) << 1
                                                      << (QStringList{"1/2/300", "4/1/4"} + padding)
                                                      << 255;
}

void TestLinkUpgrade::headerParses()
{
    QFETCH(QByteArray, file);
    QFETCH(int, result);
    QFETCH(QStringList, entries);
    QFETCH(int, position);

    MemoryFile memory{file, -1, {}};
    FirmwareReader reader(memory.callback(), nullptr);
    MrnHeader header;
    QCOMPARE(header.Parse(reader), result);
    QStringList parsed;
    for (uint32_t i = 0; i < header.count; ++i)
        parsed << QStringLiteral("%1/%2/%3")
                      .arg(header.entries[i].type)
                      .arg(header.entries[i].deviceType)
                      .arg(header.entries[i].size);
    QCOMPARE(parsed, entries);
    QCOMPARE(int(reader.Position()), position);
    if (result == 0) {
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(header.bytes), 27), file.left(27));
        // The section data begin right after the header.
        uint8_t first = 0;
        QCOMPARE(reader.Read(&first, 1), 1u);
        QCOMPARE(char(first), file.at(256));
    }
}

void TestLinkUpgrade::progressPercents_data()
{
    QTest::addColumn<quint32>("total");
    QTest::addColumn<QList<quint32>>("reads");
    QTest::addColumn<QList<int>>("percents");

    // 25.6, 51.2 and 76.8 percent are cut to 25, 51 and 76. All 1000 bytes give 99; the 100
    // appears only in upgrades that succeed.
    QTest::newRow("1000 bytes in reads of 256")
        << 1000u << QList<quint32>{256, 256, 256, 232} << QList<int>{25, 51, 76, 99};
    // 101 and 102 bytes give 33 again and are not signalled. 102 of 300 is exactly 34 percent, but
    // a percent counts only once the bytes have gone past it.
    QTest::newRow("each percent once") << 300u << QList<quint32>{100, 1, 1, 98, 100}
                                       << QList<int>{33, 66, 99};
    // done x 100 does not fit 32 bits for an image this large.
    QTest::newRow("100 MB image") << 100000000u << QList<quint32>{50000000, 25000000, 25000000}
                                  << QList<int>{49, 74, 99};
    // With a total of 0 there is nothing to divide by, so no percent may be signalled.
    QTest::newRow("no total, no progress") << 0u << QList<quint32>{256, 256} << QList<int>{};
}

void TestLinkUpgrade::progressPercents()
{
    QFETCH(quint32, total);
    QFETCH(QList<quint32>, reads);
    QFETCH(QList<int>, percents);

    RecordingEvents events;
    MrnLibraryConfig config;
    config.events = &events;
    // Only the config is given, as progress needs nothing but its events.
    BusinessLogicRepository repository(&config, nullptr, nullptr, nullptr, nullptr);

    // Sets the total that each later count is measured against, so it has to come first.
    repository.ResetProgress(total);
    for (quint32 n : reads)
        repository.OnProgress(n);
    QCOMPARE(events.percents(), percents);
}

void TestLinkUpgrade::upgradeRuns_data()
{
    QTest::addColumn<Run>("run");
    const QByteArray mac = MrnBuilder::image(1000, 3);
    const QByteArray app = MrnBuilder::image(2500, 5);
    // A quick burn raises the link rate and then goes back to the base one.
    const QList<int> quickBauds{SimChip::kQuickBaud, SimChip::kBaseBaud};
    // What 1000 bytes in blocks of 256 give, with the 100 that follows success.
    const QList<int> quarters{25, 51, 76, 99, 100};

    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Mac, 1, mac).build();
        r.version = kFileVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        r.percents = quarters;
        r.bauds = quickBauds;
        r.logs = QStringList{"BurnImage: Start quick burn ", "MrnFirmwareUpgrade: Burn Mac"};
        QTest::newRow("quick burn of the MAC image") << r;
    }
    {
        Run r;
        // The type's high nibble is not part of the type.
        r.file = MrnBuilder().setVersion(kFileVersion).setMode(3).addSection(0x71, 1, app).build();
        r.version = kFileVersion;
        r.modeByte = 3;
        r.macFlash = kUntouched;
        r.appFlash = app;
        // Ten reads for 2500 bytes: nine of 256 and a last one of 196. After the fifth, 1280 bytes
        // are 51.2 percent.
        r.percents = {10, 20, 30, 40, 51, 61, 71, 81, 92, 99, 100};
        r.bauds = quickBauds;
        r.logs = QStringList{"MrnFirmwareUpgrade: Burn Application"};
        QTest::newRow("quick burn of the application image with its mode byte") << r;
    }
    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Application, 2, app).build();
        r.side = MrnBuilder::Receiver;
        // Refusing 3001 turns the burn to the legacy path. That path leaves the link rate alone,
        // so bauds stays empty.
        r.rules = {rule(ChipRule::Nack, 3001)};
        r.version = kFileVersion;
        r.macFlash = kUntouched;
        r.appFlash = app;
        r.percents = {40, 81, 99, 100};  // blocks of 1024
        r.logs = QStringList{"BurnImage: Start Legacy burn "};
        QTest::newRow("legacy burn when 3001 is refused") << r;
    }
    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Mac, 1, mac).build();
        r.rules = {rule(ChipRule::Nack, 361)};
        r.version = kFileVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        r.percents = quarters;
        // The rate was never raised, yet the base rate is still set once.
        r.bauds = {SimChip::kBaseBaud};
        r.logs = QStringList{"BurnImage: boot loader version not support quick burn",
                             "BurnImage: Can't change UART to high speed",
                             "BurnImage: Start quick burn "};
        QTest::newRow("quick burn at the base rate when 361 is refused") << r;
    }
    {
        Run r;
        r.file = MrnBuilder()
                     .setVersion(kFileVersion)
                     .addSection(MrnBuilder::Mac, 2, MrnBuilder::image(700, 7))
                     .addSection(MrnBuilder::Mac, 1, mac)
                     .addSection(MrnBuilder::Application, 2, MrnBuilder::image(600, 9))
                     .addSection(2, 1, MrnBuilder::image(300, 11))
                     .addSection(3, 1, MrnBuilder::image(200, 13))
                     .build();
        r.version = kFileVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        // The same percents as for the MAC image alone: skipped sections count neither in the
        // total nor in the reads.
        r.percents = quarters;
        r.bauds = quickBauds;
        QTest::newRow("only the chip's side burnt, types 2 and 3 skipped") << r;
    }
    {
        Run r;
        // The other side's image is skipped over several reads, ending inside one.
        r.file = MrnBuilder()
                     .setVersion(kFileVersion)
                     .addSection(MrnBuilder::Mac, 2, MrnBuilder::image(40000, 7))
                     .addSection(MrnBuilder::Mac, 1, mac)
                     .build();
        r.version = kFileVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        // The 40000 skipped bytes, read as 16384, 16384 and 7232, leave no trace in the percents.
        r.percents = quarters;
        r.bauds = quickBauds;
        QTest::newRow("a skipped section longer than one read") << r;
    }
    {
        Run r;
        r.file = MrnBuilder()
                     .setVersion(kFileVersion)
                     .addSection(MrnBuilder::Mac, 1, mac)
                     .addSection(5, 1, MrnBuilder::image(100))
                     .build();
        r.result = 1;
        // The MAC image is in flash by the time type 5 is met, but the run fails, so neither the
        // file's version nor the 100 follows.
        r.version = kInvalidVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        r.percents = {25, 51, 76, 99};
        r.bauds = quickBauds;
        QTest::newRow("type 5 fails the upgrade") << r;
    }
    // upgradeRuns() checks what becomes of this text: cell 7 holds 1f 20, and the boot parameters
    // begin with the version as 01 02 03 04.
    const QByteArray xml = "<Config><Version>1.2.3.4</Version><Side>TX</Side>"
                           "<AppCell> <id>7</id><data>0x1F 0x20</data></AppCell></Config>";
    // Sixteen characters, the full size of the chip's product id, so the comparison needs no
    // padding.
    const QByteArray productId = "FW-PRODUCT-00042";
    for (bool withId : {false, true}) {
        Run r;
        MrnBuilder b;
        b.setVersion(kFileVersion).addSection(MrnBuilder::Configuration, 1, xml);
        if (withId)
            b.setProductId(productId);
        r.file = b.build();
        r.version = kFileVersion;
        if (withId)
            r.productId = productId;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.logs = QStringList{"MrnFirmwareUpgrade: Burn Configuration "};
        // No exact percents are set here, so they need only rise and end in 99, 100.
        r.configured = true;
        QTest::addRow("configuration section, product id %s", withId ? "sent" : "skipped") << r;
    }
    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Mac, 1, mac).build();
        r.rules = {rule(ChipRule::Nack, 0xFFFC)};
        r.result = 1;
        r.version = kInvalidVersion;
        // All blocks were read, up to 99 percent, but with 0xFFFC refused the image does not
        // appear in the flash.
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.percents = {25, 51, 76, 99};
        r.bauds = quickBauds;
        r.stage = LastCommandRecord::MacBurnFailed;
        r.logs = QStringList{"BurnImageQuick: failed to set started upgrade state"};
        QTest::newRow("failed MAC burn") << r;
    }
    // The chip switches on its own answer; a relay that does not follow cannot
    // reach it, so the burn ends there.
    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Mac, 1, mac).build();
        r.lostBauds = {SimChip::kQuickBaud};
        // The same 2 that the baud callback answers for a lost rate.
        r.result = 2;
        r.version = kInvalidVersion;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.anyPercents = false;
        r.bauds = quickBauds;
        r.stage = LastCommandRecord::MacBurnFailed;
        r.logs = QStringList{"BurnImage: failed to switch the link to 921600 baud",
                             "BurnImageQuick: failed to set started upgrade state"};
        QTest::newRow("the relay left at the base rate fails the burn") << r;
    }
    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Mac, 1, mac).build();
        r.lostBauds = {SimChip::kBaseBaud};
        r.result = 2;
        r.version = kInvalidVersion;
        // Only the way back to the base rate is lost, so the image is already in flash. The chip
        // can no longer be reached to stamp the version, which stays invalid.
        r.macFlash = mac;
        r.appFlash = kUntouched;
        r.percents = {25, 51, 76, 99};
        r.bauds = quickBauds;
        r.stage = LastCommandRecord::MacBurnFailed;
        r.logs = QStringList{"BurnImage: failed to switch the link to 115200 baud",
                             "BurnImageQuick: failed to set started upgrade state"};
        QTest::newRow("the relay left at the quick rate fails the burn") << r;
    }
    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Mac, 1, mac).build();
        r.rules = {rule(ChipRule::Nack, 1001)};
        // The refusal, with result 1, is only logged; the burn goes on and the file's version is
        // stamped in the end.
        r.version = kFileVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        r.percents = quarters;
        r.bauds = quickBauds;
        r.logs = QStringList{"MrnFirmwareUpgrade: failed to set mrn version result=1"};
        QTest::newRow("refused version invalidation tolerated") << r;
    }
    {
        Run r;
        r.file = MrnBuilder().addSection(MrnBuilder::Mac, 1, mac).build();
        r.rules = {rule(ChipRule::Silence, 1001)};
        r.result = 3;
        // No answer, unlike a refusal, ends the run at once, so version and flash are as before.
        r.version = kChipVersion;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.anyPercents = false;
        r.logs = QStringList{"MrnFirmwareUpgrade: failed to set mrn version result=3"};
        QTest::newRow("unanswered version invalidation") << r;
    }
    {
        Run r;
        MrnBuilder::Section cut;
        cut.deviceType = 2;
        cut.data = MrnBuilder::image(100);
        cut.declaredSize = 5000;
        r.file = MrnBuilder().addSection(cut).build();
        // The version is invalidated before the sections are walked, so even a section for the
        // other side that is cut short leaves it invalid.
        r.result = 2;
        r.version = kInvalidVersion;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.anyPercents = false;
        r.logs = QStringList{"MrnFirmwareUpgrade: cannot read file"};
        QTest::newRow("skipped section cut short") << r;
    }
    {
        Run r;
        MrnBuilder::Section cut;
        cut.deviceType = 2;
        cut.data = MrnBuilder::image(20000);
        // Skipping 40000 bytes runs through the 20000 present and the MAC image behind them to the
        // end of the file, so nothing is burnt.
        cut.declaredSize = 40000;
        r.file = MrnBuilder().addSection(cut).addSection(MrnBuilder::Mac, 1, mac).build();
        r.result = 2;
        r.version = kInvalidVersion;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.anyPercents = false;
        r.logs = QStringList{"MrnFirmwareUpgrade: cannot read file"};
        QTest::newRow("skipped section cut short after several reads") << r;
    }
    {
        Run r;
        r.file = MrnBuilder().setVersion(kFileVersion).addSection(MrnBuilder::Mac, 1, mac).build();
        r.rules = {rule(ChipRule::BeginNotReady, 0xFFFF, 5)};
        // The begin is tried again until the chip is ready; nothing else differs from an
        // undisturbed quick burn.
        r.version = kFileVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        r.percents = quarters;
        r.bauds = quickBauds;
        QTest::newRow("five not-ready begins still burn") << r;
    }
    // One section alone: the version stays invalid, as nothing stamps it.
    const QByteArray both = MrnBuilder()
                                .setVersion(kFileVersion)
                                .setProductId(productId)
                                .addSection(MrnBuilder::Application, 1, app)
                                .addSection(MrnBuilder::Configuration, 1, xml)
                                .addSection(MrnBuilder::Mac, 1, mac)
                                .build();
    {
        Run r;
        r.file = both;
        // The index picks a kind of section, not a place in the file: the MAC section is the third
        // one here.
        r.index = 1;
        r.version = kInvalidVersion;
        r.macFlash = mac;
        r.appFlash = kUntouched;
        r.percents = quarters;
        r.bauds = quickBauds;
        QTest::newRow("the MAC section alone") << r;
    }
    {
        Run r;
        r.file = both;
        r.index = 3;
        r.version = kInvalidVersion;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.configured = true;
        QTest::newRow("the configuration section alone sends no product id") << r;
    }
    {
        Run r;
        r.file = both;
        r.index = 0;
        // The file's application section is for device type 1 and a Receiver is type 2, so no
        // section matches.
        r.side = MrnBuilder::Receiver;
        r.result = 1;
        r.version = kInvalidVersion;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.anyPercents = false;
        QTest::newRow("no application section for the chip") << r;
    }
    for (quint32 count : {3u, 15u}) {
        Run r;
        MrnBuilder b;
        for (int i = 0; i < 15; ++i)
            b.addSection(MrnBuilder::Mac, 1, QByteArray(10, 'm'));
        r.file = b.setEntryCount(count).build();
        r.result = 1;
        // The header is refused before the version is touched, so the chip keeps its own.
        r.version = kChipVersion;
        r.macFlash = kUntouched;
        r.appFlash = kUntouched;
        r.anyPercents = false;
        r.logs = QStringList{"MrnFirmwareUpgrade: cannot parse mrn header"};
        QTest::addRow("entry count %u", count) << r;
    }
}

void TestLinkUpgrade::upgradeRuns()
{
    QFETCH(Run, run);
    UpgradeLoop loop;
    loop.chip.setSide(run.side);
    for (const ChipRule& r : run.rules)
        loop.chip.addRule(r);
    loop.lostBauds = run.lostBauds;

    QCOMPARE(loop.upgrade(run.file, run.index), run.result);
    // Lets anything still queued reach the chip before its state is read.
    loop.waitIdle();

    QCOMPARE(loop.chip.mrnVersion().toHex(' '), run.version.toHex(' '));
    QCOMPARE(int(loop.chip.bootloaderMode()), int(run.modeByte));
    QCOMPARE(loop.chip.productId().toHex(' '), run.productId.toHex(' '));
    // 6 and 9 are the ids of the MAC and the application image in the chip's lookup table.
    QCOMPARE(loop.chip.flash(loop.chip.imageAddress(6), uint32_t(run.macFlash.size())), run.macFlash);
    QCOMPARE(loop.chip.flash(loop.chip.imageAddress(9), uint32_t(run.appFlash.size())), run.appFlash);
    QCOMPARE(loop.baudChanges(), run.bauds);
    QCOMPARE(loop.record.stage, run.stage);
    // A failed run may leave the chip in its bootloader, so the mode is checked only after
    // success.
    if (run.result == 0)
        QCOMPARE(loop.chip.mode(), SimChip::Mode::Application);

    const QList<int> percents = loop.progress.percents();
    if (!run.percents.isEmpty()) {
        QCOMPARE(percents, run.percents);
    } else if (!run.anyPercents) {
        QCOMPARE(percents, QList<int>());
    } else {
        QVERIFY(percents.size() >= 2);
        QVERIFY(std::is_sorted(percents.begin(), percents.end()));
        QCOMPARE(percents.mid(percents.size() - 2), (QList<int>{99, 100}));
    }
    for (const QString& line : run.logs)
        QVERIFY2(loop.log.count(line) >= 1, qPrintable(line));

    if (run.configured) {
        QCOMPARE(loop.chip.cell(7).toHex(' '), QByteArray("1f 20"));
        QCOMPARE(loop.chip.bootParams().toHex(' '), QByteArray("01 02 03 04 00 00 00 00"));
    }
}

void TestLinkUpgrade::queries_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("inBootloader");
    QTest::addColumn<QList<ChipRule>>("rules");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("output");

    const bool app = false;
    const bool boot = true;
    QTest::newRow("version") << "version" << app << QList<ChipRule>{} << 0 << "2.14.3";
    QTest::newRow("in the application") << "bootloader" << app << QList<ChipRule>{} << 0 << "0 0";
    QTest::newRow("in the bootloader") << "bootloader" << boot << QList<ChipRule>{} << 0 << "1 0";
    // A refused query is not an error: the result is 0 and the chip is taken to be in the
    // bootloader, with mode 1.
    QTest::newRow("query refused") << "bootloader" << app
                                   << QList<ChipRule>{rule(ChipRule::Nack, 148)} << 0 << "1 1";
    // With no answer the result is 3 and the mode is not written, which shows as "unset".
    QTest::newRow("query unanswered") << "bootloader" << app
                                      << QList<ChipRule>{rule(ChipRule::Silence, 148)} << 3
                                      << "unset";
    QTest::newRow("device type") << "device" << app << QList<ChipRule>{} << 0 << "2";
    QTest::newRow("device type from the basic information")
        << "device" << boot << QList<ChipRule>{} << 0 << "2";
    // Without an answer nothing is chosen: no boot sources, no restart.
    QTest::newRow("restart, query unanswered")
        << "restart" << app << QList<ChipRule>{rule(ChipRule::Silence, 148)} << 3
        << "application, 1 sent";
    QTest::newRow("leave the bootloader, query unanswered")
        << "leave" << boot << QList<ChipRule>{rule(ChipRule::Silence, 148)} << 3
        << "bootloader, 1 sent";
}

void TestLinkUpgrade::queries()
{
    QFETCH(QString, operation);
    QFETCH(bool, inBootloader);
    QFETCH(QList<ChipRule>, rules);
    QFETCH(int, result);
    QFETCH(QString, output);

    UpgradeLoop loop;
    loop.chip.setSide(MrnBuilder::Receiver);
    // 0x0e is 14 and the fourth byte, 9, is not printed, so this reads 2.14.3.
    loop.chip.setMrnVersion(QByteArray::fromHex("020e0309"));
    loop.chip.setMode(inBootloader ? SimChip::Mode::Bootloader : SimChip::Mode::Application);
    for (const ChipRule& r : rules)
        loop.chip.addRule(r);

    int got = -1;
    QString text;
    if (operation == "version") {
        char version[8] = "x";
        got = loop.repository.GetMrnVersion(version, sizeof version);
        text = QString::fromLatin1(version);
    } else if (operation == "bootloader") {
        bool flag = false;
        // Still -1 after the call means that IsBootloader() did not write the mode.
        int mode = -1;
        got = loop.repository.IsBootloader(&flag, &mode);
        text = mode == -1 ? QStringLiteral("unset") : QStringLiteral("%1 %2").arg(flag).arg(mode);
    } else if (operation == "device") {
        int type = 0;
        got = loop.repository.GetDeviceType(&type);
        text = QString::number(type);
    } else {
        got = operation == "restart" ? loop.repository.RestartChip()
                                     : loop.repository.FirmwareUpgradeWithReader();
        // A command sent late would otherwise miss the count of written ones below.
        loop.waitIdle();
        text = QStringLiteral("%1, %2 sent")
                   .arg(loop.chip.mode() == SimChip::Mode::Application ? "application"
                                                                         : "bootloader")
                   .arg(loop.written().size());
    }
    QCOMPARE(got, result);
    QCOMPARE(text, output);
}

void TestLinkUpgrade::legacyBurnStaysInItsSlot_data()
{
    QTest::addColumn<QList<SimChip::FlashImage>>("images");
    QTest::addColumn<MrnBuilder::Section>("section");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("burnt");
    QTest::addColumn<QString>("line");

    // Three images side by side, one sector each.
    const QList<SimChip::FlashImage> sectors{{9, 0x10000, 0x10000}, {6, 0x20000, 0x10000}, {12, 0x30000, 0x10000}};
    // Slots of 96 KiB: the MAC slot starts half way into the sector where the
    // application's slot ends.
    const QList<SimChip::FlashImage> wide{{9, 0x10000, 0x18000}, {6, 0x28000, 0x18000}, {12, 0x40000, 0x10000}};

    // Its end, 0x10000 + 0x10000, is exactly the end of the one-sector slot: a full slot is
    // allowed.
    MrnBuilder::Section fits;
    fits.typeByte = MrnBuilder::Application;
    fits.data = MrnBuilder::image(0x10000, 5);
    QTest::newRow("a section that fills its slot exactly is burnt")
        << sectors << fits << 0 << true << QString();

    MrnBuilder::Section oversize = fits;
    oversize.data = MrnBuilder::image(0x10000 + 2048, 5);
    QTest::newRow("a section longer than its slot")
        << sectors << oversize << 1 << false
        << "BurnImage: image of 67584 bytes does not fit its 65536-byte flash slot";

    MrnBuilder::Section mac;
    mac.typeByte = MrnBuilder::Mac;
    mac.data = MrnBuilder::image(0x10000 + 1, 7);
    QTest::newRow("a MAC section one byte longer than its slot")
        << sectors << mac << 1 << false
        << "BurnImage: image of 65537 bytes does not fit its 65536-byte flash slot";

    // The file holds 0x3000 bytes of a declared 0x8000. It must be found short before anything is
    // erased, as the flash is expected unchanged.
    MrnBuilder::Section cut = fits;
    cut.data = MrnBuilder::image(0x3000, 5);
    cut.declaredSize = 0x8000;
    QTest::newRow("a section the file holds only part of")
        << sectors << cut << 2 << false << "BurnImage: firmware file ends before the image";

    // 65535 of 65536 bytes: a single missing byte at the end is enough to refuse the section.
    MrnBuilder::Section oneShort = fits;
    oneShort.declaredSize = 0x10000;
    oneShort.data = MrnBuilder::image(0x10000 - 1, 5);
    QTest::newRow("a section one byte short in the file")
        << sectors << oneShort << 2 << false << "BurnImage: firmware file ends before the image";

    // In the 96 KiB slot this erases 0x10000 to 0x20000, which stays before the slot's end at
    // 0x28000.
    QTest::newRow("a section of whole sectors inside a 96 KiB slot is burnt")
        << wide << fits << 0 << true << QString();

    // 69632 bytes from 0x10000 end at 0x21000. Erasing works in whole 64 KiB sectors, so it would
    // run to 0x30000, past the slot's end at 0x28000 and into the MAC slot.
    MrnBuilder::Section partSector = fits;
    partSector.data = MrnBuilder::image(68 * 1024, 5);
    QTest::newRow("a 68 KiB section in a 96 KiB slot")
        << wide << partSector << 1 << false
        << "BurnImage: erasing the image of 69632 bytes at 0x10000 clears 0x10000..0x30000, "
           "outside its flash slot 0x10000..0x28000";

    // The image itself fits, ending at 0x28000, but that is the middle of a sector, so the erase
    // would again reach 0x30000.
    MrnBuilder::Section exact = fits;
    exact.data = MrnBuilder::image(0x18000, 5);
    QTest::newRow("a section that fills a 96 KiB slot exactly")
        << wide << exact << 1 << false
        << "BurnImage: erasing the image of 98304 bytes at 0x10000 clears 0x10000..0x30000, "
           "outside its flash slot 0x10000..0x28000";

    // Erasing at 0x28000 has to start with the sector at 0x20000, which still holds the end of the
    // application's slot.
    MrnBuilder::Section small = mac;
    small.data = MrnBuilder::image(0x1000, 7);
    QTest::newRow("a MAC section in a slot that starts inside a sector")
        << wide << small << 1 << false
        << "BurnImage: erasing the image of 4096 bytes at 0x28000 clears 0x20000..0x30000, "
           "outside its flash slot 0x28000..0x40000";
}

// The legacy path burns one image and must leave every byte outside its slot,
// and its own slot when it refuses, as it was. A refused section erased nothing,
// so the chip goes on running its old application under its old version.
void TestLinkUpgrade::legacyBurnStaysInItsSlot()
{
    QFETCH(QList<SimChip::FlashImage>, images);
    QFETCH(MrnBuilder::Section, section);
    QFETCH(int, result);
    QFETCH(bool, burnt);
    QFETCH(QString, line);

    UpgradeLoop loop;
    loop.chip.setSide(MrnBuilder::Transmitter);
    // Forces the legacy path, the one under test here.
    loop.chip.addRule(rule(ChipRule::Nack, 3001, -1));
    loop.chip.setLookupTable(images);
    // Fills each slot with contents of its own, so a stray erase or write in a neighbour shows.
    for (const SimChip::FlashImage& image : images)
        loop.chip.setFlash(image.address, MrnBuilder::image(int(image.size), quint8(0x20 + image.id)));
    const QByteArray before = loop.chip.flash(0, SimChip::kFlashSize);

    const QByteArray file = MrnBuilder().setVersion(kFileVersion).addSection(section).build();
    const int got = loop.upgrade(file, 2);
    loop.waitIdle();

    const int target = section.typeByte == MrnBuilder::Mac ? 6 : 9;
    SimChip::FlashImage slot;
    for (const SimChip::FlashImage& image : images) {
        if (image.id == target)
            slot = image;
    }
    const QByteArray now = loop.chip.flash(0, SimChip::kFlashSize);
    QVERIFY2(now.left(int(slot.address)) == before.left(int(slot.address)), "flash before the slot changed");
    const int slotEnd = int(slot.address + slot.size);
    QVERIFY2(now.mid(slotEnd) == before.mid(slotEnd), "flash after the slot changed");
    // Only the section's own bytes are compared; the rest of the slot may have been erased with
    // them.
    if (burnt)
        QVERIFY(now.mid(int(slot.address), section.data.size()) == section.data);
    else
        QVERIFY2(now == before, "the refused section's own slot changed");
    QCOMPARE(got, result);

    // After a refusal the chip has its old version, not the invalid one that a failed quick burn
    // leaves.
    QCOMPARE(loop.chip.mrnVersion().toHex(' '), (burnt ? kFileVersion : kChipVersion).toHex(' '));
    QVERIFY(loop.chip.mode() == SimChip::Mode::Application);
    QCOMPARE(loop.chip.appBootSource(), 0);
    QCOMPARE(loop.chip.macBootSource(), 0);
    // And it answers so.
    bool inBootloader = true;
    int mode = -1;
    QCOMPARE(loop.repository.IsBootloader(&inBootloader, &mode), 0);
    QVERIFY(!inBootloader);
    char text[16] = {};
    QCOMPARE(loop.repository.GetMrnVersion(text, sizeof text), 0);
    // Three of the four version bytes are printed: 05060708 gives 5.6.7 and 01000000 gives 1.0.0.
    QCOMPARE(QString::fromLatin1(text), QString::fromLatin1(burnt ? "5.6.7" : "1.0.0"));
    // The reason must be logged exactly once; if it is not, the whole log is printed.
    if (!line.isEmpty())
        QVERIFY2(loop.log.count(line) == 1, qPrintable(loop.log.lines().join(QString())));
    // A refusal is recorded as a failed burn of that image, although nothing was erased.
    QCOMPARE(loop.record.stage, burnt ? 0 : int(target == 6 ? LastCommandRecord::MacBurnFailed
                                                            : LastCommandRecord::ApplicationBurnFailed));
}

QTEST_GUILESS_MAIN(TestLinkUpgrade)
#include "tst_linkupgrade.moc"
