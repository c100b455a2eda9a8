// The two wired registration exchanges between a transmitter and a receiver, each
// unit reached on its own handle.

#include "pylocommsthread.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "commslog.h"

#include <functional>
#include <utility>

namespace {

constexpr int CommandTimeoutMs = 2000;
constexpr int InfoCapacity = 97;     // registration info of command 114
constexpr int PacketCapacity = 125;  // registration packet of id 401
constexpr int PollCount = 10;        // 116 polls that may still say "running"
constexpr int PollPauseMs = 500;
constexpr int StartPauseMs = 1000;
constexpr int StepPauseMs = 100;
constexpr int PairedPauseMs = 3000;
constexpr int FailedPauseMs = 1000;
constexpr int GetTries = 3;

// Statuses of command 116 and of id 403.
constexpr quint8 PollRunning = 0;
constexpr quint8 PollDone = 4;
enum RegistrationStatus : quint8 {
    StatusPacketPending = 2,
    StatusPaired = 3,
    StatusChecksumError = 6,
};

bool isFailureStatus(quint8 status)
{
    return status == 0 || status == 4 || status == 5 || status == 11;
}

const QString PairingSucceeded = QStringLiteral("Wired Pairing: TX - RX Pairing Succeeded\n");
const QString PairingFailed = QStringLiteral("Wired Pairing: TX - RX Pairing Failed\n");

const char* const InfoFailed = " VQ_PLMX_API_CMD_WR_GET_INFO FAILED";
const char* const RegistrationFailed = " Wired Registration Failed";
const char* const RegistrationSucceeded = " Wired Registration Succeeded";
const char* const StartFailed = " VQ_PLMX_API_CMD_WR_START FAILED";
const char* const StatusFailed = " VQ_PLMX_API_CMD_WR_GET_STATUS FAILED";
const char* const PendingPacketFailed = "PENDING VQ_PLMX_API_CMD_WP_GET_REGISTRATION_PACKET FAILED";
const char* const ChecksumError = " Checksum Error";
const char* const PacketGetFailed = " VQ_PLMX_API_CMD_WP_GET_REGISTRATION_PACKET FAILED";
const char* const PacketSetFailed = " VQ_PLMX_API_CMD_WP_SET_REGISTRATION_PACKET FAILED";

// Developer log only: the user sees the two status lines, not the step that failed.
void debugLine(const ConnectedDevice& unit, const char* text)
{
    QString name;
    modelNameForCode(unit.model, name);
    qCDebug(lcPairing).noquote() << QStringLiteral("\"%1\" %2").arg(name, QLatin1String(text));
}

} // namespace

int PyloCommsThread::wiredRegistrationByController(ConnectedDevice transmitter, ConnectedDevice receiver)
{
    // The receiver's info goes to the transmitter first, then the other way round.
    const ConnectedDevice* passes[2][2] = {{&receiver, &transmitter}, {&transmitter, &receiver}};
    for (const auto& pass : passes) {
        const ConnectedDevice& source = *pass[0];
        const ConnectedDevice& target = *pass[1];

        quint8 info[InfoCapacity];
        int infoLength = sizeof info;
        if (pylo_send_cmd(source.handle, CmdWiredPairGetData, nullptr, 0, info, &infoLength,
                          CommandTimeoutMs) != 0
            || pairingAbort.load()) {
            debugLine(source, InfoFailed);
            return 1;
        }

        quint8 status = 0;
        int statusLength = 1;
        if (pylo_send_cmd(target.handle, CmdWiredPairSetData, info, infoLength, &status, &statusLength,
                          CommandTimeoutMs) != 0
            || statusLength < 1 || status != 0 || pairingAbort.load()) {
            debugLine(target, InfoFailed);
            return 1;
        }

        int counter = PollCount;
        for (;;) {
            status = 0;
            statusLength = 1;
            const int rc = pylo_send_cmd(target.handle, CmdWiredPairPoll, nullptr, 0, &status,
                                         &statusLength, CommandTimeoutMs);
            if (pairingAbort.load()) {
                debugLine(target, InfoFailed);
                return 1;
            }
            const bool answered = rc == 0 && statusLength >= 1;
            if (answered && status == PollDone)
                break;
            if (answered && status != PollRunning) {
                debugLine(target, RegistrationFailed);
                emit sendDebugOutput(PairingFailed);
                return 1;
            }
            if (!answered) {
                debugLine(target, InfoFailed);
                // Out of polls a failed one ends quietly; an empty one is a "running" answer.
                if (counter <= 0 && rc != 0)
                    return 1;
            }
            if (answered || counter <= 0) {
                if (--counter <= 0) {
                    debugLine(target, RegistrationFailed);
                    emit sendDebugOutput(PairingFailed);
                    return 1;
                }
                if (!sleepUnlessStopped(PollPauseMs))
                    return 1;
            } else {
                // A lost poll is tried again and still counts.
                if (!sleepUnlessStopped(PollPauseMs))
                    return 1;
                --counter;
            }
        }
    }

    debugLine(receiver, RegistrationSucceeded);
    emit sendDebugOutput(PairingSucceeded);
    return 0;
}

int PyloCommsThread::wiredRegistrationByApi(ConnectedDevice transmitter, ConnectedDevice receiver)
{
    for (const ConnectedDevice* unit : {&receiver, &transmitter}) {
        if (pairingAbort.load()
            || pylo_api_set_via_controller(unit->handle, RadioApiId::WiredRegistrationStart, nullptr, 0) != 0) {
            debugLine(*unit, StartFailed);
            return 1;
        }
        if (!sleepUnlessStopped(StartPauseMs))
            return 1;
    }

    // A get that fails is tried twice more, 100 ms apart, unless cancelled; `request`
    // gives the request byte of each try. False when all tries failed or on a cancel.
    const auto getWithRetries = [this](const ConnectedDevice& unit, int id, const char* failure,
                                       const std::function<int(int)>& request, quint8* out,
                                       int capacity, int* length) {
        for (int attempt = 0; attempt < GetTries; ++attempt) {
            if (attempt > 0) {
                if (pairingAbort.load()) {
                    debugLine(unit, failure);
                    return false;
                }
                if (!sleepUnlessStopped(StepPauseMs))
                    return false;
            }
            quint8 requestByte = 0;
            int requestLength = 0;
            const int wanted = request(attempt);
            if (wanted >= 0) {
                requestByte = quint8(wanted);
                requestLength = 1;
            }
            *length = capacity;
            if (pylo_api_get_via_controller(unit.handle, id, requestLength ? &requestByte : nullptr,
                                            requestLength, out, length) == 0
                && *length > 0)
                return true;
            debugLine(unit, failure);
        }
        return false;
    };
    const auto noRequest = [](int) { return -1; };

    // Fetches the packet of `from` and hands it to `to`, with the pauses around the set.
    const auto relayPacket = [&](const ConnectedDevice& from, const ConnectedDevice& to,
                                 const char* getFailure, const std::function<int(int)>& request) {
        quint8 packet[PacketCapacity];
        int packetLength = 0;
        if (!getWithRetries(from, RadioApiId::WiredRegistrationPacketGet, getFailure, request, packet,
                            sizeof packet, &packetLength))
            return false;
        if (pairingAbort.load()) {
            debugLine(from, getFailure);
            return false;
        }
        if (!sleepUnlessStopped(StepPauseMs))
            return false;
        if (pylo_api_set_via_controller(to.handle, RadioApiId::WiredRegistrationPacketSet, packet,
                                        packetLength) != 0
            || pairingAbort.load()) {
            debugLine(to, PacketSetFailed);
            return false;
        }
        return sleepUnlessStopped(StepPauseMs);
    };

    const ConnectedDevice* polled = &receiver;
    const ConnectedDevice* peer = &transmitter;
    // Only the units' statuses, a failed command, a cancel or a stop end this loop.
    for (;;) {
        quint8 answer[16];
        int answerLength = 0;
        if (!getWithRetries(*polled, RadioApiId::WiredRegistrationStatusGet, StatusFailed, noRequest,
                            answer, sizeof answer, &answerLength))
            return 1;
        if (pairingAbort.load()) {
            debugLine(*polled, StatusFailed);
            return 1;
        }
        if (!sleepUnlessStopped(StepPauseMs))
            return 1;

        const quint8 status = answer[0];
        if (status == StatusPaired) {
            debugLine(*polled, RegistrationSucceeded);
            emit sendDebugOutput(PairingSucceeded);
            // The units are paired whether or not the settling pause runs out.
            sleepUnlessStopped(PairedPauseMs);
            return 0;
        }
        if (isFailureStatus(status)) {
            debugLine(*polled, RegistrationFailed);
            emit sendDebugOutput(PairingFailed);
            sleepUnlessStopped(FailedPauseMs);
            return 1;
        }
        if (status == StatusPacketPending) {
            // First fetch, then repeated fetches.
            const auto firstThenRepeat = [](int attempt) { return attempt == 0 ? 0 : 1; };
            if (!relayPacket(*polled, *peer, PendingPacketFailed, firstThenRepeat))
                return 1;
        } else if (status == StatusChecksumError) {
            debugLine(*polled, ChecksumError);
            // The packet this unit received was spoilt: fetch the peer's again.
            const auto repeated = [](int) { return 1; };
            if (!relayPacket(*peer, *polled, PacketGetFailed, repeated))
                return 1;
        }
        std::swap(polled, peer);
    }
}
