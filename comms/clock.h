#pragma once

#include <QtGlobal>

class QMutex;
class QWaitCondition;

// Every sleep, wait and deadline of the device code goes through a Clock, so tests
// can run long device waits quickly.
class Clock
{
public:
    virtual ~Clock() = default;

    // Monotonic milliseconds; only differences are meaningful.
    virtual qint64 steadyMs() const = 0;
    // Wall-clock UTC seconds since 1970.
    virtual qint64 utcSeconds() const = 0;
    virtual void sleepMs(qint64 ms) = 0;
    // Waits on `condition` with `mutex` locked, for at most `ms` clock milliseconds.
    // Returns false on time-out.
    virtual bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) = 0;

    // Real time.
    static Clock* system();
};
