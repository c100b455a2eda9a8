// The worker's USB layer: discovery, openers, connect and drop, the controller
// frame transport and the controller command wrappers.

#include "controllerframe.h"
#include "linklibrary.h"
#include "pylocommsthread.h"
#include "pylomodels.h"
#include "commslog.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstring>

namespace {

using namespace UsbIds;
constexpr int ControllerInterface = 1;
constexpr int RadioInterface = 0;
constexpr int InReadSize = 1024;
// The longest single IN transfer: a stop request is seen within this many clock ms.
constexpr qint64 InSliceMs = 250;
// Dropping a late answer: the endpoint counts as drained after this long without a
// frame, and the drain never takes longer than the limit.
constexpr qint64 LateQuietMs = 250;
constexpr qint64 LateDrainLimitMs = 2000;
constexpr qint64 StampWindowSeconds = 13;

// The controller's ids, in its application or in its bootloader.
bool controllerIds(UnitRole role)
{
    return role == UnitRole::Controller || role == UnitRole::Bootloader;
}

// What a device of ours is, for the debug log; null for anyone else's.
const char* unitKind(const UsbDeviceDescriptor& d)
{
    return unitRoleName(unitRole(d));
}

QString unitText(const UsbDeviceDescriptor& d)
{
    const char* kind = unitKind(d);
    return QStringLiteral("%1 at %2").arg(QLatin1String(kind ? kind : "device"), usbPlaceText(d));
}

} // namespace

// ---- transport ----

int PyloCommsThread::pylo_send_cmd(UsbDeviceHandle* handle, quint8 command, const void* payload,
                                   int payloadLength, quint8* answer, int* answerLength,
                                   int timeoutMs)
{
    if (!handle)
        return UsbErrorNoDevice;
    // A worker asked to stop starts no more exchanges.
    if (stopPending())
        return UsbErrorInterrupted;
    const int timeout = qMax(timeoutMs, 1);

    bool ownHandle;
    {
        QMutexLocker lock(&mutex);
        ownHandle = handle == deviceHandle;
    }
    // While the library's connection is open its reader owns the IN endpoint: the
    // frame goes through the connection and the reader hands back its answer.
    if (ownHandle && linklib::persistentOpen()) {
        dropLateAnswer(handle, command, true);
        linklib::expectControllerAnswer(command);
        quint8 received[InReadSize];
        int receivedLength = sizeof received;
        if (pylo_library_send_cmd(command, payload, payloadLength) != 0) {
            linklib::takeControllerAnswer(0, nullptr, nullptr);
            return UsbErrorIo;
        }
        switch (linklib::takeControllerAnswer(timeout, received, &receivedLength)) {
        case 0:
            break;
        case 1:
            return UsbErrorInterrupted;
        default:
            noteLateAnswer(handle, command);
            return UsbErrorTimeout;
        }
        if (answer && answerLength && *answerLength > 0) {
            const int n = qBound(0, receivedLength, *answerLength);
            std::memcpy(answer, received, size_t(n));
            *answerLength = n;
        }
        return 0;
    }

    dropLateAnswer(handle, command, false);
    // OUT results are not consulted: a unit that missed the frame stays silent and
    // the read below times out.
    const QByteArray frame = buildControllerFrame(command, payload, payloadLength);
    for (QByteArray piece : controllerFramePieces(frame)) {
        int sent = 0;
        m_usb->bulkTransfer(handle, UsbEndpointOut, reinterpret_cast<unsigned char*>(piece.data()),
                            piece.size(), &sent, unsigned(timeout));
    }

    quint8 buffer[InReadSize];
    quint8 more[InReadSize];
    int have = 0;  // bytes of the answer frame so far
    // The whole answer, or as much of it as one read buffer holds.
    auto take = [&] {
        if (answer && answerLength && *answerLength > 0) {
            const int n = controllerAnswerCopyLength(buffer, have, *answerLength);
            std::memcpy(answer, buffer + ControllerAnswerHeader, size_t(n));
            *answerLength = n;
        }
        return 0;
    };
    const qint64 start = m_clock->steadyMs();
    // The endpoint is read at least once: a deadline that passed while this thread did
    // not run says nothing of the unit.
    for (bool looked = false;; looked = true) {
        const qint64 elapsed = m_clock->steadyMs() - start;
        // Part of an answer is no answer: its rest is dropped before the command goes again.
        if (looked && elapsed >= timeout) {
            noteLateAnswer(handle, command);
            return have > 0 ? int(UsbErrorTimeout) : 1;
        }
        int got = 0;
        const int rc = readInSlices(handle, have == 0 ? buffer : more, InReadSize, &got, timeout - elapsed);
        if (rc == UsbErrorTimeout)
            noteLateAnswer(handle, command);
        if (rc != 0)
            return rc;
        if (have == 0) {
            if (!isControllerAnswer(buffer, got, command))
                continue;
            have = got;
        } else {
            const int n = qMin(got, InReadSize - have);
            std::memcpy(buffer + have, more, size_t(n));
            have += n;
        }
        // The rest of an answer whose header came may still be on its way: the command
        // waits for it, so it is not left to the next command's wait.
        if (have < InReadSize && !controllerAnswerComplete(buffer, have))
            continue;
        return take();
    }
}

void PyloCommsThread::noteLateAnswer(UsbDeviceHandle* handle, quint8 command)
{
    m_lateHandle = handle;
    m_lateCommand = command;
}

void PyloCommsThread::dropLateAnswer(UsbDeviceHandle* handle, quint8 command, bool library)
{
    // Another command's late answer names its own command and is passed over anyway.
    if (handle != m_lateHandle || command != m_lateCommand)
        return;
    m_lateHandle = nullptr;
    m_lateCommand = -1;
    const qint64 until = m_clock->steadyMs() + LateDrainLimitMs;
    quint8 buffer[InReadSize];
    for (;;) {
        int rc;
        int got = 0;
        if (library) {
            // The reader hands over a frame claimed for this wait only, so what comes is the old answer.
            linklib::expectControllerAnswer(command);
            got = sizeof buffer;
            rc = linklib::takeControllerAnswer(int(LateQuietMs), buffer, &got);
        } else {
            rc = readInSlices(handle, buffer, InReadSize, &got, LateQuietMs);
        }
        if (rc != 0)
            return;
        qCDebug(lcUsb) << "Dropped a late answer to command" << command << "(" << got << "bytes )";
        if (m_clock->steadyMs() >= until)
            return;
    }
}

int PyloCommsThread::readInSlices(UsbDeviceHandle* handle, quint8* buffer, int size, int* got,
                                  qint64 timeoutMs)
{
    const qint64 deadline = m_clock->steadyMs() + timeoutMs;
    // At least one transfer, as in pylo_send_cmd: what came while this thread waited
    // to run is read, not taken for silence.
    for (bool looked = false;; looked = true) {
        *got = 0;
        if (stopPending())
            return UsbErrorInterrupted;
        const qint64 left = deadline - m_clock->steadyMs();
        if (looked && left <= 0)
            return UsbErrorTimeout;
        // Never 0: libusb reads 0 as "wait forever".
        const unsigned slice = unsigned(qBound<qint64>(1, left, InSliceMs));
        const int rc = m_usb->bulkTransfer(handle, UsbEndpointIn, buffer, size, got, slice);
        if (rc != UsbErrorTimeout)
            return rc;
        // Packets that came before the transfer timed out are data like any other.
        if (*got > 0)
            return 0;
    }
}

int PyloCommsThread::pylo_status_command(UsbDeviceHandle* handle, quint8 command, int timeoutMs, QString* cause)
{
    quint8 status = 0;
    int length = 1;
    const int rc = pylo_send_cmd(handle, command, nullptr, 0, &status, &length, timeoutMs);
    if (rc == 0 && length >= 1 && status == 0)
        return 0;
    if (cause) {
        const QString what = QStringLiteral("controller command 0x%1").arg(int(command), 2, 16, QLatin1Char('0'));
        // An answer without its status byte does not say the command was done.
        *cause = rc != 0 ? exchangeFailure(what, rc)
            : length < 1 ? what + QStringLiteral(" answered without its status")
                         : refusal(what, status);
    }
    return rc != 0 ? rc : 1;
}

int PyloCommsThread::pylo_ping(UsbDeviceHandle* handle)
{
    return pylo_send_cmd(handle, CmdPing, nullptr, 0, nullptr, nullptr, 2000);
}

int PyloCommsThread::pylo_upgrade_begin()
{
    return pylo_send_cmd(deviceHandle, CmdUpgradeBegin, nullptr, 0, nullptr, nullptr, 2000) == 0 ? 0 : 1;
}

int PyloCommsThread::pylo_upgrade_end()
{
    return pylo_send_cmd(deviceHandle, CmdUpgradeEnd, nullptr, 0, nullptr, nullptr, 2000) == 0 ? 0 : 1;
}

int PyloCommsThread::pylo_passthrough_on(UsbDeviceHandle* handle, int timeoutMs)
{
    return pylo_send_cmd(handle, CmdPassThroughOn, nullptr, 0, nullptr, nullptr, timeoutMs);
}

int PyloCommsThread::pylo_passthrough_off(UsbDeviceHandle* handle, int timeoutMs)
{
    return pylo_send_cmd(handle, CmdPassThroughOff, nullptr, 0, nullptr, nullptr, timeoutMs);
}

int PyloCommsThread::pylo_video_restart(UsbDeviceHandle* handle)
{
    quint8 answer[128];
    int length = sizeof answer;
    return pylo_send_cmd(handle, CmdVideoProcessorRestart, nullptr, 0, answer, &length, 1000);
}

int PyloCommsThread::pylo_get_identity(UsbDeviceHandle* handle, PyloModelInfo* out)
{
    quint8 answer[5] = {};
    int length = sizeof answer;
    if (pylo_send_cmd(handle, CmdIdentity, nullptr, 0, answer, &length, 2000) != 0)
        return 1;
    // A short identity would give a made-up serial; refuse it.
    if (length < 5)
        return 1;
    PyloModelInfo info;
    info.serial = quint32(answer[0]) | (quint32(answer[1]) << 8) | (quint32(answer[2]) << 16)
        | (quint32(answer[3]) << 24);
    info.revision = answer[4];
    info.model = modelCodeFromSerial(info.serial);
    const int fixedRevision = modelFeatures(info.model).identityRevision;
    if (fixedRevision >= 0)
        info.revision = fixedRevision;
    QMutexLocker lock(&mutex);
    if (handle == deviceHandle)
        m_linkSerial = info.serial;
    if (out)
        *out = info;
    return 0;
}

namespace {
constexpr int VersionCapacity = 7;
// Reads a version answer into a zeroed buffer of `capacity` bytes; one with fewer than
// its `parts` bytes would give a made-up version.
int readVersion(PyloCommsThread* worker, UsbDeviceHandle* handle, quint8 command, int capacity,
                int parts, quint8* answer)
{
    std::memset(answer, 0, size_t(capacity));
    int length = capacity;
    if (worker->pylo_send_cmd(handle, command, nullptr, 0, answer, &length, 1000) != 0)
        return 1;
    return length >= parts ? 0 : 1;
}
} // namespace

int PyloCommsThread::pylo_get_controller_version(quint8 out[2])
{
    quint8 answer[VersionCapacity];
    if (readVersion(this, deviceHandle, CmdControllerVersion, VersionCapacity, 2, answer) != 0)
        return 1;
    QMutexLocker lock(&mutex);
    std::memcpy(out, answer, 2);
    return 0;
}

int PyloCommsThread::pylo_get_fpga_version(quint8 out[3])
{
    quint8 answer[VersionCapacity];
    if (readVersion(this, deviceHandle, CmdVideoProcessorVersion, VersionCapacity, 3, answer) != 0)
        return 1;
    QMutexLocker lock(&mutex);
    std::memcpy(out, answer, 3);
    return 0;
}

int PyloCommsThread::pylo_get_fx3_version(quint8 out[3])
{
    quint8 answer[VersionCapacity];
    if (readVersion(this, deviceHandle, CmdUsbDriverVersion, VersionCapacity, 3, answer) != 0)
        return 1;
    QMutexLocker lock(&mutex);
    std::memcpy(out, answer, 3);
    return 0;
}

int PyloCommsThread::pylo_get_ble_version(quint8 out[2])
{
    quint8 answer[2];
    if (readVersion(this, deviceHandle, CmdBleVersion, 2, 2, answer) != 0)
        return 1;
    QMutexLocker lock(&mutex);
    std::memcpy(out, answer, 2);
    return 0;
}

int PyloCommsThread::pylo_get_lut_size(quint8* out)
{
    quint8 value = 0;
    int length = 1;
    if (pylo_send_cmd(deviceHandle, CmdPresetLutSize, nullptr, 0, &value, &length, 1000) != 0
        || length < 1)
        return 1;
    *out = value;
    return 0;
}

int PyloCommsThread::pylo_wireless_pair_mode()
{
    return pylo_status_command(deviceHandle, CmdWirelessPairMode, 1000);
}

int PyloCommsThread::pylo_set_user_signature(const quint8 signature[5])
{
    return pylo_send_cmd(deviceHandle, CmdUserSignature, signature, 5, nullptr, nullptr, 1000) == 0 ? 0 : 1;
}

int PyloCommsThread::pylo_set_hardware_revision(const char* text)
{
    const int n = int(strnlen(text, 4));
    return pylo_send_cmd(deviceHandle, CmdHardwareRevision, text, n, nullptr, nullptr, 1000) == 0 ? 0 : 1;
}

int PyloCommsThread::pylo_unpair_all(QString* cause)
{
    return pylo_status_command(deviceHandle, CmdUnpairAll, 1000, cause);
}

int PyloCommsThread::pylo_ble_dfu_mode()
{
    return pylo_send_cmd(deviceHandle, CmdBleDfuMode, nullptr, 0, nullptr, nullptr, 1000) == 0 ? 0 : 1;
}

// ---- presence ----

bool PyloCommsThread::isPresent(bool (*wanted)(UnitRole))
{
    bool found = false;
    scanDevices([&](UsbDevice*, const UsbDeviceDescriptor& desc) {
        found = wanted(unitRole(desc));
        return found;
    });
    return found;
}

PyloCommsThread::BusSurvey PyloCommsThread::surveyBus()
{
    BusSurvey survey;
    scanDevices([&](UsbDevice*, const UsbDeviceDescriptor& desc) {
        const UnitRole role = unitRole(desc);
        survey.controller = survey.controller || controllerIds(role);
        survey.radioModule = survey.radioModule || role == UnitRole::RadioModule;
        if (role == UnitRole::Bootloader) {
            survey.dfuBootloader = true;
            survey.bootloaders.append(desc);
        }
        return false;
    });
    return survey;
}

// Another unit of the same kind on the bus, or the same unit plugged again, is not
// this link's device.
bool PyloCommsThread::linkDevicePresent()
{
    if (!m_linkDeviceKnown)
        return false;
    bool found = false;
    scanDevices([&](UsbDevice*, const UsbDeviceDescriptor& desc) {
        found = sameUsbInstance(desc, m_linkDevice);
        return found;
    });
    return found;
}

bool PyloCommsThread::isControllerPresent() { return isPresent(controllerIds); }
bool PyloCommsThread::isRadioModulePresent()
{
    return isPresent([](UnitRole role) { return role == UnitRole::RadioModule; });
}
bool PyloCommsThread::isDfuBootloaderPresent()
{
    return isPresent([](UnitRole role) { return role == UnitRole::Bootloader; });
}
bool PyloCommsThread::isUsbDriverBootPresent()
{
    return isPresent([](UnitRole role) { return role == UnitRole::UsbDriverBoot; });
}

// ---- openers ----

UsbDeviceHandle* PyloCommsThread::openClaimed(UsbDevice* device, const UsbDeviceDescriptor& desc, int interfaceNumber)
{
    UsbDeviceHandle* handle = nullptr;
    int rc = m_usb->open(device, &handle);
    if (rc != 0 || !handle) {
        noteOpenOutcome(device, desc, rc != 0 ? rc : int(UsbErrorOther));
        return nullptr;
    }
    if (m_usb->kernelDriverActive(handle, interfaceNumber) == 1)
        m_usb->detachKernelDriver(handle, interfaceNumber);
    rc = m_usb->claimInterface(handle, interfaceNumber);
    noteOpenOutcome(device, desc, rc);
    if (rc != 0) {
        // A reset would take the unit from the program that holds it. The DFU
        // bootloader has no controller interface to claim, so a reset there only
        // cuts off the tool that may be flashing it.
        if (rc != UsbErrorBusy && unitRole(desc) != UnitRole::Bootloader)
            m_usb->resetDevice(handle);
        m_usb->close(handle);
        return nullptr;
    }
    return handle;
}

bool PyloCommsThread::openControllerOn(UsbDevice* device, const UsbDeviceDescriptor& desc,
                                       ControllerKeep keep, quint32 serial, quint32* reported)
{
    UsbDeviceHandle* handle = openClaimed(device, desc, ControllerInterface);
    if (!handle)
        return false;
    // Leave any pass-through an earlier session may have left on.
    pylo_passthrough_off(handle, 7000);

    bool kept;
    quint32 identified = 0;
    if (keep == ControllerKeep::Answering) {
        kept = pylo_ping(handle) == 0;
    } else {
        PyloModelInfo scratch;
        if (pylo_get_identity(handle, &scratch) == 0)
            identified = scratch.serial;
        if (reported)
            *reported = identified;
        kept = identified != 0 && (keep == ControllerKeep::Identified || identified == serial);
    }
    // Another unit is given back as it was found: released and closed, never reset.
    if (!kept) {
        m_usb->releaseInterface(handle, ControllerInterface);
        m_usb->close(handle);
        return false;
    }
    m_linkDevice = desc;
    m_linkDeviceKnown = true;
    if (identified != 0)
        qCDebug(lcUsb).noquote() << QStringLiteral("opened %1, serial %2").arg(unitText(desc)).arg(identified);
    else
        qCDebug(lcUsb).noquote() << QStringLiteral("opened %1").arg(unitText(desc));
    QMutexLocker lock(&mutex);
    deviceHandle = handle;
    m_linkSerial = identified;
    if (keep == ControllerKeep::WithSerial)
        reconnectAttempts = 0;
    return true;
}

namespace {
QString refusalText(int result)
{
    switch (result) {
    case UsbErrorAccess:
        return QStringLiteral("Found a Pylo unit but cannot open it: permission denied. "
                              "See the README on the udev rule for USB access.\n");
    case UsbErrorBusy:
        return QStringLiteral("Found a Pylo unit but it is in use by another program; "
                              "close that program to use the unit here.\n");
    default:
        return QString();
    }
}
} // namespace

// Without a word a unit we may not use looks like no unit at all; with one at every
// scan the log fills. So each refusal is said once, until the unit is taken, leaves the
// bus or refuses for another reason. The address tells a new plug from the old one.
void PyloCommsThread::noteOpenOutcome(UsbDevice* device, const UsbDeviceDescriptor& desc, int result)
{
    if (result == 0) {
        m_openRefusals.remove(device);
        return;
    }
    const auto it = m_openRefusals.constFind(device);
    if (it != m_openRefusals.constEnd() && it->bus == desc.busNumber
        && it->address == desc.deviceAddress && it->result == result)
        return;
    m_openRefusals.insert(device, OpenRefusal{desc.busNumber, desc.deviceAddress, result});
    qCDebug(lcUsb).noquote() << QStringLiteral("refused %1: open or claim gave USB result %2")
                                    .arg(unitText(desc))
                                    .arg(result);
    const QString text = refusalText(result);
    if (!text.isEmpty())
        emit sendDebugOutput(text);
}

// Walks the bus until `tryDevice` keeps one; a descriptor that cannot be read ends the scan.
void PyloCommsThread::scanDevices(const std::function<bool(UsbDevice*, const UsbDeviceDescriptor&)>& tryDevice)
{
    std::vector<UsbDevice*> devices;
    if (m_usb->getDeviceList(devices) < 0)
        return;
    // A unit gone from the bus is a new plug when it comes back.
    for (auto it = m_openRefusals.begin(); it != m_openRefusals.end();) {
        if (std::find(devices.begin(), devices.end(), it.key()) == devices.end())
            it = m_openRefusals.erase(it);
        else
            ++it;
    }
    QList<UsbDeviceDescriptor> ours;
    bool whole = true;
    for (UsbDevice* device : devices) {
        UsbDeviceDescriptor desc;
        if (m_usb->getDeviceDescriptor(device, &desc) != 0) {
            whole = false;
            break;
        }
        noteUnitFound(desc, &ours);
        if (tryDevice(device, desc)) {
            whole = false;
            break;
        }
    }
    m_usb->freeDeviceList(devices);
    // Only a whole listing tells that a unit has gone.
    if (whole)
        m_unitsSeen = ours;
}

// Said once per device instance, not at every listing: a restart or a new plug is a new one.
void PyloCommsThread::noteUnitFound(const UsbDeviceDescriptor& desc, QList<UsbDeviceDescriptor>* ours)
{
    if (!unitKind(desc))
        return;
    ours->append(desc);
    const auto same = [&desc](const UsbDeviceDescriptor& seen) { return sameUsbInstance(seen, desc); };
    if (std::any_of(m_unitsSeen.cbegin(), m_unitsSeen.cend(), same))
        return;
    m_unitsSeen.append(desc);
    qCDebug(lcUsb).noquote() << QStringLiteral("found %1").arg(unitText(desc));
}

void PyloCommsThread::openFirstController(quint16 vendor, quint16 product)
{
    scanDevices([&](UsbDevice* device, const UsbDeviceDescriptor& desc) {
        return desc.vendorId == vendor && desc.productId == product
            && openControllerOn(device, desc, ControllerKeep::Answering, 0);
    });
}

void PyloCommsThread::openControllerBySerial(quint16 vendor, quint16 product, quint32 serial)
{
    scanDevices([&](UsbDevice* device, const UsbDeviceDescriptor& desc) {
        return desc.vendorId == vendor && desc.productId == product
            && openControllerOn(device, desc, ControllerKeep::WithSerial, serial);
    });
}

void PyloCommsThread::openRadioDevice()
{
    scanDevices([&](UsbDevice* device, const UsbDeviceDescriptor& desc) {
        return unitRole(desc) == UnitRole::RadioModule && openRadioOn(device, desc);
    });
}

bool PyloCommsThread::openRadioOn(UsbDevice* device, const UsbDeviceDescriptor& desc)
{
    UsbDeviceHandle* handle = openClaimed(device, desc, RadioInterface);
    if (!handle)
        return false;
    m_linkDevice = desc;
    m_linkDeviceKnown = true;
    qCDebug(lcUsb).noquote() << QStringLiteral("opened %1").arg(unitText(desc));
    QMutexLocker lock(&mutex);
    deviceHandle = handle;
    m_linkSerial = 0;
    return true;
}

// ---- connect and drop ----

bool PyloCommsThread::stampHoldsOff()
{
    const qint64 stamp = readSharedStamp();
    return stamp != 0 && qAbs(m_clock->utcSeconds() - stamp) <= StampWindowSeconds;
}

bool PyloCommsThread::connectControllerLink(bool quiet)
{
    return connectControllerLink(quiet, true);
}

bool PyloCommsThread::connectControllerLink(bool quiet, bool controllerOnBus)
{
    quint32 serial;
    bool bySerial;
    {
        QMutexLocker lock(&mutex);
        if (connected)
            return true;
        bySerial = reconnectAttempts <= 6;
        if (bySerial)
            ++reconnectAttempts;
        serial = deviceModel.serial != 0 ? deviceModel.serial : m_reconnectSerial;
    }

    if (!controllerOnBus)
        return false;
    if (bySerial) {
        openControllerBySerial(ControllerVendor, ControllerProduct, serial);
    } else {
        // Another instance is restarting a unit: keep off the bus for a while.
        if (stampHoldsOff())
            return false;
        openFirstController(ControllerVendor, ControllerProduct);
    }

    {
        QMutexLocker lock(&mutex);
        if (!deviceHandle)
            return false;
        connected = true;
        if (!quiet)
            commsMode = UsbCommsController;
    }
    m_lossUnreported = false;
    if (!quiet)
        emit connectionChange(true, UsbCommsController);
    return true;
}

bool PyloCommsThread::connectRadioLink(bool quiet)
{
    {
        QMutexLocker lock(&mutex);
        if (connected)
            return true;
    }
    openRadioDevice();
    {
        QMutexLocker lock(&mutex);
        if (!deviceHandle)
            return false;
        connected = true;
        if (!quiet)
            commsMode = UsbCommsRadio;
    }
    m_lossUnreported = false;
    if (!quiet)
        emit connectionChange(true, UsbCommsRadio);
    return true;
}

void PyloCommsThread::giveBackRadioModule()
{
    UsbDeviceHandle* handle;
    {
        QMutexLocker lock(&mutex);
        handle = deviceHandle;
        deviceHandle = nullptr;
        connected = false;
    }
    if (!handle)
        return;
    // Released and closed, never reset: it is another's.
    m_usb->releaseInterface(handle, RadioInterface);
    m_usb->close(handle);
}

void PyloCommsThread::releasePairingDevices()
{
    QList<UsbDeviceHandle*> handles;
    {
        QMutexLocker lock(&mutex);
        if (!pairingDevices)
            return;
        for (const ConnectedDevice& device : *pairingDevices)
            handles.append(device.handle);
    }
    for (UsbDeviceHandle* handle : handles)
        dropPairingDevice(handle);
}

void PyloCommsThread::dropControllerLink(bool keepRequests, bool quiet)
{
    dropLink(ControllerInterface, UsbCommsController, true, keepRequests, quiet);
}

void PyloCommsThread::dropRadioLink(bool keepRequests, bool quiet)
{
    dropLink(RadioInterface, UsbCommsRadio, false, keepRequests, quiet);
}

void PyloCommsThread::dropLink(int interfaceNumber, int mode, bool withPairingDevices,
                               bool keepRequests, bool quiet)
{
    // Wired pairing ends with the link it ran on; the reports below are read against the mode.
    if (!keepRequests) {
        QMutexLocker lock(&mutex);
        wiredPairingRequest = 0;
    }
    if (withPairingDevices)
        releasePairingDevices();

    // The library's reader reads this handle: it ends, and its library goes, first.
    if (withPairingDevices && linklib::persistentOpen())
        linklib::setPersistentHandle(deviceHandle, false, nullptr, nullptr);
    linklib::forgetUnit();

    UsbDeviceHandle* handle;
    {
        QMutexLocker lock(&mutex);
        handle = deviceHandle;
        deviceHandle = nullptr;
    }
    if (handle) {
        m_usb->releaseInterface(handle, interfaceNumber);
        m_usb->close(handle);
    }

    if (withPairingDevices) {
        {
            QMutexLocker lock(&mutex);
            if (pairingDevices)
                pairingDevices->clear();
        }
        emit wiredPairingStatus(-1, false, 0);
    }

    qCDebug(lcUsb).noquote() << QStringLiteral("link dropped: %1 (mode %2), %3")
                                    .arg(m_linkDeviceKnown ? unitText(m_linkDevice) : QStringLiteral("unit"))
                                    .arg(mode)
                                    .arg(quiet ? QLatin1String("quiet for a restart") : QLatin1String("reported"));
    // The loss is reported with nothing of this link left to read: a request chosen on
    // it is refused on the next, and the next unit never shows as this one. A drop the
    // worker makes to restart the unit keeps its identity for the steps that follow.
    clearReadFlags();
    if (!keepRequests)
        m_linkDeviceKnown = false;
    m_lossUnreported = quiet;
    {
        QMutexLocker lock(&mutex);
        connected = false;
        if (!quiet)
            commsMode = mode;
        ++m_link;
        if (!keepRequests)
            forgetLinkedUnit();
    }
    if (!quiet)
        emit connectionChange(false, mode);

    if (!keepRequests)
        failPendingRequests();
}

// A lost link's requests: every pending upgrade and setting fails in one answer each.
void PyloCommsThread::failPendingRequests()
{
    failAllUpgrades();
    quint64 settings;
    {
        QMutexLocker lock(&mutex);
        settings = settingRequests & ~quint64(SettingRequestBits::TcpCommand);
        settingRequests &= SettingRequestBits::TcpCommand;
    }
    if (settings)
        emit setFinished(false, qlonglong(settings));
    refuseTcpCommand();
}

void PyloCommsThread::dropControllerLinkIfConnected(bool keepRequests, bool quiet)
{
    if (isConnected())
        dropControllerLink(keepRequests, quiet);
}

void PyloCommsThread::dropRadioLinkIfConnected(bool keepRequests, bool quiet)
{
    if (isConnected())
        dropRadioLink(keepRequests, quiet);
}
