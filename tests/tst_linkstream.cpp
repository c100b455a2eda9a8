/*
 * Tests the host's parsing of channel frames and MAC records, first on hand-made bytes and then
 * end to end. Collected wraps an OstraStream and keeps what its callbacks deliver, so table rows
 * can compare whole streams with streams cut in two. ChipRig joins the host's Uart to a simulated
 * bus and unit: send writes towards the unit, and drain reads the reply back through the same
 * Collected. A rig installs its bus as the USB transport and clears it on destruction, so two rigs
 * must not live at once. Relay tests send controller commands, drain and forget before they judge
 * chip traffic.
 */
#include "host/memorymanager.h"
#include "host/ostrastream.h"
#include "host/uart.h"
#include "packets.h"

#include "simbus.h"

#include <QtTest>

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a space in a literal only
// groups the digits.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Layout: sync bytes 12 34, channel, 16-bit length with the high byte first, payload. frame(1,
// hex("B7")) gives 12 34 01 00 01 B7. The length is not checked here, so rows with a forbidden
// length write their header out by hand.
QByteArray frame(int channel, const QByteArray& payload)
{
    QByteArray bytes = hex("1234");
    bytes += char(channel);
    bytes += char(payload.size() >> 8);
    bytes += char(payload.size() & 0xFF);
    return bytes + payload;
}

// The default 01 is no sync, start or end byte, so a dropped frame's payload cannot open a new
// frame or record when it is scanned as loose bytes.
QByteArray filler(int length, char byte = 0x01)
{
    return QByteArray(length, byte);
}

// What came out of the stream, in order.
struct Collected
{
    QList<QByteArray> payloads;
    QList<QByteArray> records;

    // Both callbacks capture this, so a Collected must stay where it was built; a copy's stream
    // would still fill the lists of the first object. The bytes are copied into a QByteArray
    // because the pointer is only used during the call.
    OstraStream stream{
        [this](const std::uint8_t* data, std::uint16_t length) {
            payloads << QByteArray(reinterpret_cast<const char*>(data), length);
        },
        [this](const std::uint8_t* data, std::uint16_t length) {
            records << QByteArray(reinterpret_cast<const char*>(data), length);
        }};

    void demux(const QByteArray& bytes)
    {
        stream.demuxBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), size_t(bytes.size()));
    }
    // Enters the record decoder directly, without channel frames around the bytes.
    void mac(const QByteArray& bytes)
    {
        stream.macTraceBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), size_t(bytes.size()));
    }
};

constexpr quint32 LibraryUnit = 252100042;  // model 2521
constexpr quint32 RadioUnit = 202100042;    // model 2021

// A unit on the simulated bus, reached through the host's own Uart and parsers.
struct ChipRig
{
    // The bus holds the clock's address, so the clock is declared first and outlives it.
    sim::FastClock clock{20.0};
    sim::SimBus bus{&clock};
    sim::SimUnit* unit;
    UsbDeviceHandle* handle = nullptr;
    Uart uart;
    Collected seen;
    QByteArray raw;  // the IN stream as read

    // Gets the unit from the bus in the initializer list, so bus must stay declared before unit.
    explicit ChipRig(quint32 serial = LibraryUnit) : unit(bus.addController(serial))
    {
        std::vector<UsbDevice*> devices;
        bus.getDeviceList(devices);
        // The device pointer is used before the list is freed; after that only the handle is kept.
        // An open result of 0 means success.
        if (!devices.empty() && bus.open(devices.front(), &handle) == 0)
            bus.claimInterface(handle, 1);
        bus.freeDeviceList(devices);
        // Set before uart.Open, so that the Uart already finds the simulated bus as its transport.
        setUsbTransport(&bus);
        uart.Open(handle);
        unit->chip().setMrnVersion(QByteArray::fromHex("020e0300"));
    }
    ~ChipRig()
    {
        // The destructor body runs before members are destroyed, so the bus still exists while the
        // transport is cleared and the handle closed.
        setUsbTransport(nullptr);
        if (handle)
            bus.close(handle);
    }

    void send(const QByteArray& bytes)
    {
        // The length is narrowed to 16 bits, so one call can carry at most 65535 bytes.
        uart.Write(reinterpret_cast<const std::uint8_t*>(bytes.constData()), quint16(bytes.size()));
    }
    // An empty frame plus two zero bytes makes seven bytes in total: command 49 goes out as 12 34
    // 31 00 00 00 00.
    void controller(int command) { send(frame(command, {}) + QByteArray(2, '\0')); }

    // Reads until a read comes back empty, i.e. one read time-out on the clock.
    void drain()
    {
        for (;;) {
            // Output longer than 128 bytes arrives over several reads; the stream keeps its state
            // between demux calls, so frames may straddle them.
            std::uint8_t buffer[128];
            const int n = uart.Read(buffer, sizeof buffer);
            // A negative result ends the loop just like an empty read, so a failed read shows up
            // only as missing output.
            if (n <= 0)
                return;
            const QByteArray bytes(reinterpret_cast<const char*>(buffer), n);
            raw += bytes;
            seen.demux(bytes);
        }
    }
    // Clears what was collected but not the parser's state inside seen.stream; call it after
    // drain, when no frame is half read.
    void forget()
    {
        raw.clear();
        seen.payloads.clear();
        seen.records.clear();
    }
};

QByteArray versionQuery(quint8* token)
{
    // The packet and its memory manager are local, so the serialized bytes are copied into the
    // result before both go away. The token is handed out so that a test can match the answer to
    // this query.
    MemoryManager memory;
    Command query(&memory, 1002, COMMAND_TYPE_READ, nullptr, 0);
    *token = query.Token();
    const ByteBuffer* bytes = query.Serialize();
    return QByteArray(reinterpret_cast<const char*>(bytes->Data()), int(bytes->Length()));
}

// Channel frames taken strictly from the start of `stream`; anything else fails.
bool splitFrames(QByteArray stream, QList<QPair<int, QByteArray>>* frames)
{
    while (!stream.isEmpty()) {
        if (stream.size() < 5 || !stream.startsWith("\x12\x34"))
            return false;
        // The quint8 casts prevent sign extension: bytes 01 FF give 511, where a signed FF would
        // turn the whole value into -1.
        const int length = (quint8(stream.at(3)) << 8) | quint8(stream.at(4));
        // The last test also rejects a final frame that is cut short, so success means the stream
        // consists of whole frames.
        if (length < 1 || length > 511 || stream.size() < 5 + length)
            return false;
        frames->append({quint8(stream.at(2)), stream.mid(5, length)});
        stream.remove(0, 5 + length);
    }
    return true;
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and a _data suffix; QFETCH
// reads the row's columns by name and type.
class TestLinkStream : public QObject
{
    Q_OBJECT

private slots:
    void demultiplexes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<QByteArray>>("payloads");
        QTest::addColumn<QList<QByteArray>>("records");
        using L = QList<QByteArray>;

        QTest::newRow("byte between the sync bytes is skipped")
            << hex("12553400 0002ABCD") << L{hex("ABCD")} << L{};
        // The last two literals join into one frame: 12 34, channel 00, length 00 01, payload 02.
        // The 34 after FF has no 12 before it and opens nothing.
        QTest::newRow("bytes outside frames are skipped")
            << hex("00FF34") + frame(0, hex("01")) + hex("AA12") + hex("34000001") + hex("02")
            << L{hex("01"), hex("02")} << L{};
        QTest::newRow("length 0 is dropped at its length bytes")
            << hex("1234000000") + frame(0, hex("EE")) << L{hex("EE")} << L{};
        // Length bytes 02 00 are 512, one past the limit. The frame is given up there, and the 512
        // filler bytes pass without effect until the next 12 34.
        QTest::newRow("length 512 is dropped, its payload scanned as loose bytes")
            << hex("1234000200") + filler(512) + frame(0, hex("EE")) << L{hex("EE")} << L{};
        // The payload is all 12, which also shows that a sync byte inside a frame is plain data.
        QTest::newRow("length 511 is the largest frame")
            << frame(0, filler(511, 0x12)) << L{filler(511, 0x12)} << L{};
        QTest::newRow("two frames back to back")
            << frame(0, hex("0102")) + frame(0, hex("1234")) << L{hex("0102"), hex("1234")} << L{};
        // B7 starts the record, AA is the direction, 02 the level. The first D9 is followed by 20
        // and so is data; the second is followed by B7 and ends the record.
        QTest::newRow("a MAC record on channel 1")
            << frame(1, hex("B7AA0210D920D9B7")) << L{} << L{hex("10D920")};
        QTest::newRow("any channel but 0 carries MAC records")
            << frame(5, hex("B7BB0301D9B7")) << L{} << L{hex("01")};
        // Record state lasts across frames: the D9 closing one frame is confirmed by the B7 in the
        // next, and channel 0 traffic between them does not disturb it.
        QTest::newRow("a record split over two frames, channel 0 between")
            << frame(1, hex("B7AA00")) + frame(0, hex("55")) + frame(1, hex("0203D9")) + frame(1, hex("B7"))
            << L{hex("55")} << L{hex("0203")};
    }

    void demultiplexes()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, payloads);
        QFETCH(QList<QByteArray>, records);

        Collected whole;
        whole.demux(input);
        QCOMPARE(whole.payloads, payloads);
        QCOMPARE(whole.records, records);

        // The machines keep their state between reads: every split gives the same.
        for (int cut = 1; cut < input.size(); ++cut) {
            // A fresh Collected for every cut keeps state from one split out of the next. The cuts
            // fall inside sync, length, payload and record ends alike.
            Collected split;
            split.demux(input.left(cut));
            split.demux(input.mid(cut));
            QCOMPARE(split.payloads, payloads);
            QCOMPARE(split.records, records);
        }
    }

    void claimsTheAwaitedAnswer_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("awaited");
        QTest::addColumn<QList<QByteArray>>("claimed");
        QTest::addColumn<QList<QByteArray>>("payloads");
        QTest::addColumn<QList<QByteArray>>("records");
        using L = QList<QByteArray>;

        QTest::newRow("an answer between the pieces of a MAC record")
            << frame(1, hex("B7AA0210D9")) + frame(96, hex("00")) + frame(1, hex("B7")) << 96 << L{hex("00")}
            << L{} << L{hex("10")};
        // 1A is channel 26. Unclaimed, a frame of length 0 is dropped; claimed, it is delivered as
        // an empty answer.
        QTest::newRow("an empty answer")
            << hex("12341A0000") + frame(0, hex("EE")) << 26 << L{QByteArray()} << L{hex("EE")} << L{};
        QTest::newRow("one answer only; the next frame of its channel is the library's")
            << frame(0, hex("01")) + frame(0, hex("02")) << 0 << L{hex("01")} << L{hex("02")} << L{};
        QTest::newRow("frames of other channels pass")
            << frame(5, hex("B7BB0301D9B7")) + frame(0, hex("03")) << 96 << L{} << L{hex("03")} << L{hex("01")};
        // Channel 60 hex is 96, the awaited one, but length 512 is refused before the claim is
        // asked. Otherwise the claim would be used up and the later 01 would not be an answer.
        QTest::newRow("a frame too long for an answer is dropped as before")
            << hex("1234600200") + filler(512) + frame(96, hex("01")) << 96 << L{hex("01")} << L{} << L{};
    }

    void claimsTheAwaitedAnswer()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, awaited);
        QFETCH(QList<QByteArray>, claimed);
        QFETCH(QList<QByteArray>, payloads);
        QFETCH(QList<QByteArray>, records);

        // Starts at 0, unlike the loop in demultiplexes: the first read is then empty and the
        // second holds the whole input, which covers the uncut case.
        for (int cut = 0; cut < input.size(); ++cut) {
            Collected split;
            int waiting = awaited;
            QList<QByteArray> answers;
            split.stream.setClaim(
                [&](std::uint8_t channel, std::uint16_t) {
                    if (channel != waiting)
                        return false;
                    // Accepting a frame uses up the wait. A channel is 0 to 255, so -1 matches
                    // none and later frames go their normal way.
                    waiting = -1;
                    return true;
                },
                [&](const std::uint8_t* data, std::uint16_t length) {
                    answers << QByteArray(reinterpret_cast<const char*>(data), length);
                });
            split.demux(input.left(cut));
            split.demux(input.mid(cut));
            QCOMPARE(answers, claimed);
            QCOMPARE(split.payloads, payloads);
            QCOMPARE(split.records, records);
        }
    }

    void decodesMacRecords_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<QByteArray>>("records");
        using L = QList<QByteArray>;

        QTest::newRow("inner end byte is data") << hex("B7AA0210D920D9B7") << L{hex("10D920")};
        // A doubled D9 is no escape: both bytes stay in the record, and only D9 followed by B7
        // ends it.
        QTest::newRow("doubled end byte is data") << hex("B7AA0001D9D902D9B7") << L{hex("01D9D902")};
        QTest::newRow("direction BB, level 3") << hex("B7BB0342D9B7") << L{hex("42")};
        QTest::newRow("bad direction discards the start") << hex("B7CC0210D9B7") << L{};
        QTest::newRow("level above 3 discards the start") << hex("B7AA0410D9B7") << L{};
        // The second B7 stands where a level would be expected after a good direction; since CC
        // already discarded the start, it opens a new record.
        QTest::newRow("after a bad start the next record counts")
            << hex("B7CCB7AA0001D9B7") << L{hex("01")};
        QTest::newRow("bytes before a start are ignored") << hex("0102D9B7AA0005D9B7") << L{hex("05")};
        QTest::newRow("512 data bytes fit")
            << hex("B7AA00") + filler(512) + hex("D9B7") << L{filler(512)};
        // The B7 that follows the dropped record's D9 still opens the next record, so only the
        // oversized one is lost.
        QTest::newRow("513 data bytes drop the record, the next one counts")
            << hex("B7AA00") + filler(513) + hex("D9B7AA0007D9B7") << L{hex("07")};
        // 511 filler bytes plus D9 and 02 make 513. The D9 counts as data only once the 02 shows
        // that it did not end the record.
        QTest::newRow("an inner end byte past the limit drops the record")
            << hex("B7AA00") + filler(511) + hex("D902D9B7AA0007D9B7") << L{hex("07")};
        // The middle B7 does two jobs: it confirms the end of the first record and starts the
        // second.
        QTest::newRow("consecutive records") << hex("B7AA0001D9B7AA0002D9B7") << L{hex("01"), hex("02")};
    }

    void decodesMacRecords()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, records);

        // A record is only known to be complete at the next start byte.
        Collected early;
        early.mac(input.left(input.size() - 1));
        // Each input ends in B7, so without it the last record is still pending. For an empty list
        // the length becomes -1, which mid takes as "up to the end" and again yields an empty
        // list.
        QCOMPARE(early.records, records.mid(0, records.size() - 1));

        Collected whole;
        whole.mac(input);
        QCOMPARE(whole.records, records);
    }

    void resetForgetsPartialInput()
    {
        Collected c;
        c.demux(frame(1, hex("B7AA0001D9"))); // a record waiting for its end
        c.demux(hex("1234000005AABB"));        // a frame cut short
        c.stream.Reset();
        // Without the reset, 12 34 01 would fill the three bytes missing from the cut frame. With
        // only the frame state reset, this B7 would complete the old record 01.
        c.demux(frame(1, hex("B7")) + frame(0, hex("0102")));
        QCOMPARE(c.payloads, QList<QByteArray>{hex("0102")});
        QCOMPARE(c.records, QList<QByteArray>{});
    }

    // The controller relays a library unit's chip while any of 49, 54 and 62
    // holds, each until its own 50, 55 and 52.
    void chipRelayFollowsCommands_data()
    {
        QTest::addColumn<quint32>("serial");
        QTest::addColumn<QList<int>>("commands");
        QTest::addColumn<bool>("relayed");

        QTest::newRow("nothing") << LibraryUnit << QList<int>{} << false;
        QTest::newRow("49") << LibraryUnit << QList<int>{49} << true;
        QTest::newRow("54") << LibraryUnit << QList<int>{54} << true;
        QTest::newRow("62") << LibraryUnit << QList<int>{62} << true;
        QTest::newRow("49 50") << LibraryUnit << QList<int>{49, 50} << false;
        QTest::newRow("54 55") << LibraryUnit << QList<int>{54, 55} << false;
        QTest::newRow("62 51 52") << LibraryUnit << QList<int>{62, 51, 52} << false;
        // 50 ends only what 49 began, so the relay started by 54 stays on.
        QTest::newRow("a call inside the session: 54 49 50") << LibraryUnit << QList<int>{54, 49, 50} << true;
        QTest::newRow("62 49 50") << LibraryUnit << QList<int>{62, 49, 50} << true;
        QTest::newRow("49 54 55") << LibraryUnit << QList<int>{49, 54, 55} << true;
        QTest::newRow("50 does not end 54") << LibraryUnit << QList<int>{54, 50} << true;
        QTest::newRow("52 does not end 49") << LibraryUnit << QList<int>{49, 52} << true;
        QTest::newRow("55 does not end 62") << LibraryUnit << QList<int>{62, 55} << true;
        // The ends come in a different order from the starts: 50 ends 49, 52 ends 62 and 55 ends
        // 54, and only the last one stops the relay.
        QTest::newRow("all three, each ended")
            << LibraryUnit << QList<int>{54, 62, 49, 50, 52, 55} << false;
        QTest::newRow("radio-frame unit, 49") << RadioUnit << QList<int>{49} << false;
        QTest::newRow("radio-frame unit, 54") << RadioUnit << QList<int>{54} << false;
    }

    void chipRelayFollowsCommands()
    {
        QFETCH(quint32, serial);
        QFETCH(QList<int>, commands);
        QFETCH(bool, relayed);

        ChipRig rig(serial);
        for (int command : commands)
            rig.controller(command);
        rig.drain();
        QCOMPARE(rig.unit->commands(), commands);
        // Drops whatever the commands themselves brought back, so raw holds only what follows the
        // query.
        rig.forget();

        quint8 token = 0;
        rig.send(versionQuery(&token));
        rig.unit->chip().emitMacRecord(QByteArray::fromHex("10d920"));
        // Its start byte completes the first record on the host; this one stays pending and is
        // absent from the expected list.
        rig.unit->chip().emitMacRecord(QByteArray::fromHex("11"));
        rig.drain();

        const bool chipHeard = rig.unit->chip().packetLog().join('\n').contains(QLatin1String("in app"));
        QCOMPARE(chipHeard, relayed);
        if (!relayed) {
            // raw is checked instead of the parsed lists, so that even loose bytes outside a frame
            // would fail the test.
            QCOMPARE(rig.raw, QByteArray());
            return;
        }
        // The answer on channel 0: READ_RESPONSE, token and id echoed, the version's first three bytes.
        QCOMPARE(rig.seen.payloads.size(), 1);
        const QByteArray answer = rig.seen.payloads.first();
        QCOMPARE(answer.left(3), QByteArray::fromHex("02a103"));
        // Byte 9 is the token, and EA 03 is the id 1002 (hex 03EA) with the low byte first.
        QCOMPARE(answer.mid(7, 5), QByteArray::fromHex("ff03") + char(token) + QByteArray::fromHex("ea03"));
        QCOMPARE(answer.mid(12, 3), QByteArray::fromHex("020e03"));
        // MAC records on channel 1; the second waits for a record after it.
        QCOMPARE(rig.seen.records, QList<QByteArray>{QByteArray::fromHex("10d920")});
        // The query passed to the chip without being logged as a controller command.
        QCOMPARE(rig.unit->commands(), commands);
    }

    // Output longer than a frame holds is split; every byte is inside a frame.
    void chipOutputInChannelFrames()
    {
        ChipRig rig;
        rig.controller(49);
        rig.drain();
        rig.forget();

        // The values run from 0 to 250, so D9 occurs in the data but is followed by DA, not by B7.
        // At 600 bytes the record exceeds the 512 the host's decoder accepts, so the test examines
        // the raw frames.
        QByteArray record(600, '\0');
        for (int i = 0; i < record.size(); ++i)
            record[i] = char(i % 251);
        rig.unit->chip().emitMacRecord(record, 0xBB, 3);
        rig.unit->chip().emitEvent(7, QByteArray::fromHex("0102"));
        rig.drain();

        QList<QPair<int, QByteArray>> frames;
        QVERIFY(splitFrames(rig.raw, &frames));
        // The record takes 3 + 600 + 1 = 604 bytes, sent as 511 and 93; the event is the third
        // frame.
        QCOMPARE(frames.size(), 3);
        QCOMPARE(frames[0].first, 1);
        QCOMPARE(frames[0].second.size(), 511);
        QCOMPARE(frames[1].first, 1);
        // The record's closing D9 has no B7 after it, since that would be the start byte of a
        // following record.
        QCOMPARE(frames[0].second + frames[1].second, QByteArray::fromHex("b7bb03") + record + "\xD9");
        QCOMPARE(frames[2].first, 0);
        QCOMPARE(frames[2].second.left(3), QByteArray::fromHex("02a104"));
        QCOMPARE(rig.seen.payloads, QList<QByteArray>{frames[2].second});
    }

    // Inside a chip packet 12 34 is data; the controller takes a frame only between packets.
    void controllerFramesOnlyBetweenChipPackets()
    {
        ChipRig rig;
        rig.controller(54);
        rig.drain();
        quint8 token = 0;
        const QByteArray query = versionQuery(&token);

        // Leaves the chip in the middle of a packet, so the seven bytes of command 55 below count
        // as packet data and the relay stays on.
        rig.send(query.left(5));
        QVERIFY(!rig.unit->chip().atPacketBoundary());
        rig.controller(55);
        QCOMPARE(rig.unit->commands(), QList<int>{54});
        QVERIFY(rig.unit->state().sessionRelay);

        // The chip gives up on the spoilt packet once enough bytes have come.
        for (int i = 0; i < 300 && !rig.unit->chip().atPacketBoundary(); ++i)
            rig.send(QByteArray(1, '\0'));
        // The loop also stops after 300 bytes, so this tells a chip that gave up from one that is
        // still waiting.
        QVERIFY(rig.unit->chip().atPacketBoundary());
        rig.send(query);
        rig.controller(55);
        QCOMPARE(rig.unit->commands(), (QList<int>{54, 55}));
        QVERIFY(!rig.unit->state().sessionRelay);
        rig.drain();
        // One answer for two attempts: the spoilt query got none, and the token below belongs to
        // the repeated, whole one.
        QCOMPARE(rig.seen.payloads.size(), 1);
        QCOMPARE(quint8(rig.seen.payloads.first().at(9)), token);
    }

    void baudFrames_data()
    {
        QTest::addColumn<QList<int>>("relay");
        QTest::addColumn<QList<int>>("baudFrames");
        QTest::addColumn<int>("linkBaud");
        QTest::addColumn<bool>("answered");

        QTest::newRow("921600") << QList<int>{62} << QList<int>{0x80} << 921600 << false;
        QTest::newRow("back to 115200") << QList<int>{62} << QList<int>{0x80, 0x81} << 115200 << false;
        QTest::newRow("through a library call") << QList<int>{49} << QList<int>{0x80} << 921600 << false;
        // Without the relay it is just a command the controller does not know.
        QTest::newRow("no relay") << QList<int>{} << QList<int>{0x80} << 115200 << true;
    }

    void baudFrames()
    {
        QFETCH(QList<int>, relay);
        QFETCH(QList<int>, baudFrames);
        QFETCH(int, linkBaud);
        QFETCH(bool, answered);

        ChipRig rig;
        for (int command : relay)
            rig.controller(command);
        rig.drain();
        rig.forget();
        for (int command : baudFrames)
            rig.send(QByteArray::fromHex("1234") + char(command) + QByteArray(4, '\0'));
        rig.drain();

        // The unit logs a baud frame as a command with or without the relay; the difference lies
        // in the rates and in whether it answers.
        QCOMPARE(rig.unit->commands(), relay + baudFrames);
        QCOMPARE(rig.unit->linkBaud(), linkBaud);
        // The unit and the chip keep separate rates, and both must change together.
        QCOMPARE(rig.unit->chip().linkBaud(), linkBaud);
        QCOMPARE(rig.raw.isEmpty(), !answered);
    }

    void command51RestartsTheChip()
    {
        ChipRig rig;
        rig.controller(62);
        rig.controller(51);
        rig.drain();
        QCOMPARE(rig.unit->commands(), (QList<int>{62, 51}));
        // contains on a list compares whole entries, so the log needs an entry that reads exactly
        // this.
        QVERIFY(rig.unit->chip().packetLog().contains(QStringLiteral("power cycle")));
    }
};

// Builds a main with QCoreApplication, so no display is needed. The moc file is included below
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestLinkStream)
#include "tst_linkstream.moc"
