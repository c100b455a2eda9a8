#include "simbus.h"

#include "simradio.h"

#include "pylomodels.h"

#include <QDebug>
#include "simlock.h"
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace sim {

namespace {

constexpr quint8 SimBusNumber = 1;
constexpr quint16 AtmelVendor = 0x03EB;
constexpr quint16 ControllerProduct = 0x2FDE;
constexpr quint16 RadioVendor = 0x22CA;
constexpr quint16 RadioProduct = 0x1111;
constexpr quint16 ControllerRelease = 0x0100;
constexpr quint16 DfuRelease = 0x0004;

// Wired pairing: the registration info's size limit and command 116's "done".
constexpr int RegistrationInfoLimit = 97;
constexpr quint8 RegistrationDone = 4;

// libusb would block for ever on a zero time-out; a test must not.
constexpr qint64 ForeverReadLimitRealMs = 60000;
// A reader that has not come back for another read this long has stopped reading.
constexpr qint64 ReaderGoneRealMs = 2000;

// The controller's chip stream: payloads of at most 511 bytes, sent in pieces of
// one full-speed bulk packet.
constexpr int ChipFrameLimit = 511;
constexpr int BulkPacketSize = 64;
constexpr quint8 BaudFastCommand = 0x80;
constexpr quint8 BaudSlowCommand = 0x81;

// A bare radio module that answered 0xFF restarts at the latest this long after the
// answer is ready, whether or not the host read it (the host waits 10 s for it).
constexpr qint64 RadioRestartLatestMs = 10000;

struct DeviceRecord;

struct HandleRecord {
    DeviceRecord* device;
    // Set by close(). The record stays until the bus goes, so a call that still
    // holds the pointer is caught instead of reading freed memory.
    bool closed = false;
};

// One enumeration of a unit. Kept until the bus goes away, so device lists and
// handles of an earlier enumeration never dangle.
struct DeviceRecord {
    SimUnit* unit;
    int unitIndex;
    Identity identity;
    bool alive = true;
    // Where this enumeration sat: bus 1, the unit's port, an address of its own.
    quint8 port = 0;
    quint8 address = 0;
    QMap<int, HandleRecord*> claims;  // interface -> handle holding it
    // IN reads waiting on the endpoint, first submitted first: as on a host
    // controller, a queued transfer goes to the oldest read.
    QList<quint64> inReaders;
};

struct Failure {
    int code = 0;
    int times = 0;

    // The code to fail this call with, or 0 to let it through.
    int take()
    {
        if (code == 0 || times == 0)
            return 0;
        if (times > 0)
            --times;
        return code;
    }
};

struct InTransfer {
    QByteArray data;
    qint64 readyAtMs = 0;
    bool restartAfterRead = false;  // the answer to command 21 on a restarting unit
    bool radioRestartAfterRead = false;  // a bare radio module's answer to 0xFF
    // The controller's own answers leave in the order it made them; the chip's
    // channel frames are relayed as they come.
    bool ordered = true;
};

DeviceRecord* recordOf(UsbDevice* device) { return reinterpret_cast<DeviceRecord*>(device); }
HandleRecord* recordOf(UsbDeviceHandle* handle) { return reinterpret_cast<HandleRecord*>(handle); }

int claimableInterface(Identity identity)
{
    switch (identity) {
    case Identity::Controller: return 1;
    case Identity::RadioModule: return 0;
    case Identity::DfuBootloader: return -1;
    }
    return -1;
}

UsbDeviceDescriptor descriptorOf(Identity identity)
{
    UsbDeviceDescriptor out;
    switch (identity) {
    case Identity::Controller:
        out.vendorId = AtmelVendor;
        out.productId = ControllerProduct;
        out.bcdDevice = ControllerRelease;
        break;
    case Identity::DfuBootloader:
        out.vendorId = AtmelVendor;
        out.productId = ControllerProduct;
        out.bcdDevice = DfuRelease;
        break;
    case Identity::RadioModule:
        out.vendorId = RadioVendor;
        out.productId = RadioProduct;
        out.bcdDevice = 0;
        break;
    }
    out.deviceClass = 0;
    return out;
}

QByteArray answerFrame(quint8 command, const QByteArray& data)
{
    QByteArray frame;
    frame.reserve(5 + data.size());
    frame.append(char(0x12)).append(char(0x34)).append(char(command));
    frame.append(char((data.size() >> 8) & 0xFF)).append(char(data.size() & 0xFF));
    frame.append(data);
    return frame;
}

QByteArray bytesOf(const quint8* data, int size)
{
    return QByteArray(reinterpret_cast<const char*>(data), size);
}

QByteArray status(quint8 value) { return QByteArray(1, char(value)); }

// Commands whose answer is a one-byte status and that change nothing we model.
bool isPlainStatusCommand(quint8 command)
{
    static const std::set<quint8> commands = {17, 18, 19, 33, 34, 35, 65, 66, 67};
    return commands.count(command) != 0;
}

// What the controller answers to `command` when nothing is scripted; applies
// the command's effect on `state`.
QByteArray defaultAnswer(ControllerState& state, quint8 command, const QByteArray& payload)
{
    switch (command) {
    case 1:
        return status(0);
    case 2: {
        QByteArray out;
        for (int shift = 0; shift < 32; shift += 8)
            out.append(char((state.serial >> shift) & 0xFF));
        out.append(char(state.revision));
        return out;
    }
    case 3:
        if (payload.isEmpty())
            return status(state.fanMode);
        state.fanMode = quint8(payload.at(0));
        return {};
    case 4:
        if (payload.isEmpty())
            return status(state.audioPhase);
        state.audioPhase = quint8(payload.at(0));
        return {};
    case 16: return bytesOf(state.controllerVersion, 2);
    case 32: return bytesOf(state.videoProcessorVersion, 3);
    case 64: return bytesOf(state.usbDriverVersion, 3);
    case 77: return bytesOf(state.bleVersion, 2);
    case 40: return status(state.lutSize);
    case 22:
        std::memset(state.userSignature, 0, sizeof state.userSignature);
        std::memcpy(state.userSignature, payload.constData(),
                    std::min<size_t>(sizeof state.userSignature, size_t(payload.size())));
        return {};
    case 23:
        state.hardwareRevision = payload;
        return {};
    case 39:
        ++state.videoRestarts;
        return status(0);
    case 6: {
        if (payload.size() < 4)
            return status(1);
        const int cell = quint8(payload.at(2));
        if (quint8(payload.at(0)) == 1)
            state.consoleCells.insert(cell, payload.mid(4, quint8(payload.at(3))));
        return state.consoleCells.value(cell);
    }
    case 8:
        state.storageCommits << payload;
        return status(0);
    case 26:
        state.consoleData = payload;
        return status(0);
    case 27:
        return state.consoleData;
    case 42:
        ++state.pairModeCount;
        return status(0);
    case 49:
        state.passThrough = true;
        return {};
    case 50:
        state.passThrough = false;
        return {};
    case 54:
        state.sessionRelay = true;
        return {};
    case 55:
        state.sessionRelay = false;
        return {};
    case 62:
        state.upgradeRelay = true;
        return {};
    case 52:
        state.upgradeRelay = false;
        return {};
    case 96:
        state.lutOn = true;
        return status(0);
    case 97:
        state.lutOn = false;
        return status(0);
    case 98:
        state.splitScreen = true;
        return status(0);
    case 120:
        ++state.unpairCount;
        return status(0);
    case 112:
        ++state.registrationPrepares;
        return status(0);
    case 114:
        return state.registrationInfo.left(RegistrationInfoLimit);
    case 115:
        state.registrationInfoReceived << payload;
        return status(state.registrationAcceptStatus);
    case 116:
        ++state.registrationPolls;
        return status(state.registrationStatuses.isEmpty() ? RegistrationDone
                                                           : state.registrationStatuses.takeFirst());
    case 118:
        ++state.registrationEnds;
        return status(0);
    case 121:
        state.pairingCodesReceived << payload;
        return status(0);
    case 122:
        return state.pairingCode;
    default:
        return isPlainStatusCommand(command) ? status(0) : QByteArray();
    }
}

} // namespace

struct SimUnit::Private {
    int index = 0;
    Identity identity;      // of the current (or last) enumeration
    Identity nextIdentity;  // what the next plug enumerates as
    int port = 0;           // the root hub port it is plugged into, kept over restarts
    ControllerState state;
    DeviceRecord* device = nullptr;  // current enumeration; null while unplugged

    bool plugBackPending = false;
    qint64 plugBackAtMs = 0;

    int unplugAfterFrames = -1;
    // faultAtFrame: frames left until the fault (0: none), and the command that
    // starts the count (-1: counting).
    int faultFrames = 0;
    int faultFromCommand = -1;
    CommandRule faultRule;
    bool restartOnUpgradeEnd = false;
    int restartDelayMs = 1000;
    bool restartPending = false;  // answered command 21 and about to vanish
    std::function<void()> restartHook;  // run once at the next of those restarts
    std::function<void()> radioRestartHook;  // run once as a bare module next restarts
    bool radioIgnoresRestart = false;         // a bare module takes 0xFF and stays as it is
    // onFrame: the command, the frames of it still to come, the hook.
    int frameHookCommand = -1;
    int frameHookFrames = 0;
    std::function<void()> frameHook;

    QMap<int, QList<CommandRule>> rules;
    ImageSessions images;
    PresetFlash presetFlash;
    bool kernelDriverActive = false;
    Failure openFailure;
    Failure claimFailure;
    Failure descriptorFailure;

    QList<QByteArray> outTransfers;
    QList<QByteArray> frames;
    QList<qint64> frameTimes;
    QList<int> commands;

    QByteArray partialFrame;
    QList<InTransfer> in;
    int readsWaiting = 0;  // IN reads in progress on the unit
    QElapsedTimer lastReadEnd;  // real time since a read on the unit returned

    // The radio behind the controller or on its own link; reachable only while the
    // unit enumerates as one of those two.
    std::unique_ptr<RadioModel> radio{new RadioModel};
    bool radioRestartPending = false;  // a bare module answered 0xFF and is about to vanish
    qint64 radioRestartAtMs = 0;

    // The wireless chip. Its output can come from any thread (a test's emit*), so
    // it is framed into a queue of its own and moved into `in` under the bus lock.
    SimChip chip;
    std::atomic<bool> chipRelayed{false};  // mirrors chipRelaying() for the chip's output
    QMutex chipOutMutex;
    QList<QByteArray> chipOut;
    int linkBaud = SimChip::kBaseBaud;
    int timeOutAfterBytes = -1;

    Private(Identity id, const ControllerState& s) : identity(id), nextIdentity(id), state(s) {}

    bool libraryUnit() const
    {
        return identity == Identity::Controller && modelFeatures(modelCodeFromSerial(state.serial)).libraryRadio;
    }
    bool chipRelaying() const
    {
        return libraryUnit() && (state.passThrough || state.sessionRelay || state.upgradeRelay);
    }
    void updateChipRelay() { chipRelayed.store(chipRelaying()); }

    // The chip's output as the controller sends it up: channel frames, in bulk packets.
    void chipOutput(int channel, const QByteArray& bytes)
    {
        if (!chipRelayed.load() || bytes.isEmpty())
            return;
        QByteArray stream;
        for (int at = 0; at < bytes.size(); at += ChipFrameLimit) {
            const QByteArray payload = bytes.mid(at, ChipFrameLimit);
            stream.append(char(0x12)).append(char(0x34)).append(char(channel));
            stream.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
            stream.append(payload);
        }
        QMutexLocker lock(&chipOutMutex);
        for (int at = 0; at < stream.size(); at += BulkPacketSize)
            chipOut.append(stream.mid(at, BulkPacketSize));
    }
};

struct SimBus::Private {
    explicit Private(Clock* c) : clock(c) {}

    Clock* clock;
    mutable QMutex mutex;
    QWaitCondition inChanged;  // IN queued, a unit came or went, or a reader left
    quint64 nextReader = 0;
    std::vector<std::unique_ptr<SimUnit>> units;
    std::vector<std::unique_ptr<DeviceRecord>> devices;
    std::map<HandleRecord*, std::unique_ptr<HandleRecord>> handles;  // open, by the address open() gave out
    std::vector<std::unique_ptr<HandleRecord>> closedHandles;
    int initFailure = 0;
    Failure listFailure;
    int listings = 0;
    QStringList calls;
    int lastAddress = 0;  // as a host controller hands them out: the next free one up
    bool portsReported = true;

    qint64 now() const { return clock->steadyMs(); }

    // An IN transfer that is ready while a reader is on the unit: in a read, or
    // between two reads (the last one returned moments ago). The reader thread has
    // not taken it yet.
    bool deliveryPending()
    {
        SimLocker lock(&mutex);
        const qint64 t = now();
        for (const auto& unit : units) {
            const QElapsedTimer& last = unit->d->lastReadEnd;
            if (unit->d->readsWaiting == 0 && (!last.isValid() || last.elapsed() > ReaderGoneRealMs))
                continue;
            if (nextTransfer(unit->d->in, t) >= 0) {
                // A reader that looked before the clock stopped may be waiting for a
                // time that stopped clock never reaches; the transfer is ready, so the
                // host controller completes it.
                inChanged.wakeAll();
                return true;
            }
        }
        return false;
    }

    // The record behind a handle open() gave out. With libusb a call on a handle
    // that close() took back reads freed memory; here it ends the test.
    HandleRecord* handleOf(UsbDeviceHandle* handle, const char* call) const
    {
        HandleRecord* h = recordOf(handle);
        if (handles.count(h) != 0)
            return h;
        for (const auto& closed : closedHandles) {
            if (closed.get() == h)
                qFatal("SimBus: %s on a handle that was closed", call);
        }
        qFatal("SimBus: %s on a handle that open() never gave out", call);
        return nullptr;
    }

    // Whether `handle` holds the interface its unit's endpoints belong to. libusb
    // refuses a transfer on an interface the handle has not claimed (not found).
    static bool holdsInterface(const HandleRecord* handle)
    {
        const DeviceRecord* device = handle->device;
        const int number = claimableInterface(device->identity);
        return !handle->closed && number >= 0 && device->claims.value(number) == handle;
    }

    // The queued transfer the next read takes at `t`, or -1: the first that is ready,
    // but never an answer queued behind one still on its way.
    static int nextTransfer(const QList<InTransfer>& in, qint64 t)
    {
        bool answerPending = false;
        for (int i = 0; i < in.size(); ++i) {
            if (in.at(i).ordered && answerPending)
                continue;
            if (in.at(i).readyAtMs <= t)
                return i;
            answerPending = answerPending || in.at(i).ordered;
        }
        return -1;
    }

    void log(const DeviceRecord* device, const QString& what, int rc)
    {
        calls << QStringLiteral("%1 %2%3").arg(device->unitIndex).arg(what,
                                                rc < 0 ? QStringLiteral(" failed") : QString());
    }

    SimUnit* addUnit(SimBus* bus, Identity identity, const ControllerState& state)
    {
        units.emplace_back(new SimUnit(bus, identity, state));
        SimUnit* unit = units.back().get();
        unit->d->index = int(units.size()) - 1;
        // Each new unit gets a port no other unit has, plugged or not; a test may move it.
        int port = 1;
        while (std::any_of(units.begin(), units.end(), [port](const std::unique_ptr<SimUnit>& other) {
            return other->d->port == port;
        }))
            ++port;
        unit->d->port = port;
        plug(unit);
        return unit;
    }

    // Brings back units whose re-enumeration time has come. Run at the start of
    // every bus call and inside IN waits, so the timing follows the clock alone.
    void advance()
    {
        const qint64 t = now();
        for (auto& unit : units)
            drainChip(unit->d.get());
        for (auto& unit : units) {
            if (unit->d->plugBackPending && t >= unit->d->plugBackAtMs)
                plug(unit.get());
            if (unit->d->radioRestartPending && t >= unit->d->radioRestartAtMs)
                restartRadioModule(unit.get());
        }
    }

    void drainChip(SimUnit::Private* u)
    {
        QList<QByteArray> out;
        {
            QMutexLocker lock(&u->chipOutMutex);
            out.swap(u->chipOut);
        }
        if (!u->device)
            return;
        for (const QByteArray& transfer : out)
            u->in.append(InTransfer{transfer, now(), false, false, false});
        if (!out.isEmpty())
            inChanged.wakeAll();
    }

    // Whether another unit than `except` holds `port`, plugged or about to come back.
    bool portTaken(int port, const SimUnit* except) const
    {
        for (const auto& other : units) {
            const SimUnit::Private* o = other->d.get();
            if (other.get() != except && o->port == port && (o->device || o->plugBackPending))
                return true;
        }
        return false;
    }

    // Address 1 is the root hub's: units get 2 to 127.
    quint8 nextAddress()
    {
        for (int step = 0; step < 126; ++step) {
            const int address = lastAddress >= 2 && lastAddress < 127 ? lastAddress + 1 : 2;
            lastAddress = address;
            bool used = false;
            for (const auto& unit : units)
                used = used || (unit->d->device && unit->d->device->address == address);
            if (!used)
                return quint8(address);
        }
        qFatal("SimBus: no free address on the bus");
        return 0;
    }

    void plug(SimUnit* unit)
    {
        SimUnit::Private* u = unit->d.get();
        u->plugBackPending = false;
        if (u->device)
            return;
        // One port holds one plug, as on a real hub.
        if (portTaken(u->port, unit))
            qFatal("SimBus: unit %d plugged into port %d, which another unit holds", u->index, u->port);
        u->identity = u->nextIdentity;
        devices.emplace_back(new DeviceRecord{unit, u->index, u->identity, true, quint8(u->port), nextAddress(), {}, {}});
        u->device = devices.back().get();
        // A fresh power-up: nothing half-received, nothing queued, not relaying.
        u->partialFrame.clear();
        u->in.clear();
        u->restartPending = false;
        u->radioRestartPending = false;
        u->radio->reset();
        u->state.passThrough = false;
        u->state.sessionRelay = false;
        u->state.upgradeRelay = false;
        u->updateChipRelay();
        {
            QMutexLocker lock(&u->chipOutMutex);
            u->chipOut.clear();
        }
        inChanged.wakeAll();
    }

    void unplug(SimUnit* unit)
    {
        SimUnit::Private* u = unit->d.get();
        u->plugBackPending = false;
        u->restartPending = false;
        u->radioRestartPending = false;
        if (!u->device)
            return;
        u->device->alive = false;
        u->device->claims.clear();
        u->device = nullptr;
        u->partialFrame.clear();
        u->in.clear();
        inChanged.wakeAll();
    }

    // Vanishes now; back after `delayMs` (negative: never).
    void reenumerate(SimUnit* unit, int delayMs)
    {
        unplug(unit);
        if (delayMs < 0)
            return;
        unit->d->plugBackPending = true;
        unit->d->plugBackAtMs = now() + delayMs;
        advance();
    }

    void restartAfterUpgradeEnd(SimUnit* unit)
    {
        if (unit->d->restartHook) {
            const std::function<void()> hook = std::move(unit->d->restartHook);
            unit->d->restartHook = nullptr;
            hook();
        }
        reenumerate(unit, unit->d->restartDelayMs);
    }

    void restartRadioModule(SimUnit* unit)
    {
        if (unit->d->radioRestartHook) {
            const std::function<void()> hook = std::move(unit->d->radioRestartHook);
            unit->d->radioRestartHook = nullptr;
            hook();
        }
        if (unit->d->radioIgnoresRestart)
            return;
        reenumerate(unit, unit->d->radio->restartDelayMs);
    }

    // Trace frames come whenever the host reads on a link the radio is reached through.
    bool tracing(const SimUnit::Private* u) const
    {
        if (!u->radio->traceStream)
            return false;
        return u->identity == Identity::RadioModule
            || (u->identity == Identity::Controller && u->state.passThrough);
    }

    void queueIn(SimUnit::Private* u, const QByteArray& data, qint64 delayMs,
                 bool restartAfterRead = false)
    {
        u->in.append(InTransfer{data, now() + std::max<qint64>(delayMs, 0), restartAfterRead});
        inChanged.wakeAll();
    }

    class UnitSink final : public RadioModel::Sink
    {
    public:
        UnitSink(SimBus::Private* bus, SimUnit* unit) : m_bus(bus), m_unit(unit) {}
        void queueIn(const QByteArray& transfer, qint64 delayMs) override
        {
            m_bus->queueIn(m_unit->d.get(), transfer, delayMs);
        }
        void restartAfterLastIn() override
        {
            SimUnit::Private* u = m_unit->d.get();
            // Behind the controller only the radio restarts; the USB link stays.
            if (u->identity != Identity::RadioModule || !u->device)
                return;
            if (u->in.isEmpty()) {
                m_bus->restartRadioModule(m_unit);
                return;
            }
            u->in.last().radioRestartAfterRead = true;
            u->radioRestartPending = true;
            u->radioRestartAtMs = u->in.last().readyAtMs + RadioRestartLatestMs;
        }
        void unplugUnit() override { m_bus->unplug(m_unit); }

    private:
        SimBus::Private* m_bus;
        SimUnit* m_unit;
    };

    void toRadio(SimUnit* unit, const QByteArray& bytes)
    {
        UnitSink sink(this, unit);
        RadioModel& radio = *unit->d->radio;
        radio.receive(bytes, sink);
        // Every frame these bytes completed arrived now.
        while (radio.frameTimes.size() < radio.frames.size())
            radio.frameTimes << now();
    }

    void receiveOut(SimUnit* unit, const QByteArray& bytes)
    {
        SimUnit::Private* u = unit->d.get();
        switch (u->identity) {
        case Identity::DfuBootloader:
            return;  // has no bulk function; the bytes are only logged
        case Identity::RadioModule:
            // Attached directly: everything is for the radio.
            toRadio(unit, bytes);
            return;
        case Identity::Controller:
            break;
        }

        // Zero-length packets carry nothing: the one ending a frame of a multiple
        // of 64 bytes needs no action, a stray one is just logged.
        if (bytes.isEmpty())
            return;

        if (u->partialFrame.isEmpty() && u->chipRelaying()
            && !(bytes.startsWith("\x12\x34") && u->chip.atPacketBoundary())) {
            // Relaying to the chip, the controller looks for its own frames only
            // between chip packets: inside one, 12 34 is chip data.
            u->chip.receive(bytes);
            drainChip(u);
            return;
        }

        if (u->partialFrame.isEmpty() && !bytes.startsWith("\x12\x34")) {
            // Not a controller frame: while relaying it is for the radio, otherwise
            // the controller drops it. A library unit has no such radio.
            if (u->state.passThrough && !u->libraryUnit())
                toRadio(unit, bytes);
            return;
        }

        u->partialFrame.append(bytes);
        if (u->partialFrame.size() < 5)
            return;
        const int payloadSize = (quint8(u->partialFrame.at(3)) << 8) | quint8(u->partialFrame.at(4));
        const int frameSize = payloadSize + 7;
        if (u->partialFrame.size() < frameSize)
            return;
        // Bytes beyond the declared length are not part of any frame.
        const QByteArray frame = u->partialFrame.left(frameSize);
        u->partialFrame.clear();
        handleFrame(unit, frame);
    }

    void handleFrame(SimUnit* unit, const QByteArray& frame)
    {
        SimUnit::Private* u = unit->d.get();
        const quint8 command = quint8(frame.at(2));
        u->frames << frame;
        u->frameTimes << now();
        u->commands << command;
        if (u->frameHook && command == u->frameHookCommand && --u->frameHookFrames == 0) {
            const std::function<void()> hook = std::move(u->frameHook);
            u->frameHook = nullptr;
            hook();
        }

        if (u->unplugAfterFrames > 0 && --u->unplugAfterFrames == 0) {
            u->unplugAfterFrames = -1;
            unplug(unit);
            return;
        }

        if (u->faultFrames > 0 && (u->faultFromCommand < 0 || u->faultFromCommand == command)) {
            u->faultFromCommand = -1;
            if (--u->faultFrames == 0) {
                if (u->faultRule.kind == CommandRule::Late)
                    usualAnswer(unit, command, frame, u->faultRule);
                else
                    applyRule(unit, command, u->faultRule);
                u->updateChipRelay();
                return;
            }
        }

        if ((command == BaudFastCommand || command == BaudSlowCommand) && u->chipRelaying()) {
            // Switches the link to the chip; the controller does not answer.
            u->linkBaud = command == BaudFastCommand ? SimChip::kQuickBaud : SimChip::kBaseBaud;
            u->chip.setLinkBaud(u->linkBaud);
            return;
        }

        handleCommand(unit, command, frame);
        u->updateChipRelay();
    }

    void handleCommand(SimUnit* unit, quint8 command, const QByteArray& frame)
    {
        SimUnit::Private* u = unit->d.get();
        auto rules = u->rules.find(command);
        if (rules != u->rules.end()) {
            while (!rules->isEmpty() && rules->first().times == 0)
                rules->removeFirst();
            if (!rules->isEmpty() && rules->first().after > 0) {
                --rules->first().after;  // this one still gets the usual answer
            } else if (!rules->isEmpty()) {
                const CommandRule rule = rules->first();
                if (rule.times > 0 && --rules->first().times == 0)
                    rules->removeFirst();
                if (rule.kind == CommandRule::Late)
                    usualAnswer(unit, command, frame, rule);
                else
                    applyRule(unit, command, rule);
                return;
            }
        }
        usualAnswer(unit, command, frame, CommandRule{});
    }

    // The command's own handling; a Late rule holds its answer back.
    void usualAnswer(SimUnit* unit, quint8 command, const QByteArray& frame, const CommandRule& late)
    {
        SimUnit::Private* u = unit->d.get();
        const bool isLate = late.kind == CommandRule::Late;
        auto answer = [&](const QByteArray& answerBytes, qint64 delayMs, bool restart) {
            if (!isLate) {
                queueIn(u, answerBytes, delayMs, restart);
                return;
            }
            const int atOnce = std::clamp(late.splitAt, 0, int(answerBytes.size()));
            if (atOnce > 0)
                queueIn(u, answerBytes.left(atOnce), delayMs);
            queueIn(u, answerBytes.mid(atOnce), delayMs + late.delayMs, restart);
        };

        const QByteArray payload = frame.mid(5, frame.size() - 7);
        if (PresetFlash::handles(command)) {
            const QByteArray data = u->presetFlash.receive(command, payload, modelCodeFromSerial(u->state.serial));
            answer(answerFrame(command, data), 0, false);
            return;
        }
        if (ImageSessions::handles(command)) {
            const ImageSessions::Answer reply = u->images.receive(command, payload, u->state);
            answer(answerFrame(command, reply.data), reply.delayMs, false);
            return;
        }
        const QByteArray data = defaultAnswer(u->state, command, payload);
        if (command == 51 && u->libraryUnit())
            u->chip.restart();
        const bool restart = command == 21 && u->restartOnUpgradeEnd;
        answer(answerFrame(command, data), 0, restart);
        if (restart)
            u->restartPending = true;
    }

    // A scripted rule replaces the command's default handling, state effects included.
    void applyRule(SimUnit* unit, quint8 command, const CommandRule& rule)
    {
        SimUnit::Private* u = unit->d.get();
        switch (rule.kind) {
        case CommandRule::Unplug:
            unplug(unit);
            return;
        case CommandRule::Reenumerate:
            reenumerate(unit, rule.delayMs);
            return;
        case CommandRule::Late:
        case CommandRule::Silence:
        case CommandRule::Status:
        case CommandRule::Data:
        case CommandRule::RawIn:
            break;
        }
        for (const QByteArray& transfer : rule.before)
            queueIn(u, transfer, rule.delayMs);
        switch (rule.kind) {
        case CommandRule::Status:
            queueIn(u, answerFrame(command, status(rule.status)), rule.delayMs);
            break;
        case CommandRule::Data:
            queueIn(u, answerFrame(command, rule.data), rule.delayMs);
            break;
        case CommandRule::RawIn:
            queueIn(u, rule.data, rule.delayMs);
            break;
        default:
            break;
        }
    }

    int write(HandleRecord* handle, const unsigned char* data, int length, int* transferred)
    {
        DeviceRecord* device = handle->device;
        SimUnit* unit = device->unit;
        if (device->alive && unit->d->restartPending) {
            // Restarted right after answering command 21, before anyone read the answer.
            restartAfterUpgradeEnd(unit);
        }
        if (device->alive && unit->d->radioRestartPending)
            restartRadioModule(unit);
        if (!device->alive)
            return UsbErrorNoDevice;
        if (!holdsInterface(handle))
            return UsbErrorNotFound;
        const QByteArray bytes = length > 0
            ? QByteArray(reinterpret_cast<const char*>(data), length)
            : QByteArray();
        unit->d->outTransfers << bytes;
        receiveOut(unit, bytes);
        *transferred = length;
        return UsbSuccess;
    }

    // Hands the read the queued transfer at `i`: whole, cut by a time-out on demand,
    // or split at a buffer of whole packets.
    int deliver(SimUnit* unit, QList<InTransfer>& in, int i, unsigned char* data, int length, int* transferred)
    {
        InTransfer transfer = in.takeAt(i);
        if (unit->d->timeOutAfterBytes >= 0) {
            // The transfer ends by time-out part way; the rest stays queued.
            const int cut = std::min({length, unit->d->timeOutAfterBytes, int(transfer.data.size())});
            unit->d->timeOutAfterBytes = -1;
            if (cut < transfer.data.size()) {
                InTransfer rest = transfer;
                rest.data = transfer.data.mid(cut);
                in.insert(i, rest);
                transfer.restartAfterRead = false;
                transfer.radioRestartAfterRead = false;
            }
            if (cut > 0)
                std::memcpy(data, transfer.data.constData(), size_t(cut));
            *transferred = cut;
            return UsbErrorTimeout;
        }
        if (transfer.data.size() > length && length > 0 && length % BulkPacketSize == 0) {
            // A buffer of whole packets fills and ends the transfer; the rest
            // of the answer comes with the next read, as on the wire.
            InTransfer rest = transfer;
            rest.data = transfer.data.mid(length);
            in.insert(i, rest);
            std::memcpy(data, transfer.data.constData(), size_t(length));
            *transferred = length;
            return UsbSuccess;
        }
        const int copied = std::min(length, int(transfer.data.size()));
        if (copied > 0)
            std::memcpy(data, transfer.data.constData(), size_t(copied));
        *transferred = copied;
        if (transfer.restartAfterRead)
            restartAfterUpgradeEnd(unit);
        if (transfer.radioRestartAfterRead)
            restartRadioModule(unit);
        return transfer.data.size() > length ? UsbErrorOverflow : UsbSuccess;
    }

    // The earliest moment a waiting read has something new to look at.
    qint64 nextWake(const QList<InTransfer>& in, qint64 wakeAt) const
    {
        for (const InTransfer& transfer : in)
            wakeAt = std::min(wakeAt, transfer.readyAtMs);
        for (const auto& other : units) {
            if (other->d->plugBackPending)
                wakeAt = std::min(wakeAt, other->d->plugBackAtMs);
            if (other->d->radioRestartPending)
                wakeAt = std::min(wakeAt, other->d->radioRestartAtMs);
        }
        return wakeAt;
    }

    int read(HandleRecord* handle, unsigned char* data, int length, int* transferred,
             unsigned int timeoutMs)
    {
        // Called with `mutex` held; clock->wait releases it while waiting.
        DeviceRecord* device = handle->device;
        SimUnit* unit = device->unit;
        if (!device->alive)
            return UsbErrorNoDevice;
        if (!holdsInterface(handle))
            return UsbErrorNotFound;
        const bool noTimeout = timeoutMs == 0;
        const qint64 deadline = now() + qint64(timeoutMs);
        QElapsedTimer real;
        real.start();
        struct Waiting {
            int& count;
            QElapsedTimer& end;
            Waiting(int& c, QElapsedTimer& e) : count(c), end(e) { ++count; }
            ~Waiting()
            {
                --count;
                end.start();
            }
        } waiting(unit->d->readsWaiting, unit->d->lastReadEnd);

        const quint64 ticket = ++nextReader;
        device->inReaders.append(ticket);
        struct Leave {
            Private* bus;
            DeviceRecord* device;
            quint64 ticket;
            ~Leave()
            {
                // The read behind this one may now take what is queued.
                if (device->inReaders.removeOne(ticket))
                    bus->inChanged.wakeAll();
            }
        } leave{this, device, ticket};

        for (;;) {
            advance();
            if (!device->alive)
                return UsbErrorNoDevice;
            // Closing the handle or releasing the interface cancels the transfer at
            // once, as the host controller does; libusb reports a cancel as an I/O error.
            if (!holdsInterface(handle))
                return UsbErrorIo;
            const qint64 t = now();
            QList<InTransfer>& in = unit->d->in;
            const bool first = device->inReaders.constFirst() == ticket;
            if (const int i = first ? nextTransfer(in, t) : -1; i >= 0) {
                return deliver(unit, in, i, data, length, transferred);
            }
            if (first && tracing(unit->d.get())) {
                // One fresh frame per read: a host that drains until silence never
                // sees it, yet every read returns and gives up the lock.
                const QByteArray trace = unit->d->radio->traceFrame(2);
                const int copied = std::min(length, int(trace.size()));
                if (copied > 0)
                    std::memcpy(data, trace.constData(), size_t(copied));
                *transferred = copied;
                return trace.size() > length ? UsbErrorOverflow : UsbSuccess;
            }

            if (!noTimeout && t >= deadline)
                return UsbErrorTimeout;
            if (noTimeout && real.elapsed() >= ForeverReadLimitRealMs) {
                qWarning("SimBus: an IN read without time-out gave up after %lld real ms",
                         qint64(ForeverReadLimitRealMs));
                return UsbErrorTimeout;
            }

            const qint64 wakeAt = nextWake(in, noTimeout ? t + 1000 : deadline);
            lockReleasing(&mutex);
            clock->wait(inChanged, mutex, std::max<qint64>(wakeAt - t, 1));
            lockAcquired(&mutex);
        }
    }
};

// ---- SimUnit ----

SimUnit::SimUnit(SimBus* bus, Identity identity, const ControllerState& state)
    : d(new Private(identity, state)), m_bus(bus)
{
    Private* unit = d.get();
    SimBus::Private* owner = bus->d.get();
    d->chip.setOutput([unit, owner](int channel, const QByteArray& bytes) {
        unit->chipOutput(channel, bytes);
        // A reader already waiting has something to read; it moves it in itself.
        owner->inChanged.wakeAll();
    });
}

Identity SimUnit::identity() const
{
    SimLocker lock(&m_bus->d->mutex);
    m_bus->d->advance();
    return d->device ? d->identity : d->nextIdentity;
}

bool SimUnit::isPlugged() const
{
    SimLocker lock(&m_bus->d->mutex);
    m_bus->d->advance();
    return d->device != nullptr;
}

void SimUnit::plug()
{
    SimLocker lock(&m_bus->d->mutex);
    m_bus->d->plug(this);
}

void SimUnit::unplug()
{
    SimLocker lock(&m_bus->d->mutex);
    m_bus->d->unplug(this);
}

void SimUnit::reenumerate(int delayMs, Identity identity)
{
    SimLocker lock(&m_bus->d->mutex);
    d->nextIdentity = identity;
    m_bus->d->reenumerate(this, delayMs);
}

void SimUnit::reenumerate(int delayMs)
{
    SimLocker lock(&m_bus->d->mutex);
    m_bus->d->reenumerate(this, delayMs);
}

void SimUnit::setIdentity(Identity identity)
{
    SimLocker lock(&m_bus->d->mutex);
    d->nextIdentity = identity;
}

int SimUnit::port() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->port;
}

void SimUnit::moveToPort(int port)
{
    SimLocker lock(&m_bus->d->mutex);
    if (d->device || d->plugBackPending)
        qFatal("SimBus: unit %d moved while it is plugged", d->index);
    d->port = port;
}

int SimUnit::address() const
{
    SimLocker lock(&m_bus->d->mutex);
    m_bus->d->advance();
    return d->device ? d->device->address : 0;
}

void SimUnit::unplugAfterFrames(int frames)
{
    SimLocker lock(&m_bus->d->mutex);
    if (frames == 0) {
        m_bus->d->unplug(this);
        d->unplugAfterFrames = -1;
        return;
    }
    d->unplugAfterFrames = frames < 0 ? -1 : frames;
}

void SimUnit::setRestartOnUpgradeEnd(bool enabled, int delayMs)
{
    SimLocker lock(&m_bus->d->mutex);
    d->restartOnUpgradeEnd = enabled;
    d->restartDelayMs = delayMs;
}

void SimUnit::onNextRestart(std::function<void()> hook)
{
    SimLocker lock(&m_bus->d->mutex);
    d->restartHook = std::move(hook);
}

void SimUnit::onFrame(quint8 command, int nth, std::function<void()> hook)
{
    SimLocker lock(&m_bus->d->mutex);
    d->frameHookCommand = command;
    d->frameHookFrames = std::max(nth, 1);
    d->frameHook = std::move(hook);
}

void SimUnit::script(quint8 command, const CommandRule& rule)
{
    SimLocker lock(&m_bus->d->mutex);
    d->rules[command].append(rule);
}

void SimUnit::clearScripts()
{
    SimLocker lock(&m_bus->d->mutex);
    d->rules.clear();
}

void SimUnit::withImageSessions(const std::function<void(ImageSessions&)>& use) const
{
    SimLocker lock(&m_bus->d->mutex);
    use(d->images);
}

void SimUnit::withPresetFlash(const std::function<void(PresetFlash&)>& use) const
{
    SimLocker lock(&m_bus->d->mutex);
    use(d->presetFlash);
}

QByteArray SimUnit::flash(quint32 address, int length) const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->presetFlash.read(address, length);
}

void SimUnit::loadFlash(quint32 address, const QByteArray& bytes)
{
    SimLocker lock(&m_bus->d->mutex);
    d->presetFlash.load(address, bytes);
}

void SimUnit::setKernelDriverActive(bool active)
{
    SimLocker lock(&m_bus->d->mutex);
    d->kernelDriverActive = active;
}

void SimUnit::failOpen(int code, int times)
{
    SimLocker lock(&m_bus->d->mutex);
    d->openFailure = Failure{code, times};
}

void SimUnit::failClaim(int code, int times)
{
    SimLocker lock(&m_bus->d->mutex);
    d->claimFailure = Failure{code, times};
}

void SimUnit::failDescriptor(int code, int times)
{
    SimLocker lock(&m_bus->d->mutex);
    d->descriptorFailure = Failure{code, times};
}

void SimUnit::clearFailures()
{
    SimLocker lock(&m_bus->d->mutex);
    d->openFailure = Failure{};
    d->claimFailure = Failure{};
    d->descriptorFailure = Failure{};
}

ControllerState SimUnit::state() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->state;
}

void SimUnit::setState(const ControllerState& state)
{
    SimLocker lock(&m_bus->d->mutex);
    d->state = state;
    d->updateChipRelay();
}

SimChip& SimUnit::chip()
{
    return d->chip;
}

int SimUnit::linkBaud() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->linkBaud;
}

void SimUnit::timeOutNextReadAfter(int bytes)
{
    SimLocker lock(&m_bus->d->mutex);
    d->timeOutAfterBytes = bytes;
}

QList<QByteArray> SimUnit::outTransfers() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->outTransfers;
}

QList<QByteArray> SimUnit::frames() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->frames;
}

QList<qint64> SimUnit::frameTimes() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->frameTimes;
}

QList<int> SimUnit::commands() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->commands;
}

void SimUnit::clearLogs()
{
    SimLocker lock(&m_bus->d->mutex);
    d->outTransfers.clear();
    d->frames.clear();
    d->frameTimes.clear();
    d->commands.clear();
    d->radio->frames.clear();
    d->radio->frameTimes.clear();
    d->radio->commands.clear();
    d->radio->apiIds.clear();
    d->radio->apiOperations.clear();
}

RadioState SimUnit::radioState() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->radio->state;
}

void SimUnit::setRadioState(const RadioState& state)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radio->state = state;
}

void SimUnit::scriptRadio(quint8 command, const RadioRule& rule)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radio->rules[command].append(rule);
}

void SimUnit::clearRadioScripts()
{
    SimLocker lock(&m_bus->d->mutex);
    d->radio->rules.clear();
}

QList<QByteArray> SimUnit::radioFrames() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->radio->frames;
}

QList<qint64> SimUnit::radioFrameTimes() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->radio->frameTimes;
}

QList<int> SimUnit::radioCommands() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->radio->commands;
}

QList<int> SimUnit::radioApiIds(QList<int>* operations) const
{
    SimLocker lock(&m_bus->d->mutex);
    if (operations)
        *operations = d->radio->apiOperations;
    return d->radio->apiIds;
}

void SimUnit::setRadioRestartDelay(int delayMs)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radio->restartDelayMs = delayMs;
}

void SimUnit::setRadioIgnoresRestart(bool ignores)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radioIgnoresRestart = ignores;
}

void SimUnit::onNextRadioRestart(std::function<void()> hook)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radioRestartHook = std::move(hook);
}

void SimUnit::setTraceStream(bool on)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radio->traceStream = on;
    // A reader already waiting on this link has something to read now.
    m_bus->d->inChanged.wakeAll();
}

RadioUpgradeState SimUnit::radioUpgrade() const
{
    SimLocker lock(&m_bus->d->mutex);
    return d->radio->upgrade.state;
}

void SimUnit::setRadioUpgrade(const RadioUpgradeState& state)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radio->upgrade.state = state;
}

// ---- SimBus ----

SimBus::SimBus(Clock* clock)
    : d(new Private(clock)), m_clock(clock)
{
    if (auto* fast = dynamic_cast<FastClock*>(clock)) {
        Private* bus = d.get();
        fast->setDeliveryPending([bus] { return bus->deliveryPending(); });
    }
}

SimBus::~SimBus()
{
    if (auto* fast = dynamic_cast<FastClock*>(m_clock))
        fast->setDeliveryPending(nullptr);
}

SimUnit* SimBus::addController(quint32 serial, quint8 revision)
{
    ControllerState state;
    state.serial = serial;
    state.revision = revision;
    return addController(state);
}

SimUnit* SimBus::addController(const ControllerState& state)
{
    SimLocker lock(&d->mutex);
    return d->addUnit(this, Identity::Controller, state);
}

SimUnit* SimBus::addDfuBootloader()
{
    SimLocker lock(&d->mutex);
    return d->addUnit(this, Identity::DfuBootloader, ControllerState());
}

SimUnit* SimBus::addRadioModule()
{
    SimLocker lock(&d->mutex);
    return d->addUnit(this, Identity::RadioModule, ControllerState());
}

QList<SimUnit*> SimBus::units() const
{
    SimLocker lock(&d->mutex);
    QList<SimUnit*> out;
    for (const auto& unit : d->units)
        out << unit.get();
    return out;
}

SimUnit* SimBus::unitFor(UsbDeviceHandle* handle) const
{
    SimLocker lock(&d->mutex);
    HandleRecord* h = recordOf(handle);
    // Only a pointer open() gave out is looked into; anything else may be garbage.
    return d->handles.count(h) != 0 ? h->device->unit : nullptr;
}

UsbDeviceHandle* SimBus::openClaimed(SimUnit* unit)
{
    std::vector<UsbDevice*> devices;
    if (getDeviceList(devices) < 0)
        return nullptr;
    UsbDeviceHandle* found = nullptr;
    for (UsbDevice* device : devices) {
        UsbDeviceHandle* handle = nullptr;
        if (found || open(device, &handle) != 0)
            continue;
        if (unitFor(handle) == unit && claimInterface(handle, 1) == 0)
            found = handle;
        else
            close(handle);
    }
    freeDeviceList(devices);
    return found;
}

void SimBus::failInit(int code)
{
    SimLocker lock(&d->mutex);
    d->initFailure = code;
}

void SimBus::failDeviceList(int code, int times)
{
    SimLocker lock(&d->mutex);
    d->listFailure = Failure{code, times};
}

int SimBus::deviceListings() const
{
    SimLocker lock(&d->mutex);
    return d->listings;
}

QStringList SimBus::calls() const
{
    SimLocker lock(&d->mutex);
    return d->calls;
}

void SimBus::clearCalls()
{
    SimLocker lock(&d->mutex);
    d->calls.clear();
}

int SimBus::init()
{
    SimLocker lock(&d->mutex);
    return d->initFailure;
}

void SimBus::exit()
{
}

// The codes are libusb's, and so are their words.
QString SimBus::resultText(int result) const
{
    return QString::fromUtf8(libusb_strerror(result));
}

int SimBus::getDeviceList(std::vector<UsbDevice*>& devices)
{
    SimLocker lock(&d->mutex);
    ++d->listings;
    d->advance();
    devices.clear();
    if (const int rc = d->listFailure.take())
        return rc;
    for (const auto& unit : d->units) {
        if (unit->d->device)
            devices.push_back(reinterpret_cast<UsbDevice*>(unit->d->device));
    }
    return int(devices.size());
}

void SimBus::freeDeviceList(std::vector<UsbDevice*>& devices)
{
    devices.clear();
}

void SimBus::setPortsReported(bool reported)
{
    SimLocker lock(&d->mutex);
    d->portsReported = reported;
}

int SimBus::getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out)
{
    if (!device || !out)
        return UsbErrorInvalidParam;
    SimLocker lock(&d->mutex);
    d->advance();
    DeviceRecord* record = recordOf(device);
    if (const int rc = record->unit->d->descriptorFailure.take())
        return rc;
    // Like libusb, the descriptor of an enumeration stays readable after it is gone.
    *out = descriptorOf(record->identity);
    out->busNumber = SimBusNumber;
    out->deviceAddress = record->address;
    if (d->portsReported) {
        out->portNumbers[0] = record->port;
        out->portCount = 1;
    }
    return UsbSuccess;
}

int SimBus::open(UsbDevice* device, UsbDeviceHandle** handle)
{
    if (!device || !handle)
        return UsbErrorInvalidParam;
    SimLocker lock(&d->mutex);
    d->advance();
    *handle = nullptr;
    DeviceRecord* record = recordOf(device);
    int rc = record->alive ? record->unit->d->openFailure.take() : int(UsbErrorNoDevice);
    if (rc == 0) {
        std::unique_ptr<HandleRecord> owned(new HandleRecord{record});
        HandleRecord* h = owned.get();
        d->handles.emplace(h, std::move(owned));
        *handle = reinterpret_cast<UsbDeviceHandle*>(h);
    }
    d->log(record, QStringLiteral("open"), rc);
    return rc;
}

void SimBus::close(UsbDeviceHandle* handle)
{
    if (!handle)
        return;
    SimLocker lock(&d->mutex);
    d->advance();
    HandleRecord* h = d->handleOf(handle, "close");
    DeviceRecord* record = h->device;
    for (auto it = record->claims.begin(); it != record->claims.end();) {
        if (it.value() == h)
            it = record->claims.erase(it);
        else
            ++it;
    }
    d->log(record, QStringLiteral("close"), 0);
    h->closed = true;
    const auto open = d->handles.find(h);
    d->closedHandles.push_back(std::move(open->second));
    d->handles.erase(open);
    // A read still waiting on the handle ends now.
    d->inChanged.wakeAll();
}

int SimBus::kernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber)
{
    if (!handle)
        return UsbErrorInvalidParam;
    SimLocker lock(&d->mutex);
    d->advance();
    DeviceRecord* record = d->handleOf(handle, "kernelDriverActive")->device;
    if (!record->alive)
        return UsbErrorNoDevice;
    return record->unit->d->kernelDriverActive
            && interfaceNumber == claimableInterface(record->identity)
        ? 1
        : 0;
}

int SimBus::detachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber)
{
    if (!handle)
        return UsbErrorInvalidParam;
    SimLocker lock(&d->mutex);
    d->advance();
    DeviceRecord* record = d->handleOf(handle, "detachKernelDriver")->device;
    SimUnit::Private* u = record->unit->d.get();
    int rc = UsbSuccess;
    if (!record->alive)
        rc = UsbErrorNoDevice;
    else if (!u->kernelDriverActive || interfaceNumber != claimableInterface(record->identity))
        rc = UsbErrorNotFound;  // libusb: no driver attached to that interface
    else
        u->kernelDriverActive = false;
    d->log(record, QStringLiteral("detach %1").arg(interfaceNumber), rc);
    return rc;
}

int SimBus::claimInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    if (!handle)
        return UsbErrorInvalidParam;
    SimLocker lock(&d->mutex);
    d->advance();
    HandleRecord* h = d->handleOf(handle, "claimInterface");
    DeviceRecord* record = h->device;
    SimUnit::Private* u = record->unit->d.get();
    int rc = UsbSuccess;
    if (!record->alive)
        rc = UsbErrorNoDevice;
    else if (const int forced = u->claimFailure.take())
        rc = forced;
    else if (interfaceNumber != claimableInterface(record->identity))
        rc = UsbErrorNotFound;
    else if (record->claims.value(interfaceNumber, h) != h)
        rc = UsbErrorBusy;
    else if (u->kernelDriverActive)
        rc = UsbErrorBusy;  // as libusb, when the kernel driver was not detached
    else
        record->claims.insert(interfaceNumber, h);
    d->log(record, QStringLiteral("claim %1").arg(interfaceNumber), rc);
    return rc;
}

int SimBus::releaseInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    if (!handle)
        return UsbErrorInvalidParam;
    SimLocker lock(&d->mutex);
    d->advance();
    HandleRecord* h = d->handleOf(handle, "releaseInterface");
    DeviceRecord* record = h->device;
    int rc = UsbSuccess;
    if (!record->alive)
        rc = UsbErrorNoDevice;
    else if (record->claims.value(interfaceNumber) != h)
        rc = UsbErrorNotFound;
    else
        record->claims.remove(interfaceNumber);
    d->log(record, QStringLiteral("release %1").arg(interfaceNumber), rc);
    // A read waiting on the interface is cancelled.
    if (rc == UsbSuccess)
        d->inChanged.wakeAll();
    return rc;
}

int SimBus::resetDevice(UsbDeviceHandle* handle)
{
    if (!handle)
        return UsbErrorInvalidParam;
    SimLocker lock(&d->mutex);
    d->advance();
    DeviceRecord* record = d->handleOf(handle, "resetDevice")->device;
    const int rc = record->alive ? int(UsbSuccess) : int(UsbErrorNoDevice);
    d->log(record, QStringLiteral("reset"), rc);
    return rc;
}

int SimBus::waitingInReads(UsbDeviceHandle* handle) const
{
    SimLocker lock(&d->mutex);
    HandleRecord* h = recordOf(handle);
    return d->handles.count(h) != 0 ? h->device->inReaders.size() : 0;
}

int SimBus::bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeoutMs)
{
    int ignored = 0;
    if (!transferred)
        transferred = &ignored;
    *transferred = 0;
    if (!handle || length < 0 || (length > 0 && !data))
        return UsbErrorInvalidParam;
    if (endpoint != UsbEndpointOut && endpoint != UsbEndpointIn)
        return UsbErrorInvalidParam;

    SimLocker lock(&d->mutex);
    d->advance();
    HandleRecord* h = d->handleOf(handle, "bulkTransfer");
    if (endpoint == UsbEndpointOut)
        return d->write(h, data, length, transferred);
    return d->read(h, data, length, transferred, timeoutMs);
}

void SimUnit::faultAtFrame(int n, const CommandRule& rule, int fromCommand)
{
    SimLocker lock(&m_bus->d->mutex);
    d->faultFrames = std::max(n, 0);
    d->faultFromCommand = fromCommand;
    d->faultRule = rule;
}

void SimUnit::faultAtRadioFrame(int n, const RadioRule& rule, int fromCommand)
{
    SimLocker lock(&m_bus->d->mutex);
    d->radio->faultFrames = std::max(n, 0);
    d->radio->faultFromCommand = fromCommand;
    d->radio->faultRule = rule;
}

} // namespace sim
