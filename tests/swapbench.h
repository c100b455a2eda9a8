#pragma once

#include "windowharness.h"

#include <QProgressDialog>
#include <QString>

#include <functional>

// Whether the model's radio is reached through the link library.
bool isLibrary(quint32 serial);

// Waits in real time without letting the window run, so its notices stay queued.
bool waitWithoutEvents(const std::function<bool()>& done, int realTimeoutMs = 60000);

// The window on one unit, with a second one (when given) unplugged and ready to take
// its place. The link library is bound while either unit needs it.
struct SwapBench {
    // What a test gives each unit as it is added: the controller's state, and changes to
    // the radio's state the bus made for it.
    struct UnitSetUp {
        std::function<sim::ControllerState(quint32 serial)> controller;
        std::function<void(sim::RadioState&)> radio;
    };

    SwapBench(quint32 firstSerial, quint32 secondSerial, UnitSetUp unitSetUp);
    ~SwapBench();
    SwapBench(const SwapBench&) = delete;
    SwapBench& operator=(const SwapBench&) = delete;

    // A library unit's chip is a transmitter in the USA.
    sim::SimUnit* addUnit(quint32 serial);

    PyloCommsThread* worker() const;
    bool radioReachable() const;
    bool windowShows(quint32 serial) const;

    // The first unit goes; the second one, if any, is plugged in its place.
    void swap();

    WindowHarness h;
    UnitSetUp setUp;
    quint32 firstSerial = 0;
    quint32 secondSerial = 0;
    sim::SimUnit* first = nullptr;
    sim::SimUnit* second = nullptr;
    bool library = false;
    QString logBefore;
    QProgressDialog* busy = nullptr;
    ShowCounter busyShows;
};
