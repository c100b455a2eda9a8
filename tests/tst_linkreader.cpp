#include "crc.h"
#include "host/memorymanager.h"
#include "packetreader.h"
#include "packets.h"

#include <QtTest>

namespace {

QByteArray bytesOf(const ByteBuffer* buffer)
{
    return QByteArray(reinterpret_cast<const char*>(buffer->Data()), int(buffer->Length()));
}

// Writes down every call in order, so a test sees which listener got which packet and
// how often.
class Recorder : public ApplicationPacketListenerInterface, public BootloaderPacketListenerInterface
{
public:
    QStringList calls;

    void OnApplicationPacket(ApplicationPacket* packet) override
    {
        // Both interfaces share the name; the reader calls the bootloader side first.
        calls << QStringLiteral("app %1").arg(QString(bytesOf(packet->Buffer()).toHex(' ')));
    }
    void OnAck(AckPacket* packet) override
    {
        calls << QStringLiteral("ack %1").arg(packet->Sequence());
    }
    void OnNack(NackPacket* packet) override
    {
        calls << QStringLiteral("nack %1").arg(packet->ErrorCode(), 0, 16);
    }
    void OnDataPacket(DataPacket* packet) override
    {
        calls << QStringLiteral("data %1 %2").arg(packet->Sequence()).arg(packet->DataLength());
    }
    void OnShortWritePacket(ShortWritePacket* packet) override
    {
        calls << QStringLiteral("status %1").arg(packet->DataLength());
    }
};

// Keeps the two sides apart, so the order of the listeners shows.
class Side : public ApplicationPacketListenerInterface, public BootloaderPacketListenerInterface
{
public:
    Side(const char* name_, QStringList& calls_) : name(name_), calls(calls_) {}
    void OnApplicationPacket(ApplicationPacket*) override { calls << name + " app"; }
    void OnAck(AckPacket*) override { calls << name + " ack"; }
    void OnNack(NackPacket* packet) override
    {
        calls << name + QStringLiteral(" nack %1").arg(packet->ErrorCode() & 0xFF);
    }
    void OnDataPacket(DataPacket*) override { calls << name + " data"; }
    void OnShortWritePacket(ShortWritePacket*) override { calls << name + " status"; }

    QString name;
    QStringList& calls;
};

MemoryManager heap;

template <typename P> QByteArray serialized(P&& packet)
{
    return bytesOf(packet.Serialize());
}

QByteArray command()
{
    const uint8_t data[] = {0x21, 0x22, 0x23};
    return serialized(Command(&heap, 1002, COMMAND_TYPE_READ_RESPONSE, data, 3));
}

QByteArray trace()
{
    const uint8_t payload[] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    return serialized(ApplicationPacket(&heap, APPLICATION_PACKET_TRACE, 1, 0, payload, 9));
}

QByteArray traceOf(const QByteArray& payload)
{
    return serialized(ApplicationPacket(&heap, APPLICATION_PACKET_TRACE, 1, 0,
                                        reinterpret_cast<const uint8_t*>(payload.constData()),
                                        uint32_t(payload.size())));
}

bool trailerPasses(const QByteArray& frame)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.constData());
    return uint8_t(frame.back()) == Crc8(bytes, uint32_t(frame.size() - 1));
}

QString app(const QByteArray& bytes)
{
    return "app " + QString(bytes.toHex(' '));
}

QByteArray corrupt(QByteArray bytes, int index)
{
    bytes[index] = char(bytes[index] ^ 0x5A);
    return bytes;
}

// A header with a valid checksum whose length byte asks for a long frame (261 bytes for
// 00, the longest, 263, for 02); its fill and checksum bytes are picked so a rescan of
// them cannot start a frame.
QByteArray oversizedHeader(char lengthByte = 0x00)
{
    for (uint8_t fill = 0x20;; ++fill) {
        QByteArray header = QByteArray::fromHex("02a103");
        header.append(lengthByte).append(char(fill)).append(char(fill));
        const uint8_t crc = Crc8(reinterpret_cast<const uint8_t*>(header.constData()), 6);
        if (crc != 0x02 && crc != 0x04 && crc != 0x10 && crc != 0x11)
            return header.append(char(crc));
    }
}

void feed(PacketReader& reader, const QByteArray& bytes)
{
    reader.Receive(reinterpret_cast<const uint8_t*>(bytes.constData()), uint32_t(bytes.size()));
}

} // namespace

class TestLinkReader : public QObject
{
    Q_OBJECT

private slots:
    void cutsTheStream_data();
    void cutsTheStream();
    void callsBootloaderSideFirstAndOnce();
};

void TestLinkReader::cutsTheStream_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expected");

    const QByteArray cmd = command();
    const QByteArray ack = serialized(AckPacket(&heap, 10, 3));
    const QByteArray nack = serialized(NackPacket(&heap, 10, 3, 0x1234));
    const uint8_t block[57] = {};
    const QByteArray data = serialized(DataPacket(&heap, 10, 7, block, 57));
    const uint8_t report[] = {0, 0, 1};
    const QByteArray status = serialized(ShortWritePacket(&heap, 10, report, 3));

    QTest::newRow("one command") << cmd << QStringList{app(cmd), app(cmd)};
    QTest::newRow("00 before a packet")
        << QByteArray::fromHex("00") + cmd << QStringList{app(cmd), app(cmd)};
    QTest::newRow("garbage before a packet")
        << QByteArray::fromHex("ff00a1") + cmd << QStringList{app(cmd), app(cmd)};
    // A stray first byte that opens a bootloader frame: the frame fails and the rescan
    // from its second byte finds the packet inside it.
    QTest::newRow("stray 10 before an acknowledgement")
        << QByteArray::fromHex("10") + ack << QStringList{"ack 3", "ack 3"};
    QTest::newRow("stray 11 before a refusal")
        << QByteArray::fromHex("11") + nack << QStringList{"nack 1234", "nack 1234"};
    QTest::newRow("bad trailer drops the frame")
        << corrupt(cmd, cmd.size() - 1) + ack << QStringList{"ack 3", "ack 3"};
    QTest::newRow("bad payload byte drops the frame")
        << corrupt(cmd, 9) + ack << QStringList{"ack 3", "ack 3"};
    QTest::newRow("bad header checksum")
        << corrupt(cmd, 6) + trace() << QStringList{app(trace()), app(trace())};
    QTest::newRow("two packets in one read")
        << cmd + trace() << QStringList{app(cmd), app(cmd), app(trace()), app(trace())};
    QTest::newRow("refusal keeps its error code")
        << nack + cmd << QStringList{"nack 1234", "nack 1234", app(cmd), app(cmd)};
    QTest::newRow("data and status")
        << data + status << QStringList{"data 7 57", "status 3"};
    QTest::newRow("bad bootloader checksum")
        << corrupt(ack, 5) + corrupt(data, data.size() - 1) + corrupt(nack, 7) + status
        << QStringList{"status 3"};

    // After a rejected frame the scan goes on from the byte after its start, over every
    // byte that came after it, so a packet that starts inside the rejected frame is found.
    QTest::newRow("first bytes of a packet, then the packet")
        << cmd.left(4) + cmd << QStringList{app(cmd), app(cmd)};
    QTest::newRow("02 a1 before an acknowledgement")
        << QByteArray::fromHex("02a1") + ack << QStringList{"ack 3", "ack 3"};
    const uint8_t one[] = {0x31};
    const QByteArray shortAnswer = serialized(Command(&heap, 1002, COMMAND_TYPE_READ_RESPONSE, one, 1));
    QTest::newRow("answer cut after 12 bytes, then a whole 14-byte answer")
        << cmd.left(12) + shortAnswer << QStringList{app(shortAnswer), app(shortAnswer)};
    QTest::newRow("noise before an acknowledgement")
        << QByteArray::fromHex("1055100100050065") << QStringList{"ack 5", "ack 5"};
    // Bytes 2 to 5 and 7 to 9 would make a short write with a sound checksum; the chip
    // never sent it, since no start in the stream frames those bytes.
    QTest::newRow("no packet spliced from two rescans")
        << QByteArray::fromHex("02020202000205050001") << QStringList{};
    QTest::newRow("refusal behind a rejected data frame")
        << QByteArray::fromHex("04") + nack.left(5) + nack << QStringList{"nack 1234", "nack 1234"};

    // A valid header whose length byte asks for the longest frame: the reader collects
    // it, fails the trailer and carries on with the packet after it.
    QByteArray oversized = oversizedHeader();
    oversized.append(QByteArray(261 - oversized.size(), '\0'));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(oversized.constData());
    if (uint8_t(oversized.back()) == Crc8(raw, 260))
        oversized.back() = char(oversized.back() ^ 1);
    QTest::newRow("oversized length") << oversized + cmd << QStringList{app(cmd), app(cmd)};
    QTest::newRow("oversized length cut short")
        << oversizedHeader() + cmd + ack << QStringList{};
    // A packet that ends one byte before the end of the longest frame, which fails: the
    // rescan finds it however the reads cut the frame, also when a read begins with it.
    QByteArray around = oversizedHeader(0x02) + QByteArray(239, '\0') + cmd + '\0';
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(around.constData());
    if (uint8_t(around.back()) == Crc8(frame, 262))
        around.back() = char(1);
    QTest::newRow("packet inside the longest frame") << around << QStringList{app(cmd), app(cmd)};

    // Packets of the longest lengths, each checked over all but its last byte, also when
    // one starts inside a rejected frame that is itself as long as a frame can be.
    QByteArray payload(255, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(0x30 + i % 64);
    const auto* fill = reinterpret_cast<const uint8_t*>(payload.constData());
    const QByteArray longest = traceOf(payload);
    const QByteArray longestData = serialized(DataPacket(&heap, 10, 8, fill, 255));
    const QByteArray longestStatus = serialized(ShortWritePacket(&heap, 10, fill, 255));
    QTest::newRow("longest packets")
        << longest + longestData + longestStatus
        << QStringList{app(longest), app(longest), "data 8 255", "status 255"};
    // The rejected frame's trailer is a byte of the packet's payload.
    const QByteArray header = oversizedHeader(0x02);
    QByteArray inside = longest;
    for (char first = 0; trailerPasses((header + inside).left(263)); ++first) {
        payload[0] = first;
        inside = traceOf(payload);
    }
    QTest::newRow("longest packet inside the longest frame")
        << header + inside << QStringList{app(inside), app(inside)};
}

void TestLinkReader::cutsTheStream()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, expected);

    {
        Recorder recorder;
        PacketReader reader(&heap, &recorder, &recorder, 0);
        feed(reader, input);
        if (recorder.calls != expected)
            QFAIL(qPrintable(recorder.calls.join(" | ")));
    }
    // The partial frame outlives a read: the same stream cut at every byte finds the same.
    for (int cut = 1; cut < input.size(); ++cut) {
        Recorder recorder;
        PacketReader reader(&heap, &recorder, &recorder, 0);
        feed(reader, input.left(cut));
        feed(reader, input.mid(cut));
        if (recorder.calls != expected)
            QFAIL(qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(recorder.calls.join(" | "))));
    }
    {
        Recorder recorder;
        PacketReader reader(&heap, &recorder, &recorder, 0);
        for (char byte : input)
            feed(reader, QByteArray(1, byte));
        QCOMPARE(recorder.calls, expected);
    }
}

void TestLinkReader::callsBootloaderSideFirstAndOnce()
{
    QStringList calls;
    Side application("application", calls);
    Side bootloader("bootloader", calls);
    PacketReader reader(&heap, &application, &bootloader, 0);

    feed(reader, serialized(NackPacket(&heap, 10, 3, 0x0107)) + command()
                     + serialized(AckPacket(&heap, 10, 3)));

    QCOMPARE(calls, (QStringList{"bootloader nack 7", "application nack 7", "bootloader app",
                                 "application app", "bootloader ack", "application ack"}));
}

QTEST_GUILESS_MAIN(TestLinkReader)
#include "tst_linkreader.moc"
