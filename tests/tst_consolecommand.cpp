// The developer console's command lines as the two interpreters receive them parsed:
// keyword, read or write form, cells, ids and bytes, and why a line is refused.

#include "consolecommand.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Gives the first word of the text that describe() builds, so these spellings must match the start
// of the expected strings in parse_data(). A value outside the listed cases falls through to "?",
// which then shows up as a failed comparison.
QString keywordName(ConsoleKeyword keyword)
{
    switch (keyword) {
    case ConsoleKeyword::Unrecognized: return QStringLiteral("unrecognized");
    case ConsoleKeyword::MiranoSide: return QStringLiteral("miranoside");
    case ConsoleKeyword::StorageRestore: return QStringLiteral("storagerestore");
    case ConsoleKeyword::TraceOff: return QStringLiteral("traceoff");
    case ConsoleKeyword::TraceOn: return QStringLiteral("traceon");
    case ConsoleKeyword::MiranoRestart: return QStringLiteral("miranorestart");
    case ConsoleKeyword::StorageReadRange: return QStringLiteral("storagereadrange");
    case ConsoleKeyword::Storage: return QStringLiteral("storage");
    case ConsoleKeyword::StorageRx2Tx: return QStringLiteral("storagerx2tx");
    case ConsoleKeyword::ApiCmd: return QStringLiteral("apicmd");
    case ConsoleKeyword::MacCmd: return QStringLiteral("maccmd");
    case ConsoleKeyword::FpgaReset: return QStringLiteral("fpgareset");
    case ConsoleKeyword::OsdName: return QStringLiteral("osdname");
    }
    return QStringLiteral("?");
}

QString resultName(ConsoleParseResult result)
{
    switch (result) {
    case ConsoleParseResult::Ok: return QStringLiteral("ok");
    case ConsoleParseResult::UnknownKeyword: return QStringLiteral("unknown keyword");
    case ConsoleParseResult::MissingParts: return QStringLiteral("missing parts");
    case ConsoleParseResult::BadTarget: return QStringLiteral("bad target");
    case ConsoleParseResult::NoValidItem: return QStringLiteral("no valid item");
    case ConsoleParseResult::NoValues: return QStringLiteral("no values");
    case ConsoleParseResult::RangeNotNumber: return QStringLiteral("range not a number");
    }
    return QStringLiteral("?");
}

// Decimal and comma-separated without blanks: cells 5 and 7 become "5,7", and an empty list gives
// an empty string.
QString numbers(const QVector<quint16>& values)
{
    QStringList texts;
    for (const quint16 value : values)
        texts << QString::number(value);
    return texts.join(QLatin1Char(','));
}

// One line per parse, holding everything an interpreter would act on.
QString describe(const ConsoleCommand& command)
{
    QString text = keywordName(command.keyword);
    // A refused command is described by keyword and reason alone, so whatever its other fields
    // hold is not compared through this text.
    if (!command.ok())
        return text + QLatin1Char(' ') + resultName(command.result);

    switch (command.keyword) {
    case ConsoleKeyword::StorageReadRange:
        return text + QStringLiteral(" range %1..%2").arg(command.first).arg(command.last);
    case ConsoleKeyword::Storage:
    case ConsoleKeyword::StorageRx2Tx:
    case ConsoleKeyword::MacCmd:
    case ConsoleKeyword::ApiCmd:
        // The write form looks the same for all four keywords. The target stands in decimal and
        // the bytes in hexadecimal, so target 300 with bytes 1, 2 and 44 reads "write 300 bytes 01
        // 02 2c".
        if (command.write) {
            text += QStringLiteral(" write %1 bytes").arg(command.target);
            // Without this test a write with no bytes would end in a blank and miss the expected
            // "maccmd write 5 bytes".
            if (!command.bytes.isEmpty())
                text += QLatin1Char(' ') + QString::fromLatin1(command.bytes.toHex(' '));
            return text;
        }
        // The other three keywords read a list of targets, while apicmd reads the one id in
        // `target` and may add a request byte.
        if (command.keyword != ConsoleKeyword::ApiCmd)
            return text + QStringLiteral(" read ") + numbers(command.targets);
        text += QStringLiteral(" read %1").arg(command.target);
        // The flag tells a request byte of 0 from none at all. Two digits padded with zero keep
        // byte 5 as "05".
        if (command.hasRequestByte)
            text += QStringLiteral(" byte %1").arg(command.requestByte, 2, 16, QLatin1Char('0'));
        return text;
    case ConsoleKeyword::OsdName:
        if (!command.write)
            return text + QStringLiteral(" read");
        // Reading from constData() stops at the first zero byte, so the padding of the fixed-size
        // buffer stays out of the text. What lies behind the name is checked by osdNameBuffer()
        // instead.
        return text + QStringLiteral(" write '%1'").arg(QString::fromUtf8(command.osdName.constData()));
    // Keywords that take no arguments end here with their name alone, which is why "fpgareset now"
    // is expected as plain "fpgareset".
    default:
        return text;
    }
}

} // namespace

// Qt Test runs each slot once per row of the slot named like it with "_data", so most cases are
// added as a row without new code. The fixed rows pin exact results, and arbitraryInput() checks
// what must hold for any text.
class TestConsoleCommand : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void words_data();
    void words();
    void osdNameBuffer_data();
    void osdNameBuffer();
    void radioLinkKeywords();
    void arbitraryInput_data();
    void arbitraryInput();
};

// Each row holds the line as typed, the argument text expected after joining, and the describe()
// text. For an unrecognized keyword parse() skips the argument column, so "" there says nothing
// about what the command holds.
void TestConsoleCommand::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("argumentText");
    QTest::addColumn<QString>("parsed");

    // Keywords: lowered, except the two that must be typed as they are spelled.
    QTest::newRow("MIRANOSIDE") << "MIRANOSIDE" << "" << "miranoside";
    QTest::newRow("OSDNAME as typed only") << "OSDNAME" << "" << "unrecognized unknown keyword";
    QTest::newRow("STORAGERX2TX as typed only") << "STORAGERX2TX 1" << "" << "unrecognized unknown keyword";
    QTest::newRow("Storage lowered") << "Storage 5" << "5" << "storage read 5";
    QTest::newRow("APICMD lowered") << "APICMD 1" << "1" << "apicmd read 1";
    QTest::newRow("TraceOff") << "TraceOff" << "" << "traceoff";
    QTest::newRow("traceon") << "traceon" << "" << "traceon";
    QTest::newRow("storagerestore") << "storagerestore" << "" << "storagerestore";
    QTest::newRow("miranorestart") << "miranorestart" << "" << "miranorestart";
    QTest::newRow("fpgareset ignores arguments") << "fpgareset now" << "now" << "fpgareset";
    // The first word must match a keyword as a whole: neither a shortened nor a lengthened
    // spelling is taken for "storage".
    QTest::newRow("keyword prefix") << "storag 5" << "" << "unrecognized unknown keyword";
    QTest::newRow("keyword with tail") << "storagex 5" << "" << "unrecognized unknown keyword";
    QTest::newRow("empty line") << "" << "" << "unrecognized unknown keyword";
    QTest::newRow("blanks only") << "  \t " << "" << "unrecognized unknown keyword";
    // The keyword is sought in the first word alone, so a known one further along does not count.
    QTest::newRow("leading blank word") << "x storage 5" << "" << "unrecognized unknown keyword";

    // storage: read lists skip what does not parse; 16-bit cells; low 8 bits of a byte.
    QTest::newRow("storage 5") << "storage 5" << "5" << "storage read 5";
    QTest::newRow("storage 5,x,7") << "storage 5,x,7" << "5,x,7" << "storage read 5,7";
    QTest::newRow("storage x") << "storage x" << "x" << "storage no valid item";
    QTest::newRow("storage alone") << "storage" << "" << "storage no valid item";
    QTest::newRow("storage negative") << "storage -1" << "-1" << "storage no valid item";
    QTest::newRow("storage empty items") << "storage ,5,,6," << ",5,,6," << "storage read 5,6";
    // A read cell keeps its low 16 bits: 70000 - 65536 = 4464, while 65535 still fits.
    QTest::newRow("read cell wraps") << "storage 70000,65535" << "70000,65535" << "storage read 4464,65535";
    // 4294967296 is 2^32 and does not parse as a 32-bit number, so it is skipped and does not wrap
    // to cell 0.
    QTest::newRow("read cell past 32 bits") << "storage 4294967296,3" << "4294967296,3" << "storage read 3";
    // Target and bytes have different widths: 300 stays whole as the cell, but as a byte it is
    // 0x12c and leaves 0x2c.
    QTest::newRow("storage 300=1,2,300") << "storage 300=1,2,300" << "300=1,2,300" << "storage write 300 bytes 01 02 2c";
    QTest::newRow("blanks vanish") << "storage 12 = 5, 6" << "12=5,6" << "storage write 12 bytes 05 06";
    // Blanks go before the list is split, so the two digits join into cell 12 and do not make two
    // cells.
    QTest::newRow("blank between digits") << "storage 1 2" << "12" << "storage read 12";
    // A write target is not wrapped as a read cell is. 65536 is refused, where keeping its low 16
    // bits would write cell 0.
    QTest::newRow("write cell too big") << "storage 65536=1" << "65536=1" << "storage bad target";
    QTest::newRow("write cell 65535") << "storage 65535=255" << "65535=255" << "storage write 65535 bytes ff";
    QTest::newRow("write without target") << "storage =1" << "=1" << "storage bad target";
    // A write takes one cell, and "5,6" as a whole is no number.
    QTest::newRow("write target list") << "storage 5,6=1" << "5,6=1" << "storage bad target";
    // Storage writes need at least one valid byte, whereas apicmd and maccmd accept a write with
    // none.
    QTest::newRow("write without bytes") << "storage 5=" << "5=" << "storage no values";
    QTest::newRow("write without valid byte") << "storage 5=x,y" << "5=x,y" << "storage no values";
    QTest::newRow("write skips bad bytes") << "storage 5=x,9" << "5=x,9" << "storage write 5 bytes 09";
    QTest::newRow("third piece ignored") << "storage 5=1=2" << "5=1=2" << "storage write 5 bytes 01";
    QTest::newRow("storage 127=1") << "storage 127=1" << "127=1" << "storage write 127 bytes 01";

    // storagerx2tx: controller command 6 carries the cell in one byte.
    QTest::newRow("storagerx2tx 1") << "storagerx2tx 1" << "1" << "storagerx2tx read 1";
    // Cells above 255 are dropped from a read and not cut to 8 bits, which would turn 300 into
    // cell 44. As a write target the same number is refused.
    QTest::newRow("storagerx2tx read skips 300") << "storagerx2tx 5,300,255" << "5,300,255" << "storagerx2tx read 5,255";
    QTest::newRow("storagerx2tx read 300 only") << "storagerx2tx 300" << "300" << "storagerx2tx no valid item";
    QTest::newRow("storagerx2tx 300=1") << "storagerx2tx 300=1" << "300=1" << "storagerx2tx bad target";
    QTest::newRow("storagerx2tx 255=1,2") << "storagerx2tx 255=1,2" << "255=1,2" << "storagerx2tx write 255 bytes 01 02";
    QTest::newRow("storagerx2tx no bytes") << "storagerx2tx 5=" << "5=" << "storagerx2tx no values";

    // storagereadrange name=first,last.
    QTest::newRow("range a=10,12") << "storagereadrange a=10,12" << "a=10,12" << "storagereadrange range 10..12";
    // The range is taken from behind the "=", so two good numbers without one still count as
    // missing parts.
    QTest::newRow("range without =") << "storagereadrange 10,12" << "10,12" << "storagereadrange missing parts";
    QTest::newRow("range one item") << "storagereadrange a=12" << "a=12" << "storagereadrange missing parts";
    QTest::newRow("range alone") << "storagereadrange" << "" << "storagereadrange missing parts";
    // Order is not checked: the first number may exceed the last, and both come through as typed.
    QTest::newRow("range a=12,10") << "storagereadrange a=12,10" << "a=12,10" << "storagereadrange range 12..10";
    QTest::newRow("range a=x,12") << "storagereadrange a=x,12" << "a=x,12" << "storagereadrange range not a number";
    // The trailing comma makes a second, empty item. The count of two is therefore met and the
    // refusal comes from the conversion, unlike "a=12", which has one item.
    QTest::newRow("range a=10,") << "storagereadrange a=10," << "a=10," << "storagereadrange range not a number";
    // The name before "=" may be empty.
    QTest::newRow("range to the last cell") << "storagereadrange =65530,65535" << "=65530,65535" << "storagereadrange range 65530..65535";
    // Range ends are not wrapped as read cells are: 65536 counts as no number.
    QTest::newRow("range past 16 bits") << "storagereadrange a=0,65536" << "a=0,65536" << "storagereadrange range not a number";
    // The pieces are "a", "1,2,3" and "4"; the first two items of the middle one make the range
    // and the rest is ignored.
    QTest::newRow("range extra items") << "storagereadrange a=1,2,3=4" << "a=1,2,3=4" << "storagereadrange range 1..2";
    QTest::newRow("range in blanks") << "storagereadrange  a = 10 , 12" << "a=10,12" << "storagereadrange range 10..12";

    // apicmd: its own joining, decimal ids, hexadecimal bytes.
    QTest::newRow("apicmd 93") << "apicmd 93" << "93" << "apicmd read 93";
    QTest::newRow("apicmd 93,1f") << "apicmd 93,1f" << "93,1f" << "apicmd read 93 byte 1f";
    QTest::newRow("apicmd 93,1F,2") << "apicmd 93,1F,2" << "93,1F,2" << "apicmd read 93 byte 1f";
    // A bad request byte is dropped and the read goes ahead without it, while a bad id refuses the
    // line.
    QTest::newRow("apicmd bad request byte") << "apicmd 93,zz" << "93,zz" << "apicmd read 93";
    QTest::newRow("apicmd request byte low 8 bits") << "apicmd 93,1ff" << "93,1ff" << "apicmd read 93 byte ff";
    QTest::newRow("apicmd 0") << "apicmd 0" << "0" << "apicmd read 0";
    QTest::newRow("apicmd x") << "apicmd x" << "x" << "apicmd bad target";
    QTest::newRow("apicmd hex id") << "apicmd 1f" << "1f" << "apicmd bad target";
    QTest::newRow("apicmd alone") << "apicmd" << "" << "apicmd bad target";
    // The first three words after the keyword are joined as they stand, giving "359=1", and later
    // words each get a comma in front, giving "359=1,2,3".
    QTest::newRow("apicmd 359 = 1 2 3") << "apicmd 359 = 1 2 3" << "359=1,2,3" << "apicmd write 359 bytes 01 02 03";
    // No comma is doubled: ",3" brings its own and "4" gets one. The empty item after the last
    // comma is skipped.
    QTest::newRow("apicmd comma words") << "apicmd 359 = 1,2 ,3 4," << "359=1,2,3,4," << "apicmd write 359 bytes 01 02 03 04";
    // Here "359=a", "b" and "c" are the first three words, so they run together into the single
    // item "abc". 0xabc keeps its low 8 bits, 0xbc.
    QTest::newRow("apicmd first words as typed") << "apicmd 359=a b c" << "359=abc" << "apicmd write 359 bytes bc";
    // The double blank leaves an empty word between 1 and 2, which adds no comma of its own.
    QTest::newRow("apicmd double blank") << "apicmd 359 = 1  2" << "359=1,2" << "apicmd write 359 bytes 01 02";
    // 100 is read as 0x100, whose low 8 bits are 00, and "g" is no hexadecimal digit and is
    // skipped.
    QTest::newRow("apicmd hex bytes") << "apicmd 1300=ff,A0,100,g" << "1300=ff,A0,100,g" << "apicmd write 1300 bytes ff a0 00";
    QTest::newRow("apicmd write no bytes") << "apicmd 0=" << "0=" << "apicmd write 0 bytes";
    QTest::newRow("apicmd write id too big") << "apicmd 65536=1" << "65536=1" << "apicmd bad target";
    QTest::newRow("apicmd write hex id") << "apicmd 1f=1" << "1f=1" << "apicmd bad target";

    // maccmd: decimal ids and bytes.
    QTest::newRow("maccmd 5") << "maccmd 5" << "5" << "maccmd read 5";
    QTest::newRow("maccmd 1,x,2") << "maccmd 1,x,2" << "1,x,2" << "maccmd read 1,2";
    QTest::newRow("maccmd x") << "maccmd x" << "x" << "maccmd no valid item";
    // The same text means different bytes than in apicmd: decimal 300 leaves 0x2c, and "ff" is not
    // decimal and is skipped.
    QTest::newRow("maccmd write") << "maccmd 5=1,300,ff" << "5=1,300,ff" << "maccmd write 5 bytes 01 2c";
    QTest::newRow("maccmd write no bytes") << "maccmd 5=" << "5=" << "maccmd write 5 bytes";
    QTest::newRow("maccmd write bad id") << "maccmd x=1" << "x=1" << "maccmd bad target";

    // osdname: the name is piece 1 of the argument text, so its blanks are lost.
    QTest::newRow("osdname") << "osdname" << "" << "osdname read";
    // The "=" alone decides between read and write, so a name typed without it is ignored and the
    // line reads.
    QTest::newRow("osdname without =") << "osdname MyCam" << "MyCam" << "osdname read";
    QTest::newRow("osdname =My Cam") << "osdname =My Cam" << "=MyCam" << "osdname write 'MyCam'";
    QTest::newRow("osdname = My  Cam") << "osdname = My  Cam" << "=MyCam" << "osdname write 'MyCam'";
    QTest::newRow("osdname third piece") << "osdname x=a=b" << "x=a=b" << "osdname write 'a'";
    // An empty name is a valid write, not a refusal and not a read.
    QTest::newRow("osdname empty name") << "osdname =" << "=" << "osdname write ''";
    QTest::newRow("osdname cut to 29") << "osdname =" + QString(40, QLatin1Char('n')) << "=" + QString(40, QLatin1Char('n'))
                                       << "osdname write '" + QString(29, QLatin1Char('n')) + "'";

    // White space around and inside the line.
    QTest::newRow("leading and trailing blanks") << "   storage 5,7 \t" << "5,7" << "storage read 5,7";
    QTest::newRow("tab separates") << "storage\t5" << "5" << "storage read 5";
    QTest::newRow("double blank after keyword") << "storage  5" << "5" << "storage read 5";
    QTest::newRow("line break") << "apicmd\n93" << "93" << "apicmd read 93";
}

void TestConsoleCommand::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, argumentText);
    QFETCH(QString, parsed);

    const ConsoleCommand command = parseConsoleCommand(text);
    QCOMPARE(describe(command), parsed);
    // The line is kept exactly as passed in, with its outer blanks, even though the words come
    // from the trimmed text.
    QCOMPARE(command.line, text);
    if (command.keyword != ConsoleKeyword::Unrecognized)
        QCOMPARE(command.argumentText, argumentText);
}

void TestConsoleCommand::words_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");

    QTest::newRow("single blanks") << "storage 5 = 1" << QStringList{"storage", "5", "=", "1"};
    // Each blank separates, so a run of n blanks leaves n - 1 empty words: two give one, three
    // give two.
    QTest::newRow("double blanks keep an empty word") << "storage  5   6" << QStringList{"storage", "", "5", "", "", "6"};
    QTest::newRow("trimmed first") << "\t storage 5  " << QStringList{"storage", "5"};
    QTest::newRow("mixed white space") << "apicmd\t \n1" << QStringList{"apicmd", "", "", "1"};
    // An empty line still yields one empty word, so the list has a first element for any input;
    // arbitraryInput() checks the same for random text.
    QTest::newRow("empty") << "" << QStringList{""};
}

void TestConsoleCommand::words()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);

    QCOMPARE(parseConsoleCommand(text).words, words);
}

void TestConsoleCommand::osdNameBuffer_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("short") << "osdname =Cam" << QByteArray("Cam");
    QTest::newRow("29 bytes kept") << "osdname =" + QString(29, QLatin1Char('a')) << QByteArray(29, 'a');
    QTest::newRow("30 bytes cut") << "osdname =" + QString(30, QLatin1Char('a')) << QByteArray(29, 'a');
    // The name is six characters but seven bytes, as the umlaut takes two in UTF-8. The cut at 29
    // therefore counts bytes, not characters.
    QTest::newRow("utf-8 counts bytes") << QString::fromUtf8("osdname =K\xc3\xa4mera") << QByteArray("K\xc3\xa4mera");
}

void TestConsoleCommand::osdNameBuffer()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, name);

    const ConsoleCommand command = parseConsoleCommand(text);
    QVERIFY(command.ok());
    QCOMPARE(command.osdName.size(), OsdNameSize);
    QCOMPARE(command.osdName.left(name.size()), name);
    // Together with the line above this covers the whole buffer: the name first, then zero bytes
    // up to the fixed size, with nothing left over behind a short name.
    QCOMPARE(command.osdName.mid(name.size()), QByteArray(OsdNameSize - name.size(), '\0'));
}

void TestConsoleCommand::radioLinkKeywords()
{
    const QVector<ConsoleKeyword> onRadioLink{ConsoleKeyword::MiranoSide, ConsoleKeyword::StorageRestore,
                                              ConsoleKeyword::MiranoRestart, ConsoleKeyword::StorageReadRange,
                                              ConsoleKeyword::Storage, ConsoleKeyword::OsdName};
    // The walk relies on Unrecognized being the first enumerator, OsdName the last, and no gaps
    // between them. A keyword added after OsdName would not be visited until this bound moves.
    for (int i = int(ConsoleKeyword::Unrecognized); i <= int(ConsoleKeyword::OsdName); ++i) {
        const auto keyword = ConsoleKeyword(i);
        QVERIFY2(consoleKeywordOnRadioLink(keyword) == onRadioLink.contains(keyword),
                 qPrintable(keywordName(keyword)));
    }
}

// Whatever arrives (the TCP port and the console hand over any text), parsing ends with
// a result that keeps the promises the interpreters rely on.
void TestConsoleCommand::arbitraryInput_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("alphabet");   // empty: any UTF-16 code unit
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<int>("rounds");

    // Mostly digits and separators, so that random lines often form valid lists and get past the
    // first refusal.
    const QString listChars = QStringLiteral("0123456789abcdefxX,=- \t");
    QTest::newRow("any code units") << "" << "" << 200 << 3000;
    QTest::newRow("any code units, long") << "" << "" << 200000 << 5;
    static const char latin1[] = "\0\x01\x7f\x80\xa0\xff =,\n";
    // The array begins with a zero byte, so its length has to come from sizeof; less one leaves
    // out the literal's own terminator.
    QTest::newRow("latin-1 bytes") << "" << QString::fromLatin1(latin1, sizeof latin1 - 1) << 300 << 2000;
    const QStringList keywords{"miranoside", "storagerestore", "traceoff", "traceon", "miranorestart",
                               "storagereadrange", "storage", "storagerx2tx", "apicmd", "maccmd",
                               "fpgareset", "osdname"};
    for (const QString& keyword : keywords) {
        QTest::newRow(qPrintable(keyword)) << keyword + QLatin1Char(' ') << listChars << 80 << 2000;
        // Long lines get few rounds to bound the running time, yet a parser whose cost grew
        // steeply with length would show here.
        QTest::newRow(qPrintable(keyword + ", long")) << keyword + QLatin1Char(' ') << listChars << 300000 << 3;
    }
    QTest::newRow("apicmd any code units") << "apicmd " << "" << 300 << 2000;
    QTest::newRow("osdname any code units") << "osdname =" << "" << 300 << 2000;
}

void TestConsoleCommand::arbitraryInput()
{
    QFETCH(QString, prefix);
    QFETCH(QString, alphabet);
    QFETCH(int, maxLength);
    QFETCH(int, rounds);

    // The seed comes from the row's name, so rows draw different texts and a row's input does not
    // depend on which rows ran before it.
    QRandomGenerator generator(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    for (int round = 0; round < rounds; ++round) {
        // The upper bound of bounded() is exclusive; the added 1 makes maxLength itself possible,
        // and 0 leaves the bare prefix.
        const int length = generator.bounded(maxLength + 1);
        QString text = prefix;
        text.reserve(prefix.size() + length);
        for (int i = 0; i < length; ++i) {
            // The full 16-bit range includes zero characters and unpaired surrogates, which are
            // not valid text.
            text += alphabet.isEmpty() ? QChar(ushort(generator.bounded(0x10000)))
                                       : alphabet.at(generator.bounded(alphabet.size()));
        }

        const ConsoleCommand command = parseConsoleCommand(text);
        QVERIFY(!command.words.isEmpty());
        QCOMPARE(command.line, text);
        // ok() must agree with keyword and result in both directions. UnknownKeyword is not listed
        // because the keyword test stands for it, so a new refusal reason has to be added here.
        QCOMPARE(command.ok(), command.keyword != ConsoleKeyword::Unrecognized
                                   && command.result != ConsoleParseResult::RangeNotNumber
                                   && command.result != ConsoleParseResult::MissingParts
                                   && command.result != ConsoleParseResult::BadTarget
                                   && command.result != ConsoleParseResult::NoValidItem
                                   && command.result != ConsoleParseResult::NoValues);
        if (!command.ok())
            continue;
        switch (command.keyword) {
        case ConsoleKeyword::Storage:
        case ConsoleKeyword::StorageRx2Tx:
            // An accepted line has something to act on: a write has a byte and a read has a cell.
            QVERIFY(command.write ? !command.bytes.isEmpty() : !command.targets.isEmpty());
            if (command.keyword == ConsoleKeyword::StorageRx2Tx) {
                // Checked for reads too, so `target` must fit one byte even where the list is what
                // counts.
                QVERIFY(command.target <= 255);
                for (const quint16 cell : command.targets)
                    QVERIFY(cell <= 255);
            }
            break;
        case ConsoleKeyword::MacCmd:
            // The byte list is left out on purpose of this check, since "maccmd 5=" is an accepted
            // write without bytes.
            QVERIFY(command.write || !command.targets.isEmpty());
            break;
        case ConsoleKeyword::OsdName:
            if (command.write) {
                QCOMPARE(command.osdName.size(), OsdNameSize);
                // The last byte is zero however long the name was, so the buffer can be read as a
                // terminated string.
                QCOMPARE(command.osdName.at(OsdNameSize - 1), '\0');
            } else {
                // A read leaves the buffer empty, not filled with zeros, which keeps it distinct
                // from writing an empty name.
                QVERIFY(command.osdName.isEmpty());
            }
            break;
        default:
            break;
        }
    }
}

// Runs the slots without creating an application object; parsing is called directly and needs no
// event loop.
QTEST_APPLESS_MAIN(TestConsoleCommand)

#include "tst_consolecommand.moc"
