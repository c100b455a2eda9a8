/*
 * Heap-allocates locks; deleting through LockInterface reaches ~Lock by the virtual destructor.
 */
#include "lockfactory.h"

#include "lock.h"

LockInterface* LockFactory::CreateLock()
{
    return new Lock;
}

void LockFactory::DeleteLock(LockInterface* lock)
{
    delete lock;
}
