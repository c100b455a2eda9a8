// The one wait for a unit that restarts inside a batch: the controller after a restart
// or a bootloader flash, the controller's DFU bootloader, and a bare radio module. Which
// device is the unit is the finder's choice; this file only looks, opens and says.

#include "pylocommsthread.h"

#include "commslog.h"
#include "pylomodels.h"

#include <QMutexLocker>
#include <QStringList>

namespace {

constexpr int DfuWaitTries = 90;
constexpr qint64 DfuWaitPauseMs = 1000;
constexpr qint64 ReconnectPauseMs = 2000;

QString placesText(const QList<UsbDeviceDescriptor>& devices)
{
    QStringList places;
    for (const UsbDeviceDescriptor& d : devices)
        places << usbPlaceText(d);
    places.removeDuplicates();
    return places.join(QStringLiteral(", "));
}

// The status log's name for what the unit comes back as.
QString nounOf(UnitRole role)
{
    return role == UnitRole::Bootloader ? QStringLiteral("bootloader") : QLatin1String(unitRoleName(role));
}

} // namespace

QList<UsbDeviceDescriptor> PyloCommsThread::ourUnitsOnBus()
{
    QList<UsbDeviceDescriptor> units;
    scanDevices([&](UsbDevice*, const UsbDeviceDescriptor& desc) {
        if (unitRole(desc) != UnitRole::None)
            units.append(desc);
        return false;
    });
    return units;
}

FollowedUnit PyloCommsThread::followLinkedUnit(UnitRole comesBackAs, int side)
{
    FollowedUnit unit;
    unit.comesBackAs = comesBackAs;
    if (comesBackAs == UnitRole::Controller)
        unit.serial = m_linkSerial;
    unit.side = side;
    unit.sat = m_linkDevice;
    unit.satKnown = m_linkDeviceKnown;
    unit.before = ourUnitsOnBus();
    return unit;
}

// Opens `device` and keeps it when it says it is the unit; a bootloader is not opened.
bool PyloCommsThread::takeUnit(const FollowedUnit& unit, const UsbDeviceDescriptor& device, UnitWaitEnd* end)
{
    if (unit.comesBackAs == UnitRole::Bootloader)
        return true;
    bool opened = false;
    quint32 reported = 0;
    scanDevices([&](UsbDevice* found, const UsbDeviceDescriptor& desc) {
        if (!sameUsbInstance(desc, device))
            return false;
        if (unit.comesBackAs == UnitRole::Controller)
            opened = openControllerOn(found, desc, unit.serial != 0 ? ControllerKeep::WithSerial : ControllerKeep::Identified,
                                      unit.serial, &reported);
        else
            opened = openRadioOn(found, desc);
        return true;
    });
    if (!opened) {
        if (reported != 0 && !confirmsUnit(unit, reported, 0) && !end->serials.contains(reported))
            end->serials.append(reported);
        return false;
    }
    {
        QMutexLocker lock(&mutex);
        connected = true;
    }
    int side = 0;
    if (unit.comesBackAs == UnitRole::RadioModule && unit.side != 0 && pylo_get_side(&side) != 0)
        side = 0;
    if (!confirmsUnit(unit, reported, side)) {
        // Only a module says its side once it is open.
        end->otherSide.append(device);
        giveBackRadioModule();
        m_linkDevice = unit.sat;
        return false;
    }
    m_lossUnreported = false;
    return true;
}

PyloCommsThread::UnitWaitEnd PyloCommsThread::awaitUnit(const FollowedUnit& followed, const UnitWait& wait)
{
    UnitWaitEnd end;
    // What appears while the unit's own device is still there stays another unit's.
    FollowedUnit unit = followed;
    for (int i = 0; i < wait.tries; ++i) {
        end.looks = i + 1;
        if (!sleepUnlessStopped(wait.pauseMs)) {
            end.how = UnitWaitEnd::Stopped;
            return end;
        }
        if (wait.cancelBit && !upgradePending(wait.cancelBit)) {
            end.how = UnitWaitEnd::Cancelled;
            return end;
        }
        if (unit.comesBackAs == UnitRole::Controller) {
            // Counted as the loop's attempts are, so once a batch gives up the next
            // connect pass is not held to this unit for seven more.
            QMutexLocker lock(&mutex);
            if (reconnectAttempts <= 6)
                ++reconnectAttempts;
        }
        // A controller no serial tells apart is not taken while another copy restarts one.
        if (unit.comesBackAs == UnitRole::Controller && unit.serial == 0 && stampHoldsOff())
            continue;
        const UnitChoice choice = chooseUnit(unit, ourUnitsOnBus());
        end.stayed = choice.stays;
        for (const UsbDeviceDescriptor& d : choice.appeared) {
            if (!among(unit.beside, d))
                unit.beside.append(d);
        }
        end.beside = unit.beside;
        if (choice.miss != UnitMiss::None && int(choice.miss) >= int(end.telling.miss))
            end.telling = choice;
        if (choice.final()) {
            end.how = UnitWaitEnd::Refused;
            return end;
        }
        for (const UsbDeviceDescriptor& device : choice.take) {
            if (takeUnit(unit, device, &end)) {
                end.how = UnitWaitEnd::Found;
                end.device = device;
                if (onlyNewnessTells(unit))
                    qCDebug(lcUsb).noquote()
                        << QStringLiteral("took the %1 at %2 as the unit: the only new %1 on the bus since its "
                                          "own device left, as nothing else tells units apart here")
                               .arg(QLatin1String(unitRoleName(unit.comesBackAs)), usbPlaceText(device));
                return end;
            }
        }
    }
    end.how = UnitWaitEnd::NotBack;
    return end;
}

// What answered instead, or why none was taken; nothing when nothing else was there.
void PyloCommsThread::sayUnitNotTaken(const FollowedUnit& unit, const UnitWaitEnd& end)
{
    const UnitRole role = unit.comesBackAs;
    const QString noun = nounOf(role);
    const QString taken = role == UnitRole::Bootloader ? QStringLiteral("flashed") : QStringLiteral("taken");
    const UnitChoice& seen = end.telling;
    // What the unit was before it was told to restart, by what sat there.
    const UnitRole satRole = unitRole(unit.sat);
    const QString sat = QStringLiteral("the %1 at %2")
                            .arg(QLatin1String(unitRoleName(satRole) ? unitRoleName(satRole) : "device"),
                                 usbPlaceText(unit.sat));
    const QString notBack = satRole == role ? QStringLiteral("%1 did not come back after its restart").arg(sat)
                                            : QStringLiteral("%1 did not come back as a %2").arg(sat, noun);
    const auto answeredInstead = [&](const QList<UsbDeviceDescriptor>& others) {
        return QStringLiteral("%1; the %2 at %3 answered instead and was left alone").arg(notBack, noun, placesText(others));
    };
    // The unit's own device never left: it was not restarted, or did not enter its bootloader.
    const QString stayed = unit.serial != 0 && role == UnitRole::Controller && satRole == role
        ? QStringLiteral("unit %1 did not restart: its controller is still at %2").arg(unit.serial).arg(usbPlaceText(unit.sat))
        : role == UnitRole::Bootloader ? QStringLiteral("the unit did not enter its bootloader: %1 is still on the bus").arg(sat)
        : satRole == role              ? QStringLiteral("%1 did not restart: it is still on the bus").arg(sat)
                                       : QStringLiteral("%1 did not start as a %2: it is still on the bus").arg(sat, noun);
    QString line;
    if (!end.serials.isEmpty()) {
        QStringList serials;
        for (quint32 serial : end.serials)
            serials << QString::number(serial);
        line = QStringLiteral("unit %1 did not come back after its restart; unit %2 answered instead and was left alone")
                   .arg(unit.serial)
                   .arg(serials.join(QStringLiteral(", ")));
    } else {
        switch (seen.miss) {
        case UnitMiss::Several:
            line = QStringLiteral("%1 %2s appeared that could be the unit's (%3); none was %4")
                       .arg(seen.couldBe.size())
                       .arg(noun, placesText(seen.couldBe), taken);
            break;
        case UnitMiss::Beside:
            line = QStringLiteral("the %1 did not come back after its restart as the only %1 on the bus; none was %2")
                       .arg(noun, taken);
            break;
        case UnitMiss::EarlierLeft:
            line = QStringLiteral("a unit that was on the bus left while the unit restarted, so the %1 at %2 could be "
                                  "that unit's; none was %3")
                       .arg(noun, placesText(seen.couldBe), taken);
            break;
        case UnitMiss::Elsewhere:
            line = role == UnitRole::Bootloader
                ? QStringLiteral("a bootloader appeared at %1, not where the unit was plugged (%2), and was not taken")
                      .arg(placesText(seen.elsewhere), usbPlaceText(unit.sat))
                : answeredInstead(seen.elsewhere + end.otherSide);
            break;
        case UnitMiss::Stays:
            // First that it never left; then what else was there, none of it taken.
            line = end.stayed ? stayed : notBack;
            if (!end.beside.isEmpty())
                line += QStringLiteral("; the %1 at %2 appeared while it was there, is another unit's and was not %3")
                            .arg(noun, placesText(end.beside), taken);
            if (!seen.elsewhere.isEmpty())
                line += QStringLiteral("; the %1 at %2 appeared elsewhere and was not %3")
                            .arg(noun, placesText(seen.elsewhere), taken);
            {
                QList<UsbDeviceDescriptor> before;
                for (const UsbDeviceDescriptor& d : seen.earlier) {
                    if (!among(end.beside, d))
                        before.append(d);
                }
                if (!before.isEmpty())
                    line += QStringLiteral("; the %1 at %2 is another unit's and was left alone").arg(noun, placesText(before));
            }
            break;
        case UnitMiss::OnlyEarlier:
            line = role == UnitRole::Bootloader
                ? QStringLiteral("the unit did not enter its bootloader; the bootloader at %1 is another unit's and "
                                 "was left alone")
                      .arg(placesText(seen.earlier))
                : answeredInstead(seen.earlier + end.otherSide);
            break;
        case UnitMiss::None:
        case UnitMiss::NothingYet:
            if (!end.otherSide.isEmpty())
                line = answeredInstead(end.otherSide);
            else if (end.stayed)
                line = stayed;
            break;
        }
    }
    if (!line.isEmpty())
        emit sendDebugOutput(QStringLiteral("Upgrade Status - ") + line + QLatin1Char('\n'));
}

// The cause a failed wait ends its batch with, after `step`'s name.
QString PyloCommsThread::unitWaitCause(const UnitWaitEnd& end, int tries)
{
    switch (end.how) {
    case UnitWaitEnd::Found:
        return QString();
    case UnitWaitEnd::Stopped:
        return QStringLiteral("stopped while waiting for it");
    case UnitWaitEnd::Cancelled:
        return QStringLiteral("cancelled while waiting for it");
    case UnitWaitEnd::Refused:
        return end.telling.miss == UnitMiss::Several ? QStringLiteral("more than one could be the unit's")
                                                     : QStringLiteral("a unit on the bus left while it restarted");
    case UnitWaitEnd::NotBack:
        break;
    }
    if (end.stayed)
        return QStringLiteral("it did not restart (still on the bus as it was after %1 tries)").arg(tries);
    return QStringLiteral("not back after its restart (%1 tries)").arg(tries);
}

// ---- the three roads ----

// Inside a batch only the unit it began on goes on with it: by its serial, or, where
// that is not known, by where it sat. From then on the serial it reports is the unit's.
bool PyloCommsThread::reconnectAfterRestart(const FollowedUnit& unit, int tries, bool beginUpgrade, const char* after)
{
    qCDebug(lcUpgrade).noquote() << QStringLiteral("%1: reconnecting to unit %2 after its restart, up to %3 tries")
                                        .arg(QLatin1String(after))
                                        .arg(unit.serial)
                                        .arg(tries);
    const UnitWaitEnd end = awaitUnit(unit, UnitWait{tries, ReconnectPauseMs, 0});
    if (end.how == UnitWaitEnd::Found) {
        qCDebug(lcUpgrade).noquote()
            << QStringLiteral("%1: unit back on try %2 of %3").arg(QLatin1String(after)).arg(end.looks).arg(tries);
        if (beginUpgrade)
            pylo_upgrade_begin();
        return true;
    }
    sayUnitNotTaken(unit, end);
    failReconnect(QLatin1String(after) + QStringLiteral(": ") + unitWaitCause(end, tries), UsbCommsController);
    return false;
}

// A bootloader already on the bus, or one that appears in another place, is another
// unit's: the image chosen for this unit is never flashed into it.
bool PyloCommsThread::waitForDfuBootloader(const FollowedUnit& unit, int droppedMode, UsbDeviceDescriptor* found)
{
    const QString step = QLatin1String(DfuStepName) + QStringLiteral(": ");
    qCDebug(lcUpgrade).noquote() << step + QStringLiteral("waiting up to %1 s for the bootloader of the %2")
                                               .arg(DfuWaitTries)
                                               .arg(followedText(unit));
    const UnitWaitEnd end = awaitUnit(unit, UnitWait{DfuWaitTries, DfuWaitPauseMs, UpgradeRequestBits::XmegaDfu});
    switch (end.how) {
    case UnitWaitEnd::Found:
        qCDebug(lcUpgrade).noquote() << step + QStringLiteral("the unit's bootloader is at ") + usbPlaceText(end.device);
        *found = end.device;
        return true;
    case UnitWaitEnd::Refused:
        sayUnitNotTaken(unit, end);
        failReconnect(step + unitWaitCause(end, DfuWaitTries), droppedMode);
        return false;
    case UnitWaitEnd::NotBack:
        // Another unit's bootloader, or one elsewhere, ends the batch as a unit that did
        // not come back; with none at all the user did not put it in its bootloader.
        if (!end.telling.earlier.isEmpty() || !end.telling.elsewhere.isEmpty() || !end.beside.isEmpty()) {
            sayUnitNotTaken(unit, end);
            failReconnect(step + QStringLiteral("the unit's bootloader did not appear within %1 s").arg(DfuWaitTries),
                          droppedMode);
            return false;
        }
        failUpgrade(UpgradeRequestBits::XmegaDfu, step + QStringLiteral("did not appear within %1 s").arg(DfuWaitTries));
        return false;
    case UnitWaitEnd::Stopped:
    case UnitWaitEnd::Cancelled:
        failUpgrade(UpgradeRequestBits::XmegaDfu, step + unitWaitCause(end, DfuWaitTries));
        return false;
    }
    return false;
}

bool PyloCommsThread::reconnectRestartedRadio(const FollowedUnit& unit, int tries, qint64 pauseMs)
{
    qCDebug(lcUpgrade).noquote()
        << QStringLiteral("reconnecting to the radio module at %1 after its restart, up to %2 tries")
               .arg(unit.satKnown ? usbPlaceText(unit.sat) : QStringLiteral("?"))
               .arg(tries);
    const UnitWaitEnd end = awaitUnit(unit, UnitWait{tries, pauseMs, 0});
    if (end.how == UnitWaitEnd::Found) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("radio module back on try %1 of %2").arg(end.looks).arg(tries);
        return true;
    }
    qCDebug(lcUpgrade).noquote() << QStringLiteral("radio module not back after %1 tries").arg(end.looks);
    sayUnitNotTaken(unit, end);
    return false;
}
