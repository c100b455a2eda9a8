#pragma once

#include <cstdint>

// Numbered events between the reader thread, which signals them with a copy of
// the packet, and the thread that sent a request, which waits on them.
class EventInterface
{
public:
    // Results of Wait and WaitWithData.
    enum WaitResult {
        WaitSignalled = 0,
        WaitAborted = 1,
        WaitTimedOut = 3,
    };

    virtual ~EventInterface() = default;

    virtual int Set(std::uint8_t id) = 0;
    virtual int SetWithData(std::uint8_t id, const std::uint8_t* data, std::uint16_t length) = 0;
    virtual int Reset(std::uint8_t id) = 0;
    virtual int Wait(std::uint8_t id, int timeoutMs) = 0;
    virtual int WaitWithData(std::uint8_t id, int timeoutMs, std::uint8_t* buffer,
                             std::uint16_t capacity, std::uint16_t* lengthOut) = 0;
};
