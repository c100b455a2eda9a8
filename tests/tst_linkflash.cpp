/*
 * Runs the flash operations of FirmwareUpgradeApi, and the lookup table read through them, against
 * a simulated chip in its bootloader. Each test builds its own loop, so no flash contents, rules
 * or packets carry over. Faults are set up as chip rules before the call, and the call is then
 * judged by its result together with the packets sent, the log or the flash. The helpers turn the
 * recorded packets into commands, addresses and chunk numbers. Where packets are counted after a
 * set-up, clearWritten separates the two, so its place matters.
 */
#include "linkloop.h"

#include "firmwarereader.h"
#include "firmwareupgradeapi.h"

#include <QtTest>

#include <algorithm>
#include <cstring>

using linkloop::LinkLoop;
using linkloop::LogCapture;
using sim::ChipRule;

namespace {

constexpr uint16_t kReadConfiguration = 15;
constexpr uint16_t kReadFlash = 16;
constexpr uint16_t kWriteConfiguration = 9;
constexpr uint16_t kWriteData = 10;
constexpr uint16_t kEraseSector = 18;
constexpr uint16_t kBoardChecksum = 20;

uint32_t le32(const QByteArray& bytes, int at)
{
    return uint32_t(uint8_t(bytes.at(at))) | uint32_t(uint8_t(bytes.at(at + 1))) << 8
        | uint32_t(uint8_t(bytes.at(at + 2))) << 16 | uint32_t(uint8_t(bytes.at(at + 3))) << 24;
}

bool isQuickBurn(const QByteArray& packet)
{
    // A1 A2, two index bytes and 256 payload bytes make 260, and three more bytes follow. The size
    // is tested first, so the byte accesses stay in range for short packets.
    return packet.size() == 263 && uint8_t(packet.at(0)) == 0xA1 && uint8_t(packet.at(1)) == 0xA2;
}

uint16_t quickIndex(const QByteArray& packet)
{
    // Low byte first, so 04 01 is chunk 260. The caller must have checked the packet with
    // isQuickBurn, as the size is not tested here.
    return uint16_t(uint8_t(packet.at(2)) | uint8_t(packet.at(3)) << 8);
}

// What the chip was sent, one bootloader packet a line.
struct Sent
{
    int kind;
    int command;
    QByteArray fields;  // between the command and the checksum
};

QList<Sent> bootloaderPackets(const QList<QByteArray>& written)
{
    QList<Sent> out;
    for (const QByteArray& p : written) {
        // Leaves only bootloader packets: quick burn packets are skipped, and so are those
        // starting 02 A1. The size test stands before the byte accesses and ensures room for kind,
        // command and checksum.
        if (isQuickBurn(p) || p.size() < 4 || (uint8_t(p.at(0)) == 0x02 && uint8_t(p.at(1)) == 0xA1))
            continue;
        // The command is stored low byte first, so 12 00 is 18, the sector erase. Four bytes are
        // not fields, which leaves an empty array for a packet of exactly four.
        out << Sent{uint8_t(p.at(0)), int(uint8_t(p.at(1)) | uint8_t(p.at(2)) << 8), p.mid(3, p.size() - 4)};
    }
    return out;
}

// The (address, length) of every short write of `command`.
QList<QPair<uint32_t, uint32_t>> configurations(const QList<QByteArray>& written, int command)
{
    QList<QPair<uint32_t, uint32_t>> out;
    // Nine bytes of fields are one leading byte, then the address at 1 and the length at 5, four
    // bytes each. Packets of another size are passed over without notice, so compare the whole
    // list and not just its entries.
    for (const Sent& s : bootloaderPackets(written))
        if (s.kind == BOOTLOADER_PACKET_SHORT_WRITE && s.command == command && s.fields.size() == 9)
            out << qMakePair(le32(s.fields, 1), le32(s.fields, 5));
    return out;
}

QList<uint32_t> erasedSectors(const QList<QByteArray>& written)
{
    QList<uint32_t> out;
    // Here the fields are one leading byte and the address alone, five bytes in all.
    for (const Sent& s : bootloaderPackets(written))
        if (s.kind == BOOTLOADER_PACKET_SHORT_WRITE && s.command == kEraseSector && s.fields.size() == 5)
            out << le32(s.fields, 1);
    return out;
}

int countCommand(const QList<QByteArray>& written, int kind, int command)
{
    int n = 0;
    for (const Sent& s : bootloaderPackets(written))
        n += s.kind == kind && s.command == command ? 1 : 0;
    return n;
}

QList<uint16_t> chunksSent(const QList<QByteArray>& written)
{
    QList<uint16_t> out;
    // Numbers from kFinishStay upward are not data chunks and are left out. Order and repeats are
    // kept, so a chunk sent twice shows twice.
    for (const QByteArray& p : written)
        if (isQuickBurn(p) && quickIndex(p) < QuickBurnPacket::kFinishStay)
            out << quickIndex(p);
    return out;
}

QByteArray pattern(int n, int seed)
{
    QByteArray bytes(n, Qt::Uninitialized);
    // Without the `i >> 8` term every block of 256 bytes would be the same, and a chunk written to
    // the wrong place would go unseen. With seed 1, byte 0 is 17 and byte 256 is 18.
    for (int i = 0; i < n; ++i)
        bytes[i] = char((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
    return bytes;
}

// An image in host memory, read the way the library reads files.
struct Image
{
    // The reader's callback keeps a pointer to this object, so an Image must stay where it was
    // built: a copy would go on reading the bytes of the first one.
    explicit Image(QByteArray bytes_)
        : bytes(std::move(bytes_)),
          reader([this](uint32_t offset, uint8_t* buffer, uint32_t length, void*) -> uint32_t {
              // Reads past the end return 0, and a read that crosses the end is cut short. For 600
              // bytes, asking for 256 at offset 512 gives 88. The check also keeps the subtraction
              // below from wrapping round.
              if (offset >= uint32_t(bytes.size()))
                  return 0;
              const uint32_t n = std::min(length, uint32_t(bytes.size()) - offset);
              std::memcpy(buffer, bytes.constData() + offset, n);
              return n;
          }, nullptr)
    {
    }
    QByteArray bytes;
    FirmwareReader reader;
};

// The workers with the flash operations over them, the chip in its bootloader.
struct FlashLoop : LinkLoop
{
    // The base class is built first, so the memory and both workers exist by the time the api is
    // given pointers to them.
    FlashLoop() : api(&memory, &bootloader, &app, config.LogFlag())
    {
        chip.setMode(sim::SimChip::Mode::Bootloader);
    }
    FirmwareUpgradeApi api;
};

ChipRule rule(ChipRule::Kind kind, int times, int command = -1)
{
    ChipRule r;
    r.kind = kind;
    r.times = times;
    r.command = command;
    return r;
}

// Reflected CRC-32 without the final inversion, bit by bit.
uint32_t crc32Plain(const QByteArray& bytes)
{
    // The register also starts at zero, unlike the common CRC-32, which starts with all bits set.
    // An empty input therefore gives 0, and so does any run of zero bytes.
    uint32_t crc = 0;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int b = 0; b < 8; ++b)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

uint8_t crc8Plain(const QByteArray& bytes)
{
    uint8_t crc = 0;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int b = 0; b < 8; ++b)
            crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The chip's answer to the missing-chunk question with `extra` added to its count.
QByteArray inflatedCount(QByteArray packet, int extra)
{
    // Bytes 10 and 11 hold the command, FE FF for 0xFFFE, and the count follows at 12 and 13. The
    // size test makes sure that these and a checksum byte behind them are present.
    const bool missingAnswer = packet.size() > 14 && uint8_t(packet.at(0)) == 0x02
        && uint8_t(packet.at(1)) == 0xA1 && packet.at(2) == 3 && uint8_t(packet.at(10)) == 0xFE
        && uint8_t(packet.at(11)) == 0xFF;
    if (!missingAnswer)
        return packet;
    const int count = uint8_t(packet.at(12)) | uint8_t(packet.at(13)) << 8;
    // A count of zero passes unchanged, so the answer that nothing is missing still arrives as
    // such after the repair.
    if (count == 0)
        return packet;
    // A count of 3 with 30 extra becomes 33, stored as 21 00, while the list behind it still holds
    // three numbers.
    packet[12] = char((count + extra) & 0xFF);
    packet[13] = char((count + extra) >> 8);
    // The checksum is made again over the changed bytes. Otherwise the packet would count as
    // damaged, and the oversized count would never be looked at.
    packet[packet.size() - 1] = char(crc8Plain(packet.left(packet.size() - 1)));
    return packet;
}

QByteArray bytesOf(const ByteBuffer& buffer)
{
    return QByteArray(reinterpret_cast<const char*>(buffer.Data()), int(buffer.Length()));
}

} // namespace

// Lets a rule kind be a column of test data and be read back by QFETCH. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(ChipRule::Kind)

class TestLinkFlash : public QObject
{
    Q_OBJECT

private slots:
    void readFragmentInBlocks();
    void eraseWholeSectors();
    void erasedSpanIsWhatTheChipClears_data();
    void erasedSpanIsWhatTheChipClears();
    void verifyRetries_data();
    void verifyRetries();
    void rawWriteUnverified();
    void chunksOfAnImage();
    void repairDroppedChunks_data();
    void repairDroppedChunks();
    void oversizedMissingCount();
    void beginAnswers_data();
    void beginAnswers();
    void lookupTable();
    void lookupTableBadCrc();
    void emptyDataPacketsEndTheRead_data();
    void emptyDataPacketsEndTheRead();
};

void TestLinkFlash::readFragmentInBlocks()
{
    FlashLoop loop;
    const uint32_t address = 0x30000;
    Image image(pattern(2500, 1));
    QCOMPARE(loop.api.EraseFlash(address, 2500), 0);
    QCOMPARE(loop.api.WriteFragment(address, 2500, image.reader, false), 0);
    // Drops the packets of the erase and the write, so the lists below show only what ReadFragment
    // sent.
    loop.clearWritten();

    ByteBuffer out(&loop.memory);
    QCOMPARE(loop.api.ReadFragment(address, 2500, out), 0);
    QCOMPARE(bytesOf(out), image.bytes);
    // 2500 bytes are read as 1024, 1024 and 452. Each block is configured by its own address and
    // length and then fetched with one read command.
    const QList<QPair<uint32_t, uint32_t>> expected = {
        {address, 1024}, {address + 1024, 1024}, {address + 2048, 452}};
    QCOMPARE(configurations(loop.written(), kReadConfiguration), expected);
    QCOMPARE(countCommand(loop.written(), BOOTLOADER_PACKET_READ, kReadFlash), 3);
}

void TestLinkFlash::eraseWholeSectors()
{
    FlashLoop loop;
    const uint32_t address = 0x40000;
    // Something to erase in the partial last sector.
    Image image(pattern(16, 2));
    // Goes straight to the bootloader worker to program the last 16 bytes of the third sector,
    // 0x6FFF0 to 0x6FFFF, far behind the range erased below.
    QCOMPARE(loop.api.SetWriteConfiguration(address + 0x2FFF0, 16), 0);
    ByteBuffer block(&loop.memory, reinterpret_cast<const uint8_t*>(image.bytes.constData()), 16);
    QCOMPARE(loop.bootloader.WriteData(block), 0);
    QCOMPARE(loop.chip.flash(address + 0x2FFF0, 16), image.bytes);
    loop.clearWritten();

    // One byte more than two sectors of 0x10000, so a third address, 0x60000, has to be sent.
    QCOMPARE(loop.api.EraseFlash(address, 0x20001), 0);
    const QList<uint32_t> expected = {address, address + 0x10000, address + 0x20000};
    QCOMPARE(erasedSectors(loop.written()), expected);
    // The chip clears whole sectors, so these bytes go too, although the request ended at 0x60001.
    QCOMPARE(loop.chip.flash(address + 0x2FFF0, 16), QByteArray(16, '\xff'));
}

void TestLinkFlash::erasedSpanIsWhatTheChipClears_data()
{
    QTest::addColumn<uint32_t>("address");
    QTest::addColumn<uint32_t>("count");

    QTest::newRow("whole sectors") << uint32_t(0x40000) << uint32_t(0x20000);
    QTest::newRow("a partial last sector") << uint32_t(0x40000) << uint32_t(0x20001);
    QTest::newRow("one byte") << uint32_t(0x40000) << uint32_t(1);
    QTest::newRow("a start inside a sector") << uint32_t(0x48000) << uint32_t(0x1000);
    // Addresses go out in steps of 0x10000 from the start: 0x48000 and 0x58000 for this count. The
    // chip clears the sector around each, which makes the span 0x40000 up to, not including,
    // 0x60000.
    QTest::newRow("a start inside a sector, two addresses") << uint32_t(0x48000) << uint32_t(0x11000);
    // The second address sent lies in the sector after the first, so the tail
    // past it stays as it was.
    QTest::newRow("a start inside a sector, tail not reached") << uint32_t(0x48000) << uint32_t(0x19000);
    // With nothing erased the flash stays all zero, so the span has to be empty: any byte in it
    // would be compared with 0xFF.
    QTest::newRow("nothing") << uint32_t(0x40000) << uint32_t(0);
}

// The span the burn checks against a slot is the flash the chip really clears.
void TestLinkFlash::erasedSpanIsWhatTheChipClears()
{
    QFETCH(uint32_t, address);
    QFETCH(uint32_t, count);

    FlashLoop loop;
    // Zeros everywhere make each cleared byte stand out as 0xFF. The megabyte reaches well past
    // the highest address in the table.
    const QByteArray programmed(0x100000, '\0');
    loop.chip.setFlash(0, programmed);
    QCOMPARE(loop.api.EraseFlash(address, count), 0);

    uint64_t first = 0;
    uint64_t end = 0;
    FirmwareUpgradeApi::ErasedSpan(address, count, &first, &end);
    const QByteArray now = loop.chip.flash(0, uint32_t(programmed.size()));
    // The flash is compared in three parts: before, inside and after the span. A span that is too
    // short fails on the outer parts and one that is too long fails on the inner part. `end` is
    // the first address behind it.
    QCOMPARE(now.left(int(first)), programmed.left(int(first)));
    QCOMPARE(now.mid(int(first), int(end - first)), QByteArray(int(end - first), '\xff'));
    QCOMPARE(now.mid(int(end)), programmed.mid(int(end)));
}

void TestLinkFlash::verifyRetries_data()
{
    QTest::addColumn<int>("corruptions");
    QTest::addColumn<int>("result");

    QTest::newRow("passes at once") << 0 << 0;
    QTest::newRow("fails twice, then passes") << 2 << 0;
    QTest::newRow("fails three times") << 3 << 1;
}

// Block 1 of three is corrupted in flash the given number of times.
void TestLinkFlash::verifyRetries()
{
    QFETCH(int, corruptions);
    QFETCH(int, result);

    FlashLoop loop;
    const uint32_t address = 0x50000;
    // 3000 bytes make three blocks of 1024, 1024 and 952, numbered from 0, so the rule below hits
    // the middle one.
    Image image(pattern(3000, 3));
    QCOMPARE(loop.api.EraseFlash(address, 3000), 0);
    if (corruptions != 0) {
        ChipRule corrupt = rule(ChipRule::CorruptBlock, corruptions);
        corrupt.block = 1;
        loop.chip.addRule(corrupt);
    }
    loop.clearWritten();
    LogCapture& log = loop.log;
    log.clear();

    QCOMPARE(loop.api.WriteFragment(address, 3000, image.reader, false), result);
    QCOMPARE(log.count("FirmwareUpgradeApi::WriteFragment failed to verify written data"),
             corruptions);
    // Each attempt configures its block again; a third failure stops before block 2.
    const QList<QPair<uint32_t, uint32_t>> writes = configurations(loop.written(), kWriteConfiguration);
    // Two corruptions give 3 + 2 = 5 configurations. With three, block 0 takes one and block 1
    // takes three, 4 in all, and the last one sent is still for block 1 at offset 1024.
    QCOMPARE(writes.size(), result == 0 ? 3 + corruptions : 1 + 3);
    QCOMPARE(writes.last().first, address + (result == 0 ? 2048 : 1024));
    if (result == 0)
        QCOMPARE(loop.chip.flash(address, 3000), image.bytes);
}

void TestLinkFlash::rawWriteUnverified()
{
    FlashLoop loop;
    const uint32_t address = 0x60000;
    Image image(pattern(2048, 4));
    QCOMPARE(loop.api.EraseFlash(address, 2048), 0);
    // In raw mode WriteFragment sends no write configuration of its own, so the address and the
    // full length must be set before it is called.
    QCOMPARE(loop.api.SetWriteConfiguration(address, 2048), 0);
    QCOMPARE(loop.api.SetUpgradeState(3), 0);
    loop.clearWritten();

    QCOMPARE(loop.api.WriteFragment(address, 2048, image.reader, true), 0);
    const QList<QByteArray> sent = loop.written();
    // None of the commands for configuring, reading back or checksumming may appear. All that is
    // left is the data itself, 2048 bytes in two writes of 1024.
    QCOMPARE(countCommand(sent, BOOTLOADER_PACKET_SHORT_WRITE, kWriteConfiguration), 0);
    QCOMPARE(countCommand(sent, BOOTLOADER_PACKET_SHORT_WRITE, kReadConfiguration), 0);
    QCOMPARE(countCommand(sent, BOOTLOADER_PACKET_READ, kBoardChecksum), 0);
    QCOMPARE(countCommand(sent, BOOTLOADER_PACKET_READ, kReadFlash), 0);
    QCOMPARE(countCommand(sent, BOOTLOADER_PACKET_WRITE, kWriteData), 2);
}

void TestLinkFlash::chunksOfAnImage()
{
    FlashLoop loop;
    Image image(pattern(600, 5));
    QCOMPARE(loop.api.SendAllChunks(image.reader, 600), 0);

    QList<QByteArray> quick;
    for (const QByteArray& p : loop.written())
        if (isQuickBurn(p))
            quick << p;
    QCOMPARE(quick.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(int(quickIndex(quick.at(i))), i);
        // 600 bytes fill two chunks of 256 and leave 88 for the third. Its other 168 bytes must be
        // zero, because a chunk goes out at full size whatever it carries.
        const int carried = i < 2 ? 256 : 88;
        QCOMPARE(quick.at(i).mid(4, carried), image.bytes.mid(256 * i, carried));
        QCOMPARE(quick.at(i).mid(4 + carried, 256 - carried), QByteArray(256 - carried, '\0'));
    }
}

void TestLinkFlash::repairDroppedChunks_data()
{
    QTest::addColumn<int>("extra");
    QTest::newRow("as reported") << 0;
    QTest::newRow("count claims 30 more than listed") << 30;
}

void TestLinkFlash::repairDroppedChunks()
{
    QFETCH(int, extra);
    FlashLoop loop;
    // Replaces the loop's receiver so that the chip's answers can be altered on their way to the
    // worker. With `extra` at 0 they pass through unchanged.
    loop.setReceiver([&loop, extra](const uint8_t* bytes, uint32_t count) {
        const QByteArray packet =
            inflatedCount(QByteArray(reinterpret_cast<const char*>(bytes), int(count)), extra);
        loop.app.ReceiveData(reinterpret_cast<const uint8_t*>(packet.constData()),
                             uint32_t(packet.size()));
    });
    // 2344 bytes are ten chunks, 0 to 9, the last with only 40 bytes of image. Dropping 1, 4 and 9
    // covers separate gaps as well as that short last chunk.
    Image image(pattern(256 * 9 + 40, 6));
    const uint32_t length = uint32_t(image.bytes.size());
    ChipRule drop = rule(ChipRule::DropChunks, 1);
    drop.chunks = {1, 4, 9};
    loop.chip.addRule(drop);

    QCOMPARE(loop.api.IsQuickBurnSupported(), 0);
    QCOMPARE(loop.api.StartQuickBurn(0, length), 0);
    QCOMPARE(loop.api.BeginQuickBurn(), 0);
    QCOMPARE(loop.api.SendAllChunks(image.reader, length), 0);
    // Placed after the full send, so that only the chunks sent again are counted below.
    loop.clearWritten();
    QCOMPARE(loop.api.RepairMissingChunks(image.reader, length, 0), 0);
    const QList<uint16_t> resent = {1, 4, 9};
    QCOMPARE(chunksSent(loop.written()), resent);
    // The line is expected only when the count claims more than the list holds, here 33 against 3.
    // The space after the number keeps a count of 3 from matching the start of 33.
    QCOMPARE(loop.log.countStartingWith(QStringLiteral("FirmwareUpgradeApi::ResendMissingChunks count %1 ")
                                            .arg(3 + extra)),
             extra != 0 ? 1 : 0);
    QCOMPARE(loop.api.FinishQuickBurn(true), 0);
    QCOMPARE(loop.chip.flash(loop.chip.imageAddress(9), length), image.bytes);
}

// A list that claims more numbers than it holds: only the numbers held count, and
// nothing past them is read, not even a number an earlier pass left in the buffer.
void TestLinkFlash::oversizedMissingCount()
{
    FlashLoop loop;
    Image image(pattern(256 * 6, 7));
    ByteBuffer list(&loop.memory);
    // The first list holds the numbers 1 and 5. The second is shorter: it claims 30 but holds only
    // 1. Chunk 5 exists in this image of six chunks, so reading on into the old bytes would show
    // as an extra chunk sent.
    const uint8_t earlier[] = {2, 0, 1, 0, 5, 0};
    list.Set(earlier, sizeof earlier);
    const uint8_t claims[] = {30, 0, 1, 0};
    list.Set(claims, sizeof claims);
    LogCapture& log = loop.log;
    log.clear();

    QCOMPARE(loop.api.ResendMissingChunks(list, image.reader, 256 * 6, 0), 0);
    const QList<uint16_t> resent = {1};
    QCOMPARE(chunksSent(loop.written()), resent);
    QCOMPARE(log.countStartingWith("FirmwareUpgradeApi::ResendMissingChunks count 30"), 1);
}

void TestLinkFlash::beginAnswers_data()
{
    QTest::addColumn<ChipRule::Kind>("kind");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("begins");

    QTest::newRow("ready at once") << ChipRule::BeginNotReady << 0 << 0 << 1;
    QTest::newRow("ready at the third") << ChipRule::BeginNotReady << 2 << 0 << 3;
    // After five tries the call gives up asking. Five answers of not ready still end in 0, while
    // five silences end in 3, so it matters whether the chip answered at all.
    QTest::newRow("five answers [01]") << ChipRule::BeginNotReady << 5 << 0 << 5;
    QTest::newRow("five silences") << ChipRule::Silence << 5 << 3 << 5;
}

void TestLinkFlash::beginAnswers()
{
    QFETCH(ChipRule::Kind, kind);
    QFETCH(int, times);
    QFETCH(int, result);
    QFETCH(int, begins);

    FlashLoop loop;
    QCOMPARE(loop.api.IsQuickBurnSupported(), 0);
    QCOMPARE(loop.api.StartQuickBurn(0, 1024), 0);
    // The first row adds no rule, so its kind has no effect. The rule is tied to the begin packet
    // and leaves other traffic alone.
    if (times != 0)
        loop.chip.addRule(rule(kind, times, QuickBurnPacket::kBegin));
    loop.clearWritten();

    QCOMPARE(loop.api.BeginQuickBurn(), result);
    int sent = 0;
    for (const QByteArray& p : loop.written())
        sent += isQuickBurn(p) && quickIndex(p) == QuickBurnPacket::kBegin ? 1 : 0;
    QCOMPARE(sent, begins);
}

void TestLinkFlash::lookupTable()
{
    FlashLoop loop;
    FlashLookupTable table(&loop.memory, &loop.api, loop.config.LogFlag());
    // Read has to succeed before Find is used, as it fetches the table the lookups work on.
    QCOMPARE(table.Read(), 0);
    uint32_t address = 0;
    uint32_t size = 0;
    QCOMPARE(table.Find(FlashLookupTable::kApplicationImage, &address, &size), 0);
    QCOMPARE(address, loop.chip.imageAddress(9));
    QCOMPARE(table.Find(FlashLookupTable::kMacImage, &address, &size), 0);
    QCOMPARE(address, loop.chip.imageAddress(6));
    // No entry has this number, and the lookup reports that with 1.
    QCOMPARE(table.Find(77, &address, &size), 1);
}

void TestLinkFlash::lookupTableBadCrc()
{
    FlashLoop loop;
    loop.chip.addRule(rule(ChipRule::BadTableCrc, -1));
    LogCapture& log = loop.log;
    log.clear();
    FlashLookupTable table(&loop.memory, &loop.api, loop.config.LogFlag());
    QCOMPARE(table.Read(), 1);

    // The nine bytes at 512 are the header: the table's length at 2 and its CRC at 5, both low
    // byte first. The table itself follows at 512 + 9 = 521.
    const QByteArray header = loop.chip.flash(512, 9);
    const uint32_t length = uint32_t(uint8_t(header.at(2)) | uint8_t(header.at(3)) << 8);
    // The table in flash is sound; its CRC's low byte arrives flipped.
    const uint32_t computed = crc32Plain(loop.chip.flash(521, length));
    QCOMPARE(le32(header, 5), computed);
    // XOR with 0xFF turns over the low eight bits only. The log names this received value as
    // expected and the one worked out from the table as actual, both in hex without leading zeros.
    const uint32_t stored = computed ^ 0xFF;
    QCOMPARE(log.count(QStringLiteral("FlashLookupTable: incorrect lookup table CRC expected=%1 actual=%2")
                           .arg(stored, 0, 16)
                           .arg(computed, 0, 16)),
             1);
}

void TestLinkFlash::emptyDataPacketsEndTheRead_data()
{
    QTest::addColumn<int>("empty");     // data packets the chip sends without bytes first
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("packets");   // data packets the chip sent
    QTest::addColumn<int>("acks");      // of them, acknowledged: each asks for the next

    QTest::newRow("three empty, then the information") << 3 << 0 << 4 << 4;
    // Seven empty packets are still within the limit. The eighth brings the information and is
    // acknowledged like the others, hence 8 and 8.
    QTest::newRow("seven empty, then the information") << 7 << 0 << 8 << 8;
    // The read ends at the eighth empty packet without acknowledging it, so the chip is not asked
    // for a ninth: 8 packets, 7 acknowledgements.
    QTest::newRow("a thousand empty") << 1000 << 1 << 8 << 7;
}

// A chip that answers a read with empty data packets cannot hold the read open.
void TestLinkFlash::emptyDataPacketsEndTheRead()
{
    QFETCH(int, empty);
    QFETCH(int, result);
    QFETCH(int, packets);
    QFETCH(int, acks);

    FlashLoop loop;
    loop.chip.setSide(2);
    // The rule applies to one read of command 3, and `block` carries the number of empty packets
    // to send first.
    ChipRule r = rule(ChipRule::EmptyData, 1, 3);
    r.block = empty;
    loop.chip.addRule(r);
    LogCapture& log = loop.log;
    log.clear();

    uint8_t type = 0;
    QCOMPARE(loop.api.GetBasicInformation(&type), result);
    // On success the type is the side set on the chip. On failure the variable keeps the 0 it
    // started with.
    QCOMPARE(int(type), result == 0 ? 2 : 0);
    QCOMPARE(loop.chip.packetLog().filter(QStringLiteral("out data 3 seq ")).size(), packets);
    QCOMPARE(countCommand(loop.written(), BOOTLOADER_PACKET_ACK, 3), acks);
    // One read command in every row: neither empty packets nor the failure make the library start
    // the read again.
    QCOMPARE(countCommand(loop.written(), BOOTLOADER_PACKET_READ, 3), 1);
    QCOMPARE(log.count(QStringLiteral("ReadData: 8 data packets without data")), result == 0 ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestLinkFlash)
#include "tst_linkflash.moc"
