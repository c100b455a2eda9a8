// What the link library's readers cost while their unit is gone, on the simulated
// bus in real time. First the persistent connection's unit is unplugged and left
// away; then an extra unit goes during a call on its own connection while the
// persistent one is open, and the call runs to its time-out. Prints the process's
// CPU seconds per wall second over each time away, and how often the gone unit was
// read.
//   bench_unplugged [seconds]

#include "countingtransport.h"
#include "host/ostrahandle.h"
#include "simbus.h"
#include "usbtransport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr quint32 kMainSerial = 2521u * 100000u + 5;
constexpr quint32 kExtraSerial = 2522u * 100000u + 5;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds per wall second while `away` runs.
template <typename Away>
double load(Away away, double* wallSeconds)
{
    QElapsedTimer wall;
    const double cpu = cpuSeconds();
    wall.start();
    away();
    *wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    return (cpuSeconds() - cpu) / *wallSeconds;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    sim::SimBus bus(Clock::system());
    sim::SimUnit* mainUnit = bus.addController(kMainSerial);
    sim::SimUnit* extra = bus.addController(kExtraSerial);
    UsbDeviceHandle* mainHandle = bus.openClaimed(mainUnit);
    UsbDeviceHandle* extraHandle = bus.openClaimed(extra);
    if (!mainHandle || !extraHandle) {
        std::fprintf(stderr, "the simulated units did not open\n");
        return 1;
    }
    sim::CountingTransport usb(&bus);
    usb.afterOut = [&](UsbDeviceHandle* handle) {
        if (handle == extraHandle && extra->isPlugged())
            extra->unplug();
    };
    setUsbTransport(&usb);

    // The extra unit goes during a call on its own connection.
    double wall = 0;
    if (ostraSetPersistentHandle(mainHandle, true, nullptr, nullptr) != 0)
        return 1;
    const double sideLoad = load([&] {
        quint8 answer[128];
        int length = 0;
        ostraReadCommand(extraHandle, 122, nullptr, 0, answer, &length, nullptr, nullptr);
    }, &wall);
    std::printf("extra unit gone during a call:  %.3f CPU-s/s over %.1f s, %d reads of the gone unit\n",
                sideLoad, wall, usb.inReads(extraHandle, UsbErrorNoDevice));

    // The persistent connection's own unit goes and stays away.
    mainUnit->unplug();
    const double mainLoad = load([&] { QThread::sleep(unsigned(seconds)); }, &wall);
    std::printf("traced unit unplugged:          %.3f CPU-s/s over %.1f s, %d reads of the gone unit\n",
                mainLoad, wall, usb.inReads(mainHandle, UsbErrorNoDevice));
    ostraSetPersistentHandle(mainHandle, false, nullptr, nullptr);

    setUsbTransport(nullptr);
    bus.close(mainHandle);
    bus.close(extraHandle);
    return 0;
}
