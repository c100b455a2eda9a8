#pragma once

// Private to the simulated bus. Qt's mutex and wait condition live in a library
// that ThreadSanitizer does not instrument, so it cannot see them order memory;
// these tell it, and cost nothing in other builds.

#include <QMutex>

#if defined(__SANITIZE_THREAD__)
#define SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_TSAN 1
#endif
#endif

#ifdef SIM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace sim {

inline void lockAcquired(QMutex* mutex)
{
#ifdef SIM_TSAN
    __tsan_acquire(mutex);
#else
    Q_UNUSED(mutex);
#endif
}

inline void lockReleasing(QMutex* mutex)
{
#ifdef SIM_TSAN
    __tsan_release(mutex);
#else
    Q_UNUSED(mutex);
#endif
}

class SimLocker
{
public:
    explicit SimLocker(QMutex* mutex) : m_mutex(mutex)
    {
        m_mutex->lock();
        lockAcquired(m_mutex);
    }
    ~SimLocker()
    {
        lockReleasing(m_mutex);
        m_mutex->unlock();
    }
    SimLocker(const SimLocker&) = delete;
    SimLocker& operator=(const SimLocker&) = delete;

private:
    QMutex* m_mutex;
};

} // namespace sim
