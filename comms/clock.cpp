/*
 * Backs the Clock interface with real time, using a monotonic timer for intervals and the system
 * date for UTC.
 */
#include "clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

namespace {

class SystemClock final : public Clock
{
public:
    SystemClock() { m_timer.start(); }

    qint64 steadyMs() const override { return m_timer.elapsed(); }
    qint64 utcSeconds() const override { return QDateTime::currentSecsSinceEpoch(); }
    void sleepMs(qint64 ms) override
    {
        if (ms > 0)
            QThread::msleep(static_cast<unsigned long>(ms));
    }
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
    {
        // A negative wait would become a huge unsigned one, so it is raised to 0.
        return condition.wait(&mutex, static_cast<unsigned long>(qMax<qint64>(ms, 0)));
    }

private:
    QElapsedTimer m_timer;
};

} // namespace

Clock* Clock::system()
{
    // One instance serves all callers, who must not delete it.
    static SystemClock clock;
    return &clock;
}
