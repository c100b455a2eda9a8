// How fast the link library runs a whole .mrn upgrade: a 1 MiB MAC image by quick
// burn and a 256 KiB application image by the legacy flash path, into a simulated
// chip that answers at once, on a clock scaled so pauses cost little. Prints the
// process CPU per packet sent, with and without the simulated chip's own share
// (its work inside each write), and the bytes per CPU second against a
// 921600-baud link (the legacy path also against the base rate it runs at). Then the
// CPU that skipping a 16 MiB section of another chip takes (target: at most 0.05 s).
//   bench_mrn [speedup]

#include "linkloop.h"

#include "businesslogicrepository.h"
#include "firmwarereader.h"
#include "firmwareupgradeapi.h"
#include "mrnbuilder.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Result
{
    int code = -1;
    double wall = 0;
    double cpu = 0;
    double chipCpu = 0;  // spent inside the simulated chip, on the sending thread
    int packets = 0;
    qint64 bytes = 0;
};

Result runOnce(double speedup, const QByteArray& file, bool legacy)
{
    linkloop::LinkLoop loop(speedup);
    loop.config.logSink = nullptr;  // diagnostics off, as in the field
    loop.config.baudRate = [&loop](uint32_t baud) {
        loop.chip.setLinkBaud(int(baud));
        return 0;
    };
    // The chip answers inside the write; its share is timed apart.
    double chipCpu = 0;
    const LibraryWriteRoutine toChip = loop.config.write;
    loop.config.write = [&chipCpu, toChip](const uint8_t* data, uint32_t length, void* user) {
        const double start = threadCpuSeconds();
        const int sent = toChip(data, length, user);
        chipCpu += threadCpuSeconds() - start;
        return sent;
    };
    FirmwareUpgradeApi api(&loop.memory, &loop.bootloader, &loop.app, 0);
    BusinessLogicRepository repository(&loop.config, &loop.memory, &loop.app, &api, &loop.record);
    if (legacy) {
        sim::ChipRule refuse;
        refuse.kind = sim::ChipRule::Nack;
        refuse.command = 3001;
        refuse.times = -1;
        loop.chip.addRule(refuse);
    }
    const LibraryFileReadCallback read = [&file](uint32_t offset, uint8_t* buffer,
                                                 uint32_t length, void*) -> uint32_t {
        if (offset >= uint32_t(file.size()))
            return 0;
        const uint32_t n = std::min(length, uint32_t(file.size()) - offset);
        std::memcpy(buffer, file.constData() + offset, n);
        return n;
    };

    Result r;
    QElapsedTimer wall;
    const double cpu0 = cpuSeconds();
    wall.start();
    r.code = repository.MrnFirmwareUpgrade(read, 2);
    loop.waitIdle();
    r.wall = double(wall.nsecsElapsed()) / 1e9;
    r.cpu = cpuSeconds() - cpu0;
    r.chipCpu = chipCpu;
    const QList<QByteArray> written = loop.written();
    r.packets = written.size();
    for (const QByteArray& w : written)
        r.bytes += w.size();
    return r;
}

// The legacy path runs at the base rate; it is shown against both links.
void report(const char* name, const Result& r, bool legacy)
{
    const double linkBytesPerSecond = 921600.0 / 10.0;  // 8 data bits, start and stop
    const double perCpu = r.cpu > 0 ? double(r.bytes) / r.cpu : 0;
    std::printf("%-28s result %d  %6d packets  %8lld bytes  wall %.3f s  cpu %.3f s\n", name,
                r.code, r.packets, static_cast<long long>(r.bytes), r.wall, r.cpu);
    std::printf("%-28s cpu per packet %.1f us  %.2f MB/cpu-s  = %.1f x a 921600-baud link\n", "",
                r.packets ? r.cpu * 1e6 / r.packets : 0.0, perCpu / 1e6,
                perCpu / linkBytesPerSecond);
    const double hostCpu = std::max(r.cpu - r.chipCpu, 1e-9);
    const double perHostCpu = double(r.bytes) / hostCpu;
    std::printf("%-28s without the chip's %.3f s: %.1f us per packet  = %.1f x a 921600-baud link\n",
                "", r.chipCpu, r.packets ? hostCpu * 1e6 / r.packets : 0.0,
                perHostCpu / linkBytesPerSecond);
    if (legacy)
        std::printf("%-28s = %.1f x the 115200-baud link it runs on\n", "",
                    perHostCpu / (115200.0 / 10.0));
}

// A section of the other chip is read through the file callback and dropped.
void reportSkip()
{
    constexpr uint32_t kSection = 16u << 20;
    const QByteArray file = MrnBuilder::image(int(kSection), 7);
    int calls = 0;
    const LibraryFileReadCallback read = [&file, &calls](uint32_t offset, uint8_t* buffer,
                                                         uint32_t length, void*) -> uint32_t {
        ++calls;
        if (offset >= uint32_t(file.size()))
            return 0;
        const uint32_t n = std::min(length, uint32_t(file.size()) - offset);
        std::memcpy(buffer, file.constData() + offset, n);
        return n;
    };
    double worst = 0;
    uint32_t skipped = 0;
    for (int run = 0; run < 3; ++run) {
        calls = 0;
        FirmwareReader reader(read, nullptr);
        const double start = threadCpuSeconds();
        skipped = reader.Skip(kSection);
        worst = std::max(worst, threadCpuSeconds() - start);
    }
    std::printf("%-28s %u bytes in %d reads  cpu %.4f s (worst of 3; target 0.05 s)  %s\n",
                "16 MiB section skipped", skipped, calls, worst,
                skipped == kSection && worst <= 0.05 ? "within" : "NOT within");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const double speedup = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 200.0;

    const QByteArray quick = MrnBuilder()
                                 .addSection(MrnBuilder::Mac, MrnBuilder::Transmitter,
                                             MrnBuilder::image(1 << 20, 3))
                                 .build();
    const QByteArray legacy = MrnBuilder()
                                  .addSection(MrnBuilder::Application, MrnBuilder::Transmitter,
                                              MrnBuilder::image(256 << 10, 5))
                                  .build();
    std::printf("clock speedup %.0f\n", speedup);
    report("1 MiB quick burn", runOnce(speedup, quick, false), false);
    report("256 KiB legacy burn", runOnce(speedup, legacy, true), true);
    reportSkip();
    return 0;
}
