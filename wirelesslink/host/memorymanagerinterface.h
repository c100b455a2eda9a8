#pragma once

#include <cstddef>

// Every byte the link library holds comes from and goes back to one of these.
class MemoryManagerInterface
{
public:
    virtual ~MemoryManagerInterface() = default;
    virtual void* Allocate(size_t size) = 0;
    virtual void Free(void* pointer) = 0;
};
