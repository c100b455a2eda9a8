#pragma once

#include "mrnlibraryconfig.h"
#include "xmlparser.h"

#include <cstdint>
#include <functional>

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

    // Every entry of a table in its order, under the lock: the visitor must not
    // come back to the database.
    using Visitor = std::function<void(uint16_t index, const char* text)>;
    void ForEachTrace(const Visitor& visit) const;
    void ForEachMacTrace(const Visitor& visit) const;

    uint32_t TraceCount() const;
    uint32_t MacTraceCount() const;

private:
    struct Entry
    {
        uint16_t index;
        char* text;
    };
    struct Table
    {
        Entry* entries = nullptr;
        uint32_t count = 0;
    };

    int load(Table& table, const LibraryFileReadCallback& read, void* user);
    int insert(Table& table, uint16_t index, const char* text);
    const char* find(const Table& table, uint16_t index) const;
    uint32_t count(const Table& table) const;
    void forEach(const Table& table, const Visitor& visit) const;
    void clear(Table& table);
    Table makeTable();

    MemoryManagerInterface* memory;
    LockFactoryInterface* locks;
    LockInterface* lock = nullptr;
    int logFlag;
    XmlParser parser;
    Table application;
    Table mac;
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

private:
    int logFlag() const;
    void unknownTrace(const uint8_t* bytes, uint32_t length, char* output, uint32_t capacity,
                      bool newline);

    const MrnLibraryConfig* config;
    MemoryManagerInterface* memory;
    TraceDatabase traces;
};
