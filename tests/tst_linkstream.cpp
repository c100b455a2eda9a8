#include "host/ostrastream.h"

#include <QtTest>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

QByteArray frame(int channel, const QByteArray& payload)
{
    QByteArray bytes = hex("1234");
    bytes += char(channel);
    bytes += char(payload.size() >> 8);
    bytes += char(payload.size() & 0xFF);
    return bytes + payload;
}

QByteArray filler(int length, char byte = 0x01)
{
    return QByteArray(length, byte);
}

// What came out of the stream, in order.
struct Collected
{
    QList<QByteArray> payloads;
    QList<QByteArray> records;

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
    void mac(const QByteArray& bytes)
    {
        stream.macTraceBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), size_t(bytes.size()));
    }
};

} // namespace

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
        QTest::newRow("bytes outside frames are skipped")
            << hex("00FF34") + frame(0, hex("01")) + hex("AA12") + hex("34000001") + hex("02")
            << L{hex("01"), hex("02")} << L{};
        QTest::newRow("length 0 is dropped at its length bytes")
            << hex("1234000000") + frame(0, hex("EE")) << L{hex("EE")} << L{};
        QTest::newRow("length 512 is dropped, its payload scanned as loose bytes")
            << hex("1234000200") + filler(512) + frame(0, hex("EE")) << L{hex("EE")} << L{};
        QTest::newRow("length 511 is the largest frame")
            << frame(0, filler(511, 0x12)) << L{filler(511, 0x12)} << L{};
        QTest::newRow("two frames back to back")
            << frame(0, hex("0102")) + frame(0, hex("1234")) << L{hex("0102"), hex("1234")} << L{};
        QTest::newRow("a MAC record on channel 1")
            << frame(1, hex("B7AA0210D920D9B7")) << L{} << L{hex("10D920")};
        QTest::newRow("any channel but 0 carries MAC records")
            << frame(5, hex("B7BB0301D9B7")) << L{} << L{hex("01")};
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
            Collected split;
            split.demux(input.left(cut));
            split.demux(input.mid(cut));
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
        QTest::newRow("doubled end byte is data") << hex("B7AA0001D9D902D9B7") << L{hex("01D9D902")};
        QTest::newRow("direction BB, level 3") << hex("B7BB0342D9B7") << L{hex("42")};
        QTest::newRow("bad direction discards the start") << hex("B7CC0210D9B7") << L{};
        QTest::newRow("level above 3 discards the start") << hex("B7AA0410D9B7") << L{};
        QTest::newRow("after a bad start the next record counts")
            << hex("B7CCB7AA0001D9B7") << L{hex("01")};
        QTest::newRow("bytes before a start are ignored") << hex("0102D9B7AA0005D9B7") << L{hex("05")};
        QTest::newRow("512 data bytes fit")
            << hex("B7AA00") + filler(512) + hex("D9B7") << L{filler(512)};
        QTest::newRow("513 data bytes drop the record, the next one counts")
            << hex("B7AA00") + filler(513) + hex("D9B7AA0007D9B7") << L{hex("07")};
        QTest::newRow("an inner end byte past the limit drops the record")
            << hex("B7AA00") + filler(511) + hex("D902D9B7AA0007D9B7") << L{hex("07")};
        QTest::newRow("consecutive records") << hex("B7AA0001D9B7AA0002D9B7") << L{hex("01"), hex("02")};
    }

    void decodesMacRecords()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, records);

        // A record is only known to be complete at the next start byte.
        Collected early;
        early.mac(input.left(input.size() - 1));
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
        c.demux(frame(1, hex("B7")) + frame(0, hex("0102")));
        QCOMPARE(c.payloads, QList<QByteArray>{hex("0102")});
        QCOMPARE(c.records, QList<QByteArray>{});
    }
};

QTEST_GUILESS_MAIN(TestLinkStream)
#include "tst_linkstream.moc"
