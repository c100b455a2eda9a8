#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

// The program's debug output: formatted lines gather in a buffer that a writer thread
// hands to a file descriptor (stderr) in one write a batch, `intervalMs` after the first
// line of the batch, or at once when the buffer passes `flushBytes`. Any thread may append.
class LogBuffer
{
public:
    explicit LogBuffer(int fd, int intervalMs = 50, std::size_t flushBytes = 64 * 1024);
    ~LogBuffer();  // writes what is left
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    void append(const QByteArray& line);  // a whole line, with its line end
    void flush();
    // Writes what is left and ends the writer; later lines are written at once.
    void stop();

private:
    void writeLocked();
    void run();

    const int m_fd;
    const int m_intervalMs;
    const std::size_t m_flushBytes;
    std::mutex m_mutex;  // held across the write, so batches leave in order
    std::condition_variable m_wake;
    QByteArray m_pending;
    bool m_stopping = false;
    std::thread m_writer;
};

namespace LogOutput {
// Sends every Qt message of the process through one LogBuffer on stderr, formatted as
// Qt's own handler does (QT_MESSAGE_PATTERN). Warnings and worse go out at once, the
// rest at the latest when the application ends and at exit.
void install();
}
