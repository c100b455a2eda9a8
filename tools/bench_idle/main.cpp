// CPU and memory of the window at idle: the window shown, its worker running on
// real time, nothing asked of it. Each case runs in a process of its own and is
// measured over the given time after a settling time:
//   none     a simulated bus with nothing attached
//   unit     a simulated bus with one controller unit attached (identified first)
//   libusb   the product's transport on this machine's bus
//   bare     a bare 650 x 609 QDialog with the window's flags: what any Qt window costs
//            here, so the others read against it on a machine that is busy
//   bench_idle [seconds] [settle seconds]       prints the figures of all four
//   bench_idle child CASE SECONDS SETTLE         one case (used by the above)
// Settings live in a scratch home. Runs under xvfb-run or offscreen.

#include "analyticsacceptdialog.h"
#include "host/linkbinding.h"
#include "ownstampkey.h"
#include "simbus.h"
#include "updatesdialog.h"
#include "windowfont.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMap>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <memory>

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// VmRSS and VmHWM from /proc/self/status, in KiB.
QByteArray memoryLine()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "rss unknown";
    QByteArray rss = "?", peak = "?";
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            rss = line.mid(6).simplified();
        else if (line.startsWith("VmHWM:"))
            peak = line.mid(6).simplified();
    }
    return "rss " + rss + ", peak " + peak;
}

struct ThreadFigures {
    QByteArray name;
    qint64 wakeups = 0; // voluntary context switches: each is a sleep that ended
    qint64 cpuNs = 0;
};

// Every thread of this process by its id, from /proc/self/task.
QMap<QString, ThreadFigures> threadFigures()
{
    QMap<QString, ThreadFigures> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadFigures figures;
        QFile comm(tasks.filePath(id + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            figures.name = comm.readAll().trimmed();
        QFile status(tasks.filePath(id + QStringLiteral("/status")));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("voluntary_ctxt_switches:"))
                    figures.wakeups = line.mid(24).trimmed().toLongLong();
        }
        QFile schedstat(tasks.filePath(id + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            figures.cpuNs = schedstat.readAll().split(' ').value(0).toLongLong();
        threads.insert(id, figures);
    }
    return threads;
}

// Shows what `make` builds, lets it settle, then prints the process's CPU over `seconds`.
template <class Make>
int measure(QApplication& app, const QString& which, int seconds, int settle, Make make)
{
    const auto shown = make();
    double cpu0 = 0, wall0 = 0;
    QMap<QString, ThreadFigures> threads0;
    QTimer::singleShot(settle * 1000, &app, [&] {
        threads0 = threadFigures();
        cpu0 = cpuSeconds();
        wall0 = wallSeconds();
    });
    QTimer::singleShot((settle + seconds) * 1000, &app, [&] {
        const double cpu = cpuSeconds() - cpu0;
        const double wall = wallSeconds() - wall0;
        std::printf("%-7s cpu %.3f s over %.1f s = %.3f %% of a core; %s\n", qPrintable(which), cpu, wall,
                    100.0 * cpu / wall, memoryLine().constData());
        // Wake-ups hardly depend on the machine's load; the CPU of each one does.
        const QMap<QString, ThreadFigures> threads1 = threadFigures();
        for (auto it = threads1.begin(); it != threads1.end(); ++it) {
            const ThreadFigures before = threads0.value(it.key());
            const double per30 = 30.0 / wall;
            std::printf("        thread %-16s %5.1f wake-ups and %6.2f ms CPU per 30 s\n", it.value().name.constData(),
                        double(it.value().wakeups - before.wakeups) * per30,
                        double(it.value().cpuNs - before.cpuNs) / 1e6 * per30);
        }
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}

int child(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString which = QString::fromLocal8Bit(argv[2]);
    const int seconds = argc > 3 ? atoi(argv[3]) : 60;
    const int settle = argc > 4 ? atoi(argv[4]) : 10;

    if (which == QLatin1String("bare"))
        return measure(app, which, seconds, settle, [] {
            auto dialog = std::make_unique<QDialog>();
            dialog->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
                                   | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
            dialog->resize(650, 609);
            dialog->show();
            return dialog;
        });

    const sim::OwnStampKey stampKey(QStringLiteral("FernwheelBench-"));
    std::unique_ptr<sim::SimBus> bus;
    UpdatesDialogEnvironment environment;
    environment.comms.clock = Clock::system();
    environment.comms.sharedMemoryKey = stampKey.key();
    if (which != QLatin1String("libusb")) {
        bus.reset(new sim::SimBus(Clock::system()));
        if (which == QLatin1String("unit"))
            bus->addController(sim::ControllerState());
        environment.comms.usb = bus.get();
        // The link library's reader reaches the unit through the process-wide transport.
        setUsbTransport(bus.get());
    }
    bindLinkLibrary();
    useWindowFontFamily();
    // The window goes before the transport it may still use is taken back.
    const int rc = measure(app, which, seconds, settle, [&environment] {
        auto window = std::make_unique<updatesdialog>(environment, nullptr);
        window->show();
        return window;
    });
    setUsbTransport(nullptr);
    return rc;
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
    const QString seconds = QString::number(argc > 1 ? atoi(argv[1]) : 60);
    const QString settle = QString::number(argc > 2 ? atoi(argv[2]) : 10);
    saveEnableAnalytics(false);

    // The cases run side by side; each process counts only its own CPU time.
    QList<QProcess*> runs;
    for (const char* which : {"bare", "none", "unit", "libusb"}) {
        auto* process = new QProcess(&app);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(), {"child", which, seconds, settle});
        runs.append(process);
    }
    int rc = 0;
    QMap<QByteArray, double> rss;  // kB by case
    for (QProcess* process : runs) {
        if (!process->waitForFinished(-1) || process->exitCode() != 0)
            rc = 1;
        const QByteArray out = process->readAllStandardOutput();
        std::fputs(out.constData(), stdout);
        const int at = out.indexOf("; rss ");
        if (at > 0)
            rss.insert(out.left(out.indexOf(' ')), out.mid(at + 6, out.indexOf(' ', at + 6) - at - 6).toDouble());
    }
    std::printf("target: at most 0.050 %% of a core with nothing attached (none, libusb), read against bare\n");
    // Memory has a target with nothing attached; a unit brings its own state.
    constexpr double RssTarget = 1.15;
    if (rss.value("bare") > 0) {
        for (const char* which : {"none", "unit", "libusb"}) {
            const double ratio = rss.value(which) / rss.value("bare");
            if (qstrcmp(which, "unit") == 0)
                std::printf("rss of %-6s against bare: %.2f\n", which, ratio);
            else
                std::printf("rss of %-6s against bare: %.2f (target at most %.2f: %s)\n", which, ratio, RssTarget,
                            ratio <= RssTarget ? "met" : "missed");
        }
    }
    return rc;
}
