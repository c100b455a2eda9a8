#pragma once

// A simulated USB bus with simulated units: a model of the hardware for tests and
// demos. It implements the same transport interface as libusb and is linked only
// into test executables.

#include "clock.h"
#include "simchip.h"
#include "simflash.h"
#include "simradioupgrade.h"
#include "simupgrade.h"
#include "usbtransport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QStringList>
#include <QWaitCondition>

#include <functional>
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

    // Stops the clock: steadyMs() stands still and sleeps and waits do not run down
    // until release(), so a test can act while the device code waits, at any load.
    void hold();
    void release();

    // The clock to give the link library. Its waits run on this clock, but one that
    // runs out while an answer is still on its way to the library (see
    // setDeliveryPending) stops the clock and goes on waiting for it, for up to
    // kLateReaderRealMs real ms. At a high speed-up a library wait lasts a real
    // millisecond or two, less than a starved reader thread may need to hand on an
    // answer the simulated chip has already sent. A wait that reaches the limit
    // found a reader that stalled, not a slow one: it ends the test (qFatal).
    Clock* library() { return &m_library; }
    static constexpr qint64 kLateReaderRealMs = 10000;

    // Whether the simulation holds an answer that a reader thread has yet to hand to
    // the library; called without locks of the caller held. Null: never.
    void setDeliveryPending(std::function<bool()> pending);
    // Library waits now waiting, with the clock stopped, for such an answer.
    int deliveryWaits() const;

private:
    class LibraryClock final : public Clock
    {
    public:
        explicit LibraryClock(FastClock* clock) : m_clock(clock) {}
        qint64 steadyMs() const override { return m_clock->steadyMs(); }
        qint64 utcSeconds() const override { return m_clock->utcSeconds(); }
        void sleepMs(qint64 ms) override { m_clock->sleepMs(ms); }
        bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
        {
            return m_clock->libraryWait(condition, mutex, ms);
        }

    private:
        FastClock* m_clock;
    };

    qint64 elapsedNs() const;
    bool isHeld() const;
    void stop();
    void resume();
    bool libraryWait(QWaitCondition& condition, QMutex& mutex, qint64 ms);
    bool deliveryPending(QMutex& callerMutex);

    double m_speedup;
    QElapsedTimer m_timer;
    mutable QMutex m_holdMutex;
    bool m_held = false;        // by hold()
    int m_stops = 0;            // library waits still waiting for an answer on its way
    std::function<bool()> m_deliveryPending;
    LibraryClock m_library{this};
    qint64 m_heldAtNs = 0;   // clock position (real ns) while held
    qint64 m_pausedNs = 0;   // real ns spent held, not counted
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
        Late,         // the usual answer, state effects included, readable only after `delayMs`;
                      // with `splitAt` its first `splitAt` bytes come at once
    };
    Kind kind = Status;
    quint8 status = 0;
    QByteArray data;
    // For answers: readable only after this many clock ms. The controller runs one
    // command at a time, so a later command's answer never comes before it.
    int delayMs = 0;
    int splitAt = -1;          // for Late: bytes of the answer that are not delayed (-1: none)
    QList<QByteArray> before;  // raw IN transfers queued ahead of the answer (stale or foreign frames)
    int times = -1;
    int after = 0;             // this many frames of the command get their usual answer first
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
    // A library unit's chip is also relayed between 54 and 55 (the library's
    // persistent connection) and between 62 and 52 (its upgrade).
    bool sessionRelay = false;
    bool upgradeRelay = false;
    bool lutOn = false;
    bool splitScreen = false;
    int unpairCount = 0;
    int videoRestarts = 0;     // command 39
    // The console's cells: command 6 reads [02 00 cell 01 00] answer a cell, writes
    // [01 01 cell n data] store it and answer it read back. Script 6 to answer otherwise.
    QMap<int, QByteArray> consoleCells;
    QList<QByteArray> storageCommits;  // command 8 payloads, in order
    QByteArray consoleData;            // command 26 stores it, command 27 answers it
    int pairModeCount = 0;     // command 42

    // Wired pairing. The contents of the registration info and of the pairing code
    // are the unit's own; they are only passed on between units.
    int registrationPrepares = 0;     // command 112
    QByteArray registrationInfo = QByteArrayLiteral("REGINFO");  // command 114 answers it, at most 97 bytes
    QList<QByteArray> registrationInfoReceived;  // command 115 payloads, in order
    quint8 registrationAcceptStatus = 0;         // command 115 answers it; 0 accepted
    // Command 116 answers these in order, then 4 (done) for ever. 0 still running.
    QList<quint8> registrationStatuses;
    int registrationPolls = 0;        // command 116
    int registrationEnds = 0;         // command 118
    QList<QByteArray> pairingCodesReceived;      // command 121 payloads, in order
    // Command 122 answers these bytes as they are (6 on a sound unit).
    QByteArray pairingCode = QByteArray::fromHex("C0DE01020304");
};

// The unit's radio module: what it answers to radio frames (AA BB cmd L payload xor),
// whether reached behind the controller's pass-through or attached on its own.
// A library-model unit has no such module; a test's fake link library answers its
// region (api 87), version and side (1 TX) from this state (see SimBus::unitFor).
struct RadioState {
    int side = 1;                                 // 0x7A: 1 TX, 2 RX
    quint8 version[3] = {3, 52, 1};               // 0xE2
    quint8 infoBlock[4] = {0x21, 0x07, 0x05, 0x01};  // 0x1D at 0x0010
    QByteArray osdName = QByteArrayLiteral("PYLO TX");  // 0x1C / 0x1D at 0x3050, 30 bytes
    // 0xD2 / 0x8B, by cell number: region, quality mode and the two channel lists.
    QMap<int, QByteArray> storage = {{1, QByteArray(1, char(10))}, {0x7C, QByteArray(1, char(0))},
                                     {0x7F, QByteArray(28, char(0))}, {0x76, QByteArray(28, char(0))}};
    // 0x03 get / set, by API id: region, channel option and list, name, modes.
    QMap<int, QByteArray> api = {{87, QByteArray(1, char(10))}, {93, QByteArray(1, char(0))},
                                 {363, QByteArray::fromHex("0102")}, {346, QByteArrayLiteral("PYLO TX")},
                                 {76, QByteArray(1, char(0))}, {89, QByteArray(1, char(0))}};
    QList<int> irKeys;                            // 0x20, in the order received
    int pairModeCount = 0;                        // 0x2A
    int restoreCount = 0;                         // 0x8A and 0xD3
    int restartCount = 0;                         // 0xFF
    // API id 361: [1, 0] switches the trace output off, [0, 0] on.
    bool traceOutput = true;
    int traceSwitches = 0;                        // 361 set frames received, answered or not

    // Wired pairing through API ids 400 to 403; packet contents are the unit's own.
    int registrationStarts = 0;                   // 400 set
    // 401 get answers these in order, the last one repeating; at most 125 bytes each.
    QList<QByteArray> registrationPackets = {QByteArrayLiteral("REGPACKET")};
    QList<int> packetRequests;                    // 401: the request byte of each get (-1: none)
    QList<QByteArray> packetsReceived;            // 402 set: the packets, in order
    // 403 get answers these in order, the last one repeating (3 paired, 2 holds a
    // packet, 6 checksum error, 0/4/5/11 failed, others: ask the peer).
    QList<quint8> registrationStatuses = {3};
    int statusReads = 0;                          // 403 gets answered
};

// How the radio treats one command byte (and, for 0x03, optionally one API id).
// Consumed in order; `times` -1 applies forever.
struct RadioRule {
    enum Kind {
        Nak,             // a status-2 frame instead of the answer
        Silence,         // no answer
        ForeignFirst,    // an answer echoing `foreignEcho` first, in the same transfer
        TraceBefore,     // a trace frame of `traceRecords` records first, in the same transfer
        SplitTrace,      // a trace frame split over two transfers, then the answer
        OverLong,        // the length byte claims `overLength` bytes but fewer follow
        Payload,         // answer with exactly `payload`
        Length8E,        // the length byte is 0x8E and no payload follows
        Unplug,          // the whole unit vanishes when the frame arrives; no answer
        Garbage,         // the IN transfer is exactly `payload`, which need not be a frame
    };
    Kind kind = Nak;
    int apiId = -1;       // for command 0x03: only this API id (-1 any)
    int cell = -1;        // for commands 0x8B and 0xD2: only this storage cell (-1 any)
    quint8 foreignEcho = 0x7A;
    int traceRecords = 2;
    int overLength = 200;
    QByteArray payload;
    int delayMs = 0;
    int times = -1;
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
    // Where it sits: every unit has a root hub port of bus 1 of its own, and keeps it
    // over unplugs and restarts; every plug gets a new address. A unit can be moved to
    // another port only while unplugged (a port holds one plug: a clash ends the test).
    int port() const;
    void moveToPort(int port);
    // The address of the current plug (2 to 127: 1 is the root hub's); 0 while unplugged.
    int address() const;

    // Unplugs itself after `frames` more complete OUT frames.
    void unplugAfterFrames(int frames);
    // Command 21 makes the unit re-enumerate after `delayMs` (negative: never comes back).
    void setRestartOnUpgradeEnd(bool enabled, int delayMs = 1000);
    // Runs `hook` once, as the unit vanishes for its next restart after command 21. It runs
    // under the bus lock, so it may only set flags (FastClock::hold, say).
    void onNextRestart(std::function<void()> hook);
    // Runs `hook` once, under the bus lock, when the `nth` frame of `command` from now
    // arrives, before it is answered; it may only set flags. With FastClock::hold it
    // keeps the unit at that frame, as long as its answer takes clock time.
    void onFrame(quint8 command, int nth, std::function<void()> hook);

    void script(quint8 command, const CommandRule& rule);
    void clearScripts();

    // The image upgrades (simupgrade.h): the data pieces of each component's last
    // session, what its start command announced (-1: nothing yet), how many end
    // commands found the image whole, the version a whole image brings (applied at
    // its end command) and the time its start command takes to answer.
    QByteArray receivedImage(ImageComponent component) const;
    int announcedImageCrc() const;
    qint64 announcedImageLength(ImageComponent component) const;
    int goodImageEnds(ImageComponent component) const;
    void setVersionAfterImage(ImageComponent component, const QByteArray& version);
    void setImageStartDelay(ImageComponent component, int delayMs);
    void withImageSessions(const std::function<void(ImageSessions&)>& use) const;
    // The preset flash and the live LUT upload (simflash.h): 80 to 86 and 106 to 108.
    // Scripts still take precedence: Silence for a failed or lost command, a short
    // Data answer for 85, Unplug with `after` for a unit lost part way through a write.
    void withPresetFlash(const std::function<void(PresetFlash&)>& use) const;
    QByteArray flash(quint32 address, int length) const;
    void loadFlash(quint32 address, const QByteArray& bytes);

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
    // The bus clock's steadyMs() when each of those frames was complete, in order.
    QList<qint64> frameTimes() const;
    // Command numbers of the reassembled frames, in order.
    QList<int> commands() const;
    void clearLogs();

    // The wireless chip of a library-model unit (model 1856, 1857 or above 2100),
    // reached while any of the controller's three relays holds. Its bytes reach
    // the host as channel frames 12 34 <channel> lenH lenL payload.
    SimChip& chip();
    // The link rate the last baud frame (12 34 80 / 12 34 81) set.
    int linkBaud() const;
    // The next IN read that finds bytes gets only the first `bytes` of them and
    // ends with UsbErrorTimeout; the rest comes with the reads after it.
    void timeOutNextReadAfter(int bytes);

    // The radio module of this unit (behind the controller, or the bare module).
    RadioState radioState() const;
    void setRadioState(const RadioState& state);
    void scriptRadio(quint8 command, const RadioRule& rule);
    void clearRadioScripts();
    // Every radio frame the module received, byte for byte, in order.
    QList<QByteArray> radioFrames() const;
    // The bus clock's steadyMs() when each of those frames was complete, in order.
    QList<qint64> radioFrameTimes() const;
    // Command bytes of those frames; for 0x03 frames see radioApiIds().
    QList<int> radioCommands() const;
    // API ids of the 0x03 frames received, with 1 (set) or 2 (get) as `operations`.
    QList<int> radioApiIds(QList<int>* operations = nullptr) const;
    // A bare module vanishes on 0xFF and is plugged again after this many clock ms
    // (negative: never comes back). Default 3000.
    void setRadioRestartDelay(int delayMs);
    // A bare module that takes 0xFF and never restarts: it stays at its address.
    void setRadioIgnoresRestart(bool ignores);
    // Runs `hook` once, under the bus lock, as the bare module vanishes for its next
    // restart (or, ignoring it, would); it may only set flags (FastClock::hold, say).
    void onNextRadioRestart(std::function<void()> hook);
    // The module sends trace frames without end, a new one each time the host reads.
    void setTraceStream(bool on);
    // The module's bootloaders: what they answer and what they received.
    RadioUpgradeState radioUpgrade() const;
    void setRadioUpgrade(const RadioUpgradeState& state);

    // The `n`th complete frame from now, whatever its command, gets `rule` (its
    // `times` and `after` unused) instead of its usual answer or script. With
    // `fromCommand` the count starts at the next frame of that command, which is
    // the first. n <= 0 disarms. One fault at a time; it runs once.
    void faultAtFrame(int n, const CommandRule& rule, int fromCommand = -1);
    // The same for the frames the radio module receives.
    void faultAtRadioFrame(int n, const RadioRule& rule, int fromCommand = -1);

private:
    friend class SimBus;
    SimUnit(SimBus* bus, Identity identity, const ControllerState& state);
    struct Private;
    std::unique_ptr<Private> d;
    SimBus* m_bus;
};

// As a host controller: a bulk transfer goes through only on a handle that holds
// the unit's interface (UsbErrorNotFound otherwise), a read waiting when its handle
// closes or its interface is released ends at once with UsbErrorIo (cancelled), one
// waiting when the unit goes away with UsbErrorNoDevice. Any call on a handle that
// close() took back, which libusb would make on freed memory, ends the test.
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
    // The unit behind a handle that open() gave and close() has not yet taken back
    // (also after the unit left the bus); null for any other pointer. A fake link
    // library uses it to answer each unit from its own state, and can check from
    // state().passThrough that the call came between commands 49 and 50.
    SimUnit* unitFor(UsbDeviceHandle* handle) const;
    // Opens `unit` and claims its controller interface as the worker does; null when
    // it cannot.
    UsbDeviceHandle* openClaimed(SimUnit* unit);

    // IN reads waiting on the device behind `handle`, as a test sees their order build up.
    int waitingInReads(UsbDeviceHandle* handle) const;

    // As a platform whose USB library cannot say where a device is plugged: descriptors
    // carry no port numbers (bus and address still).
    void setPortsReported(bool reported);

    // Library-level failures.
    void failInit(int code);
    void failDeviceList(int code, int times = -1);

    // "open", "close", "claim 1", "release 1", "reset", "detach 1" … with the unit's
    // index in units(), e.g. "0 claim 1".
    QStringList calls() const;
    void clearCalls();
    // How often the bus has been listed, failed listings too.
    int deviceListings() const;

    // The clock every IN wait and scripted delay runs on.
    Clock* clock() const { return m_clock; }

    // UsbTransport
    int init() override;
    void exit() override;
    QString resultText(int result) const override;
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
