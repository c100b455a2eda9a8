/*
 * Owns a contiguous block of bytes with a used length and an allocated capacity. Copies are deep,
 * and each object frees its own block. The allocator is borrowed and has to outlive the buffer.
 * Growing moves the block, so pointers taken from it hold only until the next call that grows.
 */
#pragma once

#include <cstdint>

class MemoryManagerInterface;

// A growable byte array whose storage comes from the library's allocator, grown to
// exactly the size asked so packet buffers never carry slack.
class ByteBuffer
{
public:
    explicit ByteBuffer(MemoryManagerInterface* allocator, const uint8_t* source = nullptr,
                        uint32_t length = 0, uint32_t capacity = 0);
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer& operator=(const ByteBuffer& other);
    ~ByteBuffer();

    void Assign(const ByteBuffer& other);
    void Resize(uint32_t n);
    void Reserve(uint32_t n);
    void Push(uint8_t byte);
    void Append(const uint8_t* bytes, uint32_t n);
    void Set(const uint8_t* bytes, uint32_t n);
    // Keeps the storage, so a buffer refilled in a loop need not allocate again.
    void Clear() { length = 0; }

    // Nothing here checks the index; the caller keeps it below Length().
    uint8_t At(uint32_t index) const { return data[index]; }
    uint8_t* PointerAt(uint32_t index) { return data + index; }
    const uint8_t* PointerAt(uint32_t index) const { return data + index; }
    uint8_t* Data() { return data; }
    const uint8_t* Data() const { return data; }
    uint32_t Length() const { return length; }
    uint32_t Capacity() const { return capacity; }
    MemoryManagerInterface* Allocator() const { return allocator; }

    bool operator==(const ByteBuffer& other) const;
    bool operator!=(const ByteBuffer& other) const { return !(*this == other); }

    void Release();

private:
    void grow(uint32_t n);

    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;
    MemoryManagerInterface* allocator = nullptr;
};
