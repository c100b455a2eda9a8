/*
 * Keeps two tables of trace format strings, one for application and one for MAC traces, and turns
 * raw trace bytes into readable lines with them. Loading feeds an XML file byte by byte through a
 * parser and appends each index and string pair to a table; lookups then search by halves, which
 * works only while entries were added in ascending index order. One optional lock guards both
 * tables and the shared parser. InternalLogicRepository owns the database, hands a copy of the
 * trace bytes to a TraceFormatter and falls back to a hex dump when formatting fails.
 */
#include "tracedatabase.h"

#include "bytebuffer.h"
#include "librarylog.h"
#include "lockfactoryinterface.h"
#include "lockinterface.h"
#include "memorymanagerinterface.h"
#include "packets.h"
#include "traceformatter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds a possibly absent lock for one scope.
class Locked
{
public:
    // A null lock makes the guard do nothing, which is how the database runs without a lock
    // factory. Releasing in the destructor lets the early returns in load() and find() give the
    // lock back.
    explicit Locked(LockInterface* lock_) : lock(lock_)
    {
        if (lock)
            lock->Acquire();
    }
    ~Locked()
    {
        if (lock)
            lock->Release();
    }
    // A copy would release the lock a second time.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    LockInterface* lock;
};

// Longer element names are cut to 31 characters; the names compared in load() are far shorter.
constexpr uint32_t kElementNameCapacity = 32;

} // namespace

// Both entry arrays are allocated here at full size and kept until destruction. A failed
// allocation is not reported at this point: the table stays empty and insert() turns each addition
// down.
TraceDatabase::TraceDatabase(MemoryManagerInterface* memory_, LockFactoryInterface* locks_,
                             int logFlag_)
    : memory(memory_), locks(locks_), logFlag(logFlag_), parser(logFlag_)
{
    if (locks)
        lock = locks->CreateLock();
    application = makeTable();
    mac = makeTable();
}

TraceDatabase::~TraceDatabase()
{
    for (Table* table : {&application, &mac}) {
        // The texts go first, because they are reached only through the entry array freed next.
        clear(*table);
        if (table->entries)
            memory->Free(table->entries);
    }
    if (locks)
        locks->DeleteLock(lock);
}

TraceDatabase::Table TraceDatabase::makeTable()
{
    Table table;
    // One block for all 3000 entries, so adding never moves the table. The memory is raw: only the
    // first `count` entries hold values.
    table.entries = static_cast<Entry*>(memory->Allocate(sizeof(Entry) * kCapacity));
    return table;
}

// Keeps the entry array for the next load. Text pointers returned earlier by find() are dead after
// this.
void TraceDatabase::clear(Table& table)
{
    for (uint32_t i = 0; i < table.count; ++i)
        memory->Free(table.entries[i].text);
    table.count = 0;
}

int TraceDatabase::LoadTraceFile(const LibraryFileReadCallback& read, void* user)
{
    return load(application, read, user);
}

int TraceDatabase::LoadMacTraceFile(const LibraryFileReadCallback& read, void* user)
{
    return load(mac, read, user);
}

// Replaces the table's contents. The old entries are dropped before the first byte is read, so a
// failed load leaves the entries inserted up to the failure and not the former table. The lock is
// held throughout, so the read callback must not come back to the database.
int TraceDatabase::load(Table& table, const LibraryFileReadCallback& read, void* user)
{
    Locked locked(lock);
    // The parser serves both tables and may still hold the state of a load that stopped midway.
    parser.Reset(logFlag);
    clear(table);
    // Index and string arrive as separate elements, so the last index seen is kept until its
    // string comes: index 12 followed by string "Boot" stores the pair 12, "Boot". The index
    // element therefore has to come first.
    uint16_t index = 0;
    char element[kElementNameCapacity] = {};
    const int result = 0;
    for (uint32_t offset = 0;; ++offset) {
        uint8_t byte = 0;
        // The end of the data shows up only as a read that does not return 1, so a file that stops
        // before its closing root tag fails here.
        if (!read || read(offset, &byte, 1, user) != 1) {
            LibraryLog(logFlag, "TraceDatabase::LoadTraceFile: failed to read xml\n");
            return 1;
        }
        switch (parser.Deserialize(static_cast<char>(byte))) {
        case XmlParser::XmlError:
            LibraryLog(logFlag, "TraceDatabase::LoadTraceFile: xml parser error\n");
            return 1;
        case XmlParser::XmlStartTag:
            std::snprintf(element, sizeof element, "%s", parser.Token());
            break;
        case XmlParser::XmlEndTag:
            // The closing root tag is the one way to succeed; bytes behind it are not read.
            if (std::strcmp(parser.Token(), "root") == 0)
                return result;
            break;
        case XmlParser::XmlText:
            if (std::strcmp(element, "index") == 0)
                index = static_cast<uint16_t>(std::atoi(parser.Token()));
            else if (std::strcmp(element, "string") == 0 && insert(table, index, parser.Token()) != 0)
                return 1;
            break;
        default:
            break;
        }
    }
}

int TraceDatabase::InsertTrace(uint16_t index, const char* text)
{
    Locked locked(lock);
    return insert(application, index, text);
}

int TraceDatabase::InsertMacTrace(uint16_t index, const char* text)
{
    Locked locked(lock);
    return insert(mac, index, text);
}

// Appends without sorting or looking for duplicates, so callers must add indexes in ascending
// order for find(). Takes no lock itself, since load() and the two public inserts already hold it.
int TraceDatabase::insert(Table& table, uint16_t index, const char* text)
{
    if (table.entries == nullptr || table.count >= kCapacity) {
        LibraryLog(logFlag, "TraceDatabase::InsertTrace: maximum traces capacity reached\n");
        return 1;
    }
    // A null text is stored as an empty string, so an entry always has a text to return and to
    // free.
    const std::size_t length = text ? std::strlen(text) : 0;
    char* copy = static_cast<char*>(memory->Allocate(length + 1));
    if (copy == nullptr) {
        LibraryLog(logFlag, "TraceDatabase::InsertTrace: out of memory\n");
        return 1;
    }
    if (length != 0)
        std::memcpy(copy, text, length);
    copy[length] = '\0';
    // Counted only after the copy succeeded, so a failed insert leaves the table as it was.
    table.entries[table.count++] = Entry{index, copy};
    return 0;
}

const char* TraceDatabase::FindTrace(uint16_t index) const
{
    return find(application, index);
}

const char* TraceDatabase::FindMacTrace(uint16_t index) const
{
    return find(mac, index);
}

// Halves the range from low up to but not including high. With indexes 3, 7, 12, 20 and 7 wanted,
// the first middle is 12, high becomes 2, and 7 is hit at position 1. For 8, low then reaches 2 as
// well and the result is null. The text stays owned by the table and is valid until that table is
// loaded again or destroyed.
const char* TraceDatabase::find(const Table& table, uint16_t index) const
{
    Locked locked(lock);
    uint32_t low = 0;
    uint32_t high = table.count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const uint16_t found = table.entries[middle].index;
        if (found == index)
            return table.entries[middle].text;
        if (found < index)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

void TraceDatabase::ForEachTrace(const Visitor& visit) const
{
    forEach(application, visit);
}

void TraceDatabase::ForEachMacTrace(const Visitor& visit) const
{
    forEach(mac, visit);
}

void TraceDatabase::forEach(const Table& table, const Visitor& visit) const
{
    Locked locked(lock);
    for (uint32_t i = 0; i < table.count; ++i)
        visit(table.entries[i].index, table.entries[i].text);
}

uint32_t TraceDatabase::TraceCount() const
{
    return count(application);
}

uint32_t TraceDatabase::MacTraceCount() const
{
    return count(mac);
}

// Locks even for a single number, because a load on another thread changes it while running.
uint32_t TraceDatabase::count(const Table& table) const
{
    Locked locked(lock);
    return table.count;
}

// ---- InternalLogicRepository

InternalLogicRepository::InternalLogicRepository(const MrnLibraryConfig* config_,
                                                 MemoryManagerInterface* memory_,
                                                 LockFactoryInterface* locks)
    : config(config_), memory(memory_), traces(memory_, locks, config_ ? config_->LogFlag() : 0)
{
}

TraceDatabase& InternalLogicRepository::Traces()
{
    return traces;
}

// A missing config means flag 0. The config is asked on each call, whereas the database keeps the
// flag it got on construction.
int InternalLogicRepository::logFlag() const
{
    return config ? config->LogFlag() : 0;
}

void InternalLogicRepository::FormatTrace(const uint8_t* bytes, uint32_t length, char* output,
                                          uint32_t capacity)
{
    if (output == nullptr || capacity == 0)
        return;
    output[0] = '\0';
    if (bytes == nullptr || length < ApplicationPacket::kHeaderLength) {
        LibraryLog(logFlag(), "InternalLogicRepository::FormatTrace invalid trace size\n");
        return;
    }
    // The Trace views `copy`, so the copy is declared first and destroyed after it.
    ByteBuffer copy(memory, bytes, length);
    Trace trace(memory, &copy);
    TraceFormatter formatter(memory, &traces, logFlag());
    // A failed Format may have left part of a line; the dump starts again at the beginning of the
    // output and overwrites it.
    if (!formatter.Format(trace, output, capacity))
        unknownTrace(bytes, length, output, capacity, true);
}

// Same path as FormatTrace with the MAC table, but three bytes are enough, since the record is raw
// and has no outer packet header. Its dump ends without a newline.
void InternalLogicRepository::FormatMacTrace(const uint8_t* bytes, uint32_t length, char* output,
                                             uint32_t capacity)
{
    if (output == nullptr || capacity == 0)
        return;
    output[0] = '\0';
    if (bytes == nullptr || length < 3) {
        LibraryLog(logFlag(), "InternalLogicRepository::FormatTrace invalid trace size\n");
        return;
    }
    ByteBuffer copy(memory, bytes, length);
    Trace trace(memory, &copy);
    TraceFormatter formatter(memory, &traces, logFlag());
    if (!formatter.FormatMac(trace, output, capacity))
        unknownTrace(bytes, length, output, capacity, false);
}

// Callers guarantee a capacity of at least 1; with 0, `capacity - 1` would wrap to a huge room.
// With capacity 20 and bytes 0a ff, 19 characters fit: the 15 of the prefix and then "0a f".
void InternalLogicRepository::unknownTrace(const uint8_t* bytes, uint32_t length, char* output,
                                           uint32_t capacity, bool newline)
{
    uint32_t used = 0;
    // Each piece is cut to the room left, so the NUL always stays inside it.
    auto put = [&](const char* piece) {
        for (; *piece != '\0' && used < capacity - 1; ++piece)
            output[used++] = *piece;
        output[used] = '\0';
    };
    put("Unknown trace: ");
    for (uint32_t i = 0; i < length && used < capacity - 1; ++i) {
        // Two digits, a space and the terminator.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
        put(hex);
    }
    if (newline)
        put("\n");
}
