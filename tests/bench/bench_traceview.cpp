// How many trace lines a second the Logs tab's browser takes with "Print in Trace Log"
// ticked and the tab shown, and what the GUI thread spends on them. The real window runs
// on the simulated bus without a unit; a thread emits the worker's trace signals as the
// link library's reader thread does, a third of them MAC lines, and the time runs until
// the browser shows the last line.
//   flood: the thread emits `lines` lines (200000) as fast as it can;
//   paced: it offers 3,600 lines/s (the chip link's rate), then 36,000, in 1 ms steps as
//   a link would, for `seconds` (5) each.
// Prints lines/s, lines per browser update, for paced how far the view lagged, and the
// GUI thread's CPU time (its own thread clock) as a share of one core over the run. The
// debug output is the program's own (its trace lines off unless QT_LOGGING_RULES turns
// fernwheel.trace on). Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
//   bench_traceview [lines] [seconds]

#include "logoutput.h"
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

#include <time.h>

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

// CPU time of the calling thread.
qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Result {
    double seconds = 0;
    int updates = 0;
    double lagMs = 0;    // from the last line offered to the view showing it
    double guiCpu = 0;   // the GUI thread's CPU time over the run's, in cores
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
    const qint64 cpuAtStart = threadCpuNs();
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
    result.guiCpu = double(threadCpuNs() - cpuAtStart) / double(shown);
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
    LogOutput::install();
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200000;
    const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 5.0;

    WindowHarness h;
    h.start();
    h.showTraceLog();
    Ui_updatesdialog* ui = h.window->form();
    WindowHarness::waitFor([&] { return ui->logTextBrowser->isVisible(); });
    // Its look for dialogs, 200 times a second, is no cost of the window's.
    h.answerer.stop();

    std::printf("platform %s, a third MAC lines\n", qPrintable(QGuiApplication::platformName()));
    const Result flood = run(*h.window, makeLines(count, 'f'), 0);
    std::printf("flood of %d lines: %9.0f lines/s  (%d updates, %.1f lines each)\n", count, count / flood.seconds,
                flood.updates, double(count) / std::max(1, flood.updates));
    struct Paced {
        int rate;
        char run;
        int targetPercent;
    };
    for (const Paced& paced : {Paced{3600, 'p', 5}, Paced{36000, 'q', 15}}) {
        const int lines = std::max(10, int(paced.rate * seconds));
        const Result r = run(*h.window, makeLines(lines, paced.run), paced.rate);
        std::printf("paced at %d lines/s for %.1f s: %.0f lines/s shown  (%d updates, %.1f lines each, last line shown "
                    "%.1f ms after it came); GUI thread %.1f%% of a core (target at most %d%%)\n",
                    paced.rate, seconds, lines / r.seconds, r.updates, double(lines) / std::max(1, r.updates), r.lagMs,
                    100 * r.guiCpu, paced.targetPercent);
    }
    return 0;
}
