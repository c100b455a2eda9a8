#include "firmwarereader.h"

#include <algorithm>
#include <cstring>

FirmwareReader::FirmwareReader(LibraryFileReadCallback read_, void* user_)
    : read(std::move(read_)), user(user_)
{
}

uint32_t FirmwareReader::Read(uint8_t* destination, uint32_t n)
{
    // The sink hears the requested count, before the read, whatever arrives.
    if (progress && progressEnabled)
        progress->OnProgress(n);

    uint32_t delivered = 0;
    const uint32_t left = buffered - blockPosition;
    if (left > 0) {
        const uint32_t take = std::min(left, n);
        std::memcpy(destination, block + blockPosition, take);
        blockPosition += take;
        delivered = take;
    }
    const uint32_t wanted = n - delivered;
    if (wanted == 0 || !read)
        return delivered;

    if (wanted == kBlockSize) {
        const uint32_t got = std::min(read(offset, block, kBlockSize, user), kBlockSize);
        offset += got;
        buffered = got;
        blockPosition = got;
        std::memcpy(destination + delivered, block, got);
        delivered += got;
    } else {
        const uint32_t got = std::min(read(offset, destination + delivered, wanted, user), wanted);
        offset += got;
        delivered += got;
    }
    return delivered;
}

uint32_t FirmwareReader::Skip(uint32_t n)
{
    // What the block still holds goes first, as a read would take it.
    uint32_t skipped = std::min(buffered - blockPosition, n);
    blockPosition += skipped;
    // The rest is read in chunks and dropped. A chunk that comes back short is not yet the
    // end: only a read that delivers nothing is, as it was when each byte was read alone.
    uint8_t scratch[kSkipChunk];
    while (skipped < n && read) {
        const uint32_t wanted = std::min(n - skipped, kSkipChunk);
        const uint32_t got = std::min(read(offset, scratch, wanted, user), wanted);
        offset += got;
        skipped += got;
        if (got == 0)
            break;
    }
    if (progress && progressEnabled) {
        // The sink hears one byte per byte tried, the one that failed included.
        const uint32_t tried = skipped + (skipped < n ? 1 : 0);
        for (uint32_t i = 0; i < tried; ++i)
            progress->OnProgress(1);
    }
    return skipped;
}

uint32_t FirmwareReader::Position() const
{
    return offset;
}

bool FirmwareReader::Holds(uint32_t n)
{
    if (n == 0)
        return true;
    if (!read || n - 1 > UINT32_MAX - offset)
        return false;
    // The last byte is enough: a file that holds it holds everything before it.
    uint8_t last = 0;
    return read(offset + n - 1, &last, 1, user) == 1;
}

void FirmwareReader::Seek(uint32_t offset_)
{
    offset = offset_;
    buffered = 0;
    blockPosition = 0;
}

void FirmwareReader::SetProgressSink(ProgressInterface* sink)
{
    progress = sink;
    progressEnabled = true;
}

void FirmwareReader::SetProgressEnabled(bool enabled)
{
    progressEnabled = enabled;
}
