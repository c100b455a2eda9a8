#include "businesslogicrepository.h"
#include "firmwarereader.h"
#include "mrnbuilder.h"

#include <QtTest>

namespace {

// A file in memory whose read callback records every call, and which can stop
// delivering after a given number of bytes.
struct MemoryFile
{
    QByteArray bytes;
    int limit = -1;  // total bytes it delivers; -1 all
    QStringList calls;

    LibraryFileReadCallback callback()
    {
        return [this](uint32_t offset, uint8_t* buffer, uint32_t length, void*) -> uint32_t {
            calls << QStringLiteral("%1+%2").arg(offset).arg(length);
            const int end = limit < 0 ? bytes.size() : std::min(limit, int(bytes.size()));
            if (int(offset) >= end)
                return 0;
            const uint32_t n = std::min<uint32_t>(length, uint32_t(end) - offset);
            memcpy(buffer, bytes.constData() + offset, n);
            return n;
        };
    }
};

QByteArray pattern(int n)
{
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = char(i * 7 + i / 256);
    return out;
}

struct ProgressLog final : ProgressInterface
{
    QList<uint32_t> counts;
    void OnProgress(uint32_t bytes) override { counts << bytes; }
};

} // namespace

class TestLinkUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void readerReadsInOrder_data();
    void readerReadsInOrder();
    void readerSkipsByteByByte();
    void readerSeekEmptiesTheBlock();
    void readerReportsRequestedCountsWhileEnabled();

    void headerParses_data();
    void headerParses();
};

void TestLinkUpgrade::readerReadsInOrder_data()
{
    QTest::addColumn<QList<int>>("reads");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<int>>("delivered");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("blocks of 256") << QList<int>{256, 256} << -1 << QList<int>{256, 256}
                                   << QStringList{"0+256", "256+256"};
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
        QByteArray chunk(n, '\xEE');
        const uint32_t r = reader.Read(reinterpret_cast<uint8_t*>(chunk.data()), uint32_t(n));
        counts << int(r);
        got += chunk.left(int(r));
    }
    QCOMPARE(counts, delivered);
    QCOMPARE(file.calls, calls);
    QCOMPARE(got, file.bytes.left(got.size()));
    QCOMPARE(reader.Position(), uint32_t(got.size()));
}

void TestLinkUpgrade::readerSkipsByteByByte()
{
    MemoryFile file{pattern(64), 10, {}};
    FirmwareReader reader(file.callback(), nullptr);
    QCOMPARE(reader.Skip(4), 4u);
    QCOMPARE(file.calls, (QStringList{"0+1", "1+1", "2+1", "3+1"}));
    file.calls.clear();

    // Stops at the first short read, with what it skipped.
    QCOMPARE(reader.Skip(20), 6u);
    QCOMPARE(file.calls.size(), 7);
    QCOMPARE(file.calls.last(), QStringLiteral("10+1"));
    QCOMPARE(reader.Position(), 10u);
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
    reader.SetProgressEnabled(false);
    reader.Read(buffer, 20);
    reader.Skip(3);
    reader.SetProgressEnabled(true);
    reader.Skip(2);
    reader.Read(buffer, 256);  // a short read still reports what was asked
    reader.SetProgressSink(nullptr);
    reader.Read(buffer, 5);
    QCOMPARE(log.counts, (QList<uint32_t>{256, 1, 1, 256}));

    // A new sink switches reporting back on.
    reader.SetProgressEnabled(false);
    reader.SetProgressSink(&log);
    reader.Read(buffer, 7);
    QCOMPARE(log.counts.last(), 7u);
}

void TestLinkUpgrade::headerParses_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("entries");  // "type/device/size" of the parsed entries
    QTest::addColumn<int>("position");         // where the reader stands afterwards

    const QStringList padding{"0/0/0", "0/0/0"};
    MrnBuilder two;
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

    for (quint32 count : {0u, 3u, 15u, 0x10000004u}) {
        MrnBuilder b;
        for (int i = 0; i < 15; ++i)
            b.addSection(0, 1, QByteArray(1, 'a'));
        b.setEntryCount(count);
        QTest::addRow("count %u", count) << b.build() << 1 << QStringList() << 27;
    }

    MrnBuilder trailing;
    MrnBuilder::Section bad;
    bad.data = MrnBuilder::image(10);
    bad.trailing = 0x01000000;  // only the entry's last byte
    trailing.addSection(1, 1, "abc").addSection(bad).addSection(4, 1, "xyz");
    QTest::newRow("non-zero trailing byte")
        << trailing.build() << 1 << QStringList{"1/1/3"} << 256;

    const QByteArray whole = two.build();
    QTest::newRow("file shorter than the fixed bytes") << whole.left(26) << 1 << QStringList()
                                                       << 26;
    QTest::newRow("cut inside the entries") << whole.left(27 + 15 + 7) << 1
                                            << QStringList{"1/2/300"} << 49;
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

QTEST_GUILESS_MAIN(TestLinkUpgrade)
#include "tst_linkupgrade.moc"
