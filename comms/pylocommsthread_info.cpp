// The controller link's information pass: presence, ping, identity and the
// component versions read once per link.

#include "pylocommsthread.h"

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
    auto present = [this] {
        if (isControllerPresent())
            return true;
        dropControllerLink(false, false);
        return false;
    };

    if (!present())
        return false;
    if (pylo_ping(deviceHandle) != 0) {
        dropControllerLink(false, false);
        return false;
    }

    quint64 low = 0;
    quint64 high = 0;

    bool fromWindow, identityTried;
    {
        QMutexLocker lock(&mutex);
        fromWindow = modelFromWindow;
        identityTried = identityRead;
    }
    bool identityKnown = true;
    if (!identityTried) {
        if (fromWindow) {
            identityKnown = false;
        } else {
            PyloModelInfo info;
            const bool ok = pylo_get_identity(deviceHandle, &info) == 0;
            QMutexLocker lock(&mutex);
            identityRead = true;
            if (ok) {
                deviceModel = info;
                low |= DeviceInfoBits::Model;
            }
            identityKnown = ok;
        }
    }

    if (identityKnown) {
        int model, sideNow;
        bool fanKnown, phaseKnown;
        {
            QMutexLocker lock(&mutex);
            reconnectAttempts = 0;
            model = deviceModel.model;
            sideNow = sideValue;
            if (modelFeatures(model).asksFirstGenQuestion && !modelFromWindow)
                firstGenQuestionFlag = true;
            fanKnown = fanModeRead;
            phaseKnown = audioPhaseRead;
        }
        bool fanOk = true;
        if (modelFeatures(model).readsFanMode) {
            if (!fanKnown) {
                quint8 value = 0;
                fanKnown = pylo_get_fan_mode(&value) == 0;
                QMutexLocker lock(&mutex);
                if (fanKnown) {
                    fanModeValue = value;
                    fanModeRead = true;
                }
            }
            if (fanKnown)
                low |= DeviceInfoBits::FanMode;
            fanOk = fanKnown;
        }
        if (sideNow == SideTx && fanOk) {
            if (!phaseKnown) {
                quint8 value = 0;
                phaseKnown = pylo_get_audio_phase(&value) == 0;
                QMutexLocker lock(&mutex);
                if (phaseKnown) {
                    audioPhaseValue = value;
                    audioPhaseRead = true;
                }
            }
            if (phaseKnown)
                low |= DeviceInfoBits::AudioPhase;
        }
    }

    // Component versions, each once per link where the model has it.
    int model;
    {
        QMutexLocker lock(&mutex);
        model = deviceModel.model;
    }
    bool hasController = false, hasUsbDriver = false, hasVideoProcessor = false, hasBle = false;
    modelCapabilities(model, &hasController, &hasUsbDriver, &hasVideoProcessor, &hasBle);

    struct VersionRead {
        bool has;
        bool PyloCommsThread::*readFlag;
        int (PyloCommsThread::*read)(quint8*);
        quint8* target;
        quint64 bit;
    };
    const VersionRead reads[] = {
        {hasController, &PyloCommsThread::controllerVersionRead,
         &PyloCommsThread::pylo_get_controller_version, controllerVer, DeviceInfoBits::ControllerVersion},
        {hasVideoProcessor, &PyloCommsThread::videoProcessorVersionRead,
         &PyloCommsThread::pylo_get_fpga_version, videoProcessorVer, DeviceInfoBits::VideoProcessorVersion},
        {hasUsbDriver, &PyloCommsThread::usbDriverVersionRead,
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
        if (!present())
            return false;
        if ((this->*r.read)(r.target) == 0) {
            QMutexLocker lock(&mutex);
            this->*r.readFlag = true;
            low |= r.bit;
        }
    }

    bool bleKnown;
    {
        QMutexLocker lock(&mutex);
        bleKnown = bleVersionRead;
    }
    if (hasBle && !bleKnown) {
        if (!present())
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
    }

    if (!present())
        return false;

    if (!radioInfoSteps(low, high))
        return false;
    presetSteps();

    if (low || high)
        emit deviceInfoChanged(qlonglong((high << 32) | low));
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

// Radio version, side, channels, region, name, modes and information block.
// Returns false when the unit vanished on the way.
bool PyloCommsThread::radioInfoSteps(quint64& low, quint64& high)
{
    auto present = [this] {
        if (isControllerPresent())
            return true;
        dropControllerLink(false, false);
        return false;
    };

    const LinkSnapshot link = linkSnapshot();
    UsbDeviceHandle* const handle = link.handle;
    const int model = link.model;

    const bool library = isLibraryModel(model);
    const bool api = isApiModel(model);
    const quint8 traceOff = 3;

    if (link.identityRead && !link.radioVersionRead) {
        quint8 version[3] = {};
        int rc;
        if (library) {
            rc = pylo_library_get_version(handle, version);
            high |= DeviceInfoBits::LibraryRadioVersion >> 32;
        } else {
            rc = pylo_get_version_via_controller(handle, version);
            low |= DeviceInfoBits::RadioVersion;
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
            if (library)
                pylo_library_api_set(handle, RadioApiId::TraceLevelSet, &traceOff, 1);
            else
                pylo_debug_set_repeated_via_controller(handle, false, rc == 0 ? 0 : 100);
        }
        if (rc != 0)
            return true;
    }

    // Side.
    bool sideKnown;
    {
        QMutexLocker lock(&mutex);
        sideKnown = sideRead;
    }
    bool channelsStep = sideKnown;
    if (!sideKnown) {
        int s = 0;
        int rc;
        if (library)
            rc = pylo_library_get_device_type(handle, &s);
        else if (api) {
            s = sideOfModel(model);
            rc = 0;
        } else
            rc = pylo_get_side_via_controller(&s);
        if (rc == 0 && s != 0) {
            QMutexLocker lock(&mutex);
            sideValue = s;
            sideRead = true;
            low |= DeviceInfoBits::Side;
            channelsStep = true;
        }
    }
    int sideNow;
    {
        QMutexLocker lock(&mutex);
        sideNow = sideValue;
    }

    // Channels.
    bool listKnown, optionKnown;
    {
        QMutexLocker lock(&mutex);
        listKnown = channelListRead;
        optionKnown = channelOptionRead;
    }
    if (channelsStep && !library && (!listKnown || !optionKnown)) {
        low |= DeviceInfoBits::Side;
        if (api) {
            if (sideNow == SideTx) {
                if (!present())
                    return false;
                if (!optionKnown) {
                    quint8 option = 0;
                    int n = 1;
                    const int rc = pylo_api_get_via_controller(handle, RadioApiId::ChannelOptionGet, nullptr, 0,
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
                    if (pylo_api_get_via_controller(handle, RadioApiId::ChannelListGet, nullptr, 0, list, &n) == 0) {
                        QMutexLocker lock(&mutex);
                        std::copy(list, list + sizeof list, channelListValue);
                        channelCount = qint8(qBound(0, n, 52));
                        channelListRead = true;
                        low |= DeviceInfoBits::Channels | DeviceInfoBits::Side;
                    }
                }
            } else {
                QMutexLocker lock(&mutex);
                channelListRead = channelOptionRead = true;
            }
        } else if (modelFeatures(model).readsChannelCell) {
            if (!present())
                return false;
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
                    low |= DeviceInfoBits::Channels | DeviceInfoBits::Side;
            }
        }
    }

    // Region; it also lists the unit for wired pairing.
    bool regionKnownNow;
    {
        QMutexLocker lock(&mutex);
        regionKnownNow = regionRead;
    }
    if (!regionKnownNow) {
        if (!present())
            return false;
        quint8 region = 0;
        int n = 1;
        int rc;
        if (library)
            rc = pylo_library_api_get(handle, RadioApiId::RegionGet, nullptr, 0, &region, &n);
        else if (api)
            rc = pylo_api_get_via_controller(handle, RadioApiId::RegionGet, nullptr, 0, &region, &n);
        else
            rc = pylo_storage_get_via_controller(StorageCell::Region, &region, &n);
        if (rc == 0 && n >= 1) {
            bool listed = false;
            {
                QMutexLocker lock(&mutex);
                regionValue = region;
                regionRead = true;
                low |= DeviceInfoBits::Region;
                if ((library || api) && pairingDevices) {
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
                    listed = true;
                }
            }
            if (listed) {
                emit sendDebugOutput(QStringLiteral("Wired Pairing: Device Added\n"));
                emit wiredPairingStatus(-1, false, 0);
            }
        }
    }

    // Name, modes and the information block.
    if (!present())
        return false;
    const LinkSnapshot now = linkSnapshot();
    const bool nameKnown = now.osdNameRead;
    const bool broadcastKnown = now.broadcastModeRead;
    const bool qualityKnown = now.qualityModeRead;
    const bool infoKnown = now.radioInfoRead;
    if (library && !nameKnown) {
        quint8 name[10] = {};
        int n = sizeof name;
        if (pylo_library_api_get(handle, RadioApiId::OsdNameGet, nullptr, 0, name, &n) == 0) {
            QMutexLocker lock(&mutex);
            std::memset(osdNameBuffer, 0, sizeof osdNameBuffer);
            for (int i = 0; i < qBound(0, n, 10); ++i)
                osdNameBuffer[i] = (name[i] == 0 || (name[i] >= 32 && name[i] <= 126)) ? char(name[i]) : 0;
            osdNameRead = true;
            low |= DeviceInfoBits::OsdName;
        }
    } else if (!library && sideNow == SideTx) {
        if (!nameKnown) {
            quint8 name[30] = {};
            int n = api ? 10 : int(sizeof name);
            const int rc = api
                ? pylo_api_get_via_controller(handle, RadioApiId::OsdNameGet, nullptr, 0, name, &n)
                : pylo_get_osd_name_via_controller(name, &n);
            if (rc == 0) {
                QMutexLocker lock(&mutex);
                std::memset(osdNameBuffer, 0, sizeof osdNameBuffer);
                std::memcpy(osdNameBuffer, name, size_t(qBound(0, n, int(sizeof osdNameBuffer) - 1)));
                osdNameRead = true;
                low |= DeviceInfoBits::OsdName;
            }
        }
        const ModelFeatures features = modelFeatures(model, sideNow);
        if (features.readsBroadcastMode && !broadcastKnown) {
            quint8 mode = 0;
            int n = 1;
            if (pylo_api_get_via_controller(handle, RadioApiId::BroadcastModeGet, nullptr, 0, &mode, &n) == 0
                && n >= 1) {
                QMutexLocker lock(&mutex);
                broadcastModeValue = mode;
                broadcastModeRead = true;
                high |= DeviceInfoBits::BroadcastMode >> 32;
            }
        }
        if (features.readsQualityMode && !qualityKnown) {
            quint8 mode = 0;
            int n = 1;
            const int rc = api
                ? pylo_api_get_via_controller(handle, RadioApiId::QualityModeGet, nullptr, 0, &mode, &n)
                : pylo_storage_get_via_controller(StorageCell::QualityMode, &mode, &n);
            if (rc == 0 && n >= 1) {
                QMutexLocker lock(&mutex);
                qualityModeValue = mode;
                qualityModeRead = true;
                low |= DeviceInfoBits::QualityMode;
            }
        }
    }
    if (!infoKnown) {
        quint8 block[4] = {};
        int rc;
        if (library) {
            QMutexLocker lock(&mutex);
            std::copy(radioVer, radioVer + 3, block);
            block[3] = 0xFF;
            rc = 0;
        } else {
            rc = pylo_get_info_block_via_controller(block);
        }
        if (rc == 0) {
            QMutexLocker lock(&mutex);
            std::copy(block, block + 4, radioInfoBlock);
            radioInfoRead = true;
            low |= DeviceInfoBits::RadioInfo;
        }
    }
    return true;
}

// Preset LUT size, and the preset area check after a video processor upgrade.
void PyloCommsThread::presetSteps()
{
    const LinkSnapshot link = linkSnapshot();
    const int model = link.model;
    const int sideNow = link.side;
    const QString vp = versionText(link.videoProcessorVer, 3);
    const QString controller = versionText(link.controllerVer, 2);
    const bool library = isLibraryModel(model);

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
    const bool hasArea = modelFeatures(model, sideNow).presetAreaCheck && colourFirmware(library, controller, vp).ready();
    if (hasArea) {
        emit setFinished(false, qlonglong(SettingRequestBits::PresetCheck));
        PresetFlashImage* image;
        {
            QMutexLocker lock(&mutex);
            image = presetImage;
            if (image)
                image->clear();
        }
        // Only an area that is itself bad is rebuilt; a failed transfer leaves the
        // user's presets alone.
        const int rc = pylo_presets_read(image);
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
