#pragma once

// Units on umockdev's emulated usbdevfs, for tests of the libusb path. The process
// must run under libumockdev-preload (umockdev-wrapper). Every usbdevfs request
// libusb makes of a unit is answered here from a simulated unit (tests/sim), so
// the unit knows its commands exactly as on the simulated bus.

#include "simbus.h"

#include <QStringList>

#include <memory>

class UsbEmulator
{
public:
    UsbEmulator();
    ~UsbEmulator();
    UsbEmulator(const UsbEmulator&) = delete;
    UsbEmulator& operator=(const UsbEmulator&) = delete;

    // True when the process runs under the preload library (asked once a testbed exists).
    static bool available();

    // A unit enters the emulated bus, announced by an "add" uevent. As on the hardware it
    // sits on its port of bus 1's root hub, sysfs device "1-<port>" (SimUnit::port()), and
    // its device node is named by the address the model gave this plug (SimUnit::address()).
    sim::SimUnit* plugController(const sim::ControllerState& state = sim::ControllerState());
    sim::SimUnit* plugDfuBootloader();
    // The unit leaves (when plugged) and comes back, as on a restart or a replug: on its
    // port, which a test may have moved while it was out, with a new address.
    void replug(sim::SimUnit* unit);
    // Units plugged from now on get device nodes that only a process with the right to
    // override file modes may open, as without the udev rule.
    void setNodesUnreadable(bool unreadable);
    // The unit leaves: pending IN transfers end as on a disconnect, later requests
    // fail with ENODEV, and a "remove" uevent goes out before its device vanishes.
    void unplug(sim::SimUnit* unit);

    // The model behind the emulated devices (scripts, state, received frames).
    sim::SimBus& bus();

    // Every URB as the usbdevfs side saw it: "OUT 0x02 64", "OUT 0x02 0",
    // "IN 0x81 1024 got 12", "IN 0x81 1024 discarded", "IN 0x81 1024 shutdown".
    QStringList urbs() const;
    // Interface requests and their outcome: "claim 1 ok", "claim 1 ENOENT", "reset ok";
    // a reset takes every other handle's claims, each logged as "claim 1 lost".
    QStringList requests() const;
    void clearLogs();
    // IN URBs submitted and not yet ended, over every open handle.
    int pendingInUrbs() const;

    struct Private;

private:
    std::unique_ptr<Private> d;
};
