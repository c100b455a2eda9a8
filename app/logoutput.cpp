#include "logoutput.h"

#include <QCoreApplication>
#include <QString>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <unistd.h>

LogBuffer::LogBuffer(int fd, int intervalMs, std::size_t flushBytes)
    : m_fd(fd), m_intervalMs(intervalMs), m_flushBytes(flushBytes), m_writer([this] { run(); })
{
}

LogBuffer::~LogBuffer()
{
    stop();
}

void LogBuffer::append(const QByteArray& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool wasEmpty = m_pending.isEmpty();
    m_pending += line;
    if (m_stopping || std::size_t(m_pending.size()) >= m_flushBytes)
        writeLocked();
    else if (wasEmpty)
        m_wake.notify_one();
}

void LogBuffer::flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    writeLocked();
}

void LogBuffer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        writeLocked();
    }
    m_wake.notify_one();
    if (m_writer.joinable() && m_writer.get_id() != std::this_thread::get_id())
        m_writer.join();
}

void LogBuffer::writeLocked()
{
    const char* data = m_pending.constData();
    qsizetype left = m_pending.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, std::size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;  // nowhere to write to: the lines are dropped, as stderr's would be
        data += written;
        left -= written;
    }
    m_pending.clear();
}

void LogBuffer::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait(lock, [this] { return m_stopping || !m_pending.isEmpty(); });
        // Lines that come close together leave together.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_stopping; });
        writeLocked();
    }
}

namespace {

// Never destroyed: lines logged by static destructors after exit's flush still go out.
LogBuffer* g_buffer = nullptr;

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    line += '\n';
    g_buffer->append(line);
    // Qt aborts once the handler returns from a fatal message, and from a warning or a
    // critical one under QT_FATAL_WARNINGS or QT_FATAL_CRITICALS; they are rare besides.
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_buffer->flush();
}

void stopAtExit()
{
    g_buffer->stop();
}

void flushAtAppEnd()
{
    g_buffer->flush();
}

} // namespace

void LogOutput::install()
{
    if (g_buffer)
        return;
    g_buffer = new LogBuffer(STDERR_FILENO);
    std::atexit(stopAtExit);
    qInstallMessageHandler(handleMessage);
    // The application's end comes before exit; its last lines need not wait for the timer.
    if (QCoreApplication::instance())
        qAddPostRoutine(flushAtAppEnd);
}
