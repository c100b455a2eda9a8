#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

// The program's debug output: formatted lines gather in a bounded buffer that a writer
// thread hands to a file descriptor (stderr) a batch at a time, `intervalMs` after the first
// line of the batch, or at once when the batch passes `flushBytes` or on flush(). Any thread
// may append; none but the writer ever waits on the descriptor. While the descriptor takes
// nothing, the lines that do not fit in `capacity` bytes beside the batch in flight are
// dropped and counted, and the next batch opens with a note of how many. Lines that a write
// error loses (a full disk) are counted too, and told in a note of their own before a later
// batch. A flush at the end that runs out of time ends with a note of the lines it gave up.
class LogBuffer
{
public:
    // Kept free in each area for the notes in front of its lines: lines fill at most
    // `capacity` - NoteRoom bytes.
    static constexpr std::size_t NoteRoom = 3 * 128;

    explicit LogBuffer(int fd, int intervalMs = 50, std::size_t flushBytes = 64 * 1024,
                       std::size_t capacity = 2 * 1024 * 1024);
    ~LogBuffer();  // stop()s, then waits for the writer
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    void append(const QByteArray& line);  // a whole line, with its line end
    void flush();                         // the writer takes what waits at once
    // Writes what is left and ends the writer within 2 s however slowly the descriptor takes
    // bytes; when the time runs out, its last write, which does not wait, is a note counting
    // the lines it gave up. Later lines are written only when the descriptor takes them at once.
    void stop();
    // For a fatal signal's handler: writes what the writer has not, with async-signal-safe
    // calls only and without the mutex, within 2 s as stop() does.
    void writeAtSignal() noexcept;

    // What the writer hands to the descriptor, open to the async-signal-safe code that builds
    // and counts it. Why the lines a note counts were lost:
    enum class Loss { Unread, WriteError, TooSlow };
    // Bytes as they are written: pieces of whole lines and notes that count lost lines.
    struct Batch
    {
        struct Piece
        {
            bool isNote;
            Loss loss;           // of a note
            std::size_t end;     // the piece ends here, and the next one begins
            std::uint64_t lines; // that a note counts
        };
        static constexpr int MaxPieces = 4;  // its notes, then its lines
        const char* data = nullptr;
        std::size_t size = 0;
        Piece pieces[MaxPieces] = {};
        int pieceCount = 0;
    };

private:
    enum WriterState : int { Idle, Busy, Frozen };

    char* linesArea(int area) const;
    bool hasWorkLocked() const;
    bool takePendingLocked();
    Batch pendingBatchLocked(bool lead);
    bool writeFlight();
    void endFlush(std::size_t done, bool tell);
    void writeNowLocked(const QByteArray& line);
    void wakeWriter();
    void run();

    const int m_fd;
    const int m_intervalMs;
    const std::size_t m_flushBytes;
    const std::size_t m_capacity;
    const int m_wakeFd;  // stop() tells a writer waiting on the descriptor of its deadline
    std::unique_ptr<char[]> m_areas[2];

    // Producers append under the mutex; the writer swaps the areas under it and writes the
    // one in flight without it. A fatal signal's handler reads the batch in flight and the
    // atomics only, after it has frozen the writer between two of its steps.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::atomic<char*> m_pendingData;
    std::atomic<std::size_t> m_pendingSize{0};
    Batch m_flight;  // set by the writer in a step of its own
    std::atomic<std::size_t> m_flightDone{0};
    // Lost lines that no note has told yet.
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_failed{0};   // to write errors
    std::atomic<std::uint64_t> m_givenUp{0};  // by the end, out of time
    std::atomic<bool> m_midLine{false};       // the last byte written ends no line
    std::atomic<int> m_state{Idle};
    std::atomic<pid_t> m_writerTid{0};
    std::atomic<qint64> m_deadline{0};  // the writer's flush ends then; 0 before stop()
    std::atomic<bool> m_abandoned{false};  // stop() gave up on the writer: it writes nothing more
    bool m_flushNow = false;
    bool m_stopping = false;
    bool m_gaveUp = false;  // the end gave up what waited: later lines are counted, not kept
    bool m_stopped = false;
    bool m_writerEnded = false;
    std::thread m_writer;
};

namespace LogOutput {
// Sends every Qt message of the process through one LogBuffer on stderr, formatted as
// Qt's own handler does (QT_MESSAGE_PATTERN). Warnings and worse go out at once, the rest
// at the latest when the application ends, at exit and at any signal whose default ends the
// process (a crash, SIGTERM, SIGINT, SIGUSR1, a real-time signal, ...); a signal that was
// ignored or handled when install() ran is left so. A reader of stderr that goes away
// (SIGPIPE) ends nothing.
void install();
}
