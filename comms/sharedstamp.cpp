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

// Every open of the stamp: a terminal at its name never becomes the program's, no program
// started later inherits it, and nothing that lies there holds the open up.
constexpr int OpenFlags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
// A name that comes and goes as fast as it is looked at is given up on, not chased.
constexpr int OpenAttempts = 3;

// Why the file `st` describes is no stamp; empty when it is one.
QString refusalOf(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("not a regular file");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("not the user's own file");
    // Another name of the same file is another file of the user's: our bytes would land in it.
    if (st.st_nlink != 1)
        return QStringLiteral("a file with other names (%1 hard links)").arg(qulonglong(st.st_nlink));
    return QString();
}

// `fd` when it holds a stamp (and, with `seen`, the very file looked at before); else
// closes it and says why.
int kept(int fd, const struct stat* seen, QString* failure)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        *failure = qt_error_string(errno);
    else if (seen && (st.st_dev != seen->st_dev || st.st_ino != seen->st_ino))
        *failure = QStringLiteral("replaced while it was opened");
    else
        *failure = refusalOf(st);
    if (failure->isEmpty())
        return fd;
    ::close(fd);
    return -1;
}

// The stamp at `path`, open for reading and writing, or -1 and why not. What lies at the
// name is looked at before anything opens it: a device's open or a FIFO's peer would act
// on an open alone, whatever came after.
int openStamp(const QByteArray& path, QString* failure)
{
    for (int attempt = 0; attempt < OpenAttempts; ++attempt) {
        // A handle on the name alone: nothing of the file is opened, a link is not followed.
        const int named = ::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (named < 0 && errno == ENOENT) {
            // Made only where nothing is: a name that appears meanwhile is not followed.
            const int made = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | OpenFlags, 0600);
            if (made >= 0)
                return kept(made, nullptr, failure);
            if (errno == EEXIST)
                continue;  // another copy made it first
            *failure = qt_error_string(errno);
            return -1;
        }
        if (named < 0) {
            *failure = qt_error_string(errno);
            return -1;
        }
        struct stat seen {};
        if (::fstat(named, &seen) != 0)
            *failure = qt_error_string(errno);
        else
            *failure = refusalOf(seen);
        if (!failure->isEmpty()) {
            ::close(named);
            return -1;
        }
        // Opened through the handle, so it is the file looked at, not what holds the name by
        // now. The handle's name in /proc is a link by its nature: it has to be followed.
        const QByteArray handleName = "/proc/self/fd/" + QByteArray::number(named);
        const int fd = ::open(handleName.constData(), O_RDWR | OpenFlags);
        const int error = errno;
        ::close(named);
        if (fd < 0) {
            *failure = QStringLiteral("not opened through its handle: ") + qt_error_string(error);
            return -1;
        }
        return kept(fd, &seen, failure);
    }
    *failure = QStringLiteral("its name kept changing while it was opened");
    return -1;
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
    // Never blocks, whatever lies there; only a regular file of the user's own, under no
    // other name, is used.
    QString failure;
    const int fd = openStamp(QFile::encodeName(m_path), &failure);
    if (fd < 0) {
        qCWarning(lcUsb).noquote() << QStringLiteral("cross-copy stamp unusable: %1: %2; read as 0")
                                          .arg(m_path, failure);
        return;
    }
    m_fd = fd;
}

QString SharedStamp::runtimeFolder()
{
    static const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder;
}

QString SharedStamp::pathFor(const QString& key)
{
    if (key.isEmpty())
        return QString();
    const QString folder = runtimeFolder();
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
