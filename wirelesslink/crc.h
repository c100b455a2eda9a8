#pragma once

#include <cstdint>

// CRC-8, polynomial 0x07, initial 0, unreflected, no final XOR.
uint8_t Crc8(const uint8_t* bytes, uint32_t count);
// Reflected CRC-32 (0xEDB88320) continued from `crc`, without the final XOR.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, uint32_t count);
