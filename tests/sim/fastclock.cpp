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

qint64 FastClock::elapsedNs() const
{
    SimLocker lock(&m_holdMutex);
    return m_held ? m_heldAtNs : m_timer.nsecsElapsed() - m_pausedNs;
}

qint64 FastClock::steadyMs() const
{
    // Nanosecond resolution keeps short clock waits measurable at high speedups.
    return static_cast<qint64>(static_cast<double>(elapsedNs()) * m_speedup / 1e6);
}

void FastClock::hold()
{
    SimLocker lock(&m_holdMutex);
    if (!m_held) {
        m_heldAtNs = m_timer.nsecsElapsed() - m_pausedNs;
        m_held = true;
    }
}

void FastClock::release()
{
    SimLocker lock(&m_holdMutex);
    if (m_held) {
        m_pausedNs = m_timer.nsecsElapsed() - m_heldAtNs;
        m_held = false;
    }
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
    while (isHeld())
        QThread::usleep(500);
    const qint64 ns = realNs(ms, m_speedup);
    if (ns > 0)
        QThread::usleep(static_cast<unsigned long>((ns + 999) / 1000));
}

bool FastClock::isHeld() const
{
    SimLocker lock(&m_holdMutex);
    return m_held;
}

bool FastClock::wait(QWaitCondition& condition, QMutex& mutex, qint64 ms)
{
    // A wake-up while held is a real one; the time-out only starts to run at release().
    while (isHeld()) {
        if (condition.wait(&mutex, 1))
            return true;
    }
    QDeadlineTimer deadline(Qt::PreciseTimer);
    deadline.setPreciseRemainingTime(0, realNs(ms, m_speedup), Qt::PreciseTimer);
    return condition.wait(&mutex, deadline);
}

} // namespace sim
