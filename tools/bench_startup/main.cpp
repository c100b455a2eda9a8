// Start-up time of the window: from starting the program to the window's first
// paint, against a bare QDialog of the same size started the same way (same
// program, same QApplication, same window flags). Each run is a fresh process;
// settings live in a scratch home so the first-start consent dialog stays away.
//   bench_startup [runs]          prints the figures (default 10 runs of each)
//   bench_startup child window    one start of the window (used by the runs)
//   bench_startup child bare W H  one start of the bare dialog
// The bare dialog is also started from bench_startup_bare, a program that links
// Qt Widgets alone, for the cost of loading the rest.
// Runs under whatever platform the environment picks (xvfb-run, or offscreen).

#include "analyticsacceptdialog.h"
#include "firstpaint.h"
#include "host/linkbinding.h"
#include "updatesdialog.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

int child(int argc, char* argv[])
{
    QElapsedTimer phase;
    phase.start();
    QApplication app(argc, argv);
    const qint64 appMs = phase.restart();
    const QString what = QString::fromLocal8Bit(argv[2]);
    if (what == QLatin1String("window")) {
        // As main() starts it.
        bindLinkLibrary();
        updatesdialog window;
        const qint64 constructMs = phase.restart();
        FirstPaint watch(&window);
        window.show();
        const int rc = app.exec();
        // With BENCH_PHASES set: where the time of one start went.
        if (qEnvironmentVariableIsSet("BENCH_PHASES"))
            std::fprintf(stderr, "application %lld ms, window built %lld ms, shown and quit %lld ms\n", appMs,
                         constructMs, phase.elapsed());
        return rc;
    }
    QDialog dialog;
    dialog.resize(argc > 4 ? atoi(argv[3]) : 800, argc > 4 ? atoi(argv[4]) : 600);
    dialog.setWindowFlags(Flags);
    FirstPaint watch(&dialog);
    dialog.show();
    return app.exec();
}

struct Start {
    qint64 ms = -1;
    int width = 0;
    int height = 0;
};

Start timeOne(const QString& program, const QStringList& args)
{
    Start start;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    process.start(program, args);
    QByteArray out;
    while (process.state() != QProcess::NotRunning || process.bytesAvailable()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        const int at = out.indexOf("shown ");
        if (at >= 0 && out.indexOf('\n', at) > 0) {
            start.ms = timer.elapsed();
            const QList<QByteArray> words = out.mid(at, out.indexOf('\n', at) - at).split(' ');
            start.width = words.value(1).toInt();
            start.height = words.value(2).toInt();
            break;
        }
        if (timer.elapsed() > 60000)
            break;
    }
    if (!process.waitForFinished(30000))
        process.kill();
    process.waitForFinished(5000);
    return start;
}

double median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return -1;
    const int n = values.size();
    return n % 2 ? double(values[n / 2]) : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "child") == 0)
        return child(argc, argv);

    QTemporaryDir home;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit());
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    // Consent already answered, as on every start after the first.
    saveEnableAnalytics(false);

    const QString self = QCoreApplication::applicationFilePath();
    // One unmeasured start of each warms the file cache.
    const Start first = timeOne(self, {"child", "window"});
    if (first.ms < 0) {
        std::fprintf(stderr, "the window never painted\n");
        return 1;
    }
    const QStringList bareArgs{"child", "bare", QString::number(first.width), QString::number(first.height)};
    timeOne(self, bareArgs);
    const QString bareProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_bare");
    const QStringList sizeArgs = bareArgs.mid(2);
    timeOne(bareProgram, sizeArgs);

    QList<qint64> window, bare, qtOnly;
    for (int i = 0; i < runs; ++i) {
        const Start w = timeOne(self, {"child", "window"});
        const Start b = timeOne(self, bareArgs);
        const Start q = timeOne(bareProgram, sizeArgs);
        if (w.ms < 0 || b.ms < 0 || q.ms < 0) {
            std::fprintf(stderr, "a start did not paint\n");
            return 1;
        }
        window.append(w.ms);
        bare.append(b.ms);
        qtOnly.append(q.ms);
    }
    const double w = median(window), b = median(bare), q = median(qtOnly);
    std::printf("window %dx%d, platform %s, %d runs each\n", first.width, first.height,
                qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? qgetenv("QT_QPA_PLATFORM").constData() : "default",
                runs);
    std::printf("start to first paint, window: median %.0f ms, min %lld ms, max %lld ms\n", w,
                *std::min_element(window.begin(), window.end()), *std::max_element(window.begin(), window.end()));
    std::printf("start to first paint, bare dialog: median %.0f ms, min %lld ms, max %lld ms\n", b,
                *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
    std::printf("start to first paint, bare dialog of a Qt-only program: median %.0f ms, min %lld ms, max %lld ms\n",
                q, *std::min_element(qtOnly.begin(), qtOnly.end()), *std::max_element(qtOnly.begin(), qtOnly.end()));
    std::printf("ratio to the bare dialog, same program: %.2f (target at most 1.50): %s\n", w / b,
                w <= 1.5 * b ? "met" : "missed");
    std::printf("ratio to the bare dialog, Qt-only program: %.2f (target at most 1.50): %s\n", w / q,
                w <= 1.5 * q ? "met" : "missed");
    return 0;
}
