#include "simbus.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include "simlock.h"
#include <QThread>

#include <cmath>

namespace sim {

namespace {

// Real nanoseconds that `ms` clock milliseconds last, rounded up so that a
// positive duration never collapses to nothing.
qint64 realNs(qint64 ms, double speedup)
{
    if (ms <= 0)
        return 0;
    return static_cast<qint64>(std::ceil(static_cast<double>(ms) * 1e6 / speedup));
}

} // namespace

FastClock::FastClock(double speedup)
    : m_speedup(speedup > 0 ? speedup : 1.0)
{
    m_timer.start();
    m_utcBase = QDateTime::currentSecsSinceEpoch();
    m_utcBaseMs = 0;
}

qint64 FastClock::steadyMs() const
{
    // Nanosecond resolution keeps short clock waits measurable at high speedups.
    return static_cast<qint64>(static_cast<double>(m_timer.nsecsElapsed()) * m_speedup / 1e6);
}

qint64 FastClock::utcSeconds() const
{
    const qint64 now = steadyMs();
    SimLocker lock(&m_utcMutex);
    return m_utcBase + (now - m_utcBaseMs) / 1000;
}

void FastClock::setUtcSeconds(qint64 now)
{
    const qint64 at = steadyMs();
    SimLocker lock(&m_utcMutex);
    m_utcBase = now;
    m_utcBaseMs = at;
}

void FastClock::sleepMs(qint64 ms)
{
    const qint64 ns = realNs(ms, m_speedup);
    if (ns > 0)
        QThread::usleep(static_cast<unsigned long>((ns + 999) / 1000));
}

bool FastClock::wait(QWaitCondition& condition, QMutex& mutex, qint64 ms)
{
    QDeadlineTimer deadline(Qt::PreciseTimer);
    deadline.setPreciseRemainingTime(0, realNs(ms, m_speedup), Qt::PreciseTimer);
    return condition.wait(&mutex, deadline);
}

} // namespace sim
