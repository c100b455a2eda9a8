// The controller link's information pass: presence, ping, identity and the
// component versions read once per link.

#include "pylocommsthread.h"

#include "commslog.h"
#include "presetflash.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "versioncompare.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstring>

// Returns false when the unit is gone; the link is then dropped and the pass ends.
bool PyloCommsThread::controllerInfoPass()
{
    if (!stillPresent())
        return false;
    if (pylo_ping(deviceHandle) != 0) {
        dropControllerLink(false, false);
        return false;
    }

    quint64 low = 0;
    quint64 high = 0;
    if (readIdentity(low))
        readIdentitySettings(low);
    if (!readComponentVersions(low, high))
        return false;
    if (!stillPresent())
        return false;

    if (!radioInfoSteps(low, high))
        return false;
    presetSteps();

    if (low || high)
        emit deviceInfoChanged(qlonglong((high << 32) | low));
    return true;
}

// This link's controller: another on the bus, or this one plugged again, is another link.
bool PyloCommsThread::stillPresent()
{
    if (linkDevicePresent())
        return true;
    dropControllerLink(false, false);
    return false;
}

// Reads the unit's identity once per link, unless the window gave the model.
// Returns whether the model is known from the unit.
bool PyloCommsThread::readIdentity(quint64& low)
{
    bool fromWindow, identityTried;
    {
        QMutexLocker lock(&mutex);
        fromWindow = modelFromWindow;
        identityTried = identityRead;
    }
    if (identityTried)
        return true;
    if (fromWindow)
        return false;
    PyloModelInfo info;
    const bool ok = pylo_get_identity(deviceHandle, &info) == 0;
    if (ok)
        qCDebug(lcUsb).noquote() << QStringLiteral("linked unit: serial %1, model %2, revision %3")
                                        .arg(info.serial)
                                        .arg(info.model)
                                        .arg(info.revision);
    else
        qCDebug(lcUsb) << "linked unit: its identity was not read";
    QMutexLocker lock(&mutex);
    identityRead = true;
    if (ok) {
        deviceModel = info;
        low |= DeviceInfoBits::Model;
        // Asked once for each identity the unit gives, so once a link: a question
        // closed without a choice comes back when the unit is linked again.
        if (modelFeatures(info.model).asksFirstGenQuestion && !modelFromWindow)
            firstGenQuestionFlag = true;
    }
    return ok;
}

// Component versions, each once per link where the model has it. Returns false
// when the unit vanished on the way.
bool PyloCommsThread::readComponentVersions(quint64& low, quint64& high)
{
    int model;
    {
        QMutexLocker lock(&mutex);
        model = deviceModel.model;
    }
    const ModelFeatures features = modelFeatures(model);

    struct VersionRead {
        bool has;
        bool PyloCommsThread::*readFlag;
        int (PyloCommsThread::*read)(quint8*);
        quint8* target;
        quint64 bit;
    };
    const VersionRead reads[] = {
        {features.hasController, &PyloCommsThread::controllerVersionRead,
         &PyloCommsThread::pylo_get_controller_version, controllerVer, DeviceInfoBits::ControllerVersion},
        {features.hasVideoProcessor, &PyloCommsThread::videoProcessorVersionRead,
         &PyloCommsThread::pylo_get_fpga_version, videoProcessorVer, DeviceInfoBits::VideoProcessorVersion},
        {features.hasUsbDriver, &PyloCommsThread::usbDriverVersionRead,
         &PyloCommsThread::pylo_get_fx3_version, usbDriverVer, DeviceInfoBits::UsbDriverVersion},
    };
    for (const VersionRead& r : reads) {
        bool known;
        {
            QMutexLocker lock(&mutex);
            known = this->*r.readFlag;
        }
        if (!r.has || known)
            continue;
        if (!stillPresent())
            return false;
        if ((this->*r.read)(r.target) == 0) {
            QMutexLocker lock(&mutex);
            this->*r.readFlag = true;
            low |= r.bit;
        }
    }
    return !features.hasBle || readBleVersion(high);
}

// Returns false when the unit vanished before the read.
bool PyloCommsThread::readBleVersion(quint64& high)
{
    {
        QMutexLocker lock(&mutex);
        if (bleVersionRead)
            return true;
    }
    if (!stillPresent())
        return false;
    const bool ok = pylo_get_ble_version(bleVer) == 0;
    QMutexLocker lock(&mutex);
    if (ok) {
        bleReadFailures = 0;
        bleVersionRead = true;
        high |= DeviceInfoBits::BleVersion >> 32;
    } else if (bleReadFailures > 2) {
        // Fourth failure in a row: show 0.0 and stop asking on this link.
        bleVer[0] = bleVer[1] = 0;
        bleVersionRead = true;
        high |= DeviceInfoBits::BleVersion >> 32;
        bleReadFailures = 0;
    } else {
        ++bleReadFailures;
    }
    return true;
}

namespace {

// Version texts as the unit's tools write them; gates compare them part by part as numbers.
QString versionText(const quint8* v, int parts)
{
    return parts == 2 ? QString::asprintf("%d.%d", v[0], v[1])
                      : QString::asprintf("%d.%d.%d", v[0], v[1], v[2]);
}

} // namespace

// Radio version, side, channels, region, name, modes and information block, in
// the order the unit is asked. Returns false when the unit vanished on the way.
bool PyloCommsThread::radioInfoSteps(quint64& low, quint64& high)
{
    // Each row: when the item is still to be read and its reader, or the place where the
    // settings table's rows are read (DeviceInfoBits in the comment).
    using T = PyloCommsThread;
    static const InfoStep steps[] = {
        {&T::radioVersionUnread, &T::readRadioVersion},   // RadioVersion, LibraryRadioVersion
        {&T::sideUnread, &T::readSide},                   // Side
        {nullptr, nullptr, ReadAt::AfterSide},            // Channels
        {nullptr, nullptr, ReadAt::BeforePresence},       // Region
        {nullptr, &T::checkPresence},                     // the unit is still there
        {nullptr, nullptr, ReadAt::AfterPresence},        // OsdName, BroadcastMode
        {nullptr, nullptr, ReadAt::BeforeRadioInfo},      // QualityMode
        {&T::radioInfoUnread, &T::readRadioInfo},         // RadioInfo
    };

    const LinkSnapshot link = linkSnapshot();
    const ModelFeatures features = modelFeatures(link.model);
    InfoPass pass{link.handle, link.model,
                  features.libraryRadio ? RadioReach::Library
                      : features.apiRadio ? RadioReach::Api
                                          : RadioReach::Controller,
                  low, high};
    for (const InfoStep& step : steps) {
        if (step.pending && !(this->*step.pending)(pass))
            continue;
        switch (step.settings != ReadAt::Never ? readSettingsAt(step.settings, pass) : (this->*step.read)(pass)) {
        case StepEnd::Next:
            break;
        case StepEnd::Stop:
            return true;
        case StepEnd::Gone:
            return false;
        }
    }
    return true;
}

PyloCommsThread::StepEnd PyloCommsThread::checkPresence(InfoPass&)
{
    return stillPresent() ? StepEnd::Next : StepEnd::Gone;
}

bool PyloCommsThread::radioVersionUnread(const InfoPass&) const
{
    QMutexLocker lock(&mutex);
    return identityRead && !radioVersionRead;
}

// Until the version arrives, nothing further is read on this pass.
PyloCommsThread::StepEnd PyloCommsThread::readRadioVersion(InfoPass& pass)
{
    const bool library = pass.radio == RadioReach::Library;
    quint8 version[3] = {};
    int rc;
    if (library) {
        rc = pylo_library_get_version(pass.handle, version);
        pass.high |= DeviceInfoBits::LibraryRadioVersion >> 32;
    } else {
        rc = pylo_get_version_via_controller(pass.handle, version);
        pass.low |= DeviceInfoBits::RadioVersion;
    }
    bool floodTraceOff = false;
    {
        QMutexLocker lock(&mutex);
        if (rc == 0) {
            std::copy(version, version + 3, radioVer);
            radioVersionRead = true;
        } else if (radioVersionFailures + 1 <= 4) {
            ++radioVersionFailures;
        } else {
            radioVersionFailures = 0;
            floodTraceOff = true;
        }
    }
    // A unit busy tracing may be what keeps the version from arriving.
    if (rc == 0 || floodTraceOff) {
        const quint8 traceOff = 3;
        if (library)
            pylo_library_api_set(pass.handle, RadioApiId::TraceLevelSet, &traceOff, 1);
        else
            pylo_debug_set_repeated_via_controller(pass.handle, false, rc == 0 ? 0 : 100);
    }
    return rc == 0 ? StepEnd::Next : StepEnd::Stop;
}

bool PyloCommsThread::sideUnread(const InfoPass&) const
{
    QMutexLocker lock(&mutex);
    return !sideRead;
}

// A radio-API unit's side follows from its model.
PyloCommsThread::StepEnd PyloCommsThread::readSide(InfoPass& pass)
{
    int s = 0;
    int rc = 0;
    switch (pass.radio) {
    case RadioReach::Library:
        rc = pylo_library_get_device_type(pass.handle, &s);
        break;
    case RadioReach::Api:
        s = sideOfModel(pass.model);
        break;
    case RadioReach::Controller:
        rc = pylo_get_side_via_controller(&s);
        break;
    }
    if (rc == 0 && s != 0) {
        QMutexLocker lock(&mutex);
        sideValue = s;
        sideRead = true;
        pass.low |= DeviceInfoBits::Side;
    }
    return StepEnd::Next;
}

// Only once the side is known; a library unit's channels are not read here.
bool PyloCommsThread::channelsUnread(const InfoPass& pass, const SettingRow&) const
{
    QMutexLocker lock(&mutex);
    return sideRead && pass.radio != RadioReach::Library && (!channelListRead || !channelOptionRead);
}

PyloCommsThread::StepEnd PyloCommsThread::readChannels(InfoPass& pass, const SettingRow&)
{
    pass.low |= DeviceInfoBits::Side;
    if (pass.radio == RadioReach::Api)
        return readApiChannels(pass);
    if (modelFeatures(pass.model).readsChannelCell)
        return readChannelCell(pass);
    return StepEnd::Next;
}

// A radio-API receiver has no channel list of its own to read.
PyloCommsThread::StepEnd PyloCommsThread::readApiChannels(InfoPass& pass)
{
    const LinkSnapshot link = linkSnapshot();
    if (link.side != SideTx) {
        QMutexLocker lock(&mutex);
        channelListRead = channelOptionRead = true;
        return StepEnd::Next;
    }
    if (!stillPresent())
        return StepEnd::Gone;
    bool listKnown, optionKnown;
    {
        QMutexLocker lock(&mutex);
        listKnown = channelListRead;
        optionKnown = channelOptionRead;
    }
    if (!optionKnown) {
        quint8 option = 0;
        int n = 1;
        const int rc = pylo_api_get_via_controller(pass.handle, RadioApiId::ChannelOptionGet, nullptr, 0,
                                                   &option, &n);
        if (rc == 0 && n >= 1) {
            QMutexLocker lock(&mutex);
            channelOptionValue = option;
            channelOptionRead = true;
        }
    }
    if (!listKnown) {
        quint8 list[52] = {};
        int n = sizeof list;
        if (pylo_api_get_via_controller(pass.handle, RadioApiId::ChannelListGet, nullptr, 0, list, &n) == 0) {
            QMutexLocker lock(&mutex);
            std::copy(list, list + sizeof list, channelListValue);
            channelCount = qint8(qBound(0, n, 52));
            channelListRead = true;
            pass.low |= DeviceInfoBits::Channels | DeviceInfoBits::Side;
        }
    }
    return StepEnd::Next;
}

// The transmitter's and the receiver's lists live in storage cells of their own.
PyloCommsThread::StepEnd PyloCommsThread::readChannelCell(InfoPass& pass)
{
    if (!stillPresent())
        return StepEnd::Gone;
    const int sideNow = linkSnapshot().side;
    quint8 list[28] = {};
    int n = sizeof list;
    if ((sideNow == SideTx || sideNow == SideRx)
        && pylo_storage_get_via_controller(sideNow == SideTx ? StorageCell::TxChannels : StorageCell::RxChannels, list, &n) == 0) {
        QMutexLocker lock(&mutex);
        std::copy(list, list + sizeof list, channelListValue);
        channelCount = qint8(qBound(0, n, 28));
        const bool wasUnread = !channelListRead;
        channelListRead = channelOptionRead = true;
        if (wasUnread)
            pass.low |= DeviceInfoBits::Channels | DeviceInfoBits::Side;
    }
    return StepEnd::Next;
}

bool PyloCommsThread::regionUnread(const InfoPass&, const SettingRow&) const
{
    QMutexLocker lock(&mutex);
    return !regionRead;
}

PyloCommsThread::StepEnd PyloCommsThread::readRegion(InfoPass& pass, const SettingRow&)
{
    if (!stillPresent())
        return StepEnd::Gone;
    quint8 region = 0;
    int n = 1;
    int rc = 0;
    switch (pass.radio) {
    case RadioReach::Library:
        rc = pylo_library_api_get(pass.handle, RadioApiId::RegionGet, nullptr, 0, &region, &n);
        break;
    case RadioReach::Api:
        rc = pylo_api_get_via_controller(pass.handle, RadioApiId::RegionGet, nullptr, 0, &region, &n);
        break;
    case RadioReach::Controller:
        rc = pylo_storage_get_via_controller(StorageCell::Region, &region, &n);
        break;
    }
    if (rc != 0 || n < 1)
        return StepEnd::Next;
    {
        QMutexLocker lock(&mutex);
        regionValue = region;
        regionRead = true;
        pass.low |= DeviceInfoBits::Region;
        if (pass.radio == RadioReach::Controller || !pairingDevices)
            return StepEnd::Next;
        listForWiredPairing();
    }
    emit sendDebugOutput(QStringLiteral("Wired Pairing: Device Added\n"));
    emit wiredPairingStatus(-1, false, 0);
    return StepEnd::Next;
}

// A unit with a known region can be paired by cable; it is listed once, by serial.
// Called under the mutex.
void PyloCommsThread::listForWiredPairing()
{
    const quint32 serial = deviceModel.serial;
    for (int i = pairingDevices->size() - 1; i >= 0; --i) {
        if (pairingDevices->at(i).serial == serial)
            pairingDevices->removeAt(i);
    }
    ConnectedDevice device;
    device.handle = deviceHandle;
    device.model = deviceModel.model;
    device.serial = serial;
    device.revision = deviceModel.revision;
    device.region = regionValue;  // the unit's byte, unsigned
    std::copy(radioVer, radioVer + 3, device.radioVersion);
    pairingDevices->append(device);
}

// A library unit has its name on either side; the others show it on the transmitter.
bool PyloCommsThread::osdNameUnread(const InfoPass& pass, const SettingRow&) const
{
    const LinkSnapshot link = linkSnapshot();
    return !link.osdNameRead && (pass.radio == RadioReach::Library || link.side == SideTx);
}

PyloCommsThread::StepEnd PyloCommsThread::readOsdName(InfoPass& pass, const SettingRow&)
{
    quint8 name[30] = {};
    int n = 0;
    int rc = 0;
    switch (pass.radio) {
    case RadioReach::Library:
        n = 10;
        rc = pylo_library_api_get(pass.handle, RadioApiId::OsdNameGet, nullptr, 0, name, &n);
        break;
    case RadioReach::Api:
        n = 10;
        rc = pylo_api_get_via_controller(pass.handle, RadioApiId::OsdNameGet, nullptr, 0, name, &n);
        break;
    case RadioReach::Controller:
        n = int(sizeof name);
        rc = pylo_get_osd_name_via_controller(name, &n);
        break;
    }
    if (rc != 0)
        return StepEnd::Next;
    QMutexLocker lock(&mutex);
    std::memset(osdNameBuffer, 0, sizeof osdNameBuffer);
    if (pass.radio == RadioReach::Library) {
        // Only printable bytes are kept of what the radio sends.
        for (int i = 0; i < qBound(0, n, 10); ++i)
            osdNameBuffer[i] = (name[i] == 0 || (name[i] >= 32 && name[i] <= 126)) ? char(name[i]) : 0;
    } else {
        std::memcpy(osdNameBuffer, name, size_t(qBound(0, n, int(sizeof osdNameBuffer) - 1)));
    }
    osdNameRead = true;
    pass.low |= DeviceInfoBits::OsdName;
    return StepEnd::Next;
}

bool PyloCommsThread::broadcastModeUnread(const InfoPass& pass, const SettingRow&) const
{
    const LinkSnapshot link = linkSnapshot();
    return modelFeatures(pass.model, link.side).readsBroadcastMode && !link.broadcastModeRead;
}

PyloCommsThread::StepEnd PyloCommsThread::readBroadcastMode(InfoPass& pass, const SettingRow&)
{
    quint8 mode = 0;
    int n = 1;
    if (pylo_api_get_via_controller(pass.handle, RadioApiId::BroadcastModeGet, nullptr, 0, &mode, &n) == 0
        && n >= 1) {
        QMutexLocker lock(&mutex);
        broadcastModeValue = mode;
        broadcastModeRead = true;
        pass.high |= DeviceInfoBits::BroadcastMode >> 32;
    }
    return StepEnd::Next;
}

bool PyloCommsThread::qualityModeUnread(const InfoPass& pass, const SettingRow&) const
{
    const LinkSnapshot link = linkSnapshot();
    return modelFeatures(pass.model, link.side).readsQualityMode && !link.qualityModeRead;
}

PyloCommsThread::StepEnd PyloCommsThread::readQualityMode(InfoPass& pass, const SettingRow&)
{
    quint8 mode = 0;
    int n = 1;
    const int rc = pass.radio == RadioReach::Api
        ? pylo_api_get_via_controller(pass.handle, RadioApiId::QualityModeGet, nullptr, 0, &mode, &n)
        : pylo_storage_get_via_controller(StorageCell::QualityMode, &mode, &n);
    if (rc == 0 && n >= 1) {
        QMutexLocker lock(&mutex);
        qualityModeValue = mode;
        qualityModeRead = true;
        pass.low |= DeviceInfoBits::QualityMode;
    }
    return StepEnd::Next;
}

bool PyloCommsThread::radioInfoUnread(const InfoPass&) const
{
    QMutexLocker lock(&mutex);
    return !radioInfoRead;
}

// A library unit has no information block; its radio version stands in for it.
PyloCommsThread::StepEnd PyloCommsThread::readRadioInfo(InfoPass& pass)
{
    quint8 block[4] = {};
    int rc = 0;
    if (pass.radio == RadioReach::Library) {
        QMutexLocker lock(&mutex);
        std::copy(radioVer, radioVer + 3, block);
        block[3] = 0xFF;
    } else {
        rc = pylo_get_info_block_via_controller(block);
    }
    if (rc == 0) {
        QMutexLocker lock(&mutex);
        std::copy(block, block + 4, radioInfoBlock);
        radioInfoRead = true;
        pass.low |= DeviceInfoBits::RadioInfo;
    }
    return StepEnd::Next;
}

// Preset LUT size, and the preset area check after a video processor upgrade.
void PyloCommsThread::presetSteps()
{
    const LinkSnapshot link = linkSnapshot();
    const int model = link.model;
    const int sideNow = link.side;
    const QString vp = versionText(link.videoProcessorVer, 3);
    const QString controller = versionText(link.controllerVer, 2);
    const ModelFeatures features = modelFeatures(model, sideNow);
    const bool library = features.libraryRadio;

    if (!link.lutSizeRead) {
        const bool wanted = library ? sideNow == SideRx : colourFirmware(library, controller, vp).videoProcessor;
        if (wanted) {
            quint8 size = 0;
            if (pylo_get_lut_size(&size) == 0) {
                QMutexLocker lock(&mutex);
                // What the LUT sampling and the 490,000-byte preset buffers can hold.
                presetLutSize = (size >= 2 && size <= 49) ? size : 17;
                if (presetImage)
                    presetImage->presetLutSize = quint32(presetLutSize);
                lutSizeRead = true;
            }
        } else {
            QMutexLocker lock(&mutex);
            lutSizeRead = true;
            presetCheckPending = false;
        }
    }

    bool check;
    {
        QMutexLocker lock(&mutex);
        check = lutSizeRead && presetCheckPending;
    }
    if (!check)
        return;
    const bool hasArea = features.presetAreaCheck && colourFirmware(library, controller, vp).ready();
    if (hasArea) {
        emit setFinished(false, qlonglong(SettingRequestBits::PresetCheck));
        // Only an area that is itself bad is rebuilt; a failed transfer leaves the
        // user's presets alone.
        const int rc = pylo_presets_read(clearedPresetImage());
        if (rc == 0)
            emit setFinished(true, qlonglong(SettingRequestBits::PresetCheck));
        else if (rc == -1 || rc == -2 || rc == -3)
            emit setFinished(false, qlonglong(SettingRequestBits::PresetsReadBadMarker));
        else
            emit setFinished(false, qlonglong(SettingRequestBits::PresetsRead));
    }
    QMutexLocker lock(&mutex);
    presetCheckPending = false;
}
