// How fast the worker writes component images: a 4 MiB video processor image and a
// 128 KiB controller image to a simulated unit that answers at once, with every
// pause zero. Prints bytes per second and CPU time per USB transfer, split into the
// part spent inside the transport (the simulated unit) and the rest (our code).
//   bench_upgrade [repeats]

#include "pylocommsthread.h"
#include "forwardingtransport.h"
#include "ownstampkey.h"
#include "simbus.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QWaitCondition>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <functional>

namespace {

// Time runs as it does; nothing ever sleeps.
class ZeroClock final : public Clock
{
public:
    ZeroClock() { m_timer.start(); }
    qint64 steadyMs() const override { return m_timer.elapsed(); }
    qint64 utcSeconds() const override { return QDateTime::currentSecsSinceEpoch(); }
    void sleepMs(qint64) override {}
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
    {
        return condition.wait(&mutex, unsigned(qMax<qint64>(ms, 0)));
    }

private:
    QElapsedTimer m_timer;
};

// The monotonic clock is cheap to read; the thread CPU clock is a system call and
// would cost more than the transfers it measures. Nothing here waits, so the time
// inside a transfer is the CPU time spent in it.
qint64 nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 processCpuUs()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

// Passes everything to the simulated bus, counting bulk transfers and the time
// spent inside them.
class CountingTransport final : public sim::ForwardingTransport
{
public:
    explicit CountingTransport(UsbTransport* inner) : ForwardingTransport(inner) {}

    qint64 transfers = 0;
    qint64 insideNs = 0;

    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        const qint64 start = nowNs();
        const int rc = ForwardingTransport::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
        insideNs += nowNs() - start;
        ++transfers;
        return rc;
    }
};

QByteArray imageOf(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char(random.bounded(0xFF));  // no 0xFF: nothing is trimmed
    return image;
}

struct Figures {
    int result = -1;
    double seconds = 0;
    qint64 transfers = 0;
    qint64 cpuUs = 0;
    qint64 insideNs = 0;
};

void print(const char* name, qint64 bytes, const Figures& f)
{
    const double perTransferUs = f.transfers ? double(f.cpuUs) / double(f.transfers) : 0;
    const double insideUs = f.transfers ? double(f.insideNs) / 1000.0 / double(f.transfers) : 0;
    const double hostSeconds = f.seconds - double(f.insideNs) / 1e9;
    std::printf("%-22s %7lld bytes, result %d: %6.3f s, %6.2f MB/s end to end, host alone %6.2f MB/s;"
                " %6lld transfers, CPU %4.2f us each (%4.2f in the simulated unit, %4.2f in the worker)\n",
                name, static_cast<long long>(bytes), f.result, f.seconds,
                f.seconds > 0 ? double(bytes) / f.seconds / 1e6 : 0.0,
                hostSeconds > 0 ? double(bytes) / hostSeconds / 1e6 : 0.0, static_cast<long long>(f.transfers),
                perTransferUs, insideUs, perTransferUs - insideUs);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int repeats = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 3;

    ZeroClock clock;
    sim::SimBus bus(&clock);
    sim::SimUnit* unit = bus.addController(2521u * 100000u + 1);
    CountingTransport usb(&bus);
    const sim::OwnStampKey stampKey(QStringLiteral("FernwheelBench-"));
    PyloCommsEnvironment env;
    env.usb = &usb;
    env.clock = &clock;
    env.sharedMemoryKey = stampKey.key();
    PyloCommsThread worker(env);
    worker.startThread();
    if (!worker.taskStart() || !worker.connectControllerLink(true)
        || worker.pylo_get_identity(worker.deviceHandle, &worker.deviceModel) != 0) {
        std::fprintf(stderr, "no simulated unit\n");
        return 1;
    }

    QByteArray video = imageOf(4 << 20, 1);
    QByteArray controller = imageOf(128 << 10, 2);
    auto measure = [&](const std::function<int()>& routine) {
        unit->clearLogs();
        usb.transfers = 0;
        usb.insideNs = 0;
        Figures f;
        const qint64 cpu0 = processCpuUs();
        QElapsedTimer wall;
        wall.start();
        f.result = routine();
        f.seconds = double(wall.nsecsElapsed()) / 1e9;
        f.cpuUs = processCpuUs() - cpu0;
        f.transfers = usb.transfers;
        f.insideNs = usb.insideNs;
        return f;
    };

    for (int i = 0; i < repeats; ++i) {
        worker.requestFpgaUpgrade(&video);
        const Figures fpga = measure([&] { return worker.pylo_update_fpga(video).code; });
        print("video processor image", video.size(), fpga);
        const Figures xmega = measure([&] { return worker.pylo_update_xmega(controller).code; });
        print("controller image", controller.size(), xmega);
        worker.clearUpgradeRequests();
        if (fpga.result != 0 || xmega.result != 0)
            return 1;
    }
    worker.taskEnd();
    return 0;
}
