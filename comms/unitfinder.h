#pragma once

#include "usbtransport.h"

#include <QList>
#include <QString>

// Which unit comes back after a restart. A batch notes what tells its unit apart before
// the unit is told to restart; each look at the bus is then one pure choice over what is
// there now. No unit is taken for being the first of its kind on the bus.

namespace UsbIds {
constexpr quint16 ControllerVendor = 0x03EB;
constexpr quint16 ControllerProduct = 0x2FDE;
constexpr quint16 BootloaderRelease = 0x0004;
constexpr quint16 RadioVendor = 0x22CA;
constexpr quint16 RadioProduct = 0x1111;
constexpr quint16 UsbDriverBootVendor = 0x04B4;
constexpr quint16 UsbDriverBootProduct = 0x00F9;
}

// What a device of ours is. The bootloader shares the controller's ids and is never
// counted as a controller.
enum class UnitRole { None, Controller, Bootloader, RadioModule, UsbDriverBoot };
UnitRole unitRole(const UsbDeviceDescriptor& d);
// "controller", "controller bootloader", ...; null for None.
const char* unitRoleName(UnitRole role);

// What a batch follows across its unit's restart.
struct FollowedUnit {
    UnitRole comesBackAs = UnitRole::None;
    quint32 serial = 0;  // a controller's, where known
    int side = 0;        // a radio module's (1 TX, 2 RX; 0 not known)
    // The device it was before the restart: where it sat.
    UsbDeviceDescriptor sat;
    bool satKnown = false;
    // Our units on the bus as it was told to restart, itself among them.
    QList<UsbDeviceDescriptor> before;
    // Those that appeared while the device it was still sat on the bus: another unit's.
    QList<UsbDeviceDescriptor> beside;

    // Whether where it sat can tell it from another: the bus reports port numbers.
    bool placeTells() const { return satKnown && sat.portCount != 0; }
};

// Why a look at the bus took no unit, in the order of how much it says.
enum class UnitMiss {
    None,         // `take` holds the devices to open and confirm
    NothingYet,   // nothing of its kind that could be it
    Stays,        // the device it was is still on the bus: it has not restarted, and anything new is another's
    OnlyEarlier,  // only units that were on the bus before the restart
    Elsewhere,    // new ones, but not where it sat
    Beside,       // a radio module, or a controller no serial tells, not alone of its kind on the bus
    EarlierLeft,  // nothing tells places apart and a unit there before has left: a new one may be that one
    Several,      // more than one could be it
};

struct UnitChoice {
    UnitMiss miss = UnitMiss::NothingYet;
    QList<UsbDeviceDescriptor> take;       // to open and confirm, in this order
    QList<UsbDeviceDescriptor> couldBe;    // Beside, EarlierLeft, Several: the ones that could be it
    QList<UsbDeviceDescriptor> earlier;    // of its kind and on the bus before
    QList<UsbDeviceDescriptor> elsewhere;  // of its kind, new, and not where it sat
    QList<UsbDeviceDescriptor> appeared;   // Stays: of its kind and new, so another unit's
    bool stays = false;                    // the device it was is still on the bus

    // Waiting longer cannot make such a miss sure: the wait ends at once.
    bool final() const { return miss == UnitMiss::EarlierLeft || miss == UnitMiss::Several; }
};

// One look at `bus` (our units on it now).
UnitChoice chooseUnit(const FollowedUnit& unit, const QList<UsbDeviceDescriptor>& bus);
// Whether what an opened candidate says of itself is the unit's (0: it said nothing).
bool confirmsUnit(const FollowedUnit& unit, quint32 reportedSerial, int reportedSide);
// "unit 252100042", "the controller bootloader at bus 1 port 3 address 9": for a debug line.
QString followedText(const FollowedUnit& unit);
// Whether `d`, this very device and not one that took its address, is in `list`.
bool among(const QList<UsbDeviceDescriptor>& list, const UsbDeviceDescriptor& d);
// Whether nothing but being the only new device of its kind tells the unit: no serial, no place.
bool onlyNewnessTells(const FollowedUnit& unit);
