// The ".mrn" file's header, read through the library's firmware reader.
#include "businesslogicrepository.h"
#include "firmwarereader.h"
#include "fuzzsupport.h"

#include <cstring>

namespace {

struct File {
    const uint8_t* data;
    uint32_t size;
};

uint32_t readFile(uint32_t offset, uint8_t* buffer, uint32_t length, void* user)
{
    const File& file = *static_cast<const File*>(user);
    if (offset >= file.size)
        return 0;
    const uint32_t n = qMin(length, file.size - offset);
    std::memcpy(buffer, file.data + offset, n);
    return n;
}

uint32_t littleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    File file{data, uint32_t(qMin<size_t>(size, 1u << 20))};
    FirmwareReader reader(readFile, &file);
    MrnHeader header;
    const int result = header.Parse(reader);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(header.count <= uint32_t(MrnHeader::kMaxEntries));
    FUZZ_CHECK(reader.Position() <= file.size);
    if (result == 0) {
        // A sound header is whole: every entry it declares, and the reader past all 256 bytes.
        FUZZ_CHECK(file.size >= MrnHeader::kHeaderSize);
        FUZZ_CHECK(header.count == littleEndian32(data + 23));
        FUZZ_CHECK(reader.Position() == MrnHeader::kHeaderSize);
        for (uint32_t i = 0; i < header.count; ++i) {
            const uint8_t* raw = data + 27 + i * MrnHeader::kEntrySize;
            FUZZ_CHECK(header.entries[i].size == littleEndian32(raw + 7));
            FUZZ_CHECK(header.entries[i].type == (raw[0] & 0x0F));
        }
    }
    // The rest of the file comes through the reader in order, wherever it is cut.
    uint8_t chunk[300];
    uint32_t before = reader.Position();
    while (const uint32_t got = reader.Read(chunk, sizeof chunk)) {
        FUZZ_CHECK(got <= sizeof chunk);
        FUZZ_CHECK(std::memcmp(chunk, data + before, got) == 0);
        before += got;
        FUZZ_CHECK(reader.Position() == before && before <= file.size);
    }
    return 0;
}
