#pragma once

#include "memorymanagerinterface.h"

// The C heap.
class MemoryManager final : public MemoryManagerInterface
{
public:
    // Null when the heap is exhausted.
    void* Allocate(std::size_t size) override;
    void Free(void* pointer) override;
};
