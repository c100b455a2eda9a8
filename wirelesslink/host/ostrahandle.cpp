#include "ostrahandle.h"

#include "eventmanager.h"
#include "libraryevents.h"
#include "lockfactory.h"
#include "memorymanager.h"
#include "mrnlibrary.h"
#include "ostrastream.h"
#include "uart.h"

#include "clock.h"
#include "controllerframe.h"
#include "usbtransport.h"
#include "linklog.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

OstraHandle* ostraPersistentHandle = nullptr;
std::atomic<int> ostraDeviceType{0};

namespace {

constexpr int ReadChunk = 128;
constexpr int CommandTimeoutMs = 3000;
constexpr int PauseWhilePausedMs = 50;
// A read that failed at once (a stalled or failing endpoint) is followed by this
// pause, the read's own time-out, so a failing link costs no more than an idle one.
constexpr int FailedReadPauseMs = 100;
constexpr int ReadyRounds = 5;
constexpr int ReadyPauseMs = 1000;
constexpr int TraceLineSize = 512;
constexpr int VersionTextSize = 64;
constexpr uint32_t BaseBaud = 115200;
constexpr uint32_t QuickBaud = 921600;
// The host's own event: the controller answer the worker waits for on the
// persistent connection. Outside the library's ids.
constexpr uint8_t ControllerAnswerEvent = 210;
constexpr int NoAnswerAwaited = -1;

// Forwards to the clock the host was given, so the event manager can be built once
// and still run on the worker's clock.
class HostClock final : public Clock
{
public:
    void setTarget(Clock* clock) { m_target.store(clock ? clock : Clock::system()); }
    qint64 steadyMs() const override { return m_target.load()->steadyMs(); }
    qint64 utcSeconds() const override { return m_target.load()->utcSeconds(); }
    void sleepMs(qint64 ms) override { m_target.load()->sleepMs(ms); }
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
    {
        return m_target.load()->wait(condition, mutex, ms);
    }

private:
    std::atomic<Clock*> m_target{Clock::system()};
};

// Restarted by the worker thread, read by the reader thread.
class TraceClock
{
public:
    void restart(qint64 now)
    {
        QMutexLocker lock(&m_mutex);
        m_start = now;
        m_valid = true;
    }
    qint64 elapsed(qint64 now) const
    {
        QMutexLocker lock(&m_mutex);
        return m_valid ? std::max<qint64>(0, now - m_start) : 0;
    }

private:
    mutable QMutex m_mutex;
    qint64 m_start = 0;
    bool m_valid = false;
};

void ostraReaderThread(OstraHandle* handle);

// The reader of the open connection. At exit a connection left open is ended
// before the objects its reader uses go.
struct ReaderSlot
{
    OstraHandle* handle = nullptr;
    std::thread thread;
    ~ReaderSlot()
    {
        if (!thread.joinable())
            return;
        handle->stop.store(true);
        thread.join();
        if (handle->library)
            MrnLibrary::Destroy(handle->library);
        handle->library = nullptr;
    }
};

// The host objects, built in the order the library needs them and kept to exit.
struct HostObjects
{
    HostObjects()
    {
        // The controller answers in frames shaped like the chip's channel frames, its
        // command number for the channel: the one awaited is the worker's, not a trace.
        // Channel 0 also carries the chip's packets; the ping's own answer is empty.
        stream.setClaim(
            [this](uint8_t channel, uint16_t length) {
                QMutexLocker lock(&answerMutex);
                if (armedWait == 0 || awaitedAnswer != channel || (channel == 0 && length > 0))
                    return false;
                awaitedAnswer = NoAnswerAwaited;
                claimedFor = armedWait;
                return true;
            },
            [this](const uint8_t* data, uint16_t length) {
                QMutexLocker lock(&answerMutex);
                // The rest of a frame whose wait has ended is nobody's answer.
                if (claimedFor != armedWait) {
                    qCDebug(lcLibrary, "Ostra: dropped a late controller answer (%u bytes)", unsigned(length));
                    return;
                }
                events.SetWithData(ControllerAnswerEvent, data, length);
            });
    }

    HostClock clock;
    LockFactory lockFactory;
    MemoryManager memory;
    EventManager events{&clock};
    Uart uart;
    TraceClock traceClock;
    OstraHandle handle;
    // Channel 0 goes to the library, the other channels to the MAC trace decoder.
    OstraStream stream{[this](const uint8_t* data, uint16_t length) {
                           if (handle.library)
                               handle.library->ReceiveData(data, length);
                       },
                       [](const uint8_t* data, uint16_t length) { ostraMacTraceLine(data, length); }};
    ReaderSlot reader;
    std::atomic<const LinkHostSink*> sink{nullptr};
    // The hand-off of a controller answer, under answerMutex: the command whose answer
    // the reader hands to the worker (or none), the wait armed for it (0: none) and
    // the wait the frame now arriving was claimed for.
    QMutex answerMutex;
    int awaitedAnswer = NoAnswerAwaited;
    quint64 armedWait = 0;
    quint64 claimedFor = 0;
    quint64 lastWait = 0;
};

HostObjects& host()
{
    static HostObjects objects;
    return objects;
}

void relayProgress(OstraHandle* handle)
{
    uint8_t percent = 0;
    uint16_t length = 0;
    if (handle->events->WaitWithData(EventProgress, 0, &percent, 1, &length)
            != EventInterface::WaitSignalled
        || length != 1)
        return;
    if (const LinkHostSink* sink = host().sink.load())
        sink->progress(percent);
}

// Sleeps `ms` in slices, so a stop is seen within one slice. False once stopped.
bool sleepUnlessStopped(OstraHandle* handle, int ms)
{
    for (int slept = 0; slept < ms; slept += PauseWhilePausedMs) {
        if (handle->stop.load())
            return false;
        host().clock.sleepMs(std::min(PauseWhilePausedMs, ms - slept));
    }
    return !handle->stop.load();
}

// Pulls a unit's IN stream into `stream` until stop. Transfer errors come back at
// once: a unit that has gone ends the reader (its handle will never read again, and
// the worker drops the link on seeing it), any other failure is waited out.
void pullStream(OstraHandle* handle, Uart& uart, OstraStream& stream, bool relay)
{
    uint8_t buffer[ReadChunk];
    while (!handle->stop.load()) {
        while (handle->pause.load()) {
            if (!sleepUnlessStopped(handle, PauseWhilePausedMs))
                return;
        }
        const int16_t received = uart.Read(buffer, sizeof buffer);
        if (received > 0)
            stream.demuxBytes(buffer, static_cast<std::size_t>(received));
        if (relay)
            relayProgress(handle);
        const int result = uart.lastReadResult();
        if (result == UsbErrorNoDevice) {
            handle->linkLost.store(true);
            return;
        }
        if (result != UsbSuccess && result != UsbErrorTimeout
            && !sleepUnlessStopped(handle, FailedReadPauseMs))
            return;
    }
}

void ostraReaderThread(OstraHandle* handle)
{
    pullStream(handle, host().uart, host().stream, true);
}

std::atomic<quint64> tracesParsed{0};

// What a definition file held when it was last parsed, and how the file stood then.
// Every connection opens with both files; one that has not changed since is not
// parsed again.
struct ParsedTraceFile
{
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified {};
    std::vector<std::pair<uint16_t, std::string>> entries;

    bool holds(const char* file, const struct stat& status) const
    {
        return size >= 0 && path == file && device == status.st_dev && inode == status.st_ino
            && size == status.st_size && modified.tv_sec == status.st_mtim.tv_sec
            && modified.tv_nsec == status.st_mtim.tv_nsec;
    }
};

struct TraceKind
{
    int (MrnLibrary::*load)(const LibraryFileReadCallback&);
    void (MrnLibrary::*forEach)(const MrnLibrary::TraceVisitor&) const;
    int (MrnLibrary::*insert)(uint16_t, const char*);
    ParsedTraceFile* parsed;
};

QMutex parsedMutex;
ParsedTraceFile parsedApp;  // guarded by parsedMutex
ParsedTraceFile parsedMac;  // guarded by parsedMutex

const TraceKind AppTraces{&MrnLibrary::LoadAppTraceFile, &MrnLibrary::ForEachAppTrace,
                          &MrnLibrary::InsertAppTrace, &parsedApp};
const TraceKind MacTraces{&MrnLibrary::LoadMacTraceFile, &MrnLibrary::ForEachMacTrace,
                          &MrnLibrary::InsertMacTrace, &parsedMac};

// A file that does not open is no trace file; one that does not parse fails the open.
bool loadTraceFile(OstraHandle* handle, const char* path, const TraceKind& kind)
{
    if (!path || !*path)
        return true;
    FILE* file = std::fopen(path, "r");
    if (!file)
        return true;
    struct stat status {};
    const bool known = fstat(fileno(file), &status) == 0;
    MrnLibrary* library = handle->library;
    QMutexLocker lock(&parsedMutex);
    ParsedTraceFile& parsed = *kind.parsed;
    if (known && parsed.holds(path, status)) {
        std::fclose(file);
        for (const auto& entry : parsed.entries) {
            if ((library->*kind.insert)(entry.first, entry.second.c_str()) != 0)
                return false;
        }
        return true;
    }

    parsed = ParsedTraceFile();
    handle->traceFile = file;
    handle->traceReader.attach(file);
    tracesParsed.fetch_add(1);
    const int result = (library->*kind.load)(ostraReadTraceFile);
    handle->traceReader.attach(nullptr);
    handle->traceFile = nullptr;
    std::fclose(file);
    if (result != 0)
        return false;
    if (known) {
        (library->*kind.forEach)([&parsed](uint16_t index, const char* text) {
            parsed.entries.emplace_back(index, text);
        });
        parsed.path = path;
        parsed.device = status.st_dev;
        parsed.inode = status.st_ino;
        parsed.size = status.st_size;
        parsed.modified = status.st_mtim;
    }
    return true;
}

// The unit the persistent connection was opened on; it serves that unit only.
UsbDeviceHandle* persistentDevice = nullptr;

// A connection on another unit while the persistent one is open. It has its own
// Uart, events, stream parser and reader, so neither unit's bytes, answers nor
// waits reach the other's library.
class SideConnection
{
public:
    explicit SideConnection(UsbDeviceHandle* device);
    ~SideConnection();
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;

    OstraHandle* handle() { return m_handle.library ? &m_handle : nullptr; }
    // Under the side lock: a stopping worker ends this connection's waits too.
    void setAbortLatch(bool on) { m_events.setAbortLatch(on); }

private:
    void read();

    OstraHandle m_handle;
    Uart m_uart;
    EventManager m_events{&host().clock};
    // The trace log is the main unit's: this unit's trace records are not decoded.
    OstraStream m_stream{[this](const uint8_t* data, uint16_t length) {
                             m_handle.library->ReceiveData(data, length);
                         },
                         [](const uint8_t*, uint16_t) {}};
    std::thread m_reader;
};

QMutex sideMutex;
SideConnection* openSide = nullptr;  // guarded by sideMutex

SideConnection::SideConnection(UsbDeviceHandle* device)
{
    m_uart.Open(device);
    m_handle.device = &m_uart;
    m_handle.events = &m_events;
    {
        QMutexLocker lock(&sideMutex);
        m_events.setAbortLatch(host().events.abortLatched());
        openSide = this;
    }
    MrnLibraryConfig config;
    config.lockFactory = &ostraLockFactory();
    config.events = &m_events;
    config.memory = &ostraMemoryManager();
    config.reserved = 0;
    config.write = ostraWriteBytes;
    config.user = &m_handle;
    config.logSink = ostraEmitAppLog;
    config.dataTransfer = ostraDataTransferDump;
    // The rate switch names no unit and would reach the main one: no quick burn here.
    config.baudRate = nullptr;
    m_handle.library = MrnLibrary::Create(config);
    if (m_handle.library)
        m_reader = std::thread(&SideConnection::read, this);
}

SideConnection::~SideConnection()
{
    {
        QMutexLocker lock(&sideMutex);
        openSide = nullptr;
    }
    m_handle.stop.store(true);
    if (m_reader.joinable())
        m_reader.join();
    if (m_handle.library)
        MrnLibrary::Destroy(m_handle.library);
    m_handle.library = nullptr;
}

void SideConnection::read()
{
    // A call waiting on this unit when it goes ends at its own time-out.
    pullStream(&m_handle, m_uart, m_stream, false);
}

// The persistent connection for the unit it was opened on, a side connection for
// any other unit while it is open, else a temporary one for this call.
class Connection
{
public:
    Connection(UsbDeviceHandle* device, const char* appTrace, const char* macTrace)
    {
        if (ostraPersistentHandle && (!device || device == persistentDevice)) {
            m_handle = ostraPersistentHandle;
        } else if (ostraPersistentHandle) {
            m_side = std::make_unique<SideConnection>(device);
            m_handle = m_side->handle();
        } else {
            m_handle = ostraOpen(device, appTrace, macTrace);
            m_temporary = m_handle != nullptr;
        }
    }
    ~Connection()
    {
        if (m_temporary)
            ostraClose(m_handle);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    explicit operator bool() const { return m_handle && m_handle->library; }
    OstraHandle* handle() const { return m_handle; }
    MrnLibrary* library() const { return m_handle->library; }
    // Another unit than the persistent connection's.
    bool side() const { return m_side != nullptr; }

private:
    OstraHandle* m_handle = nullptr;
    bool m_temporary = false;
    std::unique_ptr<SideConnection> m_side;
};

// The controller's rate frame for the chip link, through this connection's device.
int sendRateFrame(OstraHandle* handle, uint32_t baud)
{
    if (handle->baudFrameOff || !handle->device)
        return 0;
    const QByteArray frame =
        buildControllerFrame(baud == QuickBaud ? CmdChipRateQuick : CmdChipRateBase, nullptr, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.constData());
    return handle->device->Write(bytes, static_cast<uint16_t>(frame.size())) == frame.size() ? 0 : 2;
}

// A quick burn whose last rate frame was lost leaves the relay at the quick rate
// while the chip restarts at the base rate; nothing reaches the chip until the
// relay is put back, so every operation does that first. A side connection's unit
// is switched by nobody: its frame would go to the main unit.
int restoreBaseRate(const Connection& connection)
{
    return connection.side() ? 0 : sendRateFrame(connection.handle(), BaseBaud);
}

// An upgrade that failed may have left the main unit's chip in its bootloader,
// which answers no application command (a lost last rate frame does just that).
// Until an operation finds the chip in its application, each first brings it back
// there. Kept across links: a replug does not restart the chip.
std::atomic<bool> chipMayBeInBootloader{false};

bool stopping();

int ensureApplication(const Connection& connection)
{
    if (connection.side() || !chipMayBeInBootloader.load())
        return 0;
    bool inBootloader = false;
    int result = connection.library()->IsBootloader(&inBootloader);
    // An aborted query reads like the bootloader's refusal; it is no answer.
    if (stopping())
        return 1;
    if (result == 0 && inBootloader)
        result = connection.library()->RestartApplication();
    if (result == 0)
        chipMayBeInBootloader.store(false);
    return result;
}

// What every operation but an upgrade does before its own exchange.
int readyForCommands(const Connection& connection)
{
    const int rate = restoreBaseRate(connection);
    return rate != 0 ? rate : ensureApplication(connection);
}

// A stopping worker starts no library exchange.
bool stopping()
{
    return host().events.abortLatched();
}

bool commandFits(int id, const uint8_t* data, int length)
{
    return id >= 0 && id <= 0xFFFF && length >= 0 && length <= OstraMaxCommandData
        && (length == 0 || data);
}

FILE* openFirmware(const char* path)
{
    return path && *path ? std::fopen(path, "rb") : nullptr;
}

// The library reads its files a byte at a time: through the handle's buffer.
uint32_t readAt(FILE* file, BufferedFileReader& reader, uint32_t offset, uint8_t* buffer,
                uint32_t length)
{
    if (!file || !buffer || length == 0)
        return 0;
    if (reader.file() != file)
        reader.attach(file);
    return reader.readAt(offset, buffer, length);
}

const char* sideWord()
{
    switch (ostraDeviceType.load()) {
    case 1:
        return "TX";
    case 2:
        return "RX";
    default:
        return "UNDEF";
    }
}

using TraceFormatter = void (MrnLibrary::*)(const uint8_t*, uint32_t, char*, uint32_t);

// The stamp and side, then the decoded text in the rest of the line.
void buildTraceLine(char (&text)[TraceLineSize], const char* format, const uint8_t* bytes,
                    uint32_t length, TraceFormatter formatTrace)
{
    const qint64 ms = ostraTraceClockMs();
    int used = std::snprintf(text, sizeof text, format, static_cast<int>(ms / 1000),
                             static_cast<int>(ms % 1000), sideWord());
    used = std::clamp(used, 0, TraceLineSize - 1);
    if (MrnLibrary* library = host().handle.library)
        (library->*formatTrace)(bytes, length, text + used,
                                static_cast<uint32_t>(TraceLineSize - used));
    text[TraceLineSize - 1] = '\0';
}

} // namespace

quint64 ostraTraceFilesParsed()
{
    return tracesParsed.load();
}

LockFactory& ostraLockFactory()
{
    return host().lockFactory;
}

MemoryManager& ostraMemoryManager()
{
    return host().memory;
}

EventManager& ostraEventManager()
{
    return host().events;
}

Uart& ostraUart()
{
    return host().uart;
}

void ostraAbortWaits(bool on)
{
    QMutexLocker lock(&sideMutex);
    host().events.setAbortLatch(on);
    if (openSide)
        openSide->setAbortLatch(on);
}

void ostraSetSink(const LinkHostSink* sink)
{
    host().sink.store(sink);
}

void ostraSetClock(Clock* clock)
{
    host().clock.setTarget(clock);
}

void ostraRestartTraceClock()
{
    host().traceClock.restart(host().clock.steadyMs());
}

qint64 ostraTraceClockMs()
{
    return host().traceClock.elapsed(host().clock.steadyMs());
}

OstraHandle* ostraOpen(UsbDeviceHandle* device, const char* appTrace, const char* macTrace)
{
    // One handle record: a second connection would take over the running reader.
    if (host().reader.thread.joinable())
        return nullptr;
    OstraHandle* handle = &host().handle;
    handle->baudFrameOff = 0;
    handle->device = &ostraUart();
    ostraUart().Open(device);

    MrnLibraryConfig config;
    config.lockFactory = &ostraLockFactory();
    config.events = &ostraEventManager();
    config.memory = &ostraMemoryManager();
    config.reserved = 0;
    config.write = ostraWriteBytes;
    config.user = handle;
    config.logSink = ostraEmitAppLog;
    config.trace = ostraAppTraceLine;
    config.dataTransfer = ostraDataTransferDump;
    config.baudRate = ostraSetBaudRate;
    handle->library = MrnLibrary::Create(config);
    if (!handle->library)
        return nullptr;
    handle->events = &ostraEventManager();
    handle->stop.store(false);
    handle->pause.store(false);
    handle->linkLost.store(false);
    // A frame cut off by the last connection is not part of this one.
    host().stream.Reset();

    if (!loadTraceFile(handle, appTrace, AppTraces)
        || !loadTraceFile(handle, macTrace, MacTraces)) {
        std::fputs("Failed to load trace file\n", stderr);
        MrnLibrary::Destroy(handle->library);
        handle->library = nullptr;
        return nullptr;
    }

    host().reader.handle = handle;
    host().reader.thread = std::thread(ostraReaderThread, handle);
    return handle;
}

void ostraClose(OstraHandle* handle)
{
    if (!handle)
        return;
    handle->stop.store(true);
    if (host().reader.thread.joinable())
        host().reader.thread.join();
    // A percentage the reader had no time to relay still reaches the worker.
    if (handle->events)
        relayProgress(handle);
    if (handle->library) {
        MrnLibrary::Destroy(handle->library);
        handle->library = nullptr;
    }
}

void ostraExpectControllerAnswer(int command)
{
    HostObjects& h = host();
    QMutexLocker lock(&h.answerMutex);
    // Under the lock: an answer of the wait before cannot be signalled after this.
    h.events.Reset(ControllerAnswerEvent);
    h.awaitedAnswer = command;
    h.armedWait = ++h.lastWait;
}

int ostraTakeControllerAnswer(int timeoutMs, uint8_t* answer, int* answerLength)
{
    uint8_t received[OstraStream::kBufferSize];
    uint16_t receivedLength = 0;
    const int result = host().events.WaitWithData(ControllerAnswerEvent, std::max(timeoutMs, 0),
                                                  received, sizeof received, &receivedLength);
    {
        QMutexLocker lock(&host().answerMutex);
        host().awaitedAnswer = NoAnswerAwaited;
        host().armedWait = 0;
    }
    if (result == EventInterface::WaitSignalled && answer && answerLength) {
        const int n = std::clamp<int>(receivedLength, 0, std::max(*answerLength, 0));
        if (n > 0)
            std::memcpy(answer, received, size_t(n));
        *answerLength = n;
    }
    // The worker's convention, not the event manager's codes.
    switch (result) {
    case EventInterface::WaitSignalled:
        return 0;
    case EventInterface::WaitAborted:
        return 1;
    default:
        return 3;
    }
}

int ostraSetPersistentHandle(UsbDeviceHandle* device, bool on, const char* appTrace,
                             const char* macTrace)
{
    if (on) {
        // Asked twice: the open connection and its reader stay.
        if (ostraPersistentHandle)
            return sendRateFrame(ostraPersistentHandle, BaseBaud) == 0 ? 0 : -1;
        OstraHandle* handle = ostraOpen(device, appTrace, macTrace);
        if (!handle)
            return -1;
        // The session's traces reach the reader only with the relay at the chip's rate.
        if (sendRateFrame(handle, BaseBaud) != 0) {
            ostraClose(handle);
            return -1;
        }
        ostraPersistentHandle = handle;
        persistentDevice = device;
        return 0;
    }
    if (OstraHandle* handle = ostraPersistentHandle) {
        ostraClose(handle);
        ostraPersistentHandle = nullptr;
        persistentDevice = nullptr;
    }
    return 0;
}

int ostraWriteCommand(UsbDeviceHandle* device, int id, const uint8_t* data, int length,
                      const char* appTrace, const char* macTrace)
{
    if (!commandFits(id, data, length) || stopping())
        return 1;
    Connection connection(device, appTrace, macTrace);
    if (!connection)
        return -1;
    if (const int ready = readyForCommands(connection))
        return ready;
    uint8_t answer[OstraAnswerCapacity];
    uint16_t answerLength = sizeof answer;
    return connection.library()->SendCommand(static_cast<uint16_t>(id), 1, data,
                                             static_cast<uint16_t>(length), answer,
                                             &answerLength, CommandTimeoutMs);
}

int ostraReadCommand(UsbDeviceHandle* device, int id, const uint8_t* data, int length,
                     uint8_t* answer, int* answerLength, const char* appTrace,
                     const char* macTrace)
{
    if (!commandFits(id, data, length) || stopping())
        return 1;
    Connection connection(device, appTrace, macTrace);
    if (!connection)
        return -1;
    if (const int ready = readyForCommands(connection))
        return ready;
    uint8_t received[OstraAnswerCapacity];
    uint16_t receivedLength = sizeof received;
    const int result = connection.library()->SendCommand(
        static_cast<uint16_t>(id), 2, data, static_cast<uint16_t>(length), received,
        &receivedLength, CommandTimeoutMs);
    if (result == 0 && receivedLength > 0) {
        const uint16_t n = std::min<uint16_t>(receivedLength, OstraAnswerCapacity);
        if (answer)
            std::memcpy(answer, received, n);
        if (answerLength)
            *answerLength = n;
    }
    return result;
}

int ostraGetDeviceType(UsbDeviceHandle* device, int* type)
{
    if (stopping())
        return -1;
    Connection connection(device, nullptr, nullptr);
    if (!connection || readyForCommands(connection) != 0)
        return -1;
    int side = 0;
    if (connection.library()->GetDeviceType(&side) != 0)
        return -1;
    if (type)
        *type = side;
    // The side word of trace lines is the traced unit's.
    if (!connection.side())
        ostraDeviceType.store(side);
    return 0;
}

int ostraGetMrnVersion(UsbDeviceHandle* device, uint8_t* parts, uint32_t* count)
{
    if (!parts || !count || stopping())
        return -1;
    Connection connection(device, nullptr, nullptr);
    if (!connection || readyForCommands(connection) != 0)
        return -1;
    char text[VersionTextSize] = {};
    if (connection.library()->GetMrnVersion(text, sizeof text) != 0)
        return -1;
    text[VersionTextSize - 1] = '\0';

    const uint32_t room = *count;
    uint32_t stored = 0;
    const char* part = text;
    while (stored < room) {
        parts[stored++] = static_cast<uint8_t>(std::atoi(part));
        part = std::strchr(part, '.');
        if (!part)
            break;
        ++part;
    }
    *count = stored;
    return 0;
}

int ostraWaitReady(UsbDeviceHandle* device)
{
    if (stopping())
        return 1;
    Connection connection(device, nullptr, nullptr);
    if (!connection)
        return -1;
    int result = restoreBaseRate(connection);
    if (result != 0)
        return result;
    result = 1;
    for (int round = 0; round < ReadyRounds; ++round) {
        // An aborted pause means the worker is stopping.
        if (connection.handle()->events->Wait(EventPause, ReadyPauseMs)
            == EventInterface::WaitAborted)
            return 1;
        bool inBootloader = false;
        result = connection.library()->IsBootloader(&inBootloader);
        // An aborted query reads like the bootloader's refusal; it is no answer.
        if (stopping())
            return 1;
        if (result == 0)
            break;
    }
    return result;
}

namespace {

// Opens the file first, so a missing one touches no connection.
template <typename Upgrade>
int withFirmwareFile(UsbDeviceHandle* device, const char* path, const char* appTrace,
                     const char* macTrace, Upgrade upgrade)
{
    if (stopping())
        return 1;
    FILE* file = openFirmware(path);
    if (!file)
        return -1;
    int result = -1;
    {
        Connection connection(device, appTrace, macTrace);
        if (connection) {
            result = restoreBaseRate(connection);
            if (result == 0) {
                connection.handle()->firmwareFile = file;
                connection.handle()->firmwareReader.attach(file);
                result = upgrade(connection.library());
                connection.handle()->firmwareReader.attach(nullptr);
                connection.handle()->firmwareFile = nullptr;
                if (!connection.side())
                    chipMayBeInBootloader.store(result != 0);
            }
        }
    }
    std::fclose(file);
    return result;
}

} // namespace

int ostraMrnFirmwareUpgrade(UsbDeviceHandle* device, const char* mrnPath, const char* appTrace,
                            const char* macTrace)
{
    return withFirmwareFile(device, mrnPath, appTrace, macTrace, [](MrnLibrary* library) {
        return library->MrnFirmwareUpgrade(ostraReadFirmwareFile);
    });
}

int ostraUpgradeApplication(UsbDeviceHandle* device, const char* mrnPath, const char* appTrace,
                            const char* macTrace)
{
    return withFirmwareFile(device, mrnPath, appTrace, macTrace, [](MrnLibrary* library) {
        bool inBootloader = false;
        if (library->IsBootloader(&inBootloader) == 0 && inBootloader)
            return library->MrnSectionFirmwareUpgrade(ostraReadFirmwareFile, 0);
        const int restarted = library->RestartApplication();
        if (restarted != 0)
            return restarted;
        return library->MrnSectionFirmwareUpgrade(ostraReadFirmwareFile, 0);
    });
}

int ostraUpgradeMac(UsbDeviceHandle* device, const char* mrnPath, const char* appTrace,
                    const char* macTrace)
{
    return withFirmwareFile(device, mrnPath, appTrace, macTrace, [](MrnLibrary* library) {
        return library->MrnSectionFirmwareUpgrade(ostraReadFirmwareFile, 1);
    });
}

int ostraWriteBytes(const uint8_t* data, uint32_t length, void* user)
{
    auto* handle = static_cast<OstraHandle*>(user);
    if (!handle || !handle->device || length > 0xFFFF)
        return 0;
    return handle->device->Write(data, static_cast<uint16_t>(length));
}

uint32_t ostraReadTraceFile(uint32_t offset, uint8_t* buffer, uint32_t length, void* user)
{
    auto* handle = static_cast<OstraHandle*>(user);
    return handle ? readAt(handle->traceFile, handle->traceReader, offset, buffer, length) : 0;
}

uint32_t ostraReadFirmwareFile(uint32_t offset, uint8_t* buffer, uint32_t length, void* user)
{
    auto* handle = static_cast<OstraHandle*>(user);
    return handle ? readAt(handle->firmwareFile, handle->firmwareReader, offset, buffer, length) : 0;
}

int ostraSetBaudRate(uint32_t baud)
{
    // Only the main connection's library has this callback.
    return sendRateFrame(&host().handle, baud);
}

void ostraAppTraceLine(const uint8_t* packet, uint32_t length)
{
    char line[TraceLineSize] = {};
    buildTraceLine(line, "[%d.%d] %s APP: ", packet, length, &MrnLibrary::FormatAppTrace);
    ostraEmitAppLog(line);
}

void ostraMacTraceLine(const uint8_t* record, uint32_t length)
{
    char line[TraceLineSize] = {};
    buildTraceLine(line, "[%d.%d] %s MAC: ", record, length, &MrnLibrary::FormatMacTrace);
    ostraEmitMacLog(line);
}

void ostraEmitAppLog(const char* text)
{
    if (const LinkHostSink* sink = host().sink.load())
        sink->traceLine(LinkHostSink::Trace::App, QString::fromLatin1(text ? text : ""));
}

void ostraEmitMacLog(const char* text)
{
    if (const LinkHostSink* sink = host().sink.load())
        sink->traceLine(LinkHostSink::Trace::Mac, QString::fromLatin1(text ? text : ""));
}

void ostraDataTransferDump(const uint8_t* data, uint32_t length)
{
    QByteArray line = "Ostra DataTransfer(" + QByteArray::number(length) + ")[ ";
    for (uint32_t i = 0; data && i < length; ++i)
        line += QByteArray::number(data[i], 16).rightJustified(2, '0').toUpper() + ' ';
    line += ']';
    qCDebug(lcLibrary).noquote() << line;
}
