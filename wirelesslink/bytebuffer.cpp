/*
 * Manages one heap block obtained from the allocator. Growth allocates a new block, copies the
 * used bytes across and only then frees the old one. Callers change length after growing, because
 * length tells the copy how much to keep. Shrinking or clearing keeps the block; only Release
 * gives it back.
 */
#include "bytebuffer.h"

#include "memorymanagerinterface.h"

#include <cstring>

ByteBuffer::ByteBuffer(MemoryManagerInterface* allocator_, const uint8_t* source, uint32_t length_,
                       uint32_t capacity_)
    : allocator(allocator_)
{
    const uint32_t size = length_ > capacity_ ? length_ : capacity_;
    if (size != 0)
        grow(size);
    length = length_;
    if (source && length_ != 0)
        std::memcpy(data, source, length_);
}

// The copy is sized to the other's length, not its capacity, and an empty source allocates
// nothing.
ByteBuffer::ByteBuffer(const ByteBuffer& other) : allocator(other.allocator)
{
    Append(other.data, other.length);
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
{
    Assign(other);
    return *this;
}

ByteBuffer::~ByteBuffer()
{
    Release();
}

void ByteBuffer::Assign(const ByteBuffer& other)
{
    if (&other == this)
        return;
    Set(other.data, other.length);
}

void ByteBuffer::grow(uint32_t n)
{
    auto* block = static_cast<uint8_t*>(allocator->Allocate(n));
    if (data && length != 0)
        std::memcpy(block, data, length);
    if (data)
        allocator->Free(data);
    data = block;
    capacity = n;
}

// Bytes gained by growing are not initialised; the caller has to fill them.
void ByteBuffer::Resize(uint32_t n)
{
    Reserve(n);
    length = n;
}

void ByteBuffer::Reserve(uint32_t n)
{
    if (n > capacity)
        grow(n);
}

void ByteBuffer::Push(uint8_t byte)
{
    Append(&byte, 1);
}

void ByteBuffer::Append(const uint8_t* bytes, uint32_t n)
{
    if (n == 0)
        return;
    Reserve(length + n);
    std::memmove(data + length, bytes, n);
    length += n;
}

void ByteBuffer::Set(const uint8_t* bytes, uint32_t n)
{
    Reserve(n);
    if (n != 0)
        std::memmove(data, bytes, n);
    length = n;
}

bool ByteBuffer::operator==(const ByteBuffer& other) const
{
    return length == other.length && (length == 0 || std::memcmp(data, other.data, length) == 0);
}

// Returns to the state of a new empty buffer, so a second call, or the destructor after it, frees
// nothing twice.
void ByteBuffer::Release()
{
    if (data)
        allocator->Free(data);
    data = nullptr;
    length = 0;
    capacity = 0;
}
