// The controller link's information pass: presence, ping, identity and the
// component versions read once per link.

#include "pylocommsthread.h"
#include "pylomodels.h"

#include <QMutexLocker>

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
            if ((model == 720 || model == 725) && !modelFromWindow)
                firstGenQuestionFlag = true;
            fanKnown = fanModeRead;
            phaseKnown = audioPhaseRead;
        }
        bool fanOk = true;
        if (model == 725) {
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

    if (low || high)
        emit deviceInfoChanged(qlonglong((high << 32) | low));
    return true;
}
