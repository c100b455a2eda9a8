/*
 * Forwards to malloc and free: blocks arrive uninitialised, freeing null does nothing.
 */
#include "memorymanager.h"

#include <cstdlib>

void* MemoryManager::Allocate(std::size_t size)
{
    return std::malloc(size);
}

void MemoryManager::Free(void* pointer)
{
    std::free(pointer);
}
