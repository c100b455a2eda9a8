// The Logs tab's browser under bursts of trace lines from the worker: the text it holds
// and where its view stands afterwards, against the rule each line once met on its own;
// how often it is set while lines keep coming; the lines still on their way to the
// window when it closes; and the tab's tracing state when a replugged unit cannot trace.

#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "pyloids.h"
#include "simchip.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextDocument>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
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
// Each line is put together in one buffer: under the sanitizer every allocation
// costs a stack walk, and the bursts are long.
QVector<TraceLine> makeBurst(quint32 seed, int count, const BurstShape& shape, bool lastMac)
{
    QRandomGenerator random(seed);
    QVector<TraceLine> lines;
    lines.reserve(count);
    std::string text;
    for (int i = 0; i < count; ++i) {
        TraceLine line;
        line.mac = i + 1 == count ? lastMac : random.bounded(3) == 0;
        text.assign(1, '[').append(std::to_string(seed)).append(1, '.').append(std::to_string(i));
        text.append(line.mac ? "] TX MAC: " : "] TX APP: ");
        if (shape.fixedLength > 0) {
            text.resize(shape.fixedLength, 'y');
        } else if (i + 1 < count) {
            const int words = random.bounded(12);
            for (int w = 0; w < words; ++w)
                text.append("seq ").append(std::to_string(random.bounded(100000))).append(1, ' ');
            // None near the end, so the view still holds many lines when the burst is in.
            if (shape.longLines && i < count - 100 && random.bounded(40) == 0)
                text.append(1500 + random.bounded(3000), 'x');
        }
        line.text = QString::fromLatin1(text.data(), int(text.size()));
        if (shape.odd && shape.fixedLength == 0 && i + 1 < count) {
            const QString& piece = kOddPieces[random.bounded(int(std::size(kOddPieces)))];
            // At the end too, where a CR meets the line end the browser adds.
            line.text.insert(random.bounded(2) ? line.text.size() : random.bounded(line.text.size()), piece);
        }
        lines.append(line);
    }
    return lines;
}

// The view as each line once met it on its own: the browser's plain text, the line and
// a line end, the last 2000 characters from a line start, set back.
class LineByLine
{
public:
    void append(const QString& line)
    {
        QString text = m_text + line + QLatin1Char('\n');
        if (text.size() > 2000) {
            text.remove(0, text.size() - 2000);
            text.remove(0, text.indexOf(QLatin1Char('\n')) + 1);
        }
        // Printable ASCII comes back from the browser as it went in, and so does the text
        // before it, which came back once already; only other lines need its reading.
        const bool plain = std::all_of(line.cbegin(), line.cend(), [](QChar c) { return c >= ' ' && c <= '~'; });
        if (!plain) {
            m_shown.setPlainText(text);
            text = m_shown.toPlainText();
        }
        m_text = text;
    }
    const QString& text() const { return m_text; }

private:
    QString m_text;
    QTextDocument m_shown;
};

// Every line goes to the debug log as well; thousands of them say nothing here. A test
// that counts what the window took keeps the lines that carry its mark.
QtMessageHandler passedOnHandler = nullptr;
QMutex debugLinesMutex;
QStringList* keptDebugLines = nullptr;
const QString kMark = QStringLiteral("[kept] ");

void dropDebugLines(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtDebugMsg) {
        QMutexLocker lock(&debugLinesMutex);
        if (keptDebugLines && text.startsWith(kMark))
            keptDebugLines->append(text);
    } else if (passedOnHandler) {
        passedOnHandler(type, context, text);
    }
}

// The marked lines of the debug log while it lives.
class DebugLog
{
public:
    DebugLog()
    {
        QMutexLocker lock(&debugLinesMutex);
        keptDebugLines = &m_lines;
    }
    ~DebugLog()
    {
        QMutexLocker lock(&debugLinesMutex);
        keptDebugLines = nullptr;
    }
    int count() const
    {
        QMutexLocker lock(&debugLinesMutex);
        return m_lines.size();
    }
    QStringList lines() const
    {
        QMutexLocker lock(&debugLinesMutex);
        return m_lines;
    }

private:
    QStringList m_lines;
};

QVector<TraceLine> marked(QVector<TraceLine> lines)
{
    for (TraceLine& line : lines)
        line.text.prepend(kMark);
    return lines;
}

void emitLine(PyloCommsThread* worker, const TraceLine& line)
{
    if (line.mac)
        emit worker->sendMacLogOutput(line.text);
    else
        emit worker->sendAppLogOutput(line.text);
}

// The lines from another thread, all queued before the window sees the first.
void sendAtOnce(PyloCommsThread* worker, const QVector<TraceLine>& lines)
{
    std::thread reader([&] {
        for (const TraceLine& line : lines)
            emitLine(worker, line);
    });
    reader.join();
}

// A thread that hands the window trace lines as the link library's reader thread does,
// `rate` lines a second in 1 ms steps (0: as fast as it can), until the lines run out or
// it is stopped.
class TraceReader
{
public:
    TraceReader(PyloCommsThread* worker, QVector<TraceLine> lines, int rate)
        : m_worker(worker), m_lines(std::move(lines)), m_rate(rate)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~TraceReader()
    {
        m_stop = true;
        m_thread.join();
    }
    // For a thread that must not join it.
    void stopAndWait()
    {
        m_stop = true;
        while (!m_done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int sent() const { return m_sent; }
    bool done() const { return m_done; }

private:
    void run()
    {
        const auto start = std::chrono::steady_clock::now();
        int sent = 0;
        while (sent < m_lines.size() && !m_stop) {
            int due = m_lines.size();
            if (m_rate > 0) {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                due = std::min<int>(due, int(elapsed * m_rate) + 1);
            }
            for (; sent < due && !m_stop; m_sent = ++sent)
                emitLine(m_worker, m_lines.at(sent));
            if (m_rate > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_done = true;
    }

    PyloCommsThread* m_worker;
    const QVector<TraceLine> m_lines;
    const int m_rate;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

// Waits while the window's thread takes nothing.
bool waitWithoutEvents(const std::function<bool()>& done, int capMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > capMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

QStringList texts(const QVector<TraceLine>& lines, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out.append(lines.at(i).text);
    return out;
}

QStringList fileLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The waits below are capped well above what a starved sanitizer build needs.
constexpr int kWaitCapMs = 200000;

} // namespace

Q_DECLARE_METATYPE(BurstShape)

class TestTraceView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        passedOnHandler = qInstallMessageHandler(dropDebugLines);
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    }
    void cleanupTestCase() { qInstallMessageHandler(passedOnHandler); }
    void burstsMatchTheLineByLineRule_data();
    void burstsMatchTheLineByLineRule();
    void steadyLinesUpdateTheViewAtMostTenTimesASecond_data();
    void steadyLinesUpdateTheViewAtMostTenTimesASecond();
    void linesOnTheirWayAtCloseReachTheFileAndTheDebugLog_data();
    void linesOnTheirWayAtCloseReachTheFileAndTheDebugLog();
    void traceLinesReachTheDebugLogOnlyWhenAsked_data();
    void traceLinesReachTheDebugLogOnlyWhenAsked();
    void tracingThatCannotComeBackShowsOff_data();
    void tracingThatCannotComeBackShowsOff();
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

    LineByLine expected;
    QSignalSpy updates(view, &QTextEdit::textChanged);
    quint32 seed = 1;
    for (const auto& [count, endsOnMac] : bursts) {
        const QVector<TraceLine> lines = makeBurst(seed++, count, shape, endsOnMac);
        for (const TraceLine& line : lines)
            expected.append(line.text);
        QVERIFY(expected.text().size() > 1000);

        updates.clear();
        sendAtOnce(h.window->worker(), lines);

        // Lines that arrived together are set in one update.
        QVERIFY(updates.wait(kWaitCapMs));
        QCOMPARE(updates.count(), 1);
        QCOMPARE(view->toPlainText(), expected.text());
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

void TestTraceView::steadyLinesUpdateTheViewAtMostTenTimesASecond_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("count");

    QTest::newRow("at the chip link's rate") << 3600 << 2000;
    QTest::newRow("at ten times that") << 36000 << 8000;
}

// Lines come as a link brings them, a few at each pass of the window's event loop.
// Each time the browser is set it holds what the rule gives for the lines the window has
// taken so far, and no two updates are less than 100 ms apart: a busy machine only
// spreads them further.
void TestTraceView::steadyLinesUpdateTheViewAtMostTenTimesASecond()
{
    QFETCH(int, rate);
    QFETCH(int, count);

    WindowHarness h;
    h.start();
    h.showTraceLog();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    QTextBrowser* view = h.window->form()->logTextBrowser;
    // It ends on short lines and a MAC line, so the last update moves a full view.
    const QVector<TraceLine> lines = marked(makeBurst(11, count, BurstShape{}, true));

    // The window writes each line to the debug log as it takes it.
    DebugLog taken;
    LineByLine expected;
    int inExpected = 0;
    QElapsedTimer clock;
    clock.start();
    QVector<qint64> updatedAtNs;
    QStringList wrongText;
    QObject watcher;
    connect(view, &QTextEdit::textChanged, &watcher, [&] {
        updatedAtNs.append(clock.nsecsElapsed());
        for (const int now = taken.count(); inExpected < now; ++inExpected)
            expected.append(lines.at(inExpected).text);
        if (view->toPlainText() != expected.text())
            wrongText.append(QStringLiteral("update %1, after %2 lines").arg(updatedAtNs.size()).arg(inExpected));
    });

    TraceReader reader(h.window->worker(), lines, rate);
    QVERIFY(h.waitFor([&] { return inExpected == lines.size(); }, kWaitCapMs));
    QCOMPARE(wrongText, QStringList());
    for (int i = 1; i < updatedAtNs.size(); ++i) {
        const qint64 gapMs = (updatedAtNs.at(i) - updatedAtNs.at(i - 1)) / 1000000;
        if (gapMs < 100)
            QFAIL(qPrintable(QStringLiteral("updates %1 and %2 of %3 came %4 ms apart")
                                 .arg(i).arg(i + 1).arg(updatedAtNs.size()).arg(gapMs)));
    }
    // The last line is a MAC line: the view is at the end.
    QCOMPARE(view->textCursor().position(), view->document()->characterCount() - 1);
    QVERIFY(view->viewport()->rect().contains(view->cursorRect()));
}

void TestTraceView::linesOnTheirWayAtCloseReachTheFileAndTheDebugLog_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("count");

    QTest::newRow("at the chip link's rate") << 3600 << 4000;
    QTest::newRow("a flood") << 0 << 20000;
}

// The window closes while the reader thread still sends, and it sends on until the
// worker has stopped, as the link library's reader does. Every line it sent is in the
// trace file and the debug log, in order, however many were still queued for the window.
void TestTraceView::linesOnTheirWayAtCloseReachTheFileAndTheDebugLog()
{
    QFETCH(int, rate);
    QFETCH(int, count);

    WindowHarness h;
    h.start();
    h.showTraceLog();
    const QString tracePath = h.scope.path() + QStringLiteral("/trace.txt");
    h.window->setTraceLogFile(tracePath);

    QVector<TraceLine> lines;
    for (int i = 0; i < count; ++i) {
        const bool mac = i % 3 == 2;
        lines.append({kMark + QString::number(i) + (mac ? QStringLiteral(" RX MAC: mac tx seq 17 retries 2")
                                                        : QStringLiteral(" RX APP: rx frame 9 len 180")),
                      mac});
    }
    DebugLog debugLog;
    PyloCommsThread* worker = h.window->worker();
    sendAtOnce(worker, lines.mid(0, 100));
    QVERIFY(h.waitFor([&] { return debugLog.count() == 100; }, kWaitCapMs));
    TraceReader reader(worker, lines.mid(100), rate);
    QObject stopHook;
    connect(worker, &PyloCommsThread::threadStopped, &stopHook, [&] { reader.stopAndWait(); }, Qt::DirectConnection);
    // While the window's thread takes nothing, more come.
    QVERIFY(waitWithoutEvents([&] { return reader.sent() >= 20; }, kWaitCapMs));

    h.window->close();
    h.window.reset();
    QVERIFY(reader.done());
    const QStringList sent = texts(lines, 100 + reader.sent());
    QCOMPARE(fileLines(tracePath).size(), sent.size());
    QCOMPARE(fileLines(tracePath), sent);
    QCOMPARE(debugLog.lines().size(), sent.size());
    QCOMPARE(debugLog.lines(), sent);
}

// Every trace line is a debug line of fernwheel.trace, off unless the rules turn it on:
// by default the view and the file get the lines and the debug log none.
void TestTraceView::traceLinesReachTheDebugLogOnlyWhenAsked_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("logged");
    QTest::newRow("default rules") << QString() << false;
    QTest::newRow("fernwheel.trace on") << QStringLiteral("fernwheel.trace.debug=true") << true;
}

void TestTraceView::traceLinesReachTheDebugLogOnlyWhenAsked()
{
    QFETCH(QString, rules);
    QFETCH(bool, logged);

    WindowHarness h;
    h.start();
    h.showTraceLog();
    const QString tracePath = h.scope.path() + QStringLiteral("/trace.txt");
    h.window->setTraceLogFile(tracePath);
    QVector<TraceLine> lines;
    for (int i = 0; i < 30; ++i)
        lines.append({kMark + QString::number(i) + QStringLiteral(" RX APP: rx frame 9 len 180"), i % 3 == 2});

    QLoggingCategory::setFilterRules(rules);
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true")); });
    DebugLog debugLog;
    sendAtOnce(h.window->worker(), lines);
    QTextBrowser* view = h.window->form()->logTextBrowser;
    QVERIFY(h.waitFor([&] { return view->toPlainText().endsWith(lines.last().text + QLatin1Char('\n')); }, kWaitCapMs));
    QCOMPARE(fileLines(tracePath), texts(lines, lines.size()));
    QCOMPARE(debugLog.lines(), logged ? texts(lines, lines.size()) : QStringList());
}

// Tracing on a library unit that is unplugged and plugged again, where the chip will not
// take the trace level or the session will not open: the status log says why, the Logs
// tab reads off, and its button starts tracing again once the session can open.
void TestTraceView::tracingThatCannotComeBackShowsOff_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("line");
    QTest::newRow("chip refuses the trace level")
        << true << QStringLiteral("Setting Status - Tracing stopped: Vantrel device did not take the trace level.\n");
    QTest::newRow("library connection does not open")
        << false << QStringLiteral("Setting Status - Tracing stopped: the trace session did not open again.\n");
}

void TestTraceView::tracingThatCannotComeBackShowsOff()
{
    QFETCH(bool, refused);
    QFETCH(QString, line);

    // The information pass reads the chip through the library, a long pass in the
    // sanitizer build on a busy machine.
    constexpr int AnswerCapMs = 180000;
    constexpr quint32 LibraryTx = 2521u * 100000u + 5;
    WindowHarness h;
    setUsbTransport(&h.bus);
    ostraEventManager().setAbortLatch(false);
    ostraDeviceType.store(0);
    bindLinkLibrary(h.clock.library());
    std::atomic<bool> opensFail{false};
    auto open = linkLibrary().setPersistentHandle;
    linkLibrary().setPersistentHandle = [&opensFail, open](UsbDeviceHandle* handle, bool on, const char* app,
                                                           const char* mac) {
        return on && opensFail.load() ? -1 : open(handle, on, app, mac);
    };
    const auto unbind = qScopeGuard([&] {
        h.window.reset();
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    });
    sim::SimUnit* unit = h.bus.addController(LibraryTx);
    unit->chip().setSide(1);

    h.start();
    int answers = 0;
    QObject probe;
    connect(h.window->worker(), &PyloCommsThread::setFinished, &probe, [&](bool, qlonglong id) {
        if (quint64(id) == SettingRequestBits::TraceMode)
            ++answers;
    });
    Ui_updatesdialog* ui = h.window->form();
    const QString succeeded = QStringLiteral("Trace Mode Set succeeded.\n");
    const QString failed = QStringLiteral("Failed to apply Trace Mode setting.\n");
    QVERIFY(h.waitFor([&] { return ui->traceLogStartBtn->isEnabled() && unit->commands().contains(CmdPing); },
                      AnswerCapMs));
    ui->traceLogStartBtn->click();
    QVERIFY(h.waitFor([&] { return answers == 1; }, AnswerCapMs));
    QCOMPARE(h.statusLog().count(succeeded), 1);
    QVERIFY(ostraPersistentHandle);
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Stop Tracing"));

    unit->unplug();
    QVERIFY(h.waitFor([] { return !ostraPersistentHandle; }, AnswerCapMs));
    if (refused) {
        sim::ChipRule rule;
        rule.kind = sim::ChipRule::Nack;
        rule.command = RadioApiId::TraceLevelSet;
        rule.times = -1;
        unit->chip().addRule(rule);
    } else {
        opensFail.store(true);
    }
    unit->plug();
    // The failure; the worker left nothing open, so the window asks for no switch-off.
    QVERIFY(h.waitFor([&] { return answers == 2; }, AnswerCapMs));
    QCOMPARE(h.statusLog().count(line), 1);
    QCOMPARE(h.statusLog().count(failed), 1);
    QCOMPARE(h.statusLog().count(succeeded), 1);
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Start Tracing"));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - Failed to apply Trace Mode setting!"));
    QVERIFY(!ostraPersistentHandle);
    QVERIFY(!unit->state().sessionRelay);

    if (refused)
        return;
    // Off means off: the button starts tracing, and with the fault gone it holds.
    opensFail.store(false);
    ui->traceLogStartBtn->click();
    QVERIFY(h.waitFor([&] { return answers == 3; }, AnswerCapMs));
    QCOMPARE(h.statusLog().count(succeeded), 2);
    QVERIFY(ostraPersistentHandle);
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Stop Tracing"));
    QCOMPARE(h.statusLog().count(line), 1);
}

int main(int argc, char** argv)
{
    // Qt Test's time limit holds for all the rows of a function together, and under the
    // sanitizers every allocation walks the stack: the burst rows take some 35 s of CPU
    // there, so its 300 s would run out on a machine that gives them less than an eighth
    // of a core. The test program's own limit (900 s) bounds them.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "850000");
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestTraceView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_traceview.moc"
