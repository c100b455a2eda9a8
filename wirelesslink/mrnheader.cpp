/*
 * Reads the fixed-size header at the start of a firmware file into a table of entries, returning 0
 * when all of it is accepted and 1 otherwise.
 */
#include "businesslogicrepository.h"

namespace {

constexpr int kCountOffset = 23;
constexpr int kTrailingOffset = 11;

uint32_t littleEndian32(const uint8_t* p)
{
    // Lowest byte first: 10 27 00 00 gives 0x2710, or 10000.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

int MrnHeader::Parse(FirmwareReader& reader)
{
    count = 0;
    if (reader.Read(bytes, sizeof bytes) != sizeof bytes)
        return 1;
    const uint32_t declared = littleEndian32(bytes + kCountOffset);
    // The file supplies this number, and it bounds the loop that fills the table.
    if (declared < uint32_t(kMinEntries) || declared > uint32_t(kMaxEntries))
        return 1;

    uint32_t consumed = sizeof bytes;
    bool valid = true;
    for (uint32_t i = 0; i < declared; ++i) {
        uint8_t raw[kEntrySize];
        if (reader.Read(raw, kEntrySize) != kEntrySize)
            return 1;
        consumed += kEntrySize;
        if (littleEndian32(raw + kTrailingOffset) != 0) {
            // The rest of the header is still read, so the reader ends where it should.
            valid = false;
            break;
        }
        MrnEntry& entry = entries[i];
        entry.type = raw[0] & 0x0F;
        entry.deviceType = raw[1];
        entry.size = littleEndian32(raw + 7);
        // Counts accepted entries only, so after a failure it tells how many were filled.
        count = i + 1;
    }
    // Skips unused entry space too, leaving the reader at the first byte after the header.
    const uint32_t rest = kHeaderSize - consumed;
    if (reader.Skip(rest) != rest)
        return 1;
    return valid ? 0 : 1;
}
