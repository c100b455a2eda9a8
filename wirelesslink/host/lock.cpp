/*
 * Wraps a default pthread mutex, throwing when setup or locking fails.
 */
#include "lock.h"

#include <system_error>

Lock::Lock()
{
    const int rc = pthread_mutex_init(&m_mutex, nullptr);
    // pthread calls return the error instead of setting errno.
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_mutex_init");
}

Lock::~Lock()
{
    // Must be unlocked by now.
    pthread_mutex_destroy(&m_mutex);
}

int Lock::Acquire()
{
    const int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_mutex_lock");
    return 0;
}

int Lock::Release()
{
    return pthread_mutex_unlock(&m_mutex);
}
