/*
 * Puts a window on simulated units so that a test can exchange one unit for another beneath it.
 * The constructor binds the link library if either serial needs it, adds both units to the bus and
 * unplugs the second; swap() then reverses their places. The destructor undoes the binding in the
 * opposite direction, starting with the window.
 */
#include "swapbench.h"

#include "firmwarepackageinfo.h"
#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "pyloids.h"
#include "pylocommsthread.h"
#include "pylomodels.h"

#include <QElapsedTimer>
#include <QThread>

using namespace sim;

bool isLibrary(quint32 serial)
{
    // The digits above the last five select the model: serial 1234567 gives 12.
    return modelFeatures(int(serial / 100000u)).libraryRadio;
}

bool waitWithoutEvents(const std::function<bool()>& done, int realTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > realTimeoutMs)
            return false;
        QThread::msleep(1);
    }
    return true;
}

SwapBench::SwapBench(quint32 firstSerial, quint32 secondSerial, UnitSetUp unitSetUp)
    : setUp(std::move(unitSetUp)), firstSerial(firstSerial)
{
    library = isLibrary(firstSerial) || isLibrary(secondSerial);
    if (library) {
        // The transport and library are bound before addUnit() puts the first unit on the bus.
        setUsbTransport(&h.bus);
        ostraEventManager().setAbortLatch(false);
        ostraDeviceType.store(0);
        bindLinkLibrary(h.clock.library());
    }
    first = addUnit(firstSerial);
    if (secondSerial) {
        second = addUnit(secondSerial);
        second->unplug();
        this->secondSerial = secondSerial;
    }
}

SwapBench::~SwapBench()
{
    // The window goes while the transport and clock are still set, so nothing it owns outlives
    // them.
    h.window.reset();
    if (library) {
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }
}

SimUnit* SwapBench::addUnit(quint32 serial)
{
    SimUnit* unit = h.bus.addController(setUp.controller(serial));
    RadioState radio = unit->radioState();
    setUp.radio(radio);
    unit->setRadioState(radio);
    if (isLibrary(serial)) {
        unit->chip().setSide(1);
        unit->chip().setMrnVersion(QByteArray::fromHex("04010900"));
        unit->chip().setValue(RadioApiId::RegionGet, QByteArray(1, char(10)));
    }
    return unit;
}

PyloCommsThread* SwapBench::worker() const
{
    return h.window->worker();
}

bool SwapBench::radioReachable() const
{
    const QByteArray radio = worker()->radioInfo();
    return worker()->isConnected() && !radio.isEmpty() && radio.at(0) != 0;
}

bool SwapBench::windowShows(quint32 serial) const
{
    return firmwarePackageInfo().serialNumber.startsWith(QString::number(serial));
}

void SwapBench::swap()
{
    first->unplug();
    if (second)
        second->plug();
}
