// How many trace lines a second the Logs tab's browser takes with "Print in Trace Log"
// ticked and the tab shown. The real window runs on the simulated bus without a unit; a
// thread emits the worker's trace signals as the link library's reader thread does, a
// third of them MAC lines, and the time runs until the browser shows the last line.
//   flood: the thread emits every line as fast as it can;
//   paced: it offers `rate` lines/s in 1 ms steps, as a link would.
// Prints lines/s, lines per browser update, and for paced how far the view lagged.
// The debug log each line also goes to is dropped here. Runs on the offscreen platform
// unless QT_QPA_PLATFORM says otherwise.
//   bench_traceview [lines] [rate]

#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTabWidget>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

struct Line {
    QString text;
    bool mac = false;
};

// `run` keeps the lines of one run apart from the ones before.
QVector<Line> makeLines(int count, char run)
{
    QVector<Line> lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i) {
        const bool mac = i % 3 == 2;
        const QString stamp = QStringLiteral("[%1%2.%3]").arg(run).arg(i / 1000).arg(i % 1000, 3, 10, QLatin1Char('0'));
        const QString text = mac ? QStringLiteral("%1 RX MAC: mac tx seq %2 retries %3").arg(stamp).arg(i).arg(i % 4)
                                 : QStringLiteral("%1 RX APP: rx frame %2 len %3").arg(stamp).arg(i).arg(i % 1500);
        lines.append({text, mac});
    }
    return lines;
}

void quietDebug(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

struct Result {
    double seconds = 0;
    int updates = 0;
    double lagMs = 0;  // from the last line offered to the view showing it
};

// rate 0: flood.
Result run(updatesdialog& window, const QVector<Line>& lines, int rate)
{
    QTextBrowser* view = window.form()->logTextBrowser;
    const QString lastShown = lines.last().text + QLatin1Char('\n');
    Result result;
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 lastOffered = 0;
    const auto conn = QObject::connect(view, &QTextEdit::textChanged, &loop, [&] {
        ++result.updates;
        if (view->toPlainText().endsWith(lastShown))
            QTimer::singleShot(0, &loop, &QEventLoop::quit);  // after the cursor move and the paint
    });
    PyloCommsThread* worker = window.worker();
    clock.start();
    std::thread reader([&] {
        const auto start = std::chrono::steady_clock::now();
        int sent = 0;
        while (sent < lines.size()) {
            int due = lines.size();
            if (rate > 0) {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                due = std::min<int>(lines.size(), int(elapsed * rate) + 1);
            }
            for (; sent < due; ++sent) {
                if (lines.at(sent).mac)
                    emit worker->sendMacLogOutput(lines.at(sent).text);
                else
                    emit worker->sendAppLogOutput(lines.at(sent).text);
            }
            if (sent < lines.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        lastOffered = clock.nsecsElapsed();
    });
    loop.exec();
    const qint64 shown = clock.nsecsElapsed();
    reader.join();
    QObject::disconnect(conn);
    result.seconds = shown / 1e9;
    result.lagMs = (shown - lastOffered) / 1e6;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(quietDebug);
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20000;
    const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 36000;

    WindowHarness h;
    h.start();
    h.showTraceLog();
    Ui_updatesdialog* ui = h.window->form();
    WindowHarness::waitFor([&] { return ui->logTextBrowser->isVisible(); });

    std::printf("platform %s, %d lines, a third MAC\n", qPrintable(QGuiApplication::platformName()), count);
    const Result flood = run(*h.window, makeLines(count, 'f'), 0);
    std::printf("flood:  %9.0f lines/s  (%d updates, %.1f lines each)\n", count / flood.seconds, flood.updates,
                double(count) / std::max(1, flood.updates));
    const Result paced = run(*h.window, makeLines(count, 'p'), rate);
    std::printf("paced at %d lines/s: %9.0f lines/s shown  (%d updates, %.1f lines each, last line shown %.1f ms after it came)\n",
                rate, count / paced.seconds, paced.updates, double(count) / std::max(1, paced.updates), paced.lagMs);
    return 0;
}
