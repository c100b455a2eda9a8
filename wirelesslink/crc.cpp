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

// Moving a register on over n zero bytes is a map of its 256 values; a table of them for
// every n up to the longest stretch is more than constant evaluation allows, so n is taken
// as 16 * (n / 16) + n % 16, one lookup in each of two tables.
constexpr uint32_t kZeroStep = 16;
using ZeroRows = std::array<std::array<uint8_t, 256>, kZeroStep + 1>;
using ZeroStrides = std::array<std::array<uint8_t, 256>, Crc8Window::kLongest / kZeroStep + 1>;

// Row n: over n zero bytes, n up to kZeroStep.
constexpr ZeroRows makeZeroRows()
{
    ZeroRows rows{};
    for (std::size_t crc = 0; crc < 256; ++crc)
        rows[0][crc] = static_cast<uint8_t>(crc);
    for (std::size_t n = 1; n < rows.size(); ++n)
        for (std::size_t crc = 0; crc < 256; ++crc)
            rows[n][crc] = kTable8[rows[n - 1][crc]];
    return rows;
}

constexpr ZeroRows kZeroRows = makeZeroRows();

// Row m: over kZeroStep * m zero bytes.
constexpr ZeroStrides makeZeroStrides()
{
    ZeroStrides strides{};
    for (std::size_t crc = 0; crc < 256; ++crc)
        strides[0][crc] = static_cast<uint8_t>(crc);
    for (std::size_t m = 1; m < strides.size(); ++m)
        for (std::size_t crc = 0; crc < 256; ++crc)
            strides[m][crc] = kZeroRows[kZeroStep][strides[m - 1][crc]];
    return strides;
}

constexpr ZeroStrides kZeroStrides = makeZeroStrides();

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
    const uint32_t zeros = end - begin;
    const uint8_t rows = kZeroRows[zeros % kZeroStep][registers[begin % kWindow]];
    const uint8_t before = kZeroStrides[zeros / kZeroStep][rows];
    return static_cast<uint8_t>(registers[end % kWindow] ^ before);
}

uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        crc = (crc >> 8) ^ kTable32[(crc ^ bytes[i]) & 0xFF];
    return crc;
}
