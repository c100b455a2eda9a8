// The link library's XML tokenizer, trace definitions and trace formatter.
#include "host/lockfactory.h"
#include "host/memorymanager.h"
#include "lockinterface.h"
#include "mrnlibraryconfig.h"
#include "tracedatabase.h"
#include "tracexml.h"
#include "xmlparser.h"

#include <QLoggingCategory>
#include <QXmlStreamReader>
#include <QtTest>

#include <cstring>

namespace {

// Library diagnostics go to the debug log; the tests read them back from there.
QStringList g_log;
// Filled by initTestCase with the handler that was active before. captureLog passes on to it
// whatever it does not keep.
QtMessageHandler g_previousHandler = nullptr;

// Debug messages are stored and go no further. Warnings and worse are forwarded, so they still
// show up in the test output. With no previous handler they are dropped.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtDebugMsg)
        g_log << text;
    else if (g_previousHandler)
        g_previousHandler(type, context, text);
}

// Matches a whole log entry, not a part of one, so an expected message must be the full text with
// its values filled in.
bool logged(const QString& text)
{
    return g_log.contains(text);
}

// Every event the parser reports for `document`, as "kind:token"; an error ends the list.
QStringList parserEvents(const QByteArray& document)
{
    // Indexed by the numeric event code, so the order has to follow the parser's event values. The
    // first two slots are never printed from here, because the loop handles those events before
    // the lookup.
    static const char* const kinds[] = {"", "error", "start", "end", "text", "name", "value"};
    XmlParser parser(1);
    QStringList events;
    for (char c : document) {
        // The parser takes one character at a time and reports at most one event per call. The
        // token has to be read before the next character goes in.
        const int event = parser.Deserialize(c);
        if (event == XmlParser::XmlNothing)
            continue;
        if (event == XmlParser::XmlError) {
            events << "error";
            break;
        }
        // A token holding a NUL, or a length left over from an earlier token, adds an extra entry
        // and so fails the comparison of the whole list.
        if (qstrlen(parser.Token()) != parser.TokenLength())
            events << "bad token length";
        events << QString("%1:%2").arg(kinds[event], QString::fromLatin1(parser.Token()));
    }
    return events;
}

// The read callback for both loaders. It returns the number of bytes copied: fewer than asked for
// near the end of the file, and 0 at or past the end.
uint32_t readBytes(uint32_t offset, uint8_t* buffer, uint32_t length, void* user)
{
    const QByteArray& file = *static_cast<const QByteArray*>(user);
    if (offset >= uint32_t(file.size()))
        return 0;
    // The offset is known to be below the size here, so the subtraction cannot wrap. With a file
    // of 10 bytes, offset 8 and length 4, n is 2.
    const uint32_t n = qMin(length, uint32_t(file.size()) - offset);
    std::memcpy(buffer, file.constData() + offset, n);
    return n;
}

// A library object's trace side with its diagnostics on.
struct Traces
{
    // The sink is set but discards its text, because the tests check messages through g_log.
    static MrnLibraryConfig logging()
    {
        MrnLibraryConfig config;
        config.logSink = [](const char*) {};
        return config;
    }

    // Takes the file by value so that a mutable local copy exists whose address can serve as the
    // callback's user pointer. The copy lives until the load returns. The result is the library's
    // own, 0 for success.
    int load(QByteArray file, bool mac = false)
    {
        TraceDatabase& database = repository.Traces();
        return mac ? database.LoadMacTraceFile(readBytes, &file)
                   : database.LoadTraceFile(readBytes, &file);
    }

    // What the formatter leaves in a buffer of `capacity` bytes; a byte written past it fails.
    // The guard after the buffer is wide enough to catch a write at a runaway width's end.
    QByteArray format(const QByteArray& bytes, bool mac, uint32_t capacity = 256)
    {
        // 131072 bytes, more than the 99999 columns that the format %99999d asks for, so even an
        // uncut field of that width would end inside the guard.
        const int guard = 1 << 17;
        QByteArray buffer(int(capacity) + guard, '~');
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
        if (mac)
            repository.FormatMacTrace(data, uint32_t(bytes.size()), buffer.data(), capacity);
        else
            repository.FormatTrace(data, uint32_t(bytes.size()), buffer.data(), capacity);
        // Checked before the text is looked at. Failures are returned as text that no row expects,
        // so the caller's comparison reports them.
        if (buffer.mid(int(capacity)) != QByteArray(guard, '~'))
            return "written past the output";
        // The buffer was filled with '~', so a NUL found here was written by the formatter and is
        // not left over from the allocation.
        const int end = buffer.indexOf('\0');
        if (end < 0 || end >= int(capacity))
            return "no NUL inside the output";
        return buffer.left(end);
    }

    // The repository is given pointers to these three members. They must stay declared before it,
    // so that they are built first and destroyed last.
    MemoryManager memory;
    LockFactory locks;
    MrnLibraryConfig config = logging();
    InternalLogicRepository repository{&config, &memory, &locks};
};

// Builds the fallback text expected for a trace that cannot be formatted: two hex digits and a
// blank for each byte, the last one included. Bytes 02 a1 give "Unknown trace: 02 a1 ". The rows
// for FormatTrace add a newline themselves; those for FormatMacTrace do not.
QByteArray dump(const QByteArray& bytes)
{
    QByteArray text = "Unknown trace: ";
    // The cast to quint8 matters where char is signed: a byte such as 0xff would otherwise be
    // converted as a negative number and print more than two digits.
    for (char byte : bytes)
        text += QByteArray::number(quint8(byte), 16).rightJustified(2, '0') + ' ';
    return text;
}

// A heap and a lock factory that count, to see what the database takes and gives back.
class CountingMemory final : public MemoryManagerInterface
{
public:
    void* Allocate(std::size_t size) override
    {
        ++live;
        return std::malloc(size);
    }
    // A null pointer is legal for free and was never counted as live memory, so it must not lower
    // the count.
    void Free(void* pointer) override
    {
        if (pointer)
            --live;
        std::free(pointer);
    }
    // Blocks handed out and not yet returned. It has to be 0 again once the database is gone.
    int live = 0;
};

class CountingLocks final : public LockFactoryInterface
{
public:
    // Keeps its counts in the factory rather than in itself, so they can still be read after the
    // lock is deleted. The factory must therefore outlive its locks.
    class CountingLock final : public LockInterface
    {
    public:
        explicit CountingLock(CountingLocks& owner_) : owner(owner_) {}
        // Never blocks, it only counts. That is enough for a test that uses the database from a
        // single thread.
        int Acquire() override
        {
            ++owner.held;
            ++owner.acquired;
            return 0;
        }
        int Release() override
        {
            --owner.held;
            return 0;
        }
        CountingLocks& owner;
    };

    LockInterface* CreateLock() override
    {
        ++created;
        return new CountingLock(*this);
    }
    void DeleteLock(LockInterface* lock) override
    {
        ++deleted;
        delete lock;
    }
    int created = 0;
    int deleted = 0;
    // Acquires without a matching release. It returns to 0 when each acquire has been paired,
    // while acquired only grows.
    int held = 0;
    int acquired = 0;
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table whose rows are then run one by one through the slot of the same name.
class TestLinkTraces : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        g_previousHandler = qInstallMessageHandler(captureLog);
        // The debug level has to be on for the library's categories, because captureLog keeps only
        // debug messages and the expected texts are looked up there.
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    }
    // Runs before each data row too, so a message logged by one row cannot satisfy the check of
    // the next.
    void init() { g_log.clear(); }

    void parserEvents_data();
    void parserEvents();
    void loadDefinitions_data();
    void loadDefinitions();
    void definitionWriter_data();
    void definitionWriter();
    void formatTrace_data();
    void formatTrace();
    void databaseLockAndMemory();
    void wideWidthsDoNotStall();
};

// An empty message column means that the log is not checked for that row.
void TestLinkTraces::parserEvents_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("message");

    // The empty attribute c="" yields a name event but no value event. A self-closing tag yields
    // both a start and an end, and the declaration and the comment yield nothing.
    QTest::newRow("declaration, comment, attributes, self-closing tags")
        << QByteArray("<?xml version=\"1.0\"?>\n<!-- a <b> c -->\n"
                      "<root a=\"1\" b = 'two' c=\"\"><index>7</index>\n  <e/><f k=\"v\" /></root>")
        << QStringList{"start:root", "name:a", "value:1", "name:b", "value:two", "name:c",
                       "start:index", "text:7", "end:index", "start:e", "end:e",
                       "start:f", "name:k", "value:v", "end:f", "end:root"}
        << QString();
    QTest::newRow("blanks after an opening tag are text, after a closing tag not")
        << QByteArray("<a>\n <b>x y</b>\n <c>z</c></a>")
        << QStringList{"start:a", "text:\n ", "start:b", "text:x y", "end:b",
                       "start:c", "text:z", "end:c", "end:a"}
        << QString();
    QTest::newRow("entities")
        << QByteArray("<s>&#65;&lt;&gt;&amp;&#37;d</s>")
        << QStringList{"start:s", "text:A<>&%d", "end:s"} << QString();
    QTest::newRow("unknown named entity")
        << QByteArray("<s>a&quot;b</s>") << QStringList{"start:s", "error"}
        << QString("XmlParser::Deserialize: unknown escaped character quot");
    // This row and the next one mark the limit from both sides: 15 characters are collected and
    // then rejected as unknown, the 16th fails at once with a different message.
    QTest::newRow("entity of 16 characters")
        << QByteArray("<s>&") + QByteArray(16, 'a') + ";</s>"
        << QStringList{"start:s", "error"}
        << QString("XmlParser::Deserialize: escaped character is too long");
    QTest::newRow("entity of 15 characters is only unknown")
        << QByteArray("<s>&") + QByteArray(15, 'a') + ";</s>"
        << QStringList{"start:s", "error"}
        << QString("XmlParser::Deserialize: unknown escaped character %1")
               .arg(QString(15, 'a'));
    QTest::newRow("attribute value without quotes")
        << QByteArray("<a x=1>") << QStringList{"start:a", "name:x", "error"}
        << QString("XmlParser::Deserialize: unexpected character while reading attribute value");
    QTest::newRow("text of 511 characters")
        << QByteArray("<s>") + QByteArray(511, 'x') + "</s>"
        << QStringList{"start:s", "text:" + QString(511, 'x'), "end:s"} << QString();
    // 511 characters is the longest token that fits. The 512th fails while it is being stored,
    // before any text event is reported.
    QTest::newRow("text of 512 characters")
        << QByteArray("<s>") + QByteArray(512, 'x') + "</s>"
        << QStringList{"start:s", "error"}
        << QString("XmlParser::AppendDataByte: internal buffer is full");
    // The same limit holds for names, values and end tags. The events listed before the error show
    // which tokens were already complete when the buffer filled up.
    const QString full("XmlParser::AppendDataByte: internal buffer is full");
    QTest::newRow("tag name of 512 characters")
        << QByteArray("<") + QByteArray(512, 'x') + ">" << QStringList{"error"} << full;
    QTest::newRow("attribute name of 512 characters")
        << QByteArray("<a ") + QByteArray(512, 'n') + "=\"1\">"
        << QStringList{"start:a", "error"} << full;
    QTest::newRow("attribute value of 512 characters")
        << QByteArray("<a n=\"") + QByteArray(512, 'v') + "\">"
        << QStringList{"start:a", "name:n", "error"} << full;
    QTest::newRow("end tag of 512 characters")
        << QByteArray("<a></") + QByteArray(512, 'x') + ">"
        << QStringList{"start:a", "error"} << full;
    QTest::newRow("empty tag names")
        << QByteArray("<>x</>") << QStringList{"start:", "text:x", "end:"} << QString();
    // The blank right after the bracket means that no start event is reported, yet the
    // self-closing slash still reports an end. Its name is the one left from the last opened
    // element, here a.
    QTest::newRow("a tag without a name ends the element opened last")
        << QByteArray("<a></a>< b=\"1\"/>")
        << QStringList{"start:a", "end:a", "name:b", "value:1", "end:a"} << QString();
    // The name is still being collected when the slash arrives, so e followed by x ends as "ex".
    QTest::newRow("characters after a self-closing slash join the end's name")
        << QByteArray("<e/x><f k=\"v\"/y>")
        << QStringList{"start:e", "end:ex", "start:f", "name:k", "value:v", "end:fy"} << QString();
    // The value opened with a double quote is closed by a single one, the name "x y" becomes "xy",
    // and &lt; is passed on undecoded, unlike in element text.
    QTest::newRow("either quote ends a value, blanks in a name go, entities in a value stay")
        << QByteArray("<a x y=\"1'  z=\"&lt;\">")
        << QStringList{"start:a", "name:xy", "value:1", "name:z", "value:&lt;"} << QString();
    QTest::newRow("brackets and quotes in text are text")
        << QByteArray("<a>b>c\"d'</a>")
        << QStringList{"start:a", "text:b>c\"d'", "end:a"} << QString();
    // Neither a nor b gives a start event: the ? and the ! turn what was begun as a tag into
    // something to skip. The brackets inside the second one are counted, so it ends at its own
    // closing bracket and not at that of <y>.
    QTest::newRow("declaration and nested comment after a name")
        << QByteArray("<a?x><b! <y> <z> ><c>") << QStringList{"start:c"} << QString();
}

void TestLinkTraces::parserEvents()
{
    QFETCH(QByteArray, document);
    QFETCH(QStringList, events);
    QFETCH(QString, message);
    // The leading :: selects the helper function above; without it the name would mean this slot,
    // which takes no arguments.
    QCOMPARE(::parserEvents(document), events);
    if (!message.isEmpty())
        QVERIFY2(logged(message), qPrintable(g_log.join('|')));
}

void TestLinkTraces::loadDefinitions_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("count");
    // index=text, or index= for an index that is not found
    QTest::addColumn<QStringList>("lookups");

    const QByteArray three = "<root><index>10</index><string>ten</string>"
                             "<index>20</index><string>twenty</string>"
                             "<index>30</index><string>thirty</string></root>";
    // Probes below the first index, between two entries and above the last, besides the exact
    // hits, to cover the edges of the search.
    QTest::newRow("lookups") << three << 0 << QString() << 3
                             << QStringList{"9=", "10=ten", "15=", "20=twenty", "30=thirty", "31="};
    QTest::newRow("other elements, attributes and blanks are ignored")
        << QByteArray("<?xml version=\"1.0\"?>\n<!-- traces -->\n<root version=\"2\">\n"
                      " <note>x</note>\n <index>\n3</index> <string kind=\"a\">t h r e e</string>\n"
                      "</root>")
        << 0 << QString() << 1 << QStringList{"3=t h r e e"};
    QTest::newRow("numeric entity") << QByteArray("<root><index>5</index><string>&#65;&#37;d</string></root>")
                                    << 0 << QString() << 1 << QStringList{"5=A%d"};
    // A failed load keeps the entries that were complete before the error: index 5 can be found,
    // index 6 cannot, and the count is 1.
    QTest::newRow("unknown named entity")
        << QByteArray("<root><index>5</index><string>a</string><index>6</index><string>&apos;</string></root>")
        << 1 << QString("TraceDatabase::LoadTraceFile: xml parser error") << 1
        << QStringList{"5=a", "6="};
    QTest::newRow("no closing root tag")
        << QByteArray("<root><index>5</index><string>a</string>\n")
        << 1 << QString("TraceDatabase::LoadTraceFile: failed to read xml") << 1
        << QStringList{"5=a"};
    QTest::newRow("empty file") << QByteArray() << 1
                                << QString("TraceDatabase::LoadTraceFile: failed to read xml") << 0
                                << QStringList{"0="};

    // Indexes 0 to 2999 fill the table exactly. One more definition makes the load return 1, but
    // the 3000 already stored stay usable.
    QVector<tracexml::Definition> full;
    for (int i = 0; i < 3000; ++i)
        full.append({quint16(i), "t" + QByteArray::number(i)});
    QTest::newRow("3000 entries") << tracexml::definitionFile(full) << 0 << QString() << 3000
                                  << QStringList{"0=t0", "2999=t2999", "3000="};
    full.append({3000, "t3000"});
    QTest::newRow("3001 entries")
        << tracexml::definitionFile(full) << 1
        << QString("TraceDatabase::InsertTrace: maximum traces capacity reached") << 3000
        << QStringList{"2999=t2999", "3000="};
}

void TestLinkTraces::loadDefinitions()
{
    QFETCH(QByteArray, file);
    QFETCH(int, result);
    QFETCH(QString, message);
    QFETCH(int, count);
    QFETCH(QStringList, lookups);

    // Each row runs once against either table, with the roles of the two swapped, since both
    // loaders must behave alike.
    for (const bool mac : {false, true}) {
        Traces traces;
        TraceDatabase& database = traces.repository.Traces();
        // A load replaces what the table held; the other table is left alone.
        QCOMPARE(traces.load("<root><index>9999</index><string>old</string></root>", mac), 0);
        QCOMPARE(traces.load("<root><index>1</index><string>other</string></root>", !mac), 0);
        // Drops whatever the two preparing loads logged, so that only the load under test can
        // supply the message.
        g_log.clear();
        QCOMPARE(traces.load(file, mac), result);
        if (!message.isEmpty())
            QVERIFY2(logged(message), qPrintable(g_log.join('|')));
        QCOMPARE(mac ? database.MacTraceCount() : database.TraceCount(), uint32_t(count));
        // Entry 9999 came from the earlier load. It must be gone even in the rows where the new
        // load fails.
        QCOMPARE(mac ? database.FindMacTrace(9999) : database.FindTrace(9999), nullptr);
        QCOMPARE(QByteArray(mac ? database.FindTrace(1) : database.FindMacTrace(1)),
                 QByteArray("other"));
        for (const QString& lookup : lookups) {
            const int index = lookup.section('=', 0, 0).toInt();
            // Takes everything after the first '=', so "10=ten" expects "ten" at index 10. "9="
            // gives an empty text, which stands for a lookup that must return null.
            const QByteArray expected = lookup.section('=', 1).toLatin1();
            const char* found = mac ? database.FindMacTrace(quint16(index))
                                    : database.FindTrace(quint16(index));
            if (expected.isEmpty())
                QVERIFY2(found == nullptr, qPrintable(lookup));
            else
                QCOMPARE(QByteArray(found), expected);
        }
    }
}

void TestLinkTraces::definitionWriter_data()
{
    QTest::addColumn<int>("escaping");
    QTest::newRow("named entities") << int(tracexml::Escaping::Named);
    QTest::newRow("numeric entities") << int(tracexml::Escaping::Numeric);
}

// Writes definitions and reads them back twice, with Qt's XML reader and with the library's
// loader. The file must therefore be well-formed XML and also stay within the entities the library
// accepts.
void TestLinkTraces::definitionWriter()
{
    QFETCH(int, escaping);
    // Covers both ends of the 16-bit index range, blanks at the edges, and a text that already
    // looks like entities. The last one only survives if each of its ampersands is escaped again.
    const QVector<tracexml::Definition> definitions = {
        {0, "plain"},
        {7, "v=%d & <b> %%"},
        {300, "  blanks around  "},
        {65535, "a&amp;b;&#65;"},
    };
    const QByteArray file =
        tracexml::definitionFile(definitions, tracexml::Escaping(escaping));

    QXmlStreamReader xml(file);
    QVector<tracexml::Definition> read;
    QStringList elements;
    // Holds the number from the latest index element until the string element that belongs to it
    // is read.
    quint16 index = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        elements << xml.name().toString();
        if (xml.name() == QLatin1String("index"))
            index = quint16(xml.readElementText().toUInt());
        else if (xml.name() == QLatin1String("string"))
            read.append({index, xml.readElementText().toLatin1()});
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(elements.first(), QString("root"));
    // One root plus an index and a string for each definition, so 9 elements for the four above.
    QCOMPARE(elements.size(), 1 + 2 * definitions.size());
    // Has to come before the loop below, which uses the same position in both lists.
    QCOMPARE(read.size(), definitions.size());

    Traces traces;
    QCOMPARE(traces.load(file), 0);
    QCOMPARE(traces.repository.Traces().TraceCount(), uint32_t(definitions.size()));
    for (int i = 0; i < definitions.size(); ++i) {
        QCOMPARE(read[i].index, definitions[i].index);
        QCOMPARE(read[i].text, definitions[i].text);
        QCOMPARE(QByteArray(traces.repository.Traces().FindTrace(definitions[i].index)),
                 definitions[i].text);
    }
}

void TestLinkTraces::formatTrace_data()
{
    using tracexml::applicationTrace;
    using tracexml::bigEndian;
    using tracexml::macRecord;

    QTest::addColumn<bool>("mac");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    // The length is given explicitly. As a 16-bit value these bytes are 65534 unsigned and -2
    // signed, which tells the integer conversions apart.
    const QByteArray fffe("\xFF\xFE", 2);
    auto row = [](const char* name, bool mac, const QByteArray& bytes, const QByteArray& text,
                  const QString& message = QString(), int capacity = 256) {
        QTest::newRow(name) << mac << bytes << capacity << text << message;
    };
    auto app = [&](const char* name, quint32 index, const QVector<QByteArray>& arguments,
                   const QByteArray& text, const QString& message = QString(), int capacity = 256) {
        row(name, false, applicationTrace(index, arguments), text, message, capacity);
    };
    // For traces that must fail to format: the output is then the dump of the entire packet,
    // framing included, and the reason goes to the log.
    auto unknown = [&](const char* name, quint32 index, const QVector<QByteArray>& arguments,
                       const QString& message) {
        const QByteArray bytes = applicationTrace(index, arguments);
        row(name, false, bytes, dump(bytes) + '\n', message);
    };

    app("%d of two bytes is signed", 7, {fffe}, "v=-2");
    app("%u of two bytes", 8, {fffe}, "v=65534");
    app("%x of two bytes", 9, {fffe}, "v=fffe");
    app("%X keeps its case", 18, {fffe}, "v=FFFE");
    // Only arguments of two and four bytes are treated as signed. A single 0xff stays 255, and
    // three bytes ff ff fe give 16777214.
    app("%d of one byte", 7, {"\xFF"}, "v=255");
    app("%d of three bytes", 7, {QByteArray("\xFF\xFF\xFE", 3)}, "v=16777214");
    app("%d of four bytes", 7, {QByteArray("\xFF\xFF\xFF\xFE", 4)}, "v=-2");
    app("%ld drops the l", 11, {bigEndian(256, 4)}, "256");
    app("%% takes no argument", 12, {bigEndian(42, 2)}, "100% of 42");
    app("flags and width are kept", 20, {bigEndian(7, 1), bigEndian(7, 1)}, "[+7  |007]");
    app("%c", 15, {bigEndian('A', 4)}, "c=A");
    // The argument is the index of another definition, of which only the low 16 bits count:
    // 0x12340011 gives 0x0011, which is 17, the entry "text".
    app("%s of a string index", 16, {bigEndian(0x12340011, 4)}, "name=text");
    app("%S prints as %s", 13, {bigEndian(17, 4)}, "[text  ]");
    app("%D prints as %d", 19, {fffe}, "-2");
    app("%C prints as %c", 21, {bigEndian('z', 4)}, "z");
    app("the high bits of the index are not looked up", 0x00010007, {fffe}, "v=-2");
    // A capacity of 256 leaves 255 characters and the NUL. The first field uses up all of them, so
    // the second %d leaves no trace, and this does not count as a failure.
    app("%99999d stays in its room", 14, {bigEndian(1, 1), bigEndian(2, 1)},
        QByteArray(255, ' '));
    // Widths past the line are cut to what it can show; what it shows does not change.
    app("%9999999999d, past an int, stays in its room", 24, {bigEndian(1, 1)}, QByteArray(255, ' '));
    app("%-2147483647d", 25, {bigEndian(5, 1)}, "5" + QByteArray(254, ' '));
    // Two characters of text and 253 zeros fill the 255 places. The digits ab would stand at the
    // far right of the field and are cut off.
    app("%02147483647x", 26, {bigEndian(0xab, 1)}, "v=" + QByteArray(253, '0'));
    app("%2147483647s", 27, {bigEndian(17, 4)}, QByteArray(255, ' '));
    app("%2147483647d after text", 28, {bigEndian(7, 2)}, "w=" + QByteArray(253, ' '));
    // Two fields of 10 and the bar make 21 characters, which with the NUL fill the capacity of 22
    // exactly.
    app("a wide width that fits", 29, {bigEndian(7, 2), bigEndian(7, 1)}, QByteArray(9, ' ') + "7|" + QByteArray(9, ' ') + "7",
        QString(), 22);
    app("text that just fits its room", 17, {}, "text", QString(), 5);
    app("index 0", 0, {}, "zero");
    row("a native trace", false, tracexml::nativeTrace(QByteArray("hello", 6)), "hello");
    // The last byte is taken to be the terminator whatever its value, so "hello" sent without a
    // NUL comes out as "hell".
    row("a native trace without a NUL loses its last byte", false,
        tracexml::nativeTrace("hello"), "hell");
    row("a native trace cut to the room", false, tracexml::nativeTrace(QByteArray("hello", 6)),
        "hel", QString(), 4);

    unknown("unknown index", 999, {}, "TraceFormatter::Format: cannot find index 999");
    // The specifier is rejected as soon as the period is read, which is why the message ends there
    // and lacks the "2d".
    unknown("%5.2d fails at the period", 10, {bigEndian(1, 2)},
            "TraceFormatter::FormatInternal: unknown specifier %5.");
    unknown("integer of five bytes", 7, {QByteArray(5, '\1')},
            "TraceFormatter::FormatInternal: invalid integer argument");
    unknown("missing argument", 7, {}, "TraceFormatter::FormatInternal: unexpected format specifier");
    unknown("%c of one byte", 15, {"A"}, "TraceFormatter::FormatInternal: invalid character argument");
    unknown("%s of two bytes", 16, {bigEndian(17, 2)},
            "TraceFormatter::FormatInternal: invalid string argument");
    unknown("%s of an index not found", 16, {bigEndian(4444, 4)},
            "TraceFormatter::Format: failed on string name=%s");
    // Definition 22 is 300 plain characters. Unlike a wide field, which is cut to the room,
    // literal text that does not fit makes the whole trace fail.
    unknown("output too long", 22, {}, "TraceFormatter::OutputChar: output string is too long");
    unknown("specifier too long", 23, {bigEndian(1, 1)},
            "TraceFormatter::AppendFormatParameter: format specifier is too long");
    {
        // An argument whose length byte claims more than the payload holds is missing.
        QByteArray bytes = applicationTrace(7, {bigEndian(1, 2)});
        // The payload starts at offset 7, and offset 14 holds the argument's length byte. Only the
        // two bytes at 15 and 16 follow it, so a length of 3 reaches one byte too far. The changed
        // payload is then wrapped in a new packet.
        bytes[14] = char(3);
        row("argument running past the payload", false, tracexml::tracePacket(bytes.mid(7, 10)),
            dump(tracexml::tracePacket(bytes.mid(7, 10))) + '\n',
            "TraceFormatter::FormatInternal: unexpected format specifier");
    }
    {
        // Six payload bytes: the index is there, the byte after it is not.
        const QByteArray shortTrace = tracexml::tracePacket(applicationTrace(17, {}).mid(7, 6));
        row("shorter than its header", false, shortTrace, dump(shortTrace) + '\n');
    }
    row("a native trace without text", false, tracexml::nativeTrace(""),
        dump(tracexml::nativeTrace("")) + '\n',
        "TraceFormatter::Format: cannot get native trace parameter");
    // Too short even for a dump: the output is empty and only the log tells why.
    row("fewer than seven bytes", false, QByteArray("\x02\xA1\x01\x04\x01\x00", 6), "",
        "InternalLogicRepository::FormatTrace invalid trace size");
    {
        // With a capacity of 20 the dump keeps its first 19 characters, and the newline at its end
        // is lost with the rest.
        const QByteArray bytes = applicationTrace(999, {});
        row("the dump is cut to the room", false, bytes, dump(bytes).left(19), QString(), 20);
    }

    row("MAC %d", true, macRecord(7, {fffe}), "mac v=-2");
    row("MAC %u %x of one and four bytes", true, macRecord(8, {"\xFF", bigEndian(0xABCDEF01u, 4)}),
        "mac 255 abcdef01");
    // Index 17 exists in both tables with different texts, so the output shows which one was
    // searched.
    row("MAC %s looks up the MAC table", true, macRecord(16, {bigEndian(17, 4)}), "m=mac text");
    row("MAC record of three bytes", true, macRecord(17, {}), "mac text");
    row("MAC unknown index", true, macRecord(99, {}), dump(macRecord(99, {})),
        "TraceFormatter::Format: cannot find index 99");
    {
        // The argument still announces two bytes, but only one is left in the record.
        QByteArray record = macRecord(7, {fffe});
        record.chop(1);
        row("MAC argument running past the record", true, record, dump(record),
            "TraceFormatter::FormatInternal: unexpected format specifier");
    }
    row("MAC fewer than three bytes", true, QByteArray("\x00\x07", 2), "",
        "InternalLogicRepository::FormatTrace invalid trace size");
}

void TestLinkTraces::formatTrace()
{
    QFETCH(bool, mac);
    QFETCH(QByteArray, bytes);
    QFETCH(int, capacity);
    QFETCH(QByteArray, text);
    QFETCH(QString, message);

    Traces traces;
    // The indexes here are the ones the rows refer to. Changing a text or a number means changing
    // the rows that use it.
    QCOMPARE(traces.load(tracexml::definitionFile({
                 {0, "zero"},
                 {7, "v=%d"},
                 {8, "v=%u"},
                 {9, "v=%x"},
                 {10, "v=%5.2d"},
                 {11, "%ld"},
                 {12, "100%% of %d"},
                 {13, "[%-6S]"},
                 {14, "%99999d%d"},
                 {15, "c=%c"},
                 {16, "name=%s"},
                 {17, "text"},
                 {18, "v=%X"},
                 {19, "%D"},
                 {20, "[%+-4d|%03d]"},
                 {21, "%C"},
                 {22, QByteArray(300, 'x')},
                 {23, "%" + QByteArray(70, '1') + "d"},
                 {24, "%9999999999d"},
                 {25, "%-2147483647d"},
                 {26, "v=%02147483647x"},
                 {27, "%2147483647s"},
                 {28, "w=%2147483647d"},
                 {29, "%10d|%10d"},
             })),
             0);
    // Reuses indexes of the first table with other texts, so a lookup in the wrong table changes
    // the output.
    QCOMPARE(traces.load(tracexml::definitionFile({
                 {7, "mac v=%d"},
                 {8, "mac %u %x"},
                 {16, "m=%s"},
                 {17, "mac text"},
             }),
                         true),
             0);
    g_log.clear();
    QCOMPARE(traces.format(bytes, mac, uint32_t(capacity)), text);
    if (!message.isEmpty())
        QVERIFY2(logged(message), qPrintable(g_log.join('|')));
}

// Checks that the database creates one lock, releases it after use, and returns all its memory
// when it is destroyed. The inner scope ends the database's life before the final counts are
// compared.
void TestLinkTraces::databaseLockAndMemory()
{
    CountingMemory memory;
    CountingLocks locks;
    {
        TraceDatabase database(&memory, &locks, 0);
        QCOMPARE(locks.created, 1);
        QByteArray file = tracexml::definitionFile({{1, "one"}, {2, "two"}});
        QCOMPARE(database.LoadTraceFile(readBytes, &file), 0);
        QCOMPARE(database.LoadMacTraceFile(readBytes, &file), 0);
        // Loading the first table a second time replaces its entries. If the old ones were not
        // freed, live would not get back to 0 at the end.
        QCOMPARE(database.LoadTraceFile(readBytes, &file), 0);
        // The number of acquires a load needs is left open. Only the single lookup that follows is
        // held to exactly one.
        const int loads = locks.acquired;
        QCOMPARE(QByteArray(database.FindMacTrace(2)), QByteArray("two"));
        QCOMPARE(locks.acquired, loads + 1);
        QCOMPARE(locks.held, 0);
        QVERIFY(memory.live > 0);
    }
    QCOMPARE(locks.deleted, 1);
    QCOMPARE(locks.held, 0);
    QCOMPARE(memory.live, 0);
}

// Every trace of a chatty unit may use such a format: each line must cost what a plain %d
// costs, or the reader thread that carries the unit's answers falls behind.
void TestLinkTraces::wideWidthsDoNotStall()
{
    Traces traces;
    QCOMPARE(traces.load(tracexml::definitionFile({{1, "%2147483647d"}, {2, "%-99999999d"}})), 0);
    // If the full width were produced, the 50 lines of the first format alone would take over 100
    // billion characters. With a capacity of 497, a line has to stop after 496.
    for (int i = 0; i < 50; ++i) {
        QCOMPARE(traces.format(tracexml::applicationTrace(1, {tracexml::bigEndian(3, 1)}), false, 497),
                 QByteArray(496, ' '));
        // Left-justified, so the digit comes first and 495 blanks fill the rest of the line.
        QCOMPARE(traces.format(tracexml::applicationTrace(2, {tracexml::bigEndian(3, 1)}), false, 497),
                 "3" + QByteArray(495, ' '));
    }
}

QTEST_GUILESS_MAIN(TestLinkTraces)
#include "tst_linktraces.moc"
