#include "unitfinder.h"

#include <algorithm>

using namespace UsbIds;

UnitRole unitRole(const UsbDeviceDescriptor& d)
{
    if (d.vendorId == ControllerVendor && d.productId == ControllerProduct)
        return d.bcdDevice == BootloaderRelease && d.deviceClass == 0 ? UnitRole::Bootloader : UnitRole::Controller;
    if (d.vendorId == RadioVendor && d.productId == RadioProduct && d.bcdDevice == 0 && d.deviceClass == 0)
        return UnitRole::RadioModule;
    if (d.vendorId == UsbDriverBootVendor && d.productId == UsbDriverBootProduct && d.bcdDevice == 0
        && d.deviceClass == 0xEF)
        return UnitRole::UsbDriverBoot;
    return UnitRole::None;
}

const char* unitRoleName(UnitRole role)
{
    switch (role) {
    case UnitRole::None: return nullptr;
    case UnitRole::Controller: return "controller";
    case UnitRole::Bootloader: return "controller bootloader";
    case UnitRole::RadioModule: return "radio module";
    case UnitRole::UsbDriverBoot: return "USB driver boot device";
    }
    return nullptr;
}

bool among(const QList<UsbDeviceDescriptor>& list, const UsbDeviceDescriptor& d)
{
    return std::any_of(list.begin(), list.end(),
                       [&d](const UsbDeviceDescriptor& other) { return sameUsbInstance(other, d); });
}

namespace {

bool isSide(int side)
{
    return side == 1 || side == 2;
}

} // namespace

UnitChoice chooseUnit(const FollowedUnit& unit, const QList<UsbDeviceDescriptor>& bus)
{
    UnitChoice choice;
    QList<UsbDeviceDescriptor> kind;
    for (const UsbDeviceDescriptor& d : bus) {
        if (unitRole(d) == unit.comesBackAs)
            kind.append(d);
    }
    const auto atPlace = [&unit](const UsbDeviceDescriptor& d) { return unit.placeTells() && sameUsbPlace(d, unit.sat); };
    const auto known = [&unit](const UsbDeviceDescriptor& d) { return among(unit.before, d) || among(unit.beside, d); };
    // A restart, or the way into the bootloader, always gives a new device: while the one
    // the unit was is listed, it has not gone yet.
    choice.stays = unit.satKnown && among(bus, unit.sat);

    // A serial tells a controller apart wherever it is plugged; the one where the unit sat
    // is asked first.
    if (unit.comesBackAs == UnitRole::Controller && unit.serial != 0) {
        if (choice.stays) {
            for (const UsbDeviceDescriptor& d : kind) {
                if (sameUsbInstance(d, unit.sat))
                    continue;
                (known(d) ? choice.earlier : choice.appeared).append(d);
            }
            choice.miss = UnitMiss::Stays;
            return choice;
        }
        std::stable_partition(kind.begin(), kind.end(), atPlace);
        choice.take = kind;
        choice.miss = kind.isEmpty() ? UnitMiss::NothingYet : UnitMiss::None;
        return choice;
    }

    // Without one, only a device that appeared since the restart can be the unit: any
    // other there before is another unit's.
    QList<UsbDeviceDescriptor> fresh;
    for (const UsbDeviceDescriptor& d : kind) {
        if (unit.satKnown && sameUsbInstance(d, unit.sat))
            continue;
        if (known(d))
            choice.earlier.append(d);
        else if (unit.placeTells() && !atPlace(d))
            choice.elsewhere.append(d);
        else
            fresh.append(d);
    }

    // Nor is one that appears while the unit's own device is still there.
    if (choice.stays) {
        choice.miss = UnitMiss::Stays;
        choice.appeared = fresh;
        return choice;
    }
    // A bare module, or a controller whose serial is not known, says too little of itself
    // to be told from one beside it.
    const bool mustBeAlone = unit.comesBackAs == UnitRole::RadioModule || unit.comesBackAs == UnitRole::Controller;
    if (mustBeAlone && kind.size() > 1) {
        choice.miss = UnitMiss::Beside;
        choice.couldBe = kind;
        return choice;
    }
    // Where no place tells units apart, a unit that left and came back is new too: once
    // one that was there has gone, a new device could be that one.
    if (!unit.placeTells() && !fresh.isEmpty()) {
        const auto left = [&](const UsbDeviceDescriptor& old) {
            return !(unit.satKnown && sameUsbInstance(old, unit.sat)) && unitRole(old) != UnitRole::None
                && !among(bus, old);
        };
        if (std::any_of(unit.before.begin(), unit.before.end(), left)
            || std::any_of(unit.beside.begin(), unit.beside.end(), left)) {
            choice.miss = UnitMiss::EarlierLeft;
            choice.couldBe = fresh;
            return choice;
        }
    }
    if (fresh.size() > 1) {
        choice.miss = UnitMiss::Several;
        choice.couldBe = fresh;
        return choice;
    }
    if (fresh.size() == 1) {
        choice.miss = UnitMiss::None;
        choice.take = fresh;
        return choice;
    }
    choice.miss = !choice.elsewhere.isEmpty() ? UnitMiss::Elsewhere
        : !choice.earlier.isEmpty()           ? UnitMiss::OnlyEarlier
                                              : UnitMiss::NothingYet;
    return choice;
}

bool confirmsUnit(const FollowedUnit& unit, quint32 reportedSerial, int reportedSide)
{
    switch (unit.comesBackAs) {
    case UnitRole::Controller:
        return unit.serial != 0 ? reportedSerial == unit.serial : reportedSerial != 0;
    case UnitRole::RadioModule:
        // A module that does not say its side is not told apart by it.
        return !(isSide(unit.side) && isSide(reportedSide) && reportedSide != unit.side);
    case UnitRole::Bootloader:
        return true;
    case UnitRole::None:
    case UnitRole::UsbDriverBoot:
        return false;
    }
    return false;
}

QString followedText(const FollowedUnit& unit)
{
    const QString kind = QLatin1String(unitRoleName(unit.comesBackAs) ? unitRoleName(unit.comesBackAs) : "device");
    QString text = unit.serial != 0 ? QStringLiteral("%1 of unit %2").arg(kind).arg(unit.serial) : kind;
    if (unit.satKnown)
        text += QStringLiteral(" (was at %1)").arg(usbPlaceText(unit.sat));
    if (unit.side != 0)
        text += QStringLiteral(", side %1").arg(unit.side);
    return text;
}

bool onlyNewnessTells(const FollowedUnit& unit)
{
    return unit.serial == 0 && !unit.placeTells();
}
