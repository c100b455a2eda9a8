#pragma once

// A mutual-exclusion lock the link library takes around its API calls.
class LockInterface
{
public:
    virtual ~LockInterface() = default;

    virtual int Acquire() = 0;
    virtual int Release() = 0;
};
