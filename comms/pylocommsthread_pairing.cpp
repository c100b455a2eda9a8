// Wired pairing: the scan of the attached controllers, the set check, the release of
// extra units and the pairing run.

#include "pylocommsthread.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "wiredpairing.h"
#include "commslog.h"

#include <QMap>
#include <QMutexLocker>

#include <cstring>

namespace {

constexpr int ControllerInterface = 1;
constexpr quint16 ControllerVendor = 0x03EB;
constexpr quint16 ControllerProduct = 0x2FDE;
constexpr int PairingCommandMs = 1000;
constexpr qint64 ApplyPauseMs = 1000;
// Waits after a failed attempt: 15 seconds when the transmitter is a library unit, one second
// otherwise. The wait comes before the retry count is looked at, so the last failure waits too:
// three failed attempts cost 45 seconds of waiting with a library transmitter and 3 with any
// other.
constexpr qint64 LibraryRetryPauseMs = 15000;
constexpr int LibraryPairingBytes = 6;
constexpr int MaxAttemptRetries = 1;  // counted down to -1: three attempts in all

} // namespace

// One step of the pairing request, chosen by mode: 1 lists attached units and prunes the silent
// ones, 2 runs the pairing once, and any other value ends the request and gives up the extra
// units. Mode 2 leaves the request bit pending; the ending branch clears it.
void PyloCommsThread::wiredPairingStep(int mode)
{
    if (mode == 1) {
        addPairingDevices(ControllerVendor, ControllerProduct);
        // Units that stopped answering leave the list; the main unit always stays.
        for (int i = 0;;) {
            UsbDeviceHandle* handle;
            {
                // The lock covers only the reading of one handle, since a ping under it would hold
                // up whoever else needs the mutex. The list and its size are looked at afresh on
                // each turn.
                QMutexLocker lock(&mutex);
                if (!pairingDevices || i >= pairingDevices->size())
                    break;
                handle = pairingDevices->at(i).handle;
            }
            if (pylo_ping(handle) == 0) {
                ++i;
                continue;
            }
            // A ping cut short by a stop says nothing about the unit.
            if (stopPending())
                return;
            // The handle is closed first and its entry removed after. The index then stays,
            // because the next entry has moved into this slot. For the main unit the drop is
            // refused, and the index must advance or the loop would ping it without end.
            if (dropPairingDevice(handle)) {
                QMutexLocker lock(&mutex);
                if (pairingDevices && i < pairingDevices->size())
                    pairingDevices->removeAt(i);
            } else {
                ++i;
            }
            QList<ConnectedDevice>* devices;
            {
                QMutexLocker lock(&mutex);
                devices = pairingDevices;
            }
            if (devices)
                checkPairingSet(*devices);
            emit wiredPairingStatus(-1, false, 0);
        }
        // Nothing listed, not even the unit itself, whose radio does not answer: the
        // table would stay empty without end. The watch ends, refused as a request that
        // cannot be served on this link, after the report that says why.
        if (nothingToWatch()) {
            qCDebug(lcPairing) << "Wired Pairing: the unit's radio does not answer, so it cannot be listed";
            emit wiredPairingStatus(-1, false, WiredPairingRadioSilent);
            // Clears the pending bit and sets wiredPairingRequest to 0 before it emits the
            // failure, so the request is already gone when the window hears of it.
            refuseSettings(SettingRequestBits::WiredPairing);
            emit wiredPairingStatus(-1, false, 0);
        }
        return;
    }

    if (mode == 2) {
        {
            QMutexLocker lock(&mutex);
            if (wiredPairingRunDone)
                return;
        }
        runWiredPairing();
        return;
    }

    QList<UsbDeviceHandle*> handles;
    {
        QMutexLocker lock(&mutex);
        // Cleared before the units are released, which takes time: a request made meanwhile sets
        // the bit again and is not wiped out.
        settingRequests &= ~quint64(SettingRequestBits::WiredPairing);
        if (pairingDevices) {
            // Only the handles are copied here, because dropPairingDevice takes the same mutex
            // itself.
            for (const ConnectedDevice& device : *pairingDevices)
                handles.append(device.handle);
        }
    }
    for (UsbDeviceHandle* handle : handles) {
        if (!dropPairingDevice(handle))
            continue;
        QMutexLocker lock(&mutex);
        if (!pairingDevices)
            continue;
        // The lock was given up during the drop, so the entry is found again by its handle and not
        // by a remembered index. Counting down keeps a removal from shifting entries not yet
        // looked at.
        for (int i = pairingDevices->size() - 1; i >= 0; --i) {
            if (pairingDevices->at(i).handle == handle)
                pairingDevices->removeAt(i);
        }
    }
    emit wiredPairingStatus(-1, false, 0);
}

// Called at the head of controllerPass, ahead of the steps that can return early, so an ending is
// served even when the trace link or the info pass then fails. Modes 1 and 2 are left pending
// here.
void PyloCommsThread::serveWiredPairingEnd()
{
    {
        QMutexLocker lock(&mutex);
        if (!(settingRequests & SettingRequestBits::WiredPairing) || wiredPairingRequest == 1
            || wiredPairingRequest == 2)
            return;
    }
    serveWiredPairing();
}

// True only when a list exists, is empty, the region has not been read and the model has a radio
// that could take part. A unit with neither kind of radio gives false.
bool PyloCommsThread::nothingToWatch() const
{
    QMutexLocker lock(&mutex);
    // The region read lists the unit itself; its version is read before it.
    if (!pairingDevices || !pairingDevices->isEmpty() || regionRead)
        return false;
    const ModelFeatures unit = modelFeatures(deviceModel.model);
    return unit.libraryRadio || unit.apiRadio;
}

// Opens each matching unit on the bus and keeps it claimed once listed; dropPairingDevice gives it
// up later. A unit must yield identity, region and radio version in that order, and failing one of
// them closes it again.
void PyloCommsThread::addPairingDevices(quint16 vendorId, quint16 productId)
{
    std::vector<UsbDevice*> devices;
    if (m_usb->getDeviceList(devices) < 0)
        return;
    for (UsbDevice* device : devices) {
        if (stopPending())
            break;
        UsbDeviceDescriptor desc;
        if (m_usb->getDeviceDescriptor(device, &desc) != 0)
            break;
        if (desc.vendorId != vendorId || desc.productId != productId)
            continue;

        UsbDeviceHandle* handle = nullptr;
        if (m_usb->open(device, &handle) != 0 || !handle)
            continue;
        m_usb->kernelDriverActive(handle, ControllerInterface);
        // Units already held (the main unit, listed ones) refuse a second claim.
        if (m_usb->claimInterface(handle, ControllerInterface) != 0) {
            m_usb->close(handle);
            continue;
        }
        // For a unit turned down after its claim. Once the entry is in the list the handle belongs
        // to that entry, and this must not be called.
        auto discard = [&] {
            m_usb->releaseInterface(handle, ControllerInterface);
            m_usb->close(handle);
        };

        pylo_passthrough_off(handle, 7000);
        PyloModelInfo identity;
        if (pylo_get_identity(handle, &identity) != 0) {
            discard();
            continue;
        }

        const ModelFeatures unit = modelFeatures(identity.model);
        const bool library = unit.libraryRadio;
        quint8 region = 0;
        int regionLength = 1;
        int rc;
        if (library)
            rc = pylo_library_api_get(handle, RadioApiId::RegionGet, nullptr, 0, &region, &regionLength);
        else if (unit.apiRadio)
            rc = pylo_api_get_via_controller(handle, RadioApiId::RegionGet, nullptr, 0, &region,
                                             &regionLength);
        else
            rc = 1;  // no radio that can take part
        // An empty answer would leave the region at its initial 0, which could pass for a value
        // the unit gave, so it is turned down like an error.
        if (rc != 0 || regionLength < 1) {
            discard();
            continue;
        }

        quint8 version[3] = {};
        rc = library ? pylo_library_get_version(handle, version)
                     : pylo_get_version_via_controller(handle, version);
        if (rc != 0) {
            discard();
            continue;
        }

        ConnectedDevice entry;
        entry.handle = handle;
        entry.model = identity.model;
        entry.serial = identity.serial;
        entry.revision = identity.revision;
        entry.region = region;  // the unit's byte, as the main unit's entry keeps it
        std::memcpy(entry.radioVersion, version, 3);

        QList<UsbDeviceHandle*> replaced;
        QList<ConnectedDevice>* list;
        {
            QMutexLocker lock(&mutex);
            list = pairingDevices;
            if (list) {
                for (int i = list->size() - 1; i >= 0; --i) {
                    // The same serial again means the unit has come back under a new handle. Its
                    // new entry goes to the end: with A, B, C listed, a returning B gives A, C, B.
                    if (list->at(i).serial == entry.serial) {
                        replaced.append(list->at(i).handle);
                        list->removeAt(i);
                    }
                }
                list->append(entry);
            }
        }
        // With no list to hold the entry nothing would ever close this handle, so it is given up
        // at once.
        if (!list) {
            discard();
            continue;
        }
        // The old enumeration's handle goes with its entry.
        for (UsbDeviceHandle* old : replaced) {
            // Done after the lock is released, as the drop locks again. The main unit's handle is
            // refused there and stays open.
            if (old && old != handle)
                dropPairingDevice(old);
        }
        checkPairingSet(*list);
        emit sendDebugOutput(QStringLiteral("Wired Pairing: Device Added\n"));
        emit wiredPairingStatus(-1, false, 0);
    }
    m_usb->freeDeviceList(devices);
}

// Returns true when the set has a fault, which it also reports, and false when the set is fine.
bool PyloCommsThread::checkPairingSet(QList<ConnectedDevice>& devices)
{
    QList<ConnectedDevice> snapshot;
    {
        QMutexLocker lock(&mutex);
        snapshot = devices;
    }

    // The sides are asked outside the lock: a library unit answers through its chip.
    QMap<quint32, int> sides;
    // With more than five units no side is asked, and each counts as unknown in the check below.
    if (snapshot.size() <= 5) {
        int transmitters = 0;
        for (const ConnectedDevice& device : snapshot) {
            int side = SideUnknown;
            if (modelFeatures(device.model).libraryRadio) {
                if (pylo_library_get_device_type(device.handle, &side) != 0)
                    side = SideUnknown;
            } else {
                side = sideOfModel(device.model);
            }
            sides.insert(device.serial, side);
            // The second transmitter is recorded before the loop ends. For Tx, Rx, Tx, Rx the
            // fourth unit is not asked and counts as unknown.
            if (side == SideTx && ++transmitters == 2)
                break;
        }
    }

    int code;
    {
        QMutexLocker lock(&mutex);
        // Judges the live list, not the copy. A unit listed since the copy was taken has no side
        // here and counts as unknown.
        code = wiredPairingCheck(devices, [&](const ConnectedDevice& device) {
            return sides.value(device.serial, SideUnknown);
        });
    }
    if (code == WiredPairingOk)
        return false;
    emit wiredPairingStatus(-1, false, code);
    return true;
}

// Closes an extra unit's handle but leaves the list alone; the caller removes the entry. False
// means the handle is the link's own and was not touched, so its entry must stay.
bool PyloCommsThread::dropPairingDevice(UsbDeviceHandle* handle)
{
    {
        QMutexLocker lock(&mutex);
        if (handle == deviceHandle)
            return false;
    }
    if (handle) {
        m_usb->detachKernelDriver(handle, ControllerInterface);
        m_usb->releaseInterface(handle, ControllerInterface);
        m_usb->close(handle);
    }
    emit sendDebugOutput(QStringLiteral("Wired Pairing: Device Removed\n"));
    return true;
}

// Restarts both units, the transmitter first, and ignores their answers. It follows a successful
// attempt with a receiver that is not a library unit, and also a failed attempt with a transmitter
// that is not one.
void PyloCommsThread::applyPairing(const ConnectedDevice& transmitter, const ConnectedDevice& receiver)
{
    if (modelFeatures(transmitter.model).restartAppliesNameAndChannels)
        pylo_mirano_system_restart_via_controller(transmitter.handle, false);
    else
        pylo_send_cmd(transmitter.handle, CmdVideoProcessorRestart, nullptr, 0, nullptr, nullptr,
                      PairingCommandMs);
    pylo_send_cmd(receiver.handle, CmdVideoProcessorRestart, nullptr, 0, nullptr, nullptr,
                  PairingCommandMs);
}

// Pairs the first listed unit, as transmitter, with each selected unit after it. It works on a
// copy, so the indexes it reports are those of the list as the run began. The first receiver to
// use up its attempts ends the run, and those after it are not tried.
void PyloCommsThread::runWiredPairing()
{
    QList<ConnectedDevice> devices;
    {
        QMutexLocker lock(&mutex);
        if (pairingDevices)
            devices = *pairingDevices;
    }
    if (devices.isEmpty())
        return;

    const ConnectedDevice transmitter = devices.first();
    const bool libraryTransmitter = modelFeatures(transmitter.model).libraryRadio;
    // Results are dropped: only the registration's return code decides whether an attempt
    // succeeded.
    auto send = [&](UsbDeviceHandle* handle, quint8 command, const QByteArray& payload = {}) {
        pylo_send_cmd(handle, command, payload.constData(), payload.size(), nullptr, nullptr,
                      PairingCommandMs);
    };

    QByteArray pairingBytes(LibraryPairingBytes, '\0');
    if (libraryTransmitter) {
        quint8 answer[64] = {};
        int length = sizeof answer;
        // The length goes in as the room in the buffer and comes back as the size of the answer.
        // The bytes are used only if at least six came; anything past the sixth is ignored.
        if (pylo_send_cmd(transmitter.handle, CmdWiredPairLibraryTx, nullptr, 0, answer, &length,
                          PairingCommandMs) == 0
            && length >= LibraryPairingBytes)
            pairingBytes = QByteArray(reinterpret_cast<const char*>(answer), LibraryPairingBytes);
    }

    int retries = MaxAttemptRetries;
    for (int i = 1; i < devices.size(); ++i) {
        const ConnectedDevice receiver = devices.at(i);
        if (!receiver.selected)
            continue;
        const bool libraryReceiver = modelFeatures(receiver.model).libraryRadio;
        for (;;) {
            // Sent again for each retry, so the receiver shows as busy during every attempt.
            emit wiredPairingStatus(i, true, 0);
            if (!libraryReceiver)
                send(receiver.handle, CmdWiredPairRx);
            // The transmitter's kind picks the registration route, while the receiver's kind
            // decides how a success is finished below.
            const int rc = libraryTransmitter ? wiredRegistrationByController(transmitter, receiver)
                                              : wiredRegistrationByApi(transmitter, receiver);
            if (rc == 0) {
                emit wiredPairingStatus(i, false, 0);
                if (libraryReceiver) {
                    send(receiver.handle, CmdWiredPairLibraryRx, pairingBytes);
                    send(receiver.handle, CmdWiredPairEnd);
                } else {
                    applyPairing(transmitter, receiver);
                    sleepUnlessStopped(ApplyPauseMs);
                }
                // The next receiver starts with its full number of attempts, whatever this one
                // used.
                retries = MaxAttemptRetries;
                break;
            }

            bool paused;
            if (libraryTransmitter) {
                send(transmitter.handle, CmdWiredPairEnd);
                send(receiver.handle, CmdWiredPairEnd);
                paused = sleepUnlessStopped(LibraryRetryPauseMs);
            } else {
                applyPairing(transmitter, receiver);
                paused = sleepUnlessStopped(ApplyPauseMs);
            }
            // The count starts at 1: the first failure takes it to 0, the second to -1, and the
            // third finds it below zero and ends the run. A wait cut short ends it too. The abort
            // flag is read only here, so an attempt under way is finished and a successful one
            // goes on to the next receiver.
            if (paused && retries >= 0 && !pairingAbort.load()) {
                --retries;
                continue;
            }
            finishWiredPairingRun();
            emit wiredPairingStatus(i, false, WiredPairingFailed);
            return;
        }
    }
    finishWiredPairingRun();
    // Index 0 is the transmitter's place, as receivers start at 1, so this report speaks for the
    // whole run.
    emit wiredPairingStatus(0, false, 0);
    send(transmitter.handle, CmdWiredPairEnd);
}

// One run per press of "Pair Devices": the window answers the run's last report with
// a request of its own, and a window that is slow to do so must not get a second run.
// The request stays pending in mode 2, so that report is still read as the run's and a
// lost link still fails it. Done before the report, so the window's answer clears it.
void PyloCommsThread::finishWiredPairingRun()
{
    QMutexLocker lock(&mutex);
    // If the window has already replaced the request, the mark is not set, so it cannot be taken
    // for the new request's.
    if (wiredPairingRequest == 2)
        wiredPairingRunDone = true;
}
