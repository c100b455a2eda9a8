#pragma once

#include <cstdint>

// CRC-8, polynomial 0x07, initial 0, unreflected, no final XOR.
uint8_t Crc8(const uint8_t* bytes, uint32_t count);

// The CRC-8 of stretches of one stream, each in constant time however long it is. The
// register is linear in the bytes it has taken, so a stretch's CRC follows from the
// registers before and after it (the one before moved on over as many zero bytes); those
// are kept for a sliding window of the stream. A stretch is at most kLongest bytes and
// starts no earlier than the stretches asked before it.
class Crc8Window
{
public:
    static constexpr uint32_t kLongest = 263;

    // Stretches start at `first` or after it.
    Crc8Window(const uint8_t* stream, uint32_t first);

    // Crc8(stream + begin, end - begin).
    uint8_t Of(uint32_t begin, uint32_t end);

private:
    // No stretch starts more than kLongest before the farthest end asked so far.
    static constexpr uint32_t kWindow = 512;
    static_assert(kWindow > kLongest && (kWindow & (kWindow - 1)) == 0,
                  "the window holds the registers of any stretch asked");

    const uint8_t* stream;
    // The register after stream[first, k), for the last kWindow values of k up to `known`.
    uint8_t registers[kWindow];
    uint32_t known;
};

// Reflected CRC-32 (0xEDB88320) continued from `crc`, without the final XOR.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, uint32_t count);
