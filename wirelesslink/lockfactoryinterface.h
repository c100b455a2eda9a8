#pragma once

class LockInterface;

// Makes and destroys the library's locks, so the library never touches the OS itself.
class LockFactoryInterface
{
public:
    virtual ~LockFactoryInterface() = default;

    virtual LockInterface* CreateLock() = 0;
    virtual void DeleteLock(LockInterface* lock) = 0;
};
