/*
 * Checks the packet library byte by byte: building and parsing packets, checksums, command tokens,
 * splitting and reassembly, trace arguments and log output. The expected bytes are written out by
 * hand or use a separate bitwise CRC-8, so an error in the library's own tables cannot confirm
 * itself. The tests that build packets or buffers draw on one CountingAllocator, and cleanup()
 * requires it to be empty after each test. Command tokens come from a counter shared by all
 * commands, so tests that depend on a token set the counter first.
 */
#include "bytebuffer.h"
#include "crc.h"
#include "librarylog.h"
#include "memorymanagerinterface.h"
#include "packets.h"

#include <QLoggingCategory>
#include <QtTest>

#include <cstdlib>
#include <map>
#include <memory>

namespace {

// Hands out blocks from the C heap and remembers each one, so a test sees every
// byte the library holds and anything it forgets to give back.
class CountingAllocator : public MemoryManagerInterface
{
public:
    void* Allocate(size_t size) override
    {
        // malloc(0) may return null, which would look like a failure, so at least one byte is
        // asked for. The map still records the size the library requested.
        void* p = std::malloc(size ? size : 1);
        live[p] = size;
        ++allocations;
        return p;
    }
    void Free(void* pointer) override
    {
        // On a failure the macro returns from Free() before std::free, so a second free of the
        // same block is reported and not carried out.
        QVERIFY2(live.erase(pointer) == 1, "freed a block it was not given");
        std::free(pointer);
    }
    // Blocks now held, with their requested sizes. cleanup() expects it empty, and the reassembly
    // test adds up the sizes to bound the memory in use.
    std::map<void*, size_t> live;
    int allocations = 0;
};

// Makes a deep copy, so the result outlives the packet that owns the buffer.
QByteArray bytesOf(const ByteBuffer* buffer)
{
    return QByteArray(reinterpret_cast<const char*>(buffer->Data()), int(buffer->Length()));
}

// Points into the array without copying; it is valid only while that array lives and is unchanged.
const uint8_t* u8(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

// Bit by bit, straight from the polynomial, as a check on the table-driven code.
uint8_t referenceCrc8(const QByteArray& bytes)
{
    uint8_t crc = 0;
    for (char c : bytes) {
        // Starts from 0, highest bit first, with no final inversion. For the single byte 01, seven
        // shifts give 80, and the eighth drops the top bit and leaves 07.
        crc ^= uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Global because a Qt message handler is a plain function and has no place for a pointer to the
// test.
QStringList g_messages;
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages << text;
}

} // namespace

class TestLinkPackets : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void builtPacketsAreByteExact_data();
    void builtPacketsAreByteExact();
    void quickBurnChunkIsPaddedAndChecked();
    void checksumsGiveTheirCheckValues_data();
    void checksumsGiveTheirCheckValues();
    void stretchChecksumsAreOnePass();
    void tokensSkip255AndWrap();
    void commandDataIsBoundedUnsent();
    void fragmentsReassembleInOrder_data();
    void fragmentsReassembleInOrder();
    void reassemblyDropsAndBounds();
    void shortInputsReadAsNothing_data();
    void shortInputsReadAsNothing();
    void traceArgumentsStopAtTheEnd();
    void byteDumpsAreBounded();

private:
    CountingAllocator m_allocator;
};

// Qt Test runs this after each test function and each data row, when the packets local to it are
// already destroyed, so a block still listed is a leak from that row.
void TestLinkPackets::cleanup()
{
    // Every packet, fragment and buffer has gone back to the allocator.
    QCOMPARE(m_allocator.live.size(), size_t(0));
}

void TestLinkPackets::builtPacketsAreByteExact_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("expected");
    // The length byte 08 is the five payload bytes plus 3. The token 05 stands at offset 9, and
    // 1002 is 03EA in hex, sent low byte first as EA 03.
    QTest::newRow("READ 1002 token 5") << 0 << QByteArray::fromHex("02A103080100BDFF0205EA031D");
    QTest::newRow("Ack(10,3)") << 1 << QByteArray::fromHex("100A00030091");
    // 01 00 0A  4 bytes of 0x20 little-endian, CRC-8 of the seven.
    QTest::newRow("Write(10, 32)") << 2
        << QByteArray::fromHex("01" "0A00" "20000000") + char(referenceCrc8(QByteArray::fromHex("010A0020000000")));
    // 258 is also 0x0102, so both fields read 02 01; 16 becomes 10 00. The CRC-8 covers everything
    // before it.
    QTest::newRow("Nack(16, 258, 0x0102)") << 3
        << QByteArray::fromHex("11" "1000" "0201" "0201") + char(referenceCrc8(QByteArray::fromHex("11100002010201")));
    // The 02 before AB CD counts the data bytes.
    QTest::newRow("Data(10, 7, AB CD)") << 4
        << QByteArray::fromHex("04" "0A00" "0700" "02" "ABCD") + char(referenceCrc8(QByteArray::fromHex("040A00070002ABCD")));
}

void TestLinkPackets::builtPacketsAreByteExact()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, expected);
    const uint8_t data[] = {0xAB, 0xCD};
    std::unique_ptr<PacketInterface> packet;
    switch (kind) {
    case 0:
        // The token is part of the expected bytes, so the shared counter is set just before the
        // command is built.
        SetCommandToken(5);
        packet = std::make_unique<Command>(&m_allocator, 1002, COMMAND_TYPE_READ, nullptr, 0);
        break;
    case 1: packet = std::make_unique<AckPacket>(&m_allocator, 10, 3); break;
    case 2: packet = std::make_unique<WritePacket>(&m_allocator, 10, 32); break;
    case 3: packet = std::make_unique<NackPacket>(&m_allocator, 16, 258, 0x0102); break;
    case 4: packet = std::make_unique<DataPacket>(&m_allocator, 10, 7, data, 2); break;
    }
    // A row with a kind the switch does not know leaves the pointer null and stops here.
    QVERIFY(packet);
    QCOMPARE(bytesOf(packet->Serialize()).toHex(' '), expected.toHex(' '));
}

void TestLinkPackets::quickBurnChunkIsPaddedAndChecked()
{
    QByteArray chunk;
    for (int i = 0; i < 17; ++i)
        chunk.append(char(0x30 + i));
    // The packet has a fixed size whatever the chunk holds: 2 marker bytes, 2 for the index, 256
    // of data, 1 CRC and 2 closing bytes make 263.
    QuickBurnPacket packet(&m_allocator, 0x0102, u8(chunk), uint32_t(chunk.size()));
    const QByteArray bytes = bytesOf(packet.Serialize());
    QCOMPARE(bytes.size(), 263);
    QCOMPARE(bytes.left(4).toHex(), QByteArray("a1a20201"));
    QCOMPARE(bytes.mid(4, 17), chunk);
    // The 17 data bytes end at offset 21, and zeros fill the other 239 up to the CRC at 260.
    QCOMPARE(bytes.mid(21, 239), QByteArray(239, '\0'));
    // The CRC covers the index and the padded data, 2 + 256 bytes, but not the markers at either
    // end.
    QCOMPARE(uint8_t(bytes[260]), referenceCrc8(bytes.mid(2, 258)));
    QCOMPARE(bytes.right(2).toHex(), QByteArray("b1b2"));
    QCOMPARE(packet.Index(), uint16_t(0x0102));

    // The control packets, one data byte 0 each.
    const struct { uint16_t index; uint8_t crc; } controls[] = {
        {QuickBurnPacket::kBegin, 0xFA}, {QuickBurnPacket::kMissingChunks, 0xEC},
        {QuickBurnPacket::kFinish, 0xC0}, {QuickBurnPacket::kFinishStay, 0xA2}};
    const uint8_t zero = 0;
    for (const auto& control : controls) {
        // Control packets use special index values in place of a chunk number and have the same
        // layout as data chunks.
        QuickBurnPacket c(&m_allocator, control.index, &zero, 1);
        const QByteArray b = bytesOf(c.Serialize());
        QCOMPARE(uint8_t(b[260]), control.crc);
        if (control.index == QuickBurnPacket::kBegin)
            QCOMPARE(b, QByteArray::fromHex("A1A2FFFF") + QByteArray(256, '\0') + QByteArray::fromHex("FAB1B2"));
    }
}

void TestLinkPackets::checksumsGiveTheirCheckValues_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<uint>("crc8");
    QTest::addColumn<uint>("crc32From0");
    QTest::addColumn<uint>("crc32Standard");
    QTest::newRow("check string") << QByteArray("123456789") << 0xF4u << 0x2DFD2D88u << 0xCBF43926u;
    // With no input the value passes through unchanged: 0 stays 0, and the standard form inverts
    // its seed of all ones back to 0.
    QTest::newRow("empty") << QByteArray() << 0u << 0u << 0u;
    QTest::newRow("one byte") << QByteArray("a") << uint(referenceCrc8("a")) << 0x3AB551CEu << 0xE8B7BE43u;
}

void TestLinkPackets::checksumsGiveTheirCheckValues()
{
    QFETCH(QByteArray, input);
    QFETCH(uint, crc8);
    QFETCH(uint, crc32From0);
    QFETCH(uint, crc32Standard);
    const uint32_t n = uint32_t(input.size());
    QCOMPARE(uint(Crc8(u8(input), n)), crc8);
    // The function applies no inversion of its own, so a seed of 0 gives a value different from
    // the usual CRC-32 for the same text.
    QCOMPARE(uint(Crc32Update(0, u8(input), n)), crc32From0);
    // Seeded and finished by the caller it is the usual CRC-32.
    QCOMPARE(uint(Crc32Update(0xFFFFFFFFu, u8(input), n) ^ 0xFFFFFFFFu), crc32Standard);
    // Continuing from a value is the same as one pass.
    if (n > 1) {
        // The nine-byte check string is split into 4 and 5. The returned value is the whole state,
        // so it can be handed to the next call as it is.
        const uint32_t half = Crc32Update(0, u8(input), n / 2);
        QCOMPARE(uint(Crc32Update(half, u8(input) + n / 2, n - n / 2)), crc32From0);
    }
}

// The window's CRC of every stretch up to the longest, starting anywhere in more than a
// window's worth of stream, is the CRC of one pass over it; ends are asked both ways.
void TestLinkPackets::stretchChecksumsAreOnePass()
{
    QByteArray stream(1400, '\0');
    uint32_t state = 12345;
    for (char& byte : stream) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 16);
    }
    // The window begins at offset 3, so positions in the stream and positions in the window
    // differ.
    const uint32_t first = 3;
    Crc8Window window(u8(stream), first);
    // The last start that leaves room for the longest stretch inside the stream.
    const uint32_t lastBegin = uint32_t(stream.size()) - Crc8Window::kLongest;
    // The step is 1 or 2, giving starts of 3, 4, 6, 7, 9 and so on. They only move forward, and
    // they include odd and even ones, which the next loop treats differently.
    for (uint32_t begin = first; begin <= lastBegin; begin += 1 + begin % 3) {
        for (uint32_t n = 0; n <= Crc8Window::kLongest; ++n) {
            // Odd starts ask for the longest stretch first and shrink, even starts grow from
            // nothing, so the answer must not depend on the order of the ends.
            const uint32_t length = begin % 2 ? Crc8Window::kLongest - n : n;
            const uint8_t expected = Crc8(u8(stream) + begin, length);
            if (window.Of(begin, begin + length) != expected)
                QFAIL(qPrintable(QStringLiteral("%1 bytes from %2").arg(length).arg(begin)));
        }
    }
}

// 255 is not used as a token. Starting from 0, the commands carry 0 to 254, then 0 where 255 would
// have been, then 0 again as the counter wraps, then 1. Two neighbouring commands can therefore
// share token 0.
void TestLinkPackets::tokensSkip255AndWrap()
{
    SetCommandToken(0);
    QVector<int> tokens;
    for (int i = 0; i < 260; ++i) {
        Command command(&m_allocator, 316, COMMAND_TYPE_READ, nullptr, 0);
        tokens << command.Token();
        // The token the object reports must also be the one in the bytes, at offset 9.
        QCOMPARE(int(command.Serialize()->At(9)), tokens.last());
    }
    QVERIFY(!tokens.contains(255));
    QCOMPARE(tokens[254], 254);
    QCOMPARE(tokens[255], 0); // the 256th
    QCOMPARE(tokens[256], 0); // the 257th
    QCOMPARE(tokens[257], 1);
}

void TestLinkPackets::commandDataIsBoundedUnsent()
{
    SetCommandToken(40);
    const QByteArray data(248, '\x5A');
    Command tooLong(&m_allocator, 97, COMMAND_TYPE_WRITE, u8(data), 248);
    QVERIFY(!Command::Fits(248));
    // Data that does not fit gives an empty packet and not a cut one, and it takes no token: the
    // counter still stands at 40.
    QCOMPARE(tooLong.Serialize()->Length(), 0u);
    QCOMPARE(PeekCommandToken(), uint8_t(40));

    // 247 bytes is the most a length byte can announce: 252 payload bytes, 255.
    Command longest(&m_allocator, 97, COMMAND_TYPE_WRITE, u8(data), 247);
    const ByteBuffer* bytes = longest.Serialize();
    // 247 data bytes and a five-byte command header make 252 payload bytes; eight bytes of framing
    // bring the packet to 260.
    QCOMPARE(bytes->Length(), 260u);
    QCOMPARE(int(bytes->At(3)), 255);
    QCOMPARE(longest.DataLength(), 247u);
    QVERIFY(longest.HeaderValid());
    QVERIFY(longest.TrailerValid());
    // The rejected command left 40 unused, so this one gets it.
    QCOMPARE(longest.Token(), uint8_t(40));
}

void TestLinkPackets::fragmentsReassembleInOrder_data()
{
    QTest::addColumn<uint>("maximumSize");
    QTest::addColumn<int>("payloadLength");
    QTest::addColumn<QVector<int>>("pieces");
    // A maximum of 0 means no splitting, and all 200 bytes travel in one piece.
    QTest::newRow("worker's S = 0, whole") << 0u << 200 << QVector<int>{200};
    // The maximum counts the whole fragment: 20 less 8 bytes of framing leaves 12 for payload, so
    // 30 bytes split into 12, 12 and 6.
    QTest::newRow("three pieces") << 20u << 30 << QVector<int>{12, 12, 6};
    // A payload that divides evenly must not be followed by an empty third piece.
    QTest::newRow("exact pieces") << 20u << 24 << QVector<int>{12, 12};
}

void TestLinkPackets::fragmentsReassembleInOrder()
{
    QFETCH(uint, maximumSize);
    QFETCH(int, payloadLength);
    QFETCH(QVector<int>, pieces);
    QByteArray payload;
    // Every byte holds its own position, so pieces joined in the wrong order would show.
    for (int i = 0; i < payloadLength; ++i)
        payload.append(char(i));
    ApplicationPacket packet(&m_allocator, APPLICATION_PACKET_DATA_TRANSFER, 1, 0, u8(payload),
                             uint32_t(payload.size()));
    packet.Serialize();

    PacketFragmenter fragmenter(&m_allocator, maximumSize);
    PacketAssembler assembler(&m_allocator);
    QCOMPARE(int(fragmenter.Begin(&packet)), pieces.size());
    QVector<bool> completes;
    for (int i = 0; i < pieces.size(); ++i) {
        // The fragment is not the caller's to delete: nothing here frees it, and cleanup() still
        // has to find the allocator empty.
        ApplicationPacket* fragment = fragmenter.Next();
        const QByteArray wire = bytesOf(fragment->Serialize());
        QCOMPARE(wire.size(), pieces[i] + 8);
        // Offset 4 of the wire bytes holds the number of pieces and offset 5 the index, counted
        // from 0.
        QCOMPARE(int(uint8_t(wire[4])), pieces.size());
        QCOMPARE(int(uint8_t(wire[5])), i);
        QCOMPARE(int(uint8_t(wire[2])), int(APPLICATION_PACKET_DATA_TRANSFER));
        // What the receiver sees is its own buffer, viewed.
        ByteBuffer received(&m_allocator, u8(wire), uint32_t(wire.size()));
        ApplicationPacket view(&m_allocator, &received);
        QVERIFY(view.HeaderValid());
        QVERIFY(view.TrailerValid());
        completes << assembler.Add(&view);
        if (completes.last()) {
            const ApplicationPacket* whole = assembler.Current();
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(whole->Payload()),
                                int(whole->PayloadLength())), payload);
            QCOMPARE(int(whole->Type()), int(APPLICATION_PACKET_DATA_TRANSFER));
        }
    }
    // Add() returns true for the last piece alone; Current() is read as a whole packet only after
    // that.
    QVector<bool> expected(pieces.size(), false);
    expected.last() = true;
    QCOMPARE(completes, expected);
}

void TestLinkPackets::reassemblyDropsAndBounds()
{
    PacketAssembler assembler(&m_allocator);
    // Adds one fragment and returns whether it completed a packet. The fragment and its payload
    // are gone when the helper returns, so the assembler has to keep its own copy of the bytes.
    auto add = [&](uint8_t count, uint8_t index, char fill, int length = 4) {
        const QByteArray payload(length, fill);
        ApplicationPacket fragment(&m_allocator, APPLICATION_PACKET_TRACE, count, index,
                                   u8(payload), uint32_t(length));
        fragment.Serialize();
        return assembler.Add(&fragment);
    };
    auto current = [&] {
        const ApplicationPacket* p = assembler.Current();
        return QByteArray(reinterpret_cast<const char*>(p->Payload()), int(p->PayloadLength()));
    };

    // A new index 0 drops the half-built packet.
    QVERIFY(!add(3, 0, 'a'));
    QVERIFY(!add(3, 1, 'b'));
    QVERIFY(!add(3, 0, 'c'));
    QVERIFY(!add(3, 1, 'd'));
    QVERIFY(add(3, 2, 'e'));
    QCOMPARE(current(), QByteArray("ccccddddeeee"));

    // The first part missing: the later parts make a packet of their own.
    QVERIFY(!add(3, 1, 'f'));
    // Two of three announced parts have arrived, yet the packet counts as complete: the last index
    // ends it, not the number of parts received. A caller can thus be given a packet that lacks
    // its beginning.
    QVERIFY(add(3, 2, 'g'));
    QCOMPARE(current(), QByteArray("ffffgggg"));

    // Fragments that never finish do not grow the packet past what they announce.
    for (int i = 0; i < 2000; ++i)
        QVERIFY(!add(3, 1, 'h', 250));
    // 2000 fragments offer 500000 bytes, while the announced count of 3 allows 750.
    QVERIFY(assembler.Current()->PayloadLength() <= 3u * 250u);
    size_t held = 0;
    // Looks at everything the allocator has handed out, so growth in a working buffer would be
    // noticed as well as growth in the packet.
    for (const auto& block : m_allocator.live)
        held += block.second;
    QVERIFY2(held < 4096, qPrintable(QString::number(held)));
}

void TestLinkPackets::shortInputsReadAsNothing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("commandHeader");
    QTest::addColumn<bool>("traceHeader");
    QTest::addColumn<int>("bootloaderCommand");
    QTest::addColumn<bool>("bootloaderChecksum");
    // An answer with only three of its five command header bytes (FF also marks a
    // native trace, so as a trace it is one).
    QTest::newRow("short answer") << QByteArray::fromHex("02A10306010000FF0305AA") << false << true << 0x03A1 << false;
    // Seven header bytes with nothing after them, not even the trailer. The bootloader view still
    // reads bytes 1 and 2, low byte first: A1 03 gives 0x03A1.
    QTest::newRow("header only") << QByteArray::fromHex("02A103030100BD") << false << false << 0x03A1 << false;
    QTest::newRow("two bytes") << QByteArray::fromHex("1000") << false << false << 0 << false;
    QTest::newRow("empty") << QByteArray() << false << false << 0 << false;
    // One payload byte, the marker FF: enough to be a native trace, but there is no text to return
    // as an argument.
    QTest::newRow("native trace, marker only") << QByteArray::fromHex("02A1010401000BFF00") << false << true << 0x01A1 << false;
    // Six payload bytes are enough for the five of a command header but not for the seven of a
    // formatted trace.
    QTest::newRow("formatted trace, 6 bytes") << QByteArray::fromHex("02A10109010000010203040506AA") << true << false << 0x01A1 << false;
}

void TestLinkPackets::shortInputsReadAsNothing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, commandHeader);
    QFETCH(bool, traceHeader);
    QFETCH(int, bootloaderCommand);
    QFETCH(bool, bootloaderChecksum);
    // The same bytes are viewed as five kinds of packet in turn. None of the views may report more
    // than the buffer holds.
    ByteBuffer buffer(&m_allocator, u8(bytes), uint32_t(bytes.size()));

    Command answer(&m_allocator, &buffer);
    QCOMPARE(answer.HasHeader(), commandHeader);
    if (!commandHeader) {
        QCOMPARE(answer.DataLength(), 0u);
        QCOMPARE(int(answer.CommandId()), 0);
    }
    // The eight framing bytes are subtracted as signed numbers, so a two-byte input gives 0 and
    // not a huge unsigned bound.
    QVERIFY(answer.PayloadLength() <= uint32_t(qMax(0, bytes.size() - 8)));

    Trace trace(&m_allocator, &buffer);
    QCOMPARE(trace.HasHeader(), traceHeader);
    ByteBuffer argument(&m_allocator);
    // Only a native trace with text behind its marker has an argument.
    QCOMPARE(trace.NextArgument(argument), trace.IsNative() && trace.PayloadLength() > 1);

    BootloaderPacket boot(&m_allocator, &buffer);
    QCOMPARE(int(boot.BootloaderCommand()), bootloaderCommand);
    QCOMPARE(boot.ChecksumValid(), bootloaderChecksum);
    QuickBurnPacket chunk(&m_allocator, &buffer);
    // The inputs are all far shorter than a chunk packet, so the index reads as 0.
    QCOMPARE(int(chunk.Index()), 0);
    ShortWritePacket status(&m_allocator, &buffer);
    QVERIFY(status.DataLength() <= uint32_t(qMax(0, bytes.size() - 5)));
}

void TestLinkPackets::traceArgumentsStopAtTheEnd()
{
    // Formatted: header of seven, then "AB", then a length of 5 with only 2 behind it.
    QByteArray args = QByteArray::fromHex("02" "4142" "05" "4344");
    ByteBuffer argBytes(&m_allocator, u8(args), uint32_t(args.size()));
    Trace formatted(&m_allocator, 1, 0, 0x00012345, 0, argBytes);
    formatted.Serialize();
    QCOMPARE(formatted.FormatIndex(), 0x00012345u);
    ByteBuffer out(&m_allocator);
    QVERIFY(formatted.NextArgument(out));
    QCOMPARE(bytesOf(&out), QByteArray("AB"));
    // Each call moves on past one length byte and its text. The second length claims 5 bytes where
    // only 2 are left, so it is refused whole and not cut short.
    QVERIFY(!formatted.NextArgument(out));

    Trace native(&m_allocator, "hello");
    native.Serialize();
    QVERIFY(native.IsNative());
    // A native trace has a single argument, the text behind the marker, and the next call finds
    // nothing.
    QVERIFY(native.NextArgument(out));
    QCOMPARE(bytesOf(&out), QByteArray("hello"));
    QVERIFY(!native.NextArgument(out));

    // MAC record: index 0x0102 big-endian, a spare byte, then tag + 16-bit length.
    const QByteArray mac = QByteArray::fromHex("0102" "00" "09" "0003" "414243" "09" "0010" "44");
    ByteBuffer record(&m_allocator, u8(mac), uint32_t(mac.size()));
    Trace macTrace(&m_allocator, &record);
    QCOMPARE(int(macTrace.MacFormatIndex()), 0x0102);
    // The first entry announces 3 bytes and gets them. The second announces 0x0010, that is 16,
    // with one byte left, so the call after this one must fail.
    QVERIFY(macTrace.NextMacArgument(out));
    QCOMPARE(bytesOf(&out), QByteArray("ABC"));
    QVERIFY(!macTrace.NextMacArgument(out));
}

void TestLinkPackets::byteDumpsAreBounded()
{
    g_messages.clear();
    // The old handler is put back before the first check, because a failing check returns at once
    // and would leave messages going into the list.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    const QByteArray bytes(341, '\xAB');
    LibraryLogBytes(1, "RX", u8(bytes), 341);
    // 340 is the longest dump that is printed. "TX:" and 340 times a space and two digits make 3 +
    // 1020 = 1023 characters; one more byte would need 1026 and is replaced by a notice.
    LibraryLogBytes(1, "TX", u8(bytes), 340);
    // Level 0 writes nothing, which is why three messages come from four calls.
    LibraryLogBytes(0, "off", u8(bytes), 3);
    LibraryLog(1, "v=%d\n", 7);
    qInstallMessageHandler(previous);

    QCOMPARE(g_messages.size(), 3);
    QCOMPARE(g_messages[0], QString("RX: array is too long"));
    QVERIFY(g_messages[1].startsWith("TX: ab ab "));
    QCOMPARE(g_messages[1].size(), 1023);
    // The newline at the end of the format is dropped, since the Qt handler receives one message
    // per call.
    QCOMPARE(g_messages[2], QString("v=7"));
}

QTEST_GUILESS_MAIN(TestLinkPackets)
#include "tst_linkpackets.moc"
