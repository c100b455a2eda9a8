#include "sharedstamp.h"

#include "clock.h"
#include "commslog.h"

#include <QFile>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 LockWaitMs = 1000;
constexpr qint64 LockRetryMs = 10;

// Why the lock was not had: another copy kept it past the bound, or the system refused it.
QString missText(int error)
{
    if (error == EWOULDBLOCK)
        return QStringLiteral("held by another copy for over %1 ms").arg(LockWaitMs);
    return QStringLiteral("lock refused: ") + qt_error_string(error);
}

} // namespace

SharedStamp::SharedStamp(const QString& key, Clock* clock)
    : m_clock(clock)
{
    if (key.isEmpty())
        return;
    m_path = pathFor(key);
    if (m_path.isEmpty()) {
        qCWarning(lcUsb) << "cross-copy stamp unusable: no runtime folder; read as 0";
        return;
    }
    // Never blocks, whatever lies there; only a regular file of the user's own is used.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        qCWarning(lcUsb).noquote() << QStringLiteral("cross-copy stamp unusable: %1: %2; read as 0")
                                          .arg(m_path, qt_error_string(errno));
        return;
    }
    struct stat st {};
    QString refusal;
    if (::fstat(fd, &st) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = QStringLiteral("not a regular file");
    else if (st.st_uid != ::geteuid())
        refusal = QStringLiteral("not the user's own file");
    if (!refusal.isEmpty()) {
        ::close(fd);
        qCWarning(lcUsb).noquote() << QStringLiteral("cross-copy stamp unusable: %1: %2; read as 0")
                                          .arg(m_path, refusal);
        return;
    }
    m_fd = fd;
}

QString SharedStamp::pathFor(const QString& key)
{
    if (key.isEmpty())
        return QString();
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + key;
}

SharedStamp::~SharedStamp()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Tried without blocking for a bounded time: a copy that stopped while holding the lock
// must not hold this one up for good. 0, or why the lock was not had.
int SharedStamp::lock(int operation)
{
    const qint64 deadline = m_clock->steadyMs() + LockWaitMs;
    for (;;) {
        if (::flock(m_fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (m_clock->steadyMs() >= deadline)
            return EWOULDBLOCK;
        m_clock->sleepMs(LockRetryMs);
    }
}

quint32 SharedStamp::read()
{
    QMutexLocker guard(&m_mutex);
    if (m_fd < 0)
        return 0;
    if (const int error = lock(LOCK_SH)) {
        // Said once until the lock is had again: the connect passes ask every few seconds.
        if (!m_readMissSaid)
            qCWarning(lcUsb).noquote() << QStringLiteral("cross-copy stamp %1: %2; read as 0")
                                              .arg(m_path, missText(error));
        m_readMissSaid = true;
        return 0;
    }
    m_readMissSaid = false;
    unsigned char bytes[4] = {};
    const ssize_t got = ::pread(m_fd, bytes, sizeof bytes, 0);
    ::flock(m_fd, LOCK_UN);
    if (got != ssize_t(sizeof bytes))
        return 0;  // never written
    quint32 value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void SharedStamp::write(quint32 utcSeconds)
{
    QMutexLocker guard(&m_mutex);
    if (m_fd < 0)
        return;
    if (const int error = lock(LOCK_EX)) {
        qCWarning(lcUsb).noquote() << QStringLiteral("cross-copy stamp %1: %2; not written")
                                          .arg(m_path, missText(error));
        return;
    }
    m_readMissSaid = false;
    unsigned char bytes[4];
    std::memcpy(bytes, &utcSeconds, sizeof bytes);
    const ssize_t put = ::pwrite(m_fd, bytes, sizeof bytes, 0);
    const int error = errno;
    ::flock(m_fd, LOCK_UN);
    if (put != ssize_t(sizeof bytes))
        qCWarning(lcUsb).noquote() << QStringLiteral("cross-copy stamp %1: not written: %2")
                                          .arg(m_path, put < 0 ? qt_error_string(error) : QStringLiteral("short write"));
}
