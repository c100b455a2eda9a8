#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// Reads a file at the offsets the library asks for through one buffer. The library
// reads trace definitions and .mrn sections a byte at a time; the file is sought
// only when the offset asked for is not the next byte of the buffer's run.
class BufferedFileReader
{
public:
    static constexpr uint32_t kBufferSize = 64 * 1024;

    // Forgets what was buffered; the file is not closed. Null detaches.
    void attach(FILE* file);
    FILE* file() const { return m_file; }
    // The bytes at `offset`, as many as the file holds up to `length`.
    uint32_t readAt(uint32_t offset, uint8_t* buffer, uint32_t length);

private:
    bool fill(uint64_t offset);

    static constexpr uint64_t kUnknown = UINT64_MAX;

    FILE* m_file = nullptr;
    std::unique_ptr<uint8_t[]> m_buffer;
    uint64_t m_start = 0;              // file offset of the buffer's first byte
    uint32_t m_size = 0;               // bytes buffered
    uint64_t m_filePosition = kUnknown;  // where stdio stands, when known
};
