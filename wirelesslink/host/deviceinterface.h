#pragma once

#include <cstdint>

// The byte link to the chip. Results are byte counts; 0 when nothing moved.
class DeviceInterface
{
public:
    virtual ~DeviceInterface() = default;

    virtual std::int16_t Read(std::uint8_t* buffer, std::uint16_t length) = 0;
    virtual std::int16_t Write(const std::uint8_t* data, std::uint16_t length) = 0;
};
