#include "logoutput.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <climits>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<char*>::is_always_lock_free
                  && std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free
                  && std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler reads these");

// How long the flush at exit or at a fatal signal may take in all: a reader that takes
// nothing, or takes bytes however slowly, holds the end of the process no longer.
constexpr int FlushMs = 2000;
// A pipe that polls writable takes this much without blocking.
constexpr std::size_t ChunkBytes = PIPE_BUF;
constexpr std::size_t NoteRoom = LogBuffer::NoteRoom;

pid_t currentTid() noexcept
{
    return pid_t(::syscall(SYS_gettid));
}

qint64 monotonicMs() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Why the lines a note counts were lost.
enum class Loss { Unread, WriteError };

// Async-signal-safe: no allocation, no locale. `lead` starts a line first, after a line that
// a failed write cut short.
std::size_t formatNote(char* out, std::uint64_t dropped, Loss loss, bool lead) noexcept
{
    static const char head[] = "fernwheel: ";
    static const char unread[] = " log lines dropped while stderr was not read\n";
    static const char writeError[] = " log lines dropped while stderr could not be written\n";
    static_assert(1 + sizeof head + 20 + std::max(sizeof unread, sizeof writeError) <= NoteRoom, "a note fits its room");
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = char('0' + dropped % 10);
        dropped /= 10;
    } while (dropped > 0);
    std::size_t size = 0;
    if (lead)
        out[size++] = '\n';
    std::memcpy(out + size, head, sizeof head - 1);
    size += sizeof head - 1;
    while (count > 0)
        out[size++] = digits[--count];
    const char* const tail = loss == Loss::Unread ? unread : writeError;
    const std::size_t tailSize = loss == Loss::Unread ? sizeof unread - 1 : sizeof writeError - 1;
    std::memcpy(out + size, tail, tailSize);
    return size + tailSize;
}

enum class Written { All, Stalled, Failed };

// Async-signal-safe. Stops at `deadlineMs` (monotonic), or when the descriptor refuses (EPIPE
// once the reader is gone, ENOSPC on a full disk); `done` gets the bytes written.
Written writeAll(int fd, const char* data, std::size_t size, qint64 deadlineMs, std::size_t* done = nullptr) noexcept
{
    std::size_t total = 0;
    Written result = Written::All;
    while (total < size) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, int(std::max<qint64>(0, deadlineMs - monotonicMs())));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            result = polled == 0 ? Written::Stalled : Written::Failed;
            break;
        }
        const ssize_t written = ::write(fd, data + total, std::min(size - total, ChunkBytes));
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (written <= 0) {
            result = Written::Failed;
            break;
        }
        total += std::size_t(written);
    }
    if (done)
        *done = total;
    return result;
}

} // namespace

LogBuffer::LogBuffer(int fd, int intervalMs, std::size_t flushBytes, std::size_t capacity)
    : m_fd(fd),
      m_intervalMs(intervalMs),
      m_flushBytes(flushBytes),
      m_capacity(std::max(capacity, 2 * NoteRoom)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      // Left uninitialised: pages that no line reached cost nothing.
      m_areas{std::unique_ptr<char[]>(new char[NoteRoom + m_capacity]),
              std::unique_ptr<char[]>(new char[NoteRoom + m_capacity])},
      m_pendingData(linesArea(0))
{
    // A signal sent to the process finds another thread: its handler may have to wait for
    // the writer's step to end. A write to a closed pipe only fails here.
    sigset_t all;
    sigfillset(&all);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigdelset(&all, synchronous);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    m_writer = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LogBuffer::~LogBuffer()
{
    stop();
    if (m_writer.joinable())
        m_writer.join();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void LogBuffer::append(const QByteArray& line)
{
    const std::size_t size = std::size_t(line.size());
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopped) {
        writeNowLocked(line);
        return;
    }
    const std::size_t waiting = m_pendingSize.load(std::memory_order_relaxed);
    if (size > m_capacity - NoteRoom - waiting) {
        m_dropped.fetch_add(1);
        return;
    }
    std::memcpy(m_pendingData.load(std::memory_order_relaxed) + waiting, line.constData(), size);
    m_pendingSize.store(waiting + size, std::memory_order_release);
    const bool wake = waiting == 0 || (waiting < m_flushBytes && waiting + size >= m_flushBytes);
    lock.unlock();
    if (wake)
        m_wake.notify_one();
}

void LogBuffer::flush()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!hasWorkLocked())
            return;
        m_flushNow = true;
    }
    m_wake.notify_one();
}

void LogBuffer::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopped)
        return;
    m_stopping = true;
    m_wake.notify_one();
    if (!m_ended.wait_for(lock, std::chrono::milliseconds(FlushMs), [this] { return m_writerEnded; })) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    }
    m_stopped = true;
    // A writer stuck inside a write is left to the end of the process.
    if (m_writerEnded && m_writer.joinable() && m_writer.get_id() != std::this_thread::get_id()) {
        lock.unlock();
        m_writer.join();
    }
}

void LogBuffer::writeAtSignal() noexcept
{
    const qint64 deadline = monotonicMs() + FlushMs;
    // The writer ends the step it is in (a swap, or one write of a chunk) and then leaves
    // the buffer alone; on its own thread it is not in a step.
    if (currentTid() != m_writerTid.load()) {
        for (;;) {
            int expected = Idle;
            if (m_state.compare_exchange_strong(expected, Frozen) || expected == Frozen || monotonicMs() >= deadline)
                break;
            const timespec pause{0, 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    m_state.store(Frozen);

    const char* const flight = m_flightData.load();
    const std::size_t flightSize = m_flightSize.load();
    const std::size_t flightDone = m_flightDone.load();
    bool midLine = m_midLine.load();
    if (flight && flightDone < flightSize) {
        if (writeAll(m_fd, flight + flightDone, flightSize - flightDone, deadline) != Written::All)
            return;
        midLine = false;
    }
    char note[NoteRoom];
    if (const std::uint64_t failed = m_failed.load()) {
        if (writeAll(m_fd, note, formatNote(note, failed, Loss::WriteError, midLine), deadline) != Written::All)
            return;
    }
    // A line still being copied in is not counted yet: it is lost, never read half-copied.
    if (writeAll(m_fd, m_pendingData.load(), m_pendingSize.load(std::memory_order_acquire), deadline) != Written::All)
        return;
    if (const std::uint64_t dropped = m_dropped.load())
        writeAll(m_fd, note, formatNote(note, dropped, Loss::Unread, false), deadline);
}

bool LogBuffer::hasWorkLocked() const
{
    return m_pendingSize.load(std::memory_order_relaxed) > 0 || m_dropped.load() > 0;
}

char* LogBuffer::linesArea(int area) const
{
    return m_areas[area].get() + NoteRoom;
}

// The pending area goes in flight, opened by the note of lines that write errors lost before
// it and closed by the note of lines dropped after it; the other area takes the lines that
// come next. False once a fatal signal's handler has the buffer.
bool LogBuffer::takePendingLocked()
{
    int expected = Idle;
    if (!m_state.compare_exchange_strong(expected, Busy))
        return false;
    char* const data = m_pendingData.load();
    const std::size_t size = m_pendingSize.load();
    char* begin = data;
    m_flightFailed = m_failed.exchange(0);
    if (m_flightFailed > 0) {
        char note[NoteRoom];
        const std::size_t noteSize = formatNote(note, m_flightFailed, Loss::WriteError, m_midLine.load());
        begin -= noteSize;
        std::memcpy(begin, note, noteSize);
    }
    m_flightLinesBegin = std::size_t(data - begin);
    m_flightLinesEnd = m_flightLinesBegin + size;
    std::size_t flightSize = m_flightLinesEnd;
    m_flightDropped = m_dropped.exchange(0);
    if (m_flightDropped > 0)
        flightSize += formatNote(data + size, m_flightDropped, Loss::Unread, false);
    m_flightData.store(begin);
    m_flightSize.store(flightSize);
    m_flightDone.store(0);
    m_pendingData.store(data == linesArea(0) ? linesArea(1) : linesArea(0));
    m_pendingSize.store(0);
    m_state.store(Idle);
    return true;
}

// The lines of the batch in flight from byte `done` on, a line cut short among them, and
// those its notes count.
std::uint64_t LogBuffer::flightLinesFrom(std::size_t done) const
{
    const char* const data = m_flightData.load();
    const std::size_t from = std::min(std::max(done, m_flightLinesBegin), m_flightLinesEnd);
    std::uint64_t lines = std::uint64_t(std::count(data + from, data + m_flightLinesEnd, '\n'));
    if (done < m_flightLinesBegin)
        lines += m_flightFailed;
    return lines + m_flightDropped;
}

// Writes the area in flight a chunk at a time, each once the descriptor is ready for it.
// False when stop() gave up on the descriptor or a fatal signal's handler took over.
bool LogBuffer::writeFlight()
{
    const char* const data = m_flightData.load();
    const std::size_t size = m_flightSize.load();
    for (std::size_t done = m_flightDone.load(); done < size; done = m_flightDone.load()) {
        pollfd ready[2] = {{m_fd, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
        const int polled = ::poll(ready, 2, -1);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0 || ready[1].revents != 0)
            return false;
        int expected = Idle;
        if (!m_state.compare_exchange_strong(expected, Busy))
            return false;
        const ssize_t written = ::write(m_fd, data + done, std::min(size - done, ChunkBytes));
        const int error = errno;
        if (written > 0) {
            m_flightDone.store(done + std::size_t(written));
            m_midLine.store(data[done + std::size_t(written) - 1] != '\n');
        } else if (written == 0 || (error != EINTR && error != EAGAIN)) {
            // Nowhere to write to (a full disk; EPIPE once the reader is gone): the rest of the
            // batch is lost, and counted for the next batch to tell.
            m_failed.fetch_add(flightLinesFrom(done));
            m_flightDone.store(size);
        }
        m_state.store(Idle);
    }
    return true;
}

// After stop(): no writer, so a line goes out only if the descriptor takes it at once, after
// the notes of lines lost before it.
void LogBuffer::writeNowLocked(const QByteArray& line)
{
    auto writeNow = [this](const char* data, std::size_t size) {
        std::size_t done = 0;
        const Written result = writeAll(m_fd, data, size, monotonicMs(), &done);
        if (done > 0)
            m_midLine.store(data[done - 1] != '\n');
        return result;
    };
    Written result = Written::All;
    char note[NoteRoom];
    if (const std::uint64_t failed = m_failed.load()) {
        result = writeNow(note, formatNote(note, failed, Loss::WriteError, m_midLine.load()));
        if (result == Written::All)
            m_failed.store(0);
    }
    if (const std::uint64_t dropped = m_dropped.load(); dropped > 0 && result == Written::All) {
        result = writeNow(note, formatNote(note, dropped, Loss::Unread, m_midLine.load()));
        if (result == Written::All)
            m_dropped.store(0);
    }
    if (result == Written::All)
        result = writeNow(line.constData(), std::size_t(line.size()));
    if (result == Written::Stalled)
        m_dropped.fetch_add(1);
    else if (result == Written::Failed)
        m_failed.fetch_add(1);
}

void LogBuffer::run()
{
    m_writerTid.store(currentTid());
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || hasWorkLocked(); });
        if (!hasWorkLocked())
            break;  // stopping, and all is written
        // Lines that come close together leave together.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] {
            return m_stopping || m_flushNow || m_pendingSize.load(std::memory_order_relaxed) >= m_flushBytes;
        });
        m_flushNow = false;
        if (!takePendingLocked())
            break;
        lock.unlock();
        const bool written = writeFlight();
        lock.lock();
        if (!written)
            break;
    }
    m_writerEnded = true;
    m_ended.notify_all();
}

namespace {

// Never destroyed: lines logged by static destructors after exit's flush still go out, and
// a fatal signal's handler may read it at any time.
std::atomic<LogBuffer*> g_buffer{nullptr};

constexpr int FatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM};
// Ctrl-C, Ctrl-\ and a closed terminal end the program as they did, after its last lines.
// One that was ignored when the program started (nohup, a background job) stays ignored.
constexpr int TerminalSignals[] = {SIGINT, SIGQUIT, SIGHUP};

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    line += '\n';
    LogBuffer* const buffer = g_buffer.load();
    buffer->append(line);
    // Qt aborts once the handler returns from a fatal message, and from a warning or a
    // critical one under QT_FATAL_WARNINGS or QT_FATAL_CRITICALS; the abort's handler
    // writes what the writer has not.
    if (type != QtDebugMsg && type != QtInfoMsg)
        buffer->flush();
}

// The lines just before a crash, or before a signal ends the program, matter most.
// Async-signal-safe throughout.
void onFatalSignal(int signal)
{
    static std::atomic<pid_t> writingTid{0};
    const pid_t self = currentTid();
    pid_t none = 0;
    if (writingTid.compare_exchange_strong(none, self)) {
        if (LogBuffer* const buffer = g_buffer.load())
            buffer->writeAtSignal();
    } else if (none != self) {
        // Another thread writes the buffer out and then ends the process.
        timespec left{3 * FlushMs / 1000, 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    // The signal's own default action, so that the exit status stays the signal's.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    ::raise(signal);
}

void stopAtExit()
{
    g_buffer.load()->stop();
}

void flushAtAppEnd()
{
    g_buffer.load()->flush();
}

} // namespace

void LogOutput::install()
{
    if (g_buffer.load())
        return;
    g_buffer.store(new LogBuffer(STDERR_FILENO));
    std::atexit(stopAtExit);
    qInstallMessageHandler(handleMessage);
    // The application's end comes before exit; its last lines need not wait for the timer.
    if (QCoreApplication::instance())
        qAddPostRoutine(flushAtAppEnd);

    // A reader of stderr that went away (`| head`) makes writes fail, nothing more.
    struct sigaction pipeAction {};
    if (::sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_DFL) {
        pipeAction.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &pipeAction, nullptr);
    }
    struct sigaction fatalAction {};
    fatalAction.sa_handler = onFatalSignal;
    fatalAction.sa_flags = SA_ONSTACK;  // an alternate stack, where one is set up, survives a stack overflow
    sigemptyset(&fatalAction.sa_mask);
    for (const int signal : FatalSignals)
        sigaddset(&fatalAction.sa_mask, signal);
    for (const int signal : TerminalSignals)
        sigaddset(&fatalAction.sa_mask, signal);
    for (const int signal : FatalSignals)
        ::sigaction(signal, &fatalAction, nullptr);
    for (const int signal : TerminalSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL)
            ::sigaction(signal, &fatalAction, nullptr);
    }
}
