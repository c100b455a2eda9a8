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

namespace {

bool among(const QList<UsbDeviceDescriptor>& list, const UsbDeviceDescriptor& d)
{
    return std::any_of(list.begin(), list.end(),
                       [&d](const UsbDeviceDescriptor& other) { return sameUsbInstance(other, d); });
}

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

    // A serial tells a controller apart wherever it is plugged; the one where the unit sat
    // is asked first.
    if (unit.comesBackAs == UnitRole::Controller && unit.serial != 0) {
        std::stable_partition(kind.begin(), kind.end(), atPlace);
        choice.take = kind;
        choice.miss = kind.isEmpty() ? UnitMiss::NothingYet : UnitMiss::None;
        return choice;
    }

    // Without one, only a device that appeared since the restart can be the unit: the
    // one it was, still there, has not restarted yet, and any other there before is
    // another unit's.
    QList<UsbDeviceDescriptor> fresh;
    for (const UsbDeviceDescriptor& d : kind) {
        if (unit.satKnown && sameUsbInstance(d, unit.sat))
            continue;
        if (among(unit.before, d))
            choice.earlier.append(d);
        else if (unit.placeTells() && !atPlace(d))
            choice.elsewhere.append(d);
        else
            fresh.append(d);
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
        const bool earlierLeft = std::any_of(unit.before.begin(), unit.before.end(), [&](const UsbDeviceDescriptor& old) {
            return !(unit.satKnown && sameUsbInstance(old, unit.sat)) && unitRole(old) != UnitRole::None
                && !among(bus, old);
        });
        if (earlierLeft) {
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
