#pragma once

#include "mrnlibraryconfig.h"

#include <cstdint>

class LockFactoryInterface;
class LockInterface;
class MemoryManagerInterface;

// The trace formats of the application and the MAC layer, by index, as the two
// definition files list them (ascending).
class TraceDatabase
{
public:
    static constexpr uint32_t kCapacity = 3000;

    TraceDatabase(MemoryManagerInterface* memory, LockFactoryInterface* locks, int logFlag);
    ~TraceDatabase();
    TraceDatabase(const TraceDatabase&) = delete;
    TraceDatabase& operator=(const TraceDatabase&) = delete;

    // 0, or 1 on any failure.
    int LoadTraceFile(const LibraryFileReadCallback& read, void* user);
    int LoadMacTraceFile(const LibraryFileReadCallback& read, void* user);
    int InsertTrace(uint16_t index, const char* text);
    int InsertMacTrace(uint16_t index, const char* text);
    const char* FindTrace(uint16_t index) const;
    const char* FindMacTrace(uint16_t index) const;
};

// Formats traces for the facade; a trace that cannot be formatted becomes a hex dump.
class InternalLogicRepository
{
public:
    InternalLogicRepository(const MrnLibraryConfig* config, MemoryManagerInterface* memory,
                            LockFactoryInterface* locks);

    TraceDatabase& Traces();
    // Always leaves a NUL-terminated text in `output`.
    void FormatTrace(const uint8_t* bytes, uint32_t length, char* output, uint32_t capacity);
    void FormatMacTrace(const uint8_t* bytes, uint32_t length, char* output, uint32_t capacity);
};
