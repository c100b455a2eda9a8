/*
 * Plays the host against a sim::SimChip held in memory and compares raw bytes. Free functions
 * build packets in two framings: application packets start with 02 A1 and carry two CRC-8 bytes,
 * bootloader packets start with a kind byte and carry one. Link feeds such packets to the chip,
 * gathers what it emits and wraps the longer exchanges for writing and reading flash. The chip has
 * to answer before receive() returns, since nothing here waits. The test slots hand no chip state
 * to one another: a slot that needs a chip makes its own Link.
 */
#include "simchip.h"

#include <QtTest>

// The simulated chip checked with an encoder of the test's own: what the chip
// answers, what it keeps in flash, and what it does with faults and rates.

namespace {

// Starts at 0, goes high bit first and inverts nothing at the end. The helpers that build packets
// and Link::answer() that checks them both rest on it.
quint8 crc8(const QByteArray& bytes)
{
    // Table-free CRC-8, polynomial 0x07, computed the long way on purpose.
    quint8 crc = 0;
    for (char c : bytes) {
        quint8 v = static_cast<quint8>(c);
        for (int bit = 7; bit >= 0; --bit) {
            // The bit about to leave the register is combined with the next message bit, so no
            // zero bits have to be pushed through after the last byte.
            const bool top = ((crc >> 7) ^ (v >> bit)) & 1;
            crc = static_cast<quint8>(crc << 1);
            if (top)
                crc ^= 0x07;
        }
    }
    return crc;
}

// The reflected form, low bit first, but with start value 0 and no final inversion, so it differs
// from the usual CRC-32: a run of zero bytes gives 0 whatever its length.
quint32 crc32(const QByteArray& bytes)
{
    static quint32 table[256];
    static bool ready = false;
    // The table is filled on the first call and kept for later ones.
    if (!ready) {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    quint32 crc = 0;
    for (char c : bytes)
        crc = (crc >> 8) ^ table[(crc ^ static_cast<quint8>(c)) & 0xFF];
    return crc;
}

// Low byte first; bytes of v beyond size are dropped. le(300, 2) gives 2C 01, since 300 is 0x012C.
QByteArray le(quint32 v, int size)
{
    QByteArray b;
    for (int i = 0; i < size; ++i)
        b.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    return b;
}

// The reverse of le(), starting from the highest byte. The caller makes sure that at + size lies
// within b, as nothing is checked here.
quint32 leAt(const QByteArray& b, int at, int size)
{
    quint32 v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = (v << 8) | static_cast<quint8>(b.at(at + i));
    return v;
}

// Puts the checksum of the whole of b behind it. Used twice on one packet, the outer checksum also
// covers the inner one.
QByteArray withCrc(const QByteArray& b)
{
    return b + QByteArray(1, static_cast<char>(crc8(b)));
}

// The frame adds 8 bytes: six of header, the header's checksum, and a last checksum over
// everything before it. The length byte holds the payload size plus 3, so a payload may have 252
// bytes at most (252 + 3 = 255); a longer one has to be split, with count and index telling the
// pieces apart.
QByteArray appPacket(quint8 type, const QByteArray& payload, int count = 1, int index = 0)
{
    QByteArray head;
    head.append('\x02');
    head.append('\xA1');
    head.append(static_cast<char>(type));
    head.append(static_cast<char>(payload.size() + 3));
    head.append(static_cast<char>(count));
    head.append(static_cast<char>(index));
    return withCrc(withCrc(head) + payload);
}

// In the finished packet the type lands at offset 8, the token at 9, the id at 10 and 11, and the
// data from 12 on. Link::answer() picks answers apart by these offsets. For READ 1002 with token 5
// the payload is FF 02 05 EA 03, five bytes, hence the length byte 08.
QByteArray command(int id, quint8 type, quint8 token, const QByteArray& data = {})
{
    return appPacket(3, QByteArray(1, '\xFF') + QByteArray(1, char(type)) + QByteArray(1, char(token)) + le(id, 2) + data);
}

// The bootloader framing has no length for the packet as a whole; kinds with data of varying size
// carry a size byte within fields.
QByteArray blPacket(quint8 kind, int cmd, const QByteArray& fields)
{
    return withCrc(QByteArray(1, char(kind)) + le(cmd, 2) + fields);
}

// The size goes into one byte, so data can have 255 bytes at most.
QByteArray shortWrite(int cmd, const QByteArray& data)
{
    return blPacket(0x02, cmd, QByteArray(1, char(data.size())) + data);
}

QByteArray ack(int cmd, int seq) { return blPacket(0x10, cmd, le(seq, 2)); }

// The size is fixed: index at 2, 256 data bytes from 4, checksum at 260 over index and data, and
// two bytes at each end outside the checksum. Shorter data stays padded with zeros, which the
// checksum covers too. Data must not exceed 256 bytes, or it would run into the trailer.
QByteArray quickPacket(int index, const QByteArray& data)
{
    QByteArray p(263, '\0');
    p[0] = '\xA1';
    p[1] = '\xA2';
    p.replace(2, 2, le(index, 2));
    p.replace(4, data.size(), data);
    p[260] = static_cast<char>(crc8(p.mid(2, 258)));
    p[261] = '\xB1';
    p[262] = '\xB2';
    return p;
}

// The host side of the link: every output call of the chip is one packet.
struct Link {
    sim::SimChip chip;
    QList<QByteArray> in;

    Link()
    {
        // The lambda holds this, so a Link has to stay where it was built. Output on channels
        // other than 0 is dropped; a test that wants it installs its own output.
        chip.setOutput([this](int channel, const QByteArray& bytes) {
            if (channel == 0)
                in.append(bytes);
        });
    }
    QList<QByteArray> send(const QByteArray& bytes)
    {
        // Clearing first makes the result the output of this call alone. The packets also stay in
        // the list afterwards, so a test can look at them again.
        in.clear();
        chip.receive(bytes);
        return in;
    }
    // A command answer's data, checked against the request's token, id and type.
    QByteArray answer(int id, quint8 type, quint8 token, const QByteArray& data = {})
    {
        // Failures come back as text instead of data, so the caller's comparison fails and prints
        // the reason. An answer split into fragments counts as a failure too.
        const QList<QByteArray> got = send(command(id, type, token, data));
        if (got.size() != 1)
            return "no single answer";
        const QByteArray& a = got.first();
        // The size test has to come first, as the others index up to byte 12. Both checksums are
        // recomputed; a request of type 2 must be answered with type 3, and any other with type 4.
        if (a.size() < 13 || a.left(2) != QByteArray::fromHex("02a1") || quint8(a.at(2)) != 3
            || quint8(a.at(6)) != crc8(a.left(6)) || quint8(a.at(a.size() - 1)) != crc8(a.left(a.size() - 1))
            || quint8(a.at(9)) != token || leAt(a, 10, 2) != quint32(id) || quint8(a.at(8)) != (type == 2 ? 3 : 4))
            return "bad answer " + a.toHex(' ');
        // 13 bytes are frame and command header, so a 16-byte answer yields 3 bytes of data and a
        // 13-byte one yields none.
        return a.mid(12, a.size() - 13);
    }
    // A bootloader request that is acked and followed by a good status.
    bool ackAndStatus(int cmd, const QByteArray& data)
    {
        // Two packets have to come back at once: the acknowledgement with sequence 0, then a short
        // write holding the command's low byte, 00 and 01.
        const QList<QByteArray> got = send(shortWrite(cmd, data));
        const bool ok = got.size() == 2 && got.at(0) == ack(cmd, 0)
            && got.at(1) == shortWrite(cmd, QByteArray(1, char(cmd & 0xFF)) + QByteArray::fromHex("0001"));
        // The status is a packet of its own and is acknowledged in turn, even when it was not the
        // expected one.
        send(ack(cmd, 0));
        return ok;
    }
    // Command 9 announces address and size, 10 opens the transfer, then numbered pieces follow.
    // Flash is not erased here, so a caller who needs exact contents writes to erased flash. Empty
    // data returns false, because no piece is sent and so no closing status arrives.
    bool write(quint32 address, const QByteArray& data)
    {
        if (!ackAndStatus(9, le(address, 4) + le(data.size(), 4)))
            return false;
        if (send(blPacket(0x01, 10, le(data.size(), 4))) != QList<QByteArray>{ack(10, 0)})
            return false;
        QList<QByteArray> got;
        // Sequence 0 belongs to the opening packet, so the pieces count from 1. 1030 bytes make 19
        // of them: 18 with 57 bytes and a last one with 4.
        int seq = 1;
        for (int at = 0; at < data.size(); at += 57, ++seq) {
            const QByteArray piece = data.mid(at, 57);
            got = send(blPacket(0x04, 10, le(seq, 2) + QByteArray(1, char(piece.size())) + piece));
            if (got.isEmpty() || got.first() != ack(10, seq))
                return false;
        }
        // The answer to the last piece holds its acknowledgement and the closing status. In a
        // short write the data starts at offset 4, so offset 6 is the third status byte, the 01
        // that ackAndStatus() also expects.
        const bool ok = got.size() == 2 && quint8(got.at(1).at(0)) == 0x02 && got.at(1).at(6) == 1;
        send(ack(10, 0));
        return ok;
    }
    // Command 16 after 15, each data packet acknowledged; empty on any surprise.
    QByteArray read(quint32 address, int count)
    {
        if (!ackAndStatus(15, le(address, 4) + le(count, 4)))
            return {};
        QList<QByteArray> got = send(blPacket(0x03, 16, le(count, 4)));
        if (got.size() != 2 || got.at(0) != ack(16, 0) || got.at(1).at(6) != 1)
            return {};
        // Acknowledging the status releases the first data packet.
        got = send(ack(16, 0));
        QByteArray bytes;
        while (got.size() == 1 && quint8(got.first().at(0)) == 0x04) {
            const QByteArray& d = got.first();
            // A data packet has its sequence at 3 and 4, its size at 5 and its bytes from 6.
            bytes += d.mid(6, quint8(d.at(5)));
            // The chip's own sequence number is echoed, and this brings the next packet. Silence
            // after an acknowledgement ends the transfer; any other reply discards the bytes
            // gathered so far.
            got = send(ack(16, int(leAt(d, 3, 2))));
        }
        return got.isEmpty() ? bytes : QByteArray();
    }
};

} // namespace

// Qt Test runs the slots in the order declared, so the checksum helpers are pinned to fixed values
// before other tests build on them. A slot ending in _data fills the table for the slot it is
// named after, which then runs once per row.
class TestSimChip : public QObject
{
    Q_OBJECT

private slots:
    void ownChecksumsMatchTheKnownValues();
    void commandIsAnsweredWithTokenAndIdEchoed_data();
    void commandIsAnsweredWithTokenAndIdEchoed();
    void writesChangeWhatTheChipReports();
    void settingsReadBackUnderTheirReadIds_data();
    void settingsReadBackUnderTheirReadIds();
    void faultsShowInTheAnswer_data();
    void faultsShowInTheAnswer();
    void norFlashAndsWritesAndErasesBySector();
    void corruptBlockTakesOnTheNextWrite();
    void lookupTableCarriesItsCrc();
    void quickBurnReportsTheDroppedChunk();
    void mismatchedRatesGarbleBothWays();
    void unaskedOutputIsFramed();
};

void TestSimChip::ownChecksumsMatchTheKnownValues()
{
    // Fixed values are needed here: a mistake in the helpers would otherwise show up only as a
    // disagreement with the chip, with no hint which side is wrong.
    QCOMPARE(crc8("123456789"), quint8(0xF4));
    QCOMPARE(crc32("123456789"), 0x2DFD2D88u);
    // The host's byte-exact READ 1002 with token 5.
    QCOMPARE(command(1002, 2, 5), QByteArray::fromHex("02a1030801 00bdff0205ea031d"));
    // The bootloader framing pinned as well: kind, command and sequence low byte first, one
    // checksum.
    QCOMPARE(ack(10, 3), QByteArray::fromHex("100a000300 91"));
}

void TestSimChip::commandIsAnsweredWithTokenAndIdEchoed_data()
{
    QTest::addColumn<bool>("bootloader");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("token");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");   // the answer's data, or "nack <code>"

    const QByteArray none;
    QTest::newRow("version") << false << 1002 << 2 << 5 << none << QByteArray::fromHex("010000");
    QTest::newRow("four-part version") << false << 226 << 2 << 0 << none << QByteArray::fromHex("01000000");
    QTest::newRow("side") << false << 122 << 2 << 254 << none << QByteArray::fromHex("01");
    QTest::newRow("application is no bootloader") << false << 148 << 2 << 9 << none << QByteArray::fromHex("00");
    QTest::newRow("bootloader says so") << true << 148 << 2 << 9 << none << QByteArray::fromHex("01");
    QTest::newRow("bootloader has no side") << true << 122 << 2 << 1 << none << QByteArray("nack 1");
    QTest::newRow("quick burn is the bootloader's") << false << 3001 << 2 << 1 << QByteArray(1, 1) << QByteArray("nack 1");
    QTest::newRow("bootloader takes a quick burn") << true << 3001 << 2 << 1 << QByteArray(1, 1) << none;
    // An empty expectation still demands a well-formed answer; it only says that the answer
    // carries no data.
    QTest::newRow("write done") << false << 501 << 1 << 77 << QByteArray(1, 3) << none;
    QTest::newRow("short version refused") << false << 1001 << 1 << 3 << QByteArray(3, 1) << QByteArray("nack 2");
    QTest::newRow("unknown cell") << false << 98 << 2 << 3 << le(40, 2) << QByteArray("nack 3");
    QTest::newRow("nothing stored") << false << 87 << 2 << 3 << none << QByteArray("nack 1");
}

void TestSimChip::commandIsAnsweredWithTokenAndIdEchoed()
{
    QFETCH(bool, bootloader);
    QFETCH(int, id);
    QFETCH(int, type);
    QFETCH(int, token);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);

    Link link;
    if (bootloader)
        link.chip.setMode(sim::SimChip::Mode::Bootloader);
    if (expected.startsWith("nack ")) {
        const int code = expected.mid(5).toInt();
        // A refusal uses the bootloader framing in either mode and carries no token, so answer()
        // cannot check it. For id 98 and code 3 the bytes before the checksum are 11 62 00 00 00
        // 03 00.
        QCOMPARE(link.send(command(id, quint8(type), quint8(token), data)),
                 QList<QByteArray>{blPacket(0x11, id, le(0, 2) + le(code, 2))});
    } else {
        QCOMPARE(link.answer(id, quint8(type), quint8(token), data), expected);
    }
    QVERIFY(link.chip.atPacketBoundary());
}

void TestSimChip::writesChangeWhatTheChipReports()
{
    Link link;
    // Four bytes are written, but 1002 reports only the first three; the fourth shows in
    // mrnVersion().
    QCOMPARE(link.answer(1001, 1, 1, QByteArray::fromHex("04050607")), QByteArray());
    QCOMPARE(link.answer(1002, 2, 2), QByteArray::fromHex("040506"));
    QCOMPARE(link.chip.mrnVersion(), QByteArray::fromHex("04050607"));

    // Cells: 97 writes, 98 and 204 read back; other ids keep what was written.
    QCOMPARE(link.answer(97, 1, 3, le(300, 2) + QByteArray::fromHex("1f20")), QByteArray());
    QCOMPARE(link.answer(98, 2, 4, le(300, 2)), QByteArray::fromHex("1f20"));
    QCOMPARE(link.answer(204, 2, 5, le(300, 2)), QByteArray::fromHex("1f20"));
    QCOMPARE(link.answer(87, 1, 6, QByteArray::fromHex("03")), QByteArray());
    QCOMPARE(link.answer(87, 2, 7), QByteArray::fromHex("03"));
    QCOMPARE(link.chip.value(87), QByteArray::fromHex("03"));

    // A request in two fragments is one command.
    const QByteArray payload = QByteArray::fromHex("ff01086300") + QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // The payload has 21 bytes: FF, type 1, token 8, id 99 and 16 of data. The first fragment
    // takes 9, so the cut falls inside the data.
    link.send(appPacket(3, payload.left(9), 2, 0));
    QVERIFY(link.in.isEmpty());
    // The boundary concerns packets, not commands: it holds here although the second fragment is
    // still due.
    QVERIFY(link.chip.atPacketBoundary());
    QCOMPARE(link.send(appPacket(3, payload.mid(9), 2, 1)).size(), 1);
    QCOMPARE(link.chip.productId(), payload.mid(5));

    // Restart by the boot sources: 225 sets them, 255 boots the bootloader.
    QCOMPARE(link.answer(225, 1, 8, QByteArray::fromHex("0104")), QByteArray());
    // Setting the sources leaves the mode alone. Only 255 changes it, and that request still gets
    // its answer.
    QCOMPARE(link.answer(225, 1, 9, QByteArray::fromHex("0002")), QByteArray());
    QCOMPARE(link.chip.mode(), sim::SimChip::Mode::Application);
    QCOMPARE(link.answer(255, 1, 10), QByteArray());
    QCOMPARE(link.chip.mode(), sim::SimChip::Mode::Bootloader);
    QCOMPARE(link.answer(148, 2, 11), QByteArray::fromHex("01"));
}

void TestSimChip::settingsReadBackUnderTheirReadIds_data()
{
    QTest::addColumn<int>("writeId");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<int>("readId");
    QTest::addColumn<QByteArray>("read");

    QTest::newRow("region") << 88 << QByteArray::fromHex("0f") << 87 << QByteArray::fromHex("0f");
    // The explicit size keeps the zero byte that the plain constructor would take as the end of
    // the string.
    QTest::newRow("display name") << 345 << QByteArray("NEW\0", 4) << 346 << QByteArray("NEW\0", 4);
    QTest::newRow("channel list without its leading 1")
        << 359 << QByteArray::fromHex("0158ca20cb") << 363 << QByteArray::fromHex("58ca20cb");
}

// What the library writes under a setting's write id is what it reads under the read id.
void TestSimChip::settingsReadBackUnderTheirReadIds()
{
    QFETCH(int, writeId);
    QFETCH(QByteArray, written);
    QFETCH(int, readId);
    QFETCH(QByteArray, read);

    Link link;
    // Refused with code 1 while nothing is stored, which shows that the value read later comes
    // from the write.
    QCOMPARE(link.send(command(readId, 2, 1)), QList<QByteArray>{blPacket(0x11, readId, le(0, 2) + le(1, 2))});
    QCOMPARE(link.answer(writeId, 1, 2, written), QByteArray());
    QCOMPARE(link.answer(readId, 2, 3), read);
    QCOMPARE(link.chip.value(readId), read);
}

void TestSimChip::faultsShowInTheAnswer_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("after");
    QTest::addColumn<QByteArray>("expected");

    // The expected answers come from command() as well, since answers share the layout of
    // requests; type 3 marks the answer to a read. The other rows differ from this one in the
    // single detail their fault changes.
    const QByteArray good = command(1002, 3, 5, QByteArray::fromHex("010000"));
    QByteArray badCrc = good;
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 0xFF);
    QTest::newRow("stale token") << int(sim::ChipRule::StaleToken) << 0 << command(1002, 3, 6, QByteArray::fromHex("010000"));
    QTest::newRow("wrong type") << int(sim::ChipRule::WrongType) << 0 << command(1002, 4, 5, QByteArray::fromHex("010000"));
    QTest::newRow("refused") << int(sim::ChipRule::Nack) << 0 << blPacket(0x11, 1002, le(0, 2) + le(7, 2));
    QTest::newRow("silent") << int(sim::ChipRule::Silence) << 0 << QByteArray();
    QTest::newRow("broken checksum") << int(sim::ChipRule::BadCrc) << 0 << badCrc;
    QTest::newRow("refused after two") << int(sim::ChipRule::Nack) << 2 << blPacket(0x11, 1002, le(0, 2) + le(7, 2));
    // The packet is well formed, with length and checksums fitting the two bytes left, so only the
    // size of the data gives the fault away.
    QTest::newRow("short answer") << int(sim::ChipRule::ShortAnswer) << 0 << command(1002, 3, 5, QByteArray::fromHex("0100"));
}

void TestSimChip::faultsShowInTheAnswer()
{
    QFETCH(int, kind);
    QFETCH(int, after);
    QFETCH(QByteArray, expected);

    Link link;
    // One rule serves all rows: 7 is the code seen in the refusals, and 2 cuts the three version
    // bytes to two.
    sim::ChipRule rule;
    rule.kind = sim::ChipRule::Kind(kind);
    rule.command = 1002;
    rule.code = 7;
    rule.block = 2;  // the bytes a short answer keeps
    rule.after = after;
    link.chip.addRule(rule);
    QCOMPARE(link.send(command(122, 2, 4)).size(), 1);   // other ids are untouched

    // With after at 2, two sound answers come before the refusal. The request for 122 must not use
    // up one of them.
    for (int i = 0; i < after; ++i)
        QCOMPARE(link.answer(1002, 2, 5), QByteArray::fromHex("010000"));
    const QList<QByteArray> got = link.send(command(1002, 2, 5));
    // For the silent row the list has to be empty, which is not the same as a list with one empty
    // packet.
    QCOMPARE(got, expected.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{expected});
    // One time only: the next request is answered as usual.
    QCOMPARE(link.answer(1002, 2, 6), QByteArray::fromHex("010000"));
}

void TestSimChip::norFlashAndsWritesAndErasesBySector()
{
    Link link;
    link.chip.setMode(sim::SimChip::Mode::Bootloader);
    // 0x2FFFC, so the eight bytes fall four on each side of 0x30000.
    const quint32 a = 0x30000 - 4;                         // across a sector boundary
    QCOMPARE(link.read(a, 8), QByteArray(8, '\xFF'));
    QVERIFY(link.write(a, QByteArray::fromHex("f00ff00ff00ff00f")));
    QVERIFY(link.write(a, QByteArray::fromHex("3c3c3c3c3c3c3c3c")));
    // Writing can only clear bits: F0 and 3C leave 30, 0F and 3C leave 0C.
    QCOMPARE(link.read(a, 8), QByteArray::fromHex("300c300c300c300c"));

    // 18 erases the 64 KiB sector that holds the address, and nothing else.
    QVERIFY(link.ackAndStatus(18, le(0x30005, 4)));
    // The address given lies inside the sector, not at its start. The sector from 0x30000 is blank
    // again, while the four bytes below it keep their values.
    QCOMPARE(link.read(a, 8), QByteArray::fromHex("300c300cffffffff"));
    // 17 erases a 4 KiB page.
    QVERIFY(link.ackAndStatus(17, le(0x2F000, 4)));
    QCOMPARE(link.chip.flash(a, 4), QByteArray(4, '\xFF'));

    // A block of 1024 bytes and more goes in 57-byte pieces; 20 sums its words.
    QByteArray block(1030, '\0');
    // The pattern repeats only after 256 bytes, so no two of the 19 pieces begin alike, and a lost
    // or swapped piece shows up in the comparison.
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + 1);
    QVERIFY(link.write(0x40000, block));
    QCOMPARE(link.chip.flash(0x40000, 1030), block);
    quint32 sum = 0;
    // Only whole words count: 257 of them cover 1028 bytes, and the last two bytes are left out.
    // The sum wraps at 32 bits.
    for (int i = 0; i + 4 <= block.size(); i += 4)
        sum += leAt(block, i, 4);
    // No address is sent; the sum expected is that of the block just written. The exchange runs as
    // in read(): acknowledgement and status first, then the data once the status is acknowledged.
    QList<QByteArray> got = link.send(blPacket(0x03, 20, le(4, 4)));
    QCOMPARE(got.size(), 2);
    got = link.send(ack(20, 0));
    QCOMPARE(got, QList<QByteArray>{blPacket(0x04, 20, le(1, 2) + QByteArray(1, 4) + le(sum, 4))});
}

void TestSimChip::corruptBlockTakesOnTheNextWrite()
{
    Link link;
    link.chip.setMode(sim::SimChip::Mode::Bootloader);
    sim::ChipRule rule;
    rule.kind = sim::ChipRule::CorruptBlock;
    rule.block = 1;
    rule.times = 2;
    link.chip.addRule(rule);
    QVERIFY(link.ackAndStatus(7, QByteArray(1, 1)));
    const QByteArray block(1024, '\x5A');
    QVERIFY(link.write(0x50000, block));
    QCOMPARE(link.chip.flash(0x50000, 1024), block);       // block 0 is fine
    // 0x50400 is 1024 bytes past the first block, hence block 1. The chip reports success for the
    // damaged writes too, so only the flash contents reveal them. Nothing is erased between
    // attempts, so the damage must not clear bits the block needs, or the third write could not
    // come out right.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QVERIFY(link.write(0x50400, block));
        QCOMPARE(link.chip.flash(0x50400, 1024) == block, attempt == 3);
    }
}

void TestSimChip::lookupTableCarriesItsCrc()
{
    Link link;
    link.chip.setMode(sim::SimChip::Mode::Bootloader);
    const QByteArray header = link.read(512, 9);
    // Checked before the header is taken apart, since leAt() needs all nine bytes.
    QCOMPARE(header.size(), 9);
    const int length = int(leAt(header, 2, 2));
    // An entry has 11 bytes, so two entries would make a length of 22. The entries start right
    // behind the header, at 512 + 9 = 521.
    QCOMPARE(length, quint8(header.at(4)) * 11);
    const QByteArray table = link.read(521, length);
    QCOMPARE(crc32(table), leAt(header, 5, 4));
    // Both images have room for 1 MiB, apart from each other and the table.
    QMap<int, quint32> address;
    for (int at = 0; at < length; at += 11) {
        // Within an entry the id is at 0, the address at 1 to 4 and the size at 5 to 8.
        address[quint8(table.at(at))] = leAt(table, at + 1, 4);
        QVERIFY(leAt(table, at + 5, 4) >= 0x100000);
    }
    QCOMPARE(address.value(9), link.chip.imageAddress(9));
    QCOMPARE(address.value(6), link.chip.imageAddress(6));
    // A missing entry reads as address 0 from the map, which these bounds refuse.
    QVERIFY(address.value(9) >= 0x10000 && address.value(6) >= address.value(9) + 0x100000);

    sim::ChipRule rule;
    rule.kind = sim::ChipRule::BadTableCrc;
    link.chip.addRule(rule);
    // The rule spoils one read of the header, and the next read is right again. The entries
    // themselves are not read a second time.
    QVERIFY(leAt(link.read(512, 9), 5, 4) != crc32(table));
    QCOMPARE(leAt(link.read(512, 9), 5, 4), crc32(table));
}

void TestSimChip::quickBurnReportsTheDroppedChunk()
{
    Link link;
    link.chip.setMode(sim::SimChip::Mode::Bootloader);
    sim::ChipRule drop;
    drop.kind = sim::ChipRule::DropChunks;
    drop.chunks = {1};
    link.chip.addRule(drop);

    QByteArray image(600, '\0');
    // 251 does not divide 256, so the chunks differ: chunk 1 begins with 5, not 0. A chunk stored
    // in the wrong place would be noticed.
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i % 251);
    QCOMPARE(link.answer(3000, 1, 1, le(600, 4) + QByteArray(1, 0)), QByteArray());
    // Control packets are quick packets with an index from the top of the range. The answer has
    // the application framing, with that index where a command's id would be.
    const auto control = [&](int index) {
        const QList<QByteArray> got = link.send(quickPacket(index, QByteArray(1, 0)));
        if (got.size() != 1 || leAt(got.first(), 10, 2) != quint32(index))
            return QByteArray("no answer");
        return got.first().mid(12, got.first().size() - 13);
    };
    QCOMPARE(control(0xFFFF), QByteArray(1, 2));
    // 600 bytes make three chunks, the last with 88 bytes and zero padding. The chip stays silent
    // on chunks, even on the one it drops, so the loss appears only when 0xFFFE asks for it.
    for (int chunk = 0; chunk < 3; ++chunk)
        QVERIFY(link.send(quickPacket(chunk, image.mid(chunk * 256, 256))).isEmpty());
    // A count first, then the indexes: one chunk missing, and it is chunk 1.
    QCOMPARE(control(0xFFFE), le(1, 2) + le(1, 2));
    link.send(quickPacket(1, image.mid(256, 256)));
    // Sending the chunk again is enough, as the rule dropped it only once.
    QCOMPARE(control(0xFFFE), le(0, 2));
    QCOMPARE(control(0xFFFC), QByteArray(1, 1));
    QCOMPARE(link.chip.flash(link.chip.imageAddress(9), 600), image);
    QCOMPARE(link.chip.mode(), sim::SimChip::Mode::Application);

    // More missing chunks than one answer holds: the count says all, the list 24.
    link.chip.setMode(sim::SimChip::Mode::Bootloader);
    QCOMPARE(link.answer(3000, 1, 2, le(40 * 256, 4) + QByteArray(1, 1)), QByteArray());
    QCOMPARE(control(0xFFFF), QByteArray(1, 2));
    const QByteArray list = control(0xFFFE);
    QCOMPARE(list.size(), 2 + 24 * 2);
    QCOMPARE(leAt(list, 0, 2), 40u);
    // No chunk was sent, so the list runs from 0; its 24th and last entry starts at offset 48 and
    // names chunk 23.
    QCOMPARE(leAt(list, 2 + 23 * 2, 2), 23u);
}

void TestSimChip::mismatchedRatesGarbleBothWays()
{
    Link link;
    link.chip.setMode(sim::SimChip::Mode::Bootloader);
    QCOMPARE(link.answer(361, 1, 1, QByteArray(1, 7)), QByteArray());   // answered at the old rate
    QCOMPARE(link.chip.chipBaud(), int(sim::SimChip::kQuickBaud));

    // The host's bytes are noise to the chip at the new rate, and the chip's to the host.
    QVERIFY(link.send(command(148, 2, 2)).isEmpty());
    QVERIFY(link.chip.atPacketBoundary());
    // The trace does not pass through send(), so the list has to be emptied by hand.
    link.in.clear();
    link.chip.emitNativeTrace("hello");
    QCOMPARE(link.in.size(), 1);
    // Garbling changes the bytes but not their number: 6 of payload and 8 of frame. The escape
    // ends before the h only because h is no hex digit; a text starting with a to f would need a
    // split literal.
    QCOMPARE(link.in.first().size(), appPacket(1, "\xFFhello").size());
    for (char c : link.in.first())
        QVERIFY(quint8(c) >= 0xF0);

    // This moves the host's side of the link to the chip's rate, and both understand each other
    // again.
    link.chip.setLinkBaud(sim::SimChip::kQuickBaud);
    QCOMPARE(link.answer(148, 2, 4), QByteArray(1, 1));

    // The rate falls back when the burn ends, and noise may follow a change.
    sim::ChipRule noise;
    noise.kind = sim::ChipRule::GarbageAfterBaud;
    link.chip.addRule(noise);
    QCOMPARE(link.answer(3000, 1, 5, le(256, 4) + QByteArray(1, 0)), QByteArray());
    link.send(quickPacket(0xFFFF, QByteArray(1, 0)));
    link.send(quickPacket(0, QByteArray(256, 'x')));
    // 0xFFFB ends the burn and resets the rate but keeps the bootloader running, as 148 shows at
    // the end; after 0xFFFC the chip was in application mode.
    QCOMPARE(link.send(quickPacket(0xFFFB, QByteArray(1, 0))).size(), 1);
    QCOMPARE(link.chip.chipBaud(), int(sim::SimChip::kBaseBaud));
    link.in.clear();
    // The noise comes out during this call, when the host follows the chip back.
    link.chip.setLinkBaud(sim::SimChip::kBaseBaud);
    QCOMPARE(link.in.size(), 1);
    QVERIFY(!link.in.first().isEmpty());
    // These four values are the first bytes of packets the chip sends, so a host scanning for a
    // start finds none in the noise.
    for (char c : link.in.first())
        QVERIFY(quint8(c) != 0x02 && quint8(c) != 0x04 && quint8(c) != 0x10 && quint8(c) != 0x11);
    QCOMPARE(link.answer(148, 2, 6), QByteArray(1, 1));
}

void TestSimChip::unaskedOutputIsFramed()
{
    Link link;
    QList<QPair<int, QByteArray>> all;
    // Replaces the output that Link installed, so channels are recorded too and link.in stays
    // empty.
    link.chip.setOutput([&](int channel, const QByteArray& bytes) { all.append({channel, bytes}); });

    // The number comes out low byte first as 45 23 01 00. The arguments follow, each behind its
    // size: 02 01 02, then a lone 00 for the empty one.
    link.chip.emitTrace(0x00012345, {QByteArray::fromHex("0102"), QByteArray()});
    link.chip.emitNativeTrace("up");
    link.chip.emitEvent(0x0201, QByteArray::fromHex("aa"));
    link.chip.emitDataTransfer(2, QByteArray::fromHex("beef"));
    // The record goes to channel 1 without the packet frame.
    link.chip.emitMacRecord(QByteArray::fromHex("0010d920"), 0xBB, 3);
    const QList<QPair<int, QByteArray>> expected{
        {0, appPacket(1, QByteArray::fromHex("0000452301000002010200"))},
        {0, appPacket(1, "\xFFup")},
        {0, appPacket(4, QByteArray::fromHex("0102aa"))},
        {0, appPacket(2, QByteArray::fromHex("020000beef"))},
        {1, QByteArray::fromHex("b7bb030010d920d9")},
    };
    QCOMPARE(all, expected);

    // A payload longer than one packet goes out in fragments with count and index.
    all.clear();
    const QByteArray text(300, 't');
    link.chip.emitNativeTrace(text);
    const QByteArray payload = "\xFF" + text;
    QCOMPARE(all.size(), 2);
    // 301 bytes split into 252, the most one length byte allows, and 49.
    QCOMPARE(all.at(0).second, appPacket(1, payload.left(252), 2, 0));
    QCOMPARE(all.at(1).second, appPacket(1, payload.mid(252), 2, 1));
    // The log counts packets, not calls, on both channels: five from the calls above and two
    // fragments.
    QCOMPARE(link.chip.packetLog().size(), 7);
}

// The moc file has to be included after it because a class with Q_OBJECT sits in this source file;
// without it the meta-object code would be missing at link time.
QTEST_GUILESS_MAIN(TestSimChip)
#include "tst_simchip.moc"
