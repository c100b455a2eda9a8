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
// dropped and counted, and once it takes bytes again the count is written where those lines
// would have been. Lines that a write error loses (a full disk) are counted too, and told
// in a note of their own when a later batch is written.
class LogBuffer
{
public:
    // Kept free in each area for the note of dropped lines: lines fill at most
    // `capacity` - NoteRoom bytes. As much again before them holds the note of lines lost
    // to a write error.
    static constexpr std::size_t NoteRoom = 128;

    explicit LogBuffer(int fd, int intervalMs = 50, std::size_t flushBytes = 64 * 1024,
                       std::size_t capacity = 2 * 1024 * 1024);
    ~LogBuffer();  // stop()s, then waits for the writer
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    void append(const QByteArray& line);  // a whole line, with its line end
    void flush();                         // the writer takes what waits at once
    // Writes what is left and ends the writer, giving up after 2 s however slowly the
    // descriptor takes bytes; later lines are written only when the descriptor takes them at once.
    void stop();
    // For a fatal signal's handler: writes what the writer has not, with async-signal-safe
    // calls only and without the mutex, giving up after 2 s however slowly the descriptor
    // takes bytes.
    void writeAtSignal() noexcept;

private:
    enum WriterState : int { Idle, Busy, Frozen };

    char* linesArea(int area) const;
    bool hasWorkLocked() const;
    bool takePendingLocked();
    std::uint64_t flightLinesFrom(std::size_t done) const;
    bool writeFlight();
    void writeNowLocked(const QByteArray& line);
    void run();

    const int m_fd;
    const int m_intervalMs;
    const std::size_t m_flushBytes;
    const std::size_t m_capacity;
    const int m_wakeFd;  // tells a writer waiting on the descriptor that stop() gave up
    std::unique_ptr<char[]> m_areas[2];

    // Producers append under the mutex; the writer swaps the areas under it and writes the
    // one in flight without it. A fatal signal's handler reads only the atomics, after it has
    // frozen the writer between two of its steps.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::atomic<char*> m_pendingData;
    std::atomic<std::size_t> m_pendingSize{0};
    std::atomic<const char*> m_flightData{nullptr};
    std::atomic<std::size_t> m_flightSize{0};
    std::atomic<std::size_t> m_flightDone{0};
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_failed{0};  // lost to write errors, not told yet
    std::atomic<bool> m_midLine{false};       // the last byte written ends no line
    // The writer's own: where the lines of the batch in flight lie, and what its notes count.
    std::size_t m_flightLinesBegin = 0;
    std::size_t m_flightLinesEnd = 0;
    std::uint64_t m_flightFailed = 0;
    std::uint64_t m_flightDropped = 0;
    std::atomic<int> m_state{Idle};
    std::atomic<pid_t> m_writerTid{0};
    bool m_flushNow = false;
    bool m_stopping = false;
    bool m_stopped = false;
    bool m_writerEnded = false;
    std::thread m_writer;
};

namespace LogOutput {
// Sends every Qt message of the process through one LogBuffer on stderr, formatted as
// Qt's own handler does (QT_MESSAGE_PATTERN). Warnings and worse go out at once, the rest
// at the latest when the application ends, at exit and at a signal that ends the process (a
// crash, SIGTERM, SIGINT, SIGQUIT, SIGHUP). A reader of stderr that goes away (SIGPIPE) ends
// nothing.
void install();
}
