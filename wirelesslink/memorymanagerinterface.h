#pragma once

#include <cstddef>

// Every buffer of the link library comes from here.
class MemoryManagerInterface
{
public:
    virtual ~MemoryManagerInterface() = default;

    virtual void* Allocate(std::size_t size) = 0;
    virtual void Free(void* pointer) = 0;
};
