// The link library's XML tokenizer, trace definitions and trace formatter.
#include "xmlparser.h"

#include <QtTest>

namespace {

// Library diagnostics go to the debug log; the tests read them back from there.
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtDebugMsg)
        g_log << text;
    else if (g_previousHandler)
        g_previousHandler(type, context, text);
}

bool logged(const QString& text)
{
    return g_log.contains(text);
}

// Every event the parser reports for `document`, as "kind:token"; an error ends the list.
QStringList parserEvents(const QByteArray& document)
{
    static const char* const kinds[] = {"", "error", "start", "end", "text", "name", "value"};
    XmlParser parser(1);
    QStringList events;
    for (char c : document) {
        const int event = parser.Deserialize(c);
        if (event == XmlParser::XmlNothing)
            continue;
        if (event == XmlParser::XmlError) {
            events << "error";
            break;
        }
        if (qstrlen(parser.Token()) != parser.TokenLength())
            events << "bad token length";
        events << QString("%1:%2").arg(kinds[event], QString::fromLatin1(parser.Token()));
    }
    return events;
}

} // namespace

class TestLinkTraces : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(captureLog); }
    void init() { g_log.clear(); }

    void parserEvents_data();
    void parserEvents();
};

void TestLinkTraces::parserEvents_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("message");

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
        << QString("XmlParser::Deserialize: unknown escaped character quot\n");
    QTest::newRow("entity of 16 characters")
        << QByteArray("<s>&") + QByteArray(16, 'a') + ";</s>"
        << QStringList{"start:s", "error"}
        << QString("XmlParser::Deserialize: escaped character is too long\n");
    QTest::newRow("entity of 15 characters is only unknown")
        << QByteArray("<s>&") + QByteArray(15, 'a') + ";</s>"
        << QStringList{"start:s", "error"}
        << QString("XmlParser::Deserialize: unknown escaped character %1\n")
               .arg(QString(15, 'a'));
    QTest::newRow("attribute value without quotes")
        << QByteArray("<a x=1>") << QStringList{"start:a", "name:x", "error"}
        << QString("XmlParser::Deserialize: unexpected character while reading attribute value\n");
    QTest::newRow("text of 511 characters")
        << QByteArray("<s>") + QByteArray(511, 'x') + "</s>"
        << QStringList{"start:s", "text:" + QString(511, 'x'), "end:s"} << QString();
    QTest::newRow("text of 512 characters")
        << QByteArray("<s>") + QByteArray(512, 'x') + "</s>"
        << QStringList{"start:s", "error"}
        << QString("XmlParser::AppendDataByte: internal buffer is full\n");
}

void TestLinkTraces::parserEvents()
{
    QFETCH(QByteArray, document);
    QFETCH(QStringList, events);
    QFETCH(QString, message);
    QCOMPARE(::parserEvents(document), events);
    if (!message.isEmpty())
        QVERIFY2(logged(message), qPrintable(g_log.join('|')));
}

QTEST_GUILESS_MAIN(TestLinkTraces)
#include "tst_linktraces.moc"
