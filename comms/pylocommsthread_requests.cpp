// The controller link's settings requests, served in a fixed order.

#include "pylocommsthread.h"

#include <QMutexLocker>

#include <cstring>

void PyloCommsThread::controllerRequests()
{
    using namespace SettingRequestBits;

    // Requests that reach the radio module, the colour code, the console, wired
    // pairing and the TCP port are served by their own features; until a feature is
    // present its request fails here, in its place in the order.
    auto unavailable = [this](quint64 bit) {
        if (settingPending(bit))
            answerSetting(bit, false);
    };

    unavailable(Region);

    if (settingPending(FanMode)) {
        quint8 mode;
        {
            QMutexLocker lock(&mutex);
            mode = fanModeRequest;
        }
        const bool ok = pylo_set_fan_mode(mode) == 0;
        answerSetting(FanMode, ok);
        if (ok) {
            QMutexLocker lock(&mutex);
            fanModeRead = false;
        }
    }

    if (settingPending(BleDfuMode))
        answerSetting(BleDfuMode, pylo_ble_dfu_mode() == 0);

    if (settingPending(UserSignature)) {
        quint8 signature[5];
        {
            QMutexLocker lock(&mutex);
            std::memcpy(signature, userSignature, sizeof signature);
        }
        answerSetting(UserSignature, pylo_set_user_signature(signature) == 0);
    }

    if (settingPending(HardwareRevision)) {
        char text[5];
        {
            QMutexLocker lock(&mutex);
            hardwareRevision[4] = 0;
            std::memcpy(text, hardwareRevision, sizeof text);
        }
        // The unit's answer to this one is not consulted.
        pylo_set_hardware_revision(text);
        answerSetting(HardwareRevision, true);
    }

    if (settingPending(AudioPhase)) {
        quint8 phase;
        {
            QMutexLocker lock(&mutex);
            phase = audioPhaseRequest;
        }
        const bool ok = pylo_set_audio_phase(phase) == 0;
        answerSetting(AudioPhase, ok);
        if (ok) {
            QMutexLocker lock(&mutex);
            audioPhaseRead = false;
        }
    }

    for (quint64 bit : {quint64(OsdName), quint64(HighQualityMode), quint64(BroadcastMode),
                        quint64(Channels), quint64(IrKey), quint64(SendMessage)})
        unavailable(bit);

    if (settingPending(StartRegistration))
        answerSetting(StartRegistration, false);
    unavailable(ScanForTx);
    unavailable(SelectTx);
    unavailable(PresetsRead);
    unavailable(PresetsWrite);

    struct StatusCommand {
        quint64 bit;
        const char* line;
        quint8 command;
    };
    static const StatusCommand lutCommands[] = {
        {LutOn, "Upgrade Status - Enabling LUT\n", 96},
        {LutOff, "Upgrade Status - Disabling LUT\n", 97},
        {SplitScreen, "Upgrade Status - Set Split Screen\n", 98},
    };
    for (const StatusCommand& c : lutCommands) {
        if (!settingPending(c.bit))
            continue;
        emit sendDebugOutput(QString::fromLatin1(c.line));
        answerSetting(c.bit, pylo_status_command(deviceHandle, c.command, 1000) == 0);
    }

    unavailable(LutUpload);

    if (settingPending(UnpairAll))
        answerSetting(UnpairAll, pylo_unpair_all() == 0);

    if (settingPending(WiredPairing)) {
        // Without the pairing feature the watch ends at once, as a cancel would.
        releasePairingDevices();
        {
            QMutexLocker lock(&mutex);
            settingRequests &= ~quint64(WiredPairing);
        }
        emit wiredPairingStatus(-1, false, 0);
        pairingAbort.store(false);
    }

    unavailable(TraceLevel);
    unavailable(TraceMode);

    if (settingPending(TcpCommand)) {
        QTcpSocket* socket;
        {
            QMutexLocker lock(&mutex);
            socket = tcpSocket;
            settingRequests &= ~quint64(TcpCommand);
        }
        emit sendCmdResponse(socket, QByteArray("Command Not Recognized"));
    }
}
