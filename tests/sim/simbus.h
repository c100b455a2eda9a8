#pragma once

// A simulated USB bus with simulated units: a model of the hardware for tests and
// demos. It implements the same transport interface as libusb and is linked only
// into test executables.

#include "clock.h"
#include "usbtransport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QStringList>
#include <QWaitCondition>

#include <memory>

namespace sim {

// A clock that runs `speedup` times faster than real time. Sleeps and waits are
// shortened accordingly, so a 2000 ms device wait takes 2000/speedup real ms.
class FastClock final : public Clock
{
public:
    explicit FastClock(double speedup = 50.0);

    qint64 steadyMs() const override;
    qint64 utcSeconds() const override;
    void sleepMs(qint64 ms) override;
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override;

    // From now on utcSeconds() reads `now` plus the clock time that passes.
    void setUtcSeconds(qint64 now);
    double speedup() const { return m_speedup; }

private:
    double m_speedup;
    QElapsedTimer m_timer;
    mutable QMutex m_utcMutex;
    qint64 m_utcBase = 0;      // utc seconds at m_utcBaseMs
    qint64 m_utcBaseMs = 0;    // steadyMs() when m_utcBase was taken
};

// How the controller treats one command number. Rules are consumed in order;
// a rule with `times` -1 applies forever.
struct CommandRule {
    enum Kind {
        Silence,      // no answer at all
        Status,       // one-byte answer `status`
        Data,         // answer data `data`
        RawIn,        // the IN transfer is exactly `data` (may be short or garbage)
        Unplug,       // the unit vanishes when the frame arrives; no answer
        Reenumerate,  // no answer; the unit vanishes and comes back after `delayMs`
    };
    Kind kind = Status;
    quint8 status = 0;
    QByteArray data;
    int delayMs = 0;           // for answers: readable only after this many clock ms
    QList<QByteArray> before;  // raw IN transfers queued ahead of the answer (stale or foreign frames)
    int times = -1;
};

enum class Identity {
    Controller,     // 03EB:2FDE, interface 1
    DfuBootloader,  // 03EB:2FDE, bcdDevice 0x0004, class 0, no claimable interface
    RadioModule,    // 22CA:1111, bcdDevice 0, class 0, interface 0
};

// What the controller knows about itself; answers are built from it.
struct ControllerState {
    quint32 serial = 2521 * 100000u + 42;
    quint8 revision = 1;
    quint8 controllerVersion[2] = {1, 6};
    quint8 videoProcessorVersion[3] = {2, 2, 0};
    quint8 usbDriverVersion[3] = {1, 0, 3};
    quint8 bleVersion[2] = {1, 2};
    quint8 fanMode = 0;
    quint8 audioPhase = 0;
    quint8 lutSize = 17;
    quint8 userSignature[5] = {};
    QByteArray hardwareRevision;
    bool passThrough = false;  // between commands 49 and 50
    bool lutOn = false;
    bool splitScreen = false;
    int unpairCount = 0;
    int videoRestarts = 0;     // command 39
    int pairModeCount = 0;     // command 42
};

class SimBus;

// One physical unit on the simulated bus.
class SimUnit
{
public:
    Identity identity() const;
    bool isPlugged() const;

    // Plugging gives the unit a fresh device record; handles of an earlier
    // enumeration stay dead (their transfers fail with UsbErrorNoDevice).
    void plug();
    void unplug();
    // Vanishes now and is plugged again after `delayMs` clock ms, with `identity`.
    void reenumerate(int delayMs, Identity identity);
    void reenumerate(int delayMs);
    // Switches what the unit enumerates as, at its next plug.
    void setIdentity(Identity identity);

    // Unplugs itself after `frames` more complete OUT frames.
    void unplugAfterFrames(int frames);
    // Command 21 makes the unit re-enumerate after `delayMs` (negative: never comes back).
    void setRestartOnUpgradeEnd(bool enabled, int delayMs = 1000);

    void script(quint8 command, const CommandRule& rule);
    void clearScripts();

    void setKernelDriverActive(bool active);
    void failOpen(int code, int times = -1);
    void failClaim(int code, int times = -1);
    void failDescriptor(int code, int times = -1);
    void clearFailures();

    // State, read and changed under the bus lock.
    ControllerState state() const;
    void setState(const ControllerState& state);

    // Every OUT transfer as it arrived, byte for byte; zero-length packets are empty arrays.
    QList<QByteArray> outTransfers() const;
    // Every reassembled OUT frame (header, payload and trailer).
    QList<QByteArray> frames() const;
    // Command numbers of the reassembled frames, in order.
    QList<int> commands() const;
    void clearLogs();

private:
    friend class SimBus;
    SimUnit(SimBus* bus, Identity identity, const ControllerState& state);
    struct Private;
    std::unique_ptr<Private> d;
    SimBus* m_bus;
};

class SimBus final : public UsbTransport
{
public:
    explicit SimBus(Clock* clock);
    ~SimBus() override;

    SimUnit* addController(quint32 serial, quint8 revision = 1);
    SimUnit* addController(const ControllerState& state);
    SimUnit* addDfuBootloader();
    SimUnit* addRadioModule();
    QList<SimUnit*> units() const;

    // Library-level failures.
    void failInit(int code);
    void failDeviceList(int code, int times = -1);

    // "open", "close", "claim 1", "release 1", "reset", "detach 1" … with the unit's
    // index in units(), e.g. "0 claim 1".
    QStringList calls() const;
    void clearCalls();

    // The clock every IN wait and scripted delay runs on.
    Clock* clock() const { return m_clock; }

    // UsbTransport
    int init() override;
    void exit() override;
    int getDeviceList(std::vector<UsbDevice*>& devices) override;
    void freeDeviceList(std::vector<UsbDevice*>& devices) override;
    int getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out) override;
    int open(UsbDevice* device, UsbDeviceHandle** handle) override;
    void close(UsbDeviceHandle* handle) override;
    int kernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber) override;
    int detachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) override;
    int claimInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int releaseInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int resetDevice(UsbDeviceHandle* handle) override;
    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data,
                     int length, int* transferred, unsigned int timeoutMs) override;

private:
    friend class SimUnit;
    struct Private;
    std::unique_ptr<Private> d;
    Clock* m_clock;
};

} // namespace sim
