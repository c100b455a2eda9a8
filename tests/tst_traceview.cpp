// The Logs tab's browser under bursts of trace lines from the worker: the text it holds
// and where its view stands afterwards, against the rule each line once met on its own.

#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextDocument>
#include <QtTest>

#include <iterator>
#include <thread>

namespace {

struct TraceLine {
    QString text;
    bool mac = false;
};

// Characters the browser's plain text does not give back as they came.
const QString kOddPieces[] = {
    QStringLiteral("\r"),
    QStringLiteral("\r\n"),
    QStringLiteral("\r\r\n"),
    QStringLiteral("\n"),
    QString(QChar(QChar::Nbsp)),
    QString(QChar(QChar::LineSeparator)),
    QString(QChar(QChar::ParagraphSeparator)),
    QString(QChar(0xFDD0)),
};

struct BurstShape {
    int fixedLength = 0;     // every line this long; 0: lengths vary
    bool longLines = false;  // some longer than the browser keeps
    bool odd = false;        // every line with characters the browser reads otherwise
};

// Lines as the chip sends them, APP and MAC mixed. The last line is short and of the
// kind asked for.
QVector<TraceLine> makeBurst(quint32 seed, int count, const BurstShape& shape, bool lastMac)
{
    QRandomGenerator random(seed);
    QVector<TraceLine> lines;
    for (int i = 0; i < count; ++i) {
        TraceLine line;
        line.mac = i + 1 == count ? lastMac : random.bounded(3) == 0;
        line.text = QStringLiteral("[%1.%2] TX %3: ").arg(seed).arg(i).arg(line.mac ? "MAC" : "APP");
        if (shape.fixedLength > 0) {
            line.text = line.text.leftJustified(shape.fixedLength, QLatin1Char('y'), true);
        } else if (i + 1 < count) {
            const int words = random.bounded(12);
            for (int w = 0; w < words; ++w)
                line.text += QStringLiteral("seq %1 ").arg(random.bounded(100000));
            // None near the end, so the view still holds many lines when the burst is in.
            if (shape.longLines && i < count - 100 && random.bounded(40) == 0)
                line.text += QString(1500 + random.bounded(3000), QLatin1Char('x'));
            if (shape.odd) {
                const QString& piece = kOddPieces[random.bounded(int(std::size(kOddPieces)))];
                // At the end too, where a CR meets the line end the browser adds.
                line.text.insert(random.bounded(2) ? line.text.size() : random.bounded(line.text.size()), piece);
            }
        }
        lines.append(line);
    }
    return lines;
}

// One line as the browser met it when each line was set on its own: its plain text, the
// line and a line end, the last 2000 characters from a line start, set back.
void appendOnItsOwn(QTextDocument& shown, const QString& line)
{
    QString text = shown.toPlainText() + line + QLatin1Char('\n');
    if (text.size() > 2000) {
        text.remove(0, text.size() - 2000);
        text.remove(0, text.indexOf(QLatin1Char('\n')) + 1);
    }
    shown.setPlainText(text);
}

// Every line goes to the debug log as well; thousands of them say nothing here.
QtMessageHandler passedOnHandler = nullptr;

void dropDebugLines(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtDebugMsg && passedOnHandler)
        passedOnHandler(type, context, text);
}

} // namespace

Q_DECLARE_METATYPE(BurstShape)

class TestTraceView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { passedOnHandler = qInstallMessageHandler(dropDebugLines); }
    void cleanupTestCase() { qInstallMessageHandler(passedOnHandler); }
    void burstsMatchTheLineByLineRule_data();
    void burstsMatchTheLineByLineRule();
};

void TestTraceView::burstsMatchTheLineByLineRule_data()
{
    QTest::addColumn<BurstShape>("shape");
    QTest::addColumn<bool>("lastMac");

    QTest::newRow("varied lines, ending on MAC") << BurstShape{} << true;
    QTest::newRow("varied lines, ending on APP") << BurstShape{} << false;
    // 50 of them fill the view to the character, so the cut falls on line starts.
    QTest::newRow("lines of 39 characters") << BurstShape{39, false, false} << false;
    QTest::newRow("some longer than the view") << BurstShape{0, true, false} << true;
    QTest::newRow("characters the browser reads otherwise") << BurstShape{0, false, true} << false;
    QTest::newRow("long lines and odd characters") << BurstShape{0, true, true} << true;
}

void TestTraceView::burstsMatchTheLineByLineRule()
{
    QFETCH(BurstShape, shape);
    QFETCH(bool, lastMac);

    WindowHarness h;
    h.start();
    h.showTraceLog();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    QTextBrowser* view = ui->logTextBrowser;
    QVERIFY(view->isVisible());

    // A burst of 10,000 lines, then short ones that carry on from what the one before
    // left, ending on either kind of line.
    QVector<QPair<int, bool>> bursts{{10000, lastMac}};
    QRandomGenerator random(7);
    for (int i = 0; i < 24; ++i)
        bursts.append({1 + random.bounded(300), i % 2 == 0 ? !lastMac : lastMac});

    QTextDocument expected;
    QSignalSpy updates(view, &QTextEdit::textChanged);
    quint32 seed = 1;
    for (const auto& [count, endsOnMac] : bursts) {
        const QVector<TraceLine> lines = makeBurst(seed++, count, shape, endsOnMac);
        for (const TraceLine& line : lines)
            appendOnItsOwn(expected, line.text);
        QVERIFY(expected.toPlainText().size() > 1000);

        // The reader thread's lines are all queued before the window sees the first.
        updates.clear();
        PyloCommsThread* worker = h.window->worker();
        std::thread reader([&] {
            for (const TraceLine& line : lines) {
                if (line.mac)
                    emit worker->sendMacLogOutput(line.text);
                else
                    emit worker->sendAppLogOutput(line.text);
            }
        });
        reader.join();

        // Lines that arrived together are set in one update.
        QVERIFY(updates.wait(60000));
        QCOMPARE(updates.count(), 1);
        QCOMPARE(view->toPlainText(), expected.toPlainText());
        const int end = view->document()->characterCount() - 1;
        if (endsOnMac) {
            QCOMPARE(view->textCursor().position(), end);
            QVERIFY(view->verticalScrollBar()->value() > 0);
            QVERIFY(view->viewport()->rect().contains(view->cursorRect()));
        } else {
            QCOMPARE(view->textCursor().position(), 0);
            QCOMPARE(view->verticalScrollBar()->value(), 0);
        }
    }
}

QTEST_MAIN(TestTraceView)
#include "tst_traceview.moc"
