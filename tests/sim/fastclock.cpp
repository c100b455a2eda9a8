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
    return m_held || m_stops > 0 ? m_heldAtNs : m_timer.nsecsElapsed() - m_pausedNs;
}

qint64 FastClock::steadyMs() const
{
    // Nanosecond resolution keeps short clock waits measurable at high speedups.
    return static_cast<qint64>(static_cast<double>(elapsedNs()) * m_speedup / 1e6);
}

// The clock stands still while a test holds it or a library wait stops it; the
// real time it stood still is not counted.
void FastClock::hold()
{
    SimLocker lock(&m_holdMutex);
    if (!m_held && m_stops == 0)
        m_heldAtNs = m_timer.nsecsElapsed() - m_pausedNs;
    m_held = true;
}

void FastClock::release()
{
    SimLocker lock(&m_holdMutex);
    if (m_held && m_stops == 0)
        m_pausedNs = m_timer.nsecsElapsed() - m_heldAtNs;
    m_held = false;
}

void FastClock::stop()
{
    SimLocker lock(&m_holdMutex);
    if (!m_held && m_stops == 0)
        m_heldAtNs = m_timer.nsecsElapsed() - m_pausedNs;
    ++m_stops;
}

void FastClock::resume()
{
    SimLocker lock(&m_holdMutex);
    --m_stops;
    if (!m_held && m_stops == 0)
        m_pausedNs = m_timer.nsecsElapsed() - m_heldAtNs;
}

void FastClock::setDeliveryPending(std::function<bool()> pending)
{
    SimLocker lock(&m_holdMutex);
    m_deliveryPending = std::move(pending);
}

int FastClock::deliveryWaits() const
{
    SimLocker lock(&m_holdMutex);
    return m_stops;
}

bool FastClock::deliveryPending(QMutex& callerMutex)
{
    std::function<bool()> pending;
    {
        SimLocker lock(&m_holdMutex);
        pending = m_deliveryPending;
    }
    if (!pending)
        return false;
    // The reader that delivers takes the caller's lock to do so.
    callerMutex.unlock();
    const bool result = pending();
    callerMutex.lock();
    return result;
}

bool FastClock::libraryWait(QWaitCondition& condition, QMutex& mutex, qint64 ms)
{
    if (wait(condition, mutex, ms))
        return true;
    if (!deliveryPending(mutex))
        return false;
    // The answer was sent in time; only the reader thread is late. Waiting for it
    // with the clock stopped keeps clock time and the outcome what they would be
    // with an instant reader.
    QElapsedTimer real;
    real.start();
    stop();
    bool woken = false;
    bool taken = false;
    while (!woken && !taken && real.elapsed() < kLateReaderRealMs) {
        woken = condition.wait(&mutex, 1);
        taken = !woken && !deliveryPending(mutex);
    }
    resume();
    // Passing on with a time-out here would hide the stall behind a result the
    // product may well survive.
    if (!woken && !taken)
        qFatal("FastClock: a library wait held the clock for %lld real ms while an answer "
               "was ready, and no reader handed it on: the reader stalled",
               qint64(kLateReaderRealMs));
    return woken;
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
    return m_held || m_stops > 0;
}

bool FastClock::wait(QWaitCondition& condition, QMutex& mutex, qint64 ms)
{
    // A wake-up while held is a real one; the time-out only starts to run at release().
    // Each slice goes back to the caller, which looks at what it waits for: a wake-up
    // that meets the end of a slice is not reported by that slice's wait, and one
    // missed here would leave the caller waiting until the release.
    if (isHeld()) {
        condition.wait(&mutex, 1);
        return true;
    }
    QDeadlineTimer deadline(Qt::PreciseTimer);
    deadline.setPreciseRemainingTime(0, realNs(ms, m_speedup), Qt::PreciseTimer);
    return condition.wait(&mutex, deadline);
}

} // namespace sim
