#include "crc.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<uint8_t, 256> makeTable8()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
        table[static_cast<std::size_t>(i)] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> makeTable32()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr auto kTable8 = makeTable8();
constexpr auto kTable32 = makeTable32();

// Row n maps a register to itself moved on over n zero bytes.
using ZeroTable = std::array<std::array<uint8_t, 256>, Crc8Window::kLongest + 1>;

constexpr ZeroTable makeZeros8()
{
    ZeroTable zeros{};
    for (std::size_t crc = 0; crc < 256; ++crc)
        zeros[0][crc] = static_cast<uint8_t>(crc);
    for (std::size_t n = 1; n < zeros.size(); ++n)
        for (std::size_t crc = 0; crc < 256; ++crc)
            zeros[n][crc] = kTable8[zeros[n - 1][crc]];
    return zeros;
}

constexpr ZeroTable kZeros8 = makeZeros8();

} // namespace

uint8_t Crc8(const uint8_t* bytes, uint32_t count)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < count; ++i)
        crc = kTable8[crc ^ bytes[i]];
    return crc;
}

Crc8Window::Crc8Window(const uint8_t* stream_, uint32_t first) : stream(stream_), known(first)
{
    registers[first % kWindow] = 0;
}

uint8_t Crc8Window::Of(uint32_t begin, uint32_t end)
{
    uint8_t crc = registers[known % kWindow];
    for (; known < end; ++known) {
        crc = kTable8[crc ^ stream[known]];
        registers[(known + 1) % kWindow] = crc;
    }
    // The register after the stretch is the one before it moved on over as many zero
    // bytes, xor the stretch's own CRC.
    const uint8_t before = kZeros8[end - begin][registers[begin % kWindow]];
    return static_cast<uint8_t>(registers[end % kWindow] ^ before);
}

uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        crc = (crc >> 8) ^ kTable32[(crc ^ bytes[i]) & 0xFF];
    return crc;
}
