// The radio module's frames as bytes: command frames, the answer scanner fed read by
// read, and Intel HEX records.

#include "radioframe.h"

#include <QLoggingCategory>
#include <QtTest>

namespace {

// Spaces only group the digits for the reader and do not reach the bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// 00 '$' x status x echo x L payload trailing
QByteArray answer(quint8 echo, const QByteArray& payload, quint8 status = 1)
{
    // The frame is 9 bytes plus the payload. The length has a single byte, so a payload here may
    // not exceed 255 bytes.
    QByteArray a;
    a.append(char(0x00));
    a.append('$');
    a.append(char(0x00));
    a.append(char(status));
    a.append(char(0x00));
    a.append(char(echo));
    a.append(char(0x00));
    a.append(char(payload.size()));
    a += payload;
    // Other rows end their answers with 0x77 or 'z' and are accepted too, so the scanner must not
    // depend on this value.
    a.append(char(0x5C));
    return a;
}

QByteArray trace(int records)
{
    // The sixth byte counts the 7-byte records, so the whole frame is 7 * records + 7 bytes: 28
    // for three records, 35 for four.
    QByteArray t = hex("B7 BB 00 00 00");
    t.append(char(records));
    t += QByteArray(7 * records, char(0x24));  // '$' inside records must not confuse the scan
    t.append(char(0xD9));
    return t;
}

} // namespace

// Lets the enum be the type of a test data column, which Qt Test needs for addColumn and QFETCH.
Q_DECLARE_METATYPE(HexLineFault)

class TestRadioFrame : public QObject
{
    Q_OBJECT

private slots:
    void commandFrames_data();
    void commandFrames();
    void completingAFrame();
    void scanner_data();
    void scanner();
    void hexRecords_data();
    void hexRecords();
    void hexUpperAddressCarriesOver();
    void hexTexts_data();
    void hexTexts();
};

void TestRadioFrame::commandFrames_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("frame");

    // The last byte is the XOR of all bytes before it: AA ^ BB is 11, and 11 ^ 7A ^ 00 gives 6B.
    QTest::newRow("side, no payload") << 0x7A << QByteArray() << hex("AA BB 7A 00 6B");
    QTest::newRow("version") << 0xE2 << QByteArray() << hex("AA BB E2 00 F3");
    QTest::newRow("restart") << 0xFF << QByteArray() << hex("AA BB FF 00 EE");
    QTest::newRow("pair mode") << 0x2A << QByteArray() << hex("AA BB 2A 00 3B");
    QTest::newRow("infrared key 8") << 0x20 << hex("FF 00 00 00 08 00 08")
                                    << hex("AA BB 20 07 FF 00 00 00 08 00 08 C9");
    QTest::newRow("API 88 set to 10") << 0x03 << hex("01 58 00 0A") << hex("AA BB 03 04 01 58 00 0A 45");

    // 255 bytes of 0x01: the check is AA ^ BB ^ 8B ^ FF ^ 01 (an odd count of ones).
    QTest::newRow("longest payload") << 0x8B << QByteArray(255, '\x01')
                                     << hex("AA BB 8B FF") + QByteArray(255, '\x01') + hex("64");
    // The length byte and the check must describe the 255 bytes that are kept, so the frame equals
    // the one in the row above.
    QTest::newRow("payload beyond 255 bytes is cut")
        << 0x8B << QByteArray(300, '\x01') << hex("AA BB 8B FF") + QByteArray(255, '\x01') + hex("64");
    QTest::newRow("check covers the payload") << 0xD2 << hex("76 00") << hex("AA BB D2 02 76 00 B7");
}

void TestRadioFrame::commandFrames()
{
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, frame);
    // Both overloads, pointer with size and QByteArray, have to give the same bytes, also for an
    // empty payload.
    QCOMPARE(buildRadioFrame(quint8(command), reinterpret_cast<const quint8*>(payload.constData()),
                             payload.size()).toHex(' '),
             frame.toHex(' '));
    QCOMPARE(buildRadioFrame(quint8(command), payload).toHex(' '), frame.toHex(' '));
}

// The sender completes every frame it is handed, built or filled by hand.
void TestRadioFrame::completingAFrame()
{
    // Completing a frame that is already complete must change nothing; otherwise the sender would
    // spoil what buildRadioFrame() returns.
    QByteArray built = buildRadioFrame(0x8B, hex("7F 00 01 02"));
    const QByteArray before = built;
    completeRadioFrame(radioFrameBytes(built));
    QCOMPARE(built.toHex(' '), before.toHex(' '));

    // Only command, length and payload are filled in. Completion has to supply AA BB at the front
    // and the check at the end, here E2.
    QByteArray filled = hex("00 00 8B 04 7F 00 01 02 00");
    completeRadioFrame(radioFrameBytes(filled));
    QCOMPARE(filled.toHex(' '), before.toHex(' '));
    QCOMPARE(buildRadioFrame(0xFF).toHex(' '), QByteArray("aa bb ff 00 ee"));
}

void TestRadioFrame::scanner_data()
{
    QTest::addColumn<int>("expected");
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("declared");

    using S = RadioAnswerScanner;
    const QByteArray version = hex("03 34 01");

    // An answer counts only when its echo is the expected command, and the declared length is that
    // of the payload without header and trailing byte.
    QTest::newRow("answer in one read")
        << 0xE2 << QList<QByteArray>{answer(0xE2, version)} << int(S::Answer) << version << 3;
    QTest::newRow("echo of another command first, same read")
        << 0xE2 << QList<QByteArray>{answer(0x7A, hex("01")) + answer(0xE2, version)}
        << int(S::Answer) << version << 3;
    // The cut falls after the 8 header bytes and one payload byte, so the scanner must keep both
    // until the second read.
    QTest::newRow("answer split over two reads")
        << 0xE2 << QList<QByteArray>{answer(0xE2, version).left(9), answer(0xE2, version).mid(9)}
        << int(S::Answer) << version << 3;
    QTest::newRow("header split before its eighth byte")
        << 0xE2 << QList<QByteArray>{answer(0xE2, version).left(3), answer(0xE2, version).mid(3)}
        << int(S::Answer) << version << 3;
    QTest::newRow("trace frame first")
        << 0xE2 << QList<QByteArray>{trace(3) + answer(0xE2, version)} << int(S::Answer) << version << 3;
    // The first 12 bytes end inside the first record. The scanner has to remember that it is
    // within a trace, or the '$' bytes of the second read could pass for an answer.
    QTest::newRow("trace frame split over two reads")
        << 0xE2 << QList<QByteArray>{trace(4).left(12), trace(4).mid(12) + answer(0xE2, version)}
        << int(S::Answer) << version << 3;
    // The echo is 0x55 while 0xE2 is expected: a refusal ends the wait even when it names another
    // command.
    QTest::newRow("NAK, whatever the echo")
        << 0xE2 << QList<QByteArray>{answer(0x55, QByteArray(), 2)} << int(S::Nak) << QByteArray() << 0;
    // Taken as a number, 0x8E would mean 142 payload bytes and the scanner would wait for them.
    // The answer has to be complete at once, with a declared length of 0.
    QTest::newRow("length 0x8E is empty")
        << 0x8E << QList<QByteArray>{hex("00 24 00 01 00 8E 00 8E 77")} << int(S::Answer) << QByteArray() << 0;
    // The length says 200 (0xC8) and only two payload bytes are there.
    QTest::newRow("length beyond the bytes keeps waiting")
        << 0xE2 << QList<QByteArray>{hex("00 24 00 01 00 E2 00 C8 03 34")} << int(S::NeedMore) << QByteArray() << 0;
    QTest::newRow("long answer reports its length")
        << 0xD2 << QList<QByteArray>{answer(0xD2, QByteArray(100, 'x'))} << int(S::Answer)
        << QByteArray(100, 'x') << 100;
    // The answer to 0x8C has no payload of its own, so bytes 4 to 7 of the frame behind it are
    // handed out: 00, the echo 93, 00 and the length 00.
    QTest::newRow("bootloader start peeks at the next frame")
        << 0x8C << QList<QByteArray>{answer(0x8C, QByteArray()) + answer(0x93, QByteArray())}
        << int(S::Answer) << hex("00 93 00 00") << 4;
    // Three bytes do not reach byte 7 of the next frame. The scanner must neither read past the
    // end of the data nor hold the answer back.
    QTest::newRow("bootloader start with a short follower copies only its own")
        << 0x8C << QList<QByteArray>{answer(0x8C, QByteArray()) + hex("00 24 00")}
        << int(S::Answer) << QByteArray() << 0;
    // The first frame has the right echo but status 7. It must neither end the wait nor hide the
    // good answer behind it.
    QTest::newRow("status other than 1, 2, 3 is passed over")
        << 0xE2 << QList<QByteArray>{answer(0xE2, version, 7) + answer(0xE2, version)}
        << int(S::Answer) << version << 3;
    QTest::newRow("garbage only")
        << 0xE2 << QList<QByteArray>{hex("11 22 33 44 55 66 77 88 99")} << int(S::NeedMore) << QByteArray() << 0;
    // The header arrives alone, then 256 bytes: 255 of payload and one trailing byte. An answer
    // given before the trailing byte came would not show here, as both arrive in the same read.
    QTest::newRow("longest answer over three reads")
        << 0xD2 << QList<QByteArray>{hex("00 24 00 01 00 D2 00 FF"), QByteArray(128, 'z'), QByteArray(128, 'z')}
        << int(S::Answer) << QByteArray(255, 'z') << 255;
}

void TestRadioFrame::scanner()
{
    QFETCH(int, expected);
    QFETCH(QList<QByteArray>, reads);
    QFETCH(int, result);
    QFETCH(QByteArray, payload);
    QFETCH(int, declared);

    // With round brackets instead of braces this line would declare a function. One scanner serves
    // all reads of a row, since it has to carry partial frames from one to the next.
    RadioAnswerScanner scanner{quint8(expected)};
    if (result == RadioAnswerScanner::Nak) {
        // The message is a debug one and has to be switched on to be seen. ignoreMessage() then
        // fails the row if it never comes, so both calls must precede feed(). The filter rule
        // stays in force for later rows.
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
        QTest::ignoreMessage(QtDebugMsg, "NAK response");
    }
    int last = RadioAnswerScanner::NeedMore;
    for (const QByteArray& read : reads) {
        last = scanner.feed(reinterpret_cast<const quint8*>(read.constData()), read.size());
        // The first result other than NeedMore ends the row, so an answer that comes too early is
        // compared as it stands.
        if (last != RadioAnswerScanner::NeedMore)
            break;
    }
    QCOMPARE(last, result);
    // Payload and declared length are compared for answers only; in the NAK and NeedMore rows
    // those columns are just fillers.
    if (result == RadioAnswerScanner::Answer) {
        QCOMPARE(scanner.payload().toHex(' '), payload.toHex(' '));
        QCOMPARE(scanner.declaredLength(), declared);
    }
}

void TestRadioFrame::hexRecords_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<HexLineFault>("fault");

    using F = HexLineFault;
    // The payload is the word count, the address and the data, both numbers as 4 bytes with the
    // lowest first: 4 bytes are 1 word, at 0x10. The pointer into the temporary from hex() stays
    // valid until the end of the full expression, so the frame is built in time.
    QTest::newRow("data record")
        << QByteArray(":0400100001020304E2") << 0
        << buildRadioFrame(0x8E, reinterpret_cast<const quint8*>(hex("01 00 00 00 10 00 00 00 01 02 03 04").constData()), 12)
        << F::None;
    // The word count is rounded up, from 5 bytes to 2, but the data is not padded: 4 + 4 + 5 makes
    // 13.
    QTest::newRow("five bytes make two words")
        << QByteArray(":050000000102030405EC") << 0
        << buildRadioFrame(0x8E, reinterpret_cast<const quint8*>(hex("02 00 00 00 00 00 00 00 01 02 03 04 05").constData()), 13)
        << F::None;
    // For a record that is accepted the result is its type, and a frame comes only with type 0. A
    // refused line gives -1 and a fault.
    QTest::newRow("end of file") << QByteArray(":00000001FF") << 1 << QByteArray() << F::None;
    QTest::newRow("empty line") << QByteArray("") << -1 << QByteArray() << F::Empty;
    QTest::newRow("blanks only") << QByteArray(" \r") << -1 << QByteArray() << F::Empty;
    QTest::newRow("no colon") << QByteArray("0400100001020304E2") << -1 << QByteArray() << F::NoColon;
    // The right checksum is E2: the bytes before it add up to 1E, and the checksum brings the sum
    // to 0 modulo 256.
    QTest::newRow("bad checksum") << QByteArray(":0400100001020304E3") << -1 << QByteArray() << F::BadChecksum;
    QTest::newRow("short line") << QByteArray(":04001000010203") << -1 << QByteArray() << F::Short;
    QTest::newRow("colon alone") << QByteArray(":") << -1 << QByteArray() << F::Short;
    // The checksum is right, so the type alone can cause the refusal. The one-byte address record
    // below is built the same way.
    QTest::newRow("type 2") << QByteArray(":020000021000EC") << -1 << QByteArray() << F::UnknownType;
    QTest::newRow("start segment") << QByteArray(":0400000300003800C1") << 3 << QByteArray() << F::None;
    QTest::newRow("address record of one byte") << QByteArray(":0100000408F3") << -1 << QByteArray()
                                                << F::ShortAddress;
    // 0x81 announces 129 data bytes, and the 300 digits are more than enough for them. The count
    // itself is refused, ahead of the checksum, which would not match either.
    QTest::newRow("too many bytes") << QByteArray(":81") + QByteArray(300, '0') << -1 << QByteArray() << F::TooLong;
    QTest::newRow("not hex") << QByteArray(":04001000010G0304E2") << -1 << QByteArray() << F::NotHex;
    QTest::newRow("count not hex") << QByteArray(":0G001000010203040E2") << -1 << QByteArray() << F::NotHex;
}

void TestRadioFrame::hexRecords()
{
    QFETCH(QByteArray, line);
    QFETCH(int, result);
    QFETCH(QByteArray, frame);
    QFETCH(HexLineFault, fault);

    // Starts at 0 for each row, so the upper address bytes in the expected frames are 0.
    quint16 upper = 0;
    const HexRecordFrame record = hexLineToRadioFrame(line, upper);
    QCOMPARE(record.result, result);
    QCOMPARE(record.frame.toHex(' '), frame.toHex(' '));
    QCOMPARE(record.fault, fault);
    QVERIFY(!hexLineFaultText(fault).isEmpty());
}

void TestRadioFrame::hexUpperAddressCarriesOver()
{
    quint16 upper = 0;
    // A type 4 record gives no frame; it stores its two data bytes, highest first, in the caller's
    // variable.
    QCOMPARE(hexLineToRadioFrame(":020000040801F1", upper).result, 4);
    QCOMPARE(upper, quint16(0x0801));
    // The address is now 0x08010010, written as 10 00 01 08 in frame bytes 8 to 11.
    const HexRecordFrame record = hexLineToRadioFrame(":0400100001020304E2", upper);
    QCOMPARE(record.result, 0);
    // Payload bytes 6 and 7 (frame bytes 10 and 11) carry the upper address.
    QCOMPARE(quint8(record.frame.at(10)), quint8(0x01));
    QCOMPARE(quint8(record.frame.at(11)), quint8(0x08));
}

void TestRadioFrame::hexTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<int>("badLine");
    QTest::addColumn<HexLineFault>("fault");

    const QByteArray upper = ":020000040801F1\n";
    // Ends in CR LF while the other two end in LF, so both line ends occur within one text.
    const QByteArray data = ":0400100001020304E2\r\n";
    const QByteArray end = ":00000001FF\n";
    using F = HexLineFault;
    QTest::newRow("whole") << upper + data + end << true << 0 << F::None;
    // "junk" has no colon and would be refused if it were read.
    QTest::newRow("nothing after the end record is read") << upper + end + "junk\n" << true << 0 << F::None;
    QTest::newRow("no end record and no final line feed") << upper + data.trimmed() << true << 0 << F::None;
    QTest::newRow("empty text") << QByteArray() << true << 0 << F::None;
    QTest::newRow("empty line before the end record") << upper + data + "\r\n" + end << false << 3 << F::Empty;
    QTest::newRow("bad checksum on the second line")
        << upper + ":0400100001020304E3\n" + end << false << 2 << F::BadChecksum;
    // The empty rest after the last line feed is not a line, unlike the blank one before the end
    // record above.
    QTest::newRow("a final line feed ends the text") << upper + data << true << 0 << F::None;
}

void TestRadioFrame::hexTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, sound);
    QFETCH(int, badLine);
    QFETCH(HexLineFault, fault);

    int line = 0;
    HexLineFault why = HexLineFault::None;
    QCOMPARE(hexTextIsSound(text, &line, &why), sound);
    QCOMPARE(line, badLine);
    QCOMPARE(why, fault);
}

QTEST_APPLESS_MAIN(TestRadioFrame)
#include "tst_radioframe.moc"
