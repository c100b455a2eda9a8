/*
 * Serves reads at arbitrary offsets from one buffer: readAt copies what the buffer covers and has
 * fill reload it, starting at exactly the first missing byte. Consecutive fills skip the seek by
 * trusting the remembered position, so nothing else may move the same FILE between reads.
 */
#include "bufferedfilereader.h"

#include <algorithm>
#include <climits>
#include <cstring>

void BufferedFileReader::attach(FILE* file)
{
    m_file = file;
    m_start = 0;
    m_size = 0;
    m_filePosition = kUnknown;
}

uint32_t BufferedFileReader::readAt(uint32_t offset, uint8_t* buffer, uint32_t length)
{
    if (!m_file || !buffer)
        return 0;
    uint32_t delivered = 0;
    while (delivered < length) {
        // Widened to 64 bits, as an offset near 4 GiB plus the bytes delivered would otherwise
        // wrap to the file's start.
        const uint64_t at = uint64_t(offset) + delivered;
        if (at < m_start || at >= m_start + m_size) {
            if (!fill(at))
                break;
        }
        const uint32_t from = uint32_t(at - m_start);
        const uint32_t n = std::min(length - delivered, m_size - from);
        std::memcpy(buffer + delivered, m_buffer.get() + from, n);
        delivered += n;
    }
    return delivered;
}

bool BufferedFileReader::fill(uint64_t offset)
{
    // Emptied first, so a failed seek leaves no old range for readAt to match.
    m_size = 0;
    if (offset > uint64_t(LONG_MAX))
        return false;
    if (!m_buffer)
        m_buffer.reset(new uint8_t[kBufferSize]);
    // Seeking also clears an end-of-file mark, so a read after one asks the file again.
    if (m_filePosition != offset) {
        if (std::fseek(m_file, long(offset), SEEK_SET) != 0) {
            m_filePosition = kUnknown;
            return false;
        }
        m_filePosition = offset;
    }
    const size_t got = std::fread(m_buffer.get(), 1, kBufferSize, m_file);
    m_start = offset;
    m_size = uint32_t(got);
    m_filePosition = got == kBufferSize ? offset + got : kUnknown;
    return got > 0;
}
