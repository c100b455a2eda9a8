#pragma once

#include "lockfactoryinterface.h"

class LockFactory final : public LockFactoryInterface
{
public:
    // A new Lock on the heap; the caller gives it back through DeleteLock.
    LockInterface* CreateLock() override;
    // Ignores a null lock.
    void DeleteLock(LockInterface* lock) override;
};
