#pragma once

#include "lockinterface.h"

#include <pthread.h>

// Not recursive: a thread must not take the same lock twice.
class Lock final : public LockInterface
{
public:
    Lock();
    ~Lock() override;

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Returns 0; throws std::system_error when the mutex cannot be taken.
    int Acquire() override;
    // Returns the mutex call's result.
    int Release() override;

private:
    pthread_mutex_t m_mutex;
};
