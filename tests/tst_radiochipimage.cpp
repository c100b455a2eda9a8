// The radio chip image split into its three parts and the start frame's payload,
// without a worker or a unit.

#include "pylomodels.h"
#include "radiochipimage.h"

#include <QtTest>

// Checks how a chip image is cut into its parts and how a start payload is put together, on images
// built in memory. The helpers make three 33-byte headers, each followed by its data, and can
// overwrite a length so that it no longer fits. The split rows run from good images to truncated
// ones and compare offsets, lengths and the fault. The payload rows split a good image first, pick
// a part by side and build the payload from that part.
Q_DECLARE_METATYPE(ChipImageFault)

namespace {

// A 33-byte header whose bytes tell the part, with its length at bytes 25 to 28.
QByteArray header(int part, quint32 length)
{
    QByteArray h(33, '\0');
    for (int i = 0; i < h.size(); ++i)
        h[i] = char(0x10 * part + i);
    for (int i = 0; i < 4; ++i)
        h[25 + i] = char((length >> (8 * i)) & 0xFF);
    return h;
}

QByteArray image(int l1, int l2, int l3)
{
    // Header 3 claims 0xDEADBEEF bytes, so a reader that used that length would fail the good
    // rows. With 100, 200 and 300 the headers start at 0, 133 and 366 and the image is 699 bytes
    // long.
    return header(1, quint32(l1)) + QByteArray(l1, 'a') + header(2, quint32(l2)) + QByteArray(l2, 'b')
           + header(3, 0xDEADBEEF) + QByteArray(l3, 'c');
}

QByteArray withLength(QByteArray bytes, int at, const char* le)
{
    // The hex text is in file order, lowest byte first: "4e010000" is 334.
    return bytes.replace(at, 4, QByteArray::fromHex(le));
}

} // namespace

class TestRadioChipImage : public QObject
{
    Q_OBJECT

private slots:
    void parts_data();
    void parts();
    void startPayload_data();
    void startPayload();
};

void TestRadioChipImage::parts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ChipImageFault>("fault");
    QTest::addColumn<QList<qint64>>("headers");
    QTest::addColumn<QList<qint64>>("lengths");

    using F = ChipImageFault;
    using L = QList<qint64>;
    QTest::newRow("three parts") << image(100, 200, 300) << F::None << L{0, 133, 366} << L{100, 200, 300};
    // The daemon's own header length is never read: it runs to the end.
    QTest::newRow("empty daemon") << image(100, 200, 0) << F::None << L{0, 133, 366} << L{100, 200, 0};
    QTest::newRow("empty transmitter and receiver") << image(0, 0, 5) << F::None << L{0, 33, 66} << L{0, 0, 5};
    // 0x80000000 turns negative in a signed 32-bit integer and could then pass an upper bound, so
    // the length has to be compared unsigned or in a wider type.
    QTest::newRow("first length above 2^31") << withLength(image(0, 0, 0), 25, "00000080") << F::FirstLengthTooLong
                                        << L() << L();

    QTest::newRow("empty") << QByteArray() << F::ShorterThanHeader << L() << L();
    QTest::newRow("shorter than a header") << image(0, 0, 0).left(32) << F::ShorterThanHeader << L() << L();
    // A first length of 0 is still refused here, because no room is left for header 2.
    QTest::newRow("header 1 alone") << image(0, 0, 0).left(33) << F::FirstLengthTooLong << L() << L();
    QTest::newRow("first length beyond the image")
        << withLength(image(100, 200, 0), 25, "ffffffff") << F::FirstLengthTooLong << L() << L();
    // The image has 399 bytes. Headers 1 and 2 take 66 of them, which leaves 333, and this length
    // is 334.
    QTest::newRow("first length one byte past room for header 2")
        << withLength(image(100, 200, 0), 25, "4e010000") << F::FirstLengthTooLong << L() << L();
    QTest::newRow("second length beyond the image")
        << withLength(image(100, 200, 0), 133 + 25, "ffffff7f") << F::SecondLengthTooLong << L() << L();
    // Header 3 would have to end at 366 + 33 = 399, but only 398 bytes are there.
    QTest::newRow("one byte short of three headers")
        << image(100, 200, 0).chopped(1) << F::SecondLengthTooLong << L() << L();
}

void TestRadioChipImage::parts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ChipImageFault, fault);
    QFETCH(QList<qint64>, headers);
    QFETCH(QList<qint64>, lengths);

    ChipImageParts parts;
    parts.length[2] = -7;  // untouched on a refusal
    QCOMPARE(readChipImageParts(bytes, &parts), fault);
    // Runs before the early return, so None needs a text as well.
    QVERIFY(!chipImageFaultText(fault).isEmpty());
    if (fault != ChipImageFault::None) {
        QCOMPARE(parts.length[2], qint64(-7));
        return;
    }
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(parts.header[i], headers.at(i));
        QCOMPARE(parts.data[i], headers.at(i) + 33);
        QCOMPARE(parts.length[i], lengths.at(i));
    }
    QCOMPARE(parts.data[2] + parts.length[2], qint64(bytes.size()));
}

void TestRadioChipImage::startPayload_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("direct");
    QTest::addColumn<int>("part");

    QTest::newRow("receiver, direct") << int(SideRx) << true << 2;
    QTest::newRow("receiver, through the controller") << int(SideRx) << false << 2;
    QTest::newRow("transmitter, direct") << int(SideTx) << true << 1;
    QTest::newRow("unknown side takes the transmitter's") << int(SideUnknown) << false << 1;
}

void TestRadioChipImage::startPayload()
{
    QFETCH(int, side);
    QFETCH(bool, direct);
    QFETCH(int, part);

    // Three different lengths, so that a payload taken from the wrong part also shows in its
    // length bytes.
    const QByteArray bytes = image(40, 50, 60);
    ChipImageParts parts;
    QCOMPARE(readChipImageParts(bytes, &parts), ChipImageFault::None);
    const int sidePart = chipSidePart(side);
    // The rows number the parts from 1, as header() does, while chipSidePart() gives an index from
    // 0 into the ChipImageParts arrays.
    QCOMPARE(sidePart, part - 1);

    const QByteArray start = chipStartPayload(bytes, parts, sidePart, direct);
    QCOMPARE(start.size(), 29);
    QCOMPARE(int(start.at(0)), direct ? 1 : 0);
    // Those 27 bytes follow the two leading ones, hence 29. The length moves from header bytes 25
    // to 28 to payload bytes 21 to 24, for part 1 as 28 00 00 00.
    QCOMPARE(int(start.at(1)), 0);
    // Header bytes 6 to 32 of the side part, its length among them.
    QCOMPARE(start.mid(2).toHex(), header(part, part == 1 ? 40 : 50).mid(6).toHex());
}

QTEST_APPLESS_MAIN(TestRadioChipImage)
#include "tst_radiochipimage.moc"
