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
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<char*>::is_always_lock_free
                  && std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free
                  && std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free
                  && std::atomic<qint64>::is_always_lock_free,
              "a signal handler reads these");

using Batch = LogBuffer::Batch;
using Loss = LogBuffer::Loss;

// How long the flush at exit or at a fatal signal may take in all: a reader that takes
// nothing, or takes bytes however slowly, holds the end of the process no longer.
constexpr int FlushMs = 2000;
// The writer's part of it ends this much earlier, so that stop() finds it ended.
constexpr int WriterSlackMs = 100;
// A pipe that polls writable takes a page at once, whole.
constexpr std::size_t PageBytes = PIPE_BUF;
constexpr std::size_t NoteBytes = 128;
constexpr std::size_t NoteRoom = LogBuffer::NoteRoom;
// A write takes at most this much, and so a chunk leaves room at the end of a pipe's page: when
// the reader has left no page free, the notes that end a flush can still go in after it.
constexpr std::size_t ChunkBytes = PageBytes - NoteRoom;
static_assert(3 * NoteBytes <= NoteRoom && NoteRoom < PageBytes, "the notes fit in front of the lines and in a page");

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

// Async-signal-safe: no allocation, no locale. `lead` starts a line first, after a line that
// a failed write cut short.
std::size_t formatNote(char* out, std::uint64_t lines, Loss loss, bool lead) noexcept
{
    static const char head[] = "fernwheel: ";
    static const char unread[] = " log lines dropped while stderr was not read\n";
    static const char writeError[] = " log lines dropped while stderr could not be written\n";
    static const char tooSlow[] = " log lines not written at exit: stderr was too slow\n";
    static_assert(1 + sizeof head + 20 + std::max({sizeof unread, sizeof writeError, sizeof tooSlow}) <= NoteBytes,
                  "a note fits its room");
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = char('0' + lines % 10);
        lines /= 10;
    } while (lines > 0);
    std::size_t size = 0;
    if (lead)
        out[size++] = '\n';
    std::memcpy(out + size, head, sizeof head - 1);
    size += sizeof head - 1;
    while (count > 0)
        out[size++] = digits[--count];
    const char* tail = unread;
    std::size_t tailSize = sizeof unread - 1;
    switch (loss) {
    case Loss::Unread:
        break;
    case Loss::WriteError:
        tail = writeError;
        tailSize = sizeof writeError - 1;
        break;
    case Loss::TooSlow:
        tail = tooSlow;
        tailSize = sizeof tooSlow - 1;
        break;
    }
    std::memcpy(out + size, tail, tailSize);
    return size + tailSize;
}

// The order notes come in, in front of lines or after the last ones.
constexpr Loss NoteOrder[] = {Loss::WriteError, Loss::Unread, Loss::TooSlow};

// Lost lines, by the note that tells them.
struct Tally
{
    std::uint64_t lines[3] = {0, 0, 0};  // by NoteOrder

    static int index(Loss loss) noexcept
    {
        switch (loss) {
        case Loss::WriteError:
            return 0;
        case Loss::Unread:
            return 1;
        case Loss::TooSlow:
            return 2;
        }
        return 2;
    }
    std::uint64_t& operator[](Loss loss) noexcept { return lines[index(loss)]; }
    std::uint64_t operator[](Loss loss) const noexcept { return lines[index(loss)]; }
    std::uint64_t total() const noexcept { return lines[0] + lines[1] + lines[2]; }
    void add(const Tally& other) noexcept
    {
        for (int i = 0; i < 3; ++i)
            lines[i] += other.lines[i];
    }
};

void addPiece(Batch* batch, bool isNote, Loss loss, std::size_t end, std::uint64_t lines) noexcept
{
    if (batch->pieceCount < Batch::MaxPieces)
        batch->pieces[batch->pieceCount++] = {isNote, loss, end, lines};
}

// Async-signal-safe. Adds to `tally` what piece `i` of `batch` holds from byte `from` on
// and no reader has had: its lines (a line cut short among them), or the lines its note counts.
void tallyPiece(const Batch& batch, int i, std::size_t from, Tally* tally) noexcept
{
    const Batch::Piece& piece = batch.pieces[i];
    const std::size_t begin = std::max(from, i > 0 ? batch.pieces[i - 1].end : 0);
    if (piece.end <= begin)
        return;
    if (piece.isNote)
        (*tally)[piece.loss] += piece.lines;
    else
        (*tally)[Loss::TooSlow] += std::uint64_t(std::count(batch.data + begin, batch.data + piece.end, '\n'));
}

Tally untold(const Batch& batch, std::size_t from) noexcept
{
    Tally tally;
    for (int i = 0; i < batch.pieceCount; ++i)
        tallyPiece(batch, i, from, &tally);
    return tally;
}

// Async-signal-safe. The batch of `size` bytes of lines at `lines`, opened by the notes of
// `lost`, which go in the room kept in front of them.
Batch openedBatch(char* lines, std::size_t size, const Tally& lost, bool lead) noexcept
{
    char notes[NoteRoom];
    std::size_t notesSize = 0;
    Batch batch;
    for (const Loss loss : NoteOrder) {
        const std::uint64_t count = lost[loss];
        if (count == 0)
            continue;
        notesSize += formatNote(notes + notesSize, count, loss, lead && notesSize == 0);
        addPiece(&batch, true, loss, notesSize, count);
    }
    char* const begin = lines - notesSize;
    std::memcpy(begin, notes, notesSize);
    batch.data = begin;
    batch.size = notesSize + size;
    if (size > 0)
        addPiece(&batch, false, Loss::TooSlow, batch.size, 0);
    return batch;
}

// Async-signal-safe. The notes of `lost`, into `out` (NoteRoom).
std::size_t formatNotes(char* out, const Tally& lost, bool lead) noexcept
{
    std::size_t size = 0;
    for (const Loss loss : NoteOrder) {
        if (lost[loss] == 0)
            continue;
        size += formatNote(out + size, lost[loss], loss, lead && size == 0);
    }
    return size;
}

// Async-signal-safe. The bytes of `size` at `data` that the next write takes: a chunk that
// ends a line where one fits, so that a flush given up between two writes cuts no line.
std::size_t chunkOf(const char* data, std::size_t size) noexcept
{
    if (size <= ChunkBytes)
        return size;
    for (std::size_t end = ChunkBytes; end > 0; --end)
        if (data[end - 1] == '\n')
            return end;
    return ChunkBytes;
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
        const ssize_t written = ::write(fd, data + total, std::min(size - total, PageBytes));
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

// Async-signal-safe. Writes the few bytes of the notes that end a flush whole, at once or not
// at all: a pipe whose pages are all taken still takes them in the room the last chunk left,
// through a descriptor of its own that never waits.
bool writeAtOnce(int fd, const char* data, std::size_t size) noexcept
{
    if (size == 0)
        return true;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode))
        return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size);
    if (S_ISFIFO(status.st_mode)) {
        char path[32] = "/proc/self/fd/";
        std::size_t length = std::strlen(path);
        char digits[12];
        std::size_t count = 0;
        for (unsigned number = unsigned(fd); count == 0 || number > 0; number /= 10)
            digits[count++] = char('0' + number % 10);
        while (count > 0)
            path[length++] = digits[--count];
        path[length] = '\0';
        const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            const ssize_t written = ::write(own, data, size);
            ::close(own);
            return written == ssize_t(size);
        }
    }
    return writeAll(fd, data, size, monotonicMs()) == Written::All;
}

// Async-signal-safe. Writes `batches` from byte `from` of the first a chunk at a time, each
// once the descriptor is ready for it, until `deadline`; then, as its last act, notes written
// at once count what is left.
void writeBounded(int fd, const Batch* batches, int count, std::size_t from, bool midLine, qint64 deadline) noexcept
{
    for (int b = 0; b < count;) {
        const Batch& batch = batches[b];
        if (from >= batch.size) {
            ++b;
            from = 0;
            continue;
        }
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, int(std::max<qint64>(0, deadline - monotonicMs())));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            return;
        if (polled == 0 || monotonicMs() >= deadline) {
            Tally lost;
            for (int rest = b; rest < count; ++rest)
                lost.add(untold(batches[rest], rest == b ? from : 0));
            char notes[NoteRoom];
            writeAtOnce(fd, notes, formatNotes(notes, lost, midLine));
            return;
        }
        const ssize_t written = ::write(fd, batch.data + from, chunkOf(batch.data + from, batch.size - from));
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (written <= 0)
            return;
        from += std::size_t(written);
        midLine = batch.data[from - 1] != '\n';
    }
}

std::uint64_t countLines(const char* data, std::size_t size) noexcept
{
    return std::uint64_t(std::count(data, data + size, '\n'));
}

} // namespace

LogBuffer::LogBuffer(int fd, int intervalMs, std::size_t flushBytes, std::size_t capacity)
    : m_fd(fd),
      m_intervalMs(intervalMs),
      m_flushBytes(flushBytes),
      m_capacity(std::max(capacity, NoteRoom + NoteBytes)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      // Left uninitialised: pages that no line reached cost nothing.
      m_areas{std::unique_ptr<char[]>(new char[m_capacity]), std::unique_ptr<char[]>(new char[m_capacity])},
      m_pendingData(linesArea(0))
{
    // A signal sent to the process finds another thread: its handler may have to wait for
    // the writer's step to end. A write to a closed pipe only fails here, as does one past
    // the limit of a file's size.
    sigset_t all;
    sigfillset(&all);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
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
    if (m_gaveUp) {
        m_givenUp.fetch_add(1);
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

void LogBuffer::wakeWriter()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
}

void LogBuffer::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopped)
        return;
    m_deadline.store(monotonicMs() + FlushMs - WriterSlackMs);
    m_stopping = true;
    m_wake.notify_one();
    wakeWriter();
    if (!m_ended.wait_for(lock, std::chrono::milliseconds(FlushMs), [this] { return m_writerEnded; })) {
        // Stuck inside a write (a terminal held by Ctrl-S): it is left to the end of the
        // process, and what waits for it counted.
        m_abandoned.store(true);
        wakeWriter();
        m_givenUp.fetch_add(countLines(m_pendingData.load(), m_pendingSize.load()));
        m_pendingSize.store(0);
    }
    m_stopped = true;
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

    const std::size_t done = m_flightDone.load();
    const bool midLine = m_midLine.load();
    Tally lost;
    lost[Loss::WriteError] = m_failed.load();
    lost[Loss::Unread] = m_dropped.load();
    lost[Loss::TooSlow] = m_givenUp.load();
    // A line still being copied in is not counted yet: it is lost, never read half-copied.
    const Batch batches[2] = {
        m_flight,
        openedBatch(m_pendingData.load(), m_pendingSize.load(std::memory_order_acquire), lost,
                    done >= m_flight.size && midLine),
    };
    writeBounded(m_fd, batches, 2, done, midLine, deadline);
}

bool LogBuffer::hasWorkLocked() const
{
    return m_pendingSize.load(std::memory_order_relaxed) > 0 || m_dropped.load() > 0;
}

char* LogBuffer::linesArea(int area) const
{
    return m_areas[area].get() + NoteRoom;
}

// The pending lines as a batch opened by the notes of the lines lost before them, which
// no note told yet.
LogBuffer::Batch LogBuffer::pendingBatchLocked(bool lead)
{
    Tally lost;
    lost[Loss::WriteError] = m_failed.exchange(0);
    lost[Loss::Unread] = m_dropped.exchange(0);
    lost[Loss::TooSlow] = m_givenUp.exchange(0);
    return openedBatch(m_pendingData.load(), m_pendingSize.load(), lost, lead);
}

// The pending area goes in flight, opened by the notes of the lines lost before it; the
// other area takes the lines that come next. False once a fatal signal's handler has the
// buffer, or stop() gave up on the writer.
bool LogBuffer::takePendingLocked()
{
    int expected = Idle;
    if (m_abandoned.load() || !m_state.compare_exchange_strong(expected, Busy))
        return false;
    char* const data = m_pendingData.load();
    m_flight = pendingBatchLocked(m_midLine.load());
    m_flightDone.store(0);
    m_pendingData.store(data == linesArea(0) ? linesArea(1) : linesArea(0));
    m_pendingSize.store(0);
    m_state.store(Idle);
    return true;
}

// Writes the batch in flight a chunk at a time, each once the descriptor is ready for it;
// once stop() set a deadline, the flush ends there. False when the writer is done: the end's
// time ran out, or stop() gave up on it, or a fatal signal's handler took over.
bool LogBuffer::writeFlight()
{
    for (std::size_t done = m_flightDone.load(); done < m_flight.size; done = m_flightDone.load()) {
        const qint64 deadline = m_deadline.load();
        // Without a way to be woken, the writer looks for a deadline now and then.
        const int timeout = deadline > 0 ? int(std::max<qint64>(0, deadline - monotonicMs())) : m_wakeFd < 0 ? 100 : -1;
        pollfd ready[2] = {{m_fd, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
        const int polled = ::poll(ready, 2, timeout);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            return false;
        if (m_abandoned.load()) {
            endFlush(done, false);
            return false;
        }
        if (ready[1].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t ignored = ::read(m_wakeFd, &count, sizeof count);
            continue;  // the deadline holds from now on
        }
        if (deadline > 0 && monotonicMs() >= deadline) {
            endFlush(done, true);
            return false;
        }
        if (ready[0].revents == 0)
            continue;
        int expected = Idle;
        if (!m_state.compare_exchange_strong(expected, Busy))
            return false;
        const char* const data = m_flight.data + done;
        const ssize_t written = ::write(m_fd, data, chunkOf(data, m_flight.size - done));
        const int error = errno;
        if (written > 0) {
            m_flightDone.store(done + std::size_t(written));
            m_midLine.store(data[written - 1] != '\n');
        } else if (written == 0 || (error != EINTR && error != EAGAIN)) {
            // Nowhere to write to (a full disk; EPIPE once the reader is gone): the rest of the
            // batch is lost, and counted for the next batch to tell.
            m_failed.fetch_add(untold(m_flight, done).total());
            m_flightDone.store(m_flight.size);
        }
        m_state.store(Idle);
    }
    return true;
}

// The end's time ran out with `done` bytes of the batch in flight written: what waits is given
// up. As the writer's last act, `tell` writes the notes that count it, and the lines lost
// before that no note told yet; where they cannot go at once, a later line tells them, if one
// is written at once.
void LogBuffer::endFlush(std::size_t done, bool tell)
{
    Tally lost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lost = untold(m_flight, done);
        lost[Loss::TooSlow] += countLines(m_pendingData.load(), m_pendingSize.load()) + m_givenUp.exchange(0);
        lost[Loss::WriteError] += m_failed.exchange(0);
        lost[Loss::Unread] += m_dropped.exchange(0);
        m_flightDone.store(m_flight.size);
        m_pendingSize.store(0);
        m_gaveUp = true;
    }
    int expected = Idle;
    if (tell && lost.total() > 0 && m_state.compare_exchange_strong(expected, Busy)) {
        char notes[NoteRoom];
        const bool told = writeAtOnce(m_fd, notes, formatNotes(notes, lost, m_midLine.load()));
        if (told) {
            lost = Tally{};
            m_midLine.store(false);
        }
        m_state.store(Idle);
    }
    m_failed.fetch_add(lost[Loss::WriteError]);
    m_dropped.fetch_add(lost[Loss::Unread]);
    m_givenUp.fetch_add(lost[Loss::TooSlow]);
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
    char note[NoteBytes];
    for (const Loss loss : NoteOrder) {
        std::atomic<std::uint64_t>& counter = loss == Loss::WriteError ? m_failed
            : loss == Loss::Unread                                     ? m_dropped
                                                                       : m_givenUp;
        const std::uint64_t lost = counter.load();
        if (lost == 0)
            continue;
        result = writeNow(note, formatNote(note, lost, loss, m_midLine.load()));
        if (result != Written::All)
            break;
        counter.fetch_sub(lost);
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

// Raised by the program's own faults, or an abort: its last lines matter most.
constexpr int CrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Every other signal whose default action ends the process (SIGPOLL is SIGIO here), and the
// real-time ones: from a terminal (Ctrl-C, Ctrl-\, a closed terminal), from kill, from a
// limit or timer. The program, Qt and libusb use none of them; one that was ignored when the
// program started (nohup, a background job), or that has a handler, is left so.
constexpr int EndingSignals[] = {SIGTERM, SIGINT,  SIGQUIT,   SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                 SIGPROF, SIGIO,   SIGPWR,    SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGSYS, SIGTRAP};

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
    sigfillset(&fatalAction.sa_mask);   // no other signal cuts the flush short
    for (const int signal : CrashSignals)
        ::sigaction(signal, &fatalAction, nullptr);
    auto takeIfDefault = [&fatalAction](int signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL)
            ::sigaction(signal, &fatalAction, nullptr);
    };
    for (const int signal : EndingSignals)
        takeIfDefault(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        takeIfDefault(signal);
}
