#pragma once

#include <cstdint>

// Numbered events between the reader thread, which signals them with a copy of
// the packet, and the thread that sent a request, which waits on them.
class EventInterface
{
public:
    // Results of Wait and WaitWithData. An aborted wait has a code of its own: read
    // as 1 it would pass for the chip's refusal, which some exchanges take as an answer.
    enum WaitResult {
        WaitSignalled = 0,
        WaitTimedOut = 3,
        WaitAborted = 4,
    };

    virtual ~EventInterface() = default;

    virtual int Set(std::uint8_t id) = 0;
    virtual int SetWithData(std::uint8_t id, const std::uint8_t* data, std::uint16_t length) = 0;
    virtual int Reset(std::uint8_t id) = 0;
    virtual int Wait(std::uint8_t id, int timeoutMs) = 0;
    virtual int WaitWithData(std::uint8_t id, int timeoutMs, std::uint8_t* buffer,
                             std::uint16_t capacity, std::uint16_t* lengthOut) = 0;
};
