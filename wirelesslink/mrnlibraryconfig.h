#pragma once

#include <cstdint>
#include <functional>

class EventInterface;
class LockFactoryInterface;
class MemoryManagerInterface;

// Writes bytes to the chip; returns the count sent.
using LibraryWriteRoutine = std::function<int(const uint8_t* data, uint32_t length, void* user)>;
// Reads a file at an offset; returns the count read.
using LibraryFileReadCallback =
    std::function<uint32_t(uint32_t offset, uint8_t* buffer, uint32_t length, void* user)>;
using LibraryLogSink = std::function<void(const char* text)>;
using LibraryPacketCallback = std::function<void(const uint8_t* bytes, uint32_t length)>;
using LibraryBaudRateCallback = std::function<int(uint32_t baud)>;

// What the host hands the library: its platform objects and callbacks.
struct MrnLibraryConfig
{
    LockFactoryInterface* lockFactory = nullptr;
    EventInterface* events = nullptr;
    MemoryManagerInterface* memory = nullptr;
    LibraryWriteRoutine rawWrite;  // used only when `write` is empty
    int reserved = 0;
    LibraryWriteRoutine write;
    void* user = nullptr;
    // Never called: while it is set, the library's diagnostics go to the debug log.
    LibraryLogSink logSink;
    LibraryPacketCallback trace;         // every whole trace packet, header and CRC included
    LibraryPacketCallback dataTransfer;  // the data of data-transfer packets of kind 2
    LibraryBaudRateCallback baudRate;    // switches the controller's link speed

    int LogFlag() const { return logSink ? 1 : 0; }
    // Through `write`, or `rawWrite` when it is empty; 0 when there is neither.
    int Write(const uint8_t* data, uint32_t length) const
    {
        const LibraryWriteRoutine& routine = write ? write : rawWrite;
        return routine ? routine(data, length, user) : 0;
    }
};
