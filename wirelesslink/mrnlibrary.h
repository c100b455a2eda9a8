#pragma once

#include "lastcommandrecord.h"
#include "mrnlibraryconfig.h"

#include <cstdint>
#include <functional>

struct MrnLibraryContext;
class LockInterface;

// The one object through which the host reaches the link library. Operations that
// send requests take the library lock; ReceiveData and the trace formatting, which
// the reader thread calls, do not.
class MrnLibrary
{
public:
    static MrnLibrary* Create(const MrnLibraryConfig& config);
    static void Destroy(MrnLibrary* library);

    void ReceiveData(const uint8_t* bytes, uint32_t length);
    // type 1 WRITE, 2 READ. `answerLength`: the capacity on entry, the length on return.
    int SendCommand(uint16_t commandId, uint8_t type, const uint8_t* data, uint16_t length,
                    uint8_t* answer, uint16_t* answerLength, int timeoutMs);
    int SendDataTransfer(uint8_t destination, uint8_t value, const uint8_t* data, uint16_t length);
    int GetDeviceType(int* type);
    int GetMrnVersion(char* text, uint32_t size);
    static void GetLibraryVersion(char* text, uint32_t size);
    int IsBootloader(bool* inBootloader);
    int MrnFirmwareUpgrade(const LibraryFileReadCallback& read);
    int MrnSectionFirmwareUpgrade(const LibraryFileReadCallback& read, int selector);
    int ApplicationFirmwareUpgrade(int kind, const LibraryFileReadCallback& read, uint32_t size);
    int ConfigurationFirmwareUpgrade(const LibraryFileReadCallback& read, uint32_t size);
    int RestartApplication();
    int GetLastCommand(LastCommandRecord* out);
    int LoadAppTraceFile(const LibraryFileReadCallback& read);
    int LoadMacTraceFile(const LibraryFileReadCallback& read);
    // The definitions a load gave, in their order, and entries put back from a copy
    // of them into a library that loaded none (0, or 1 when a table is full).
    using TraceVisitor = std::function<void(uint16_t index, const char* text)>;
    void ForEachAppTrace(const TraceVisitor& visit) const;
    void ForEachMacTrace(const TraceVisitor& visit) const;
    int InsertAppTrace(uint16_t index, const char* text);
    int InsertMacTrace(uint16_t index, const char* text);
    void FormatAppTrace(const uint8_t* bytes, uint32_t length, char* text, uint32_t size);
    void FormatMacTrace(const uint8_t* bytes, uint32_t length, char* text, uint32_t size);

    MrnLibrary(const MrnLibrary&) = delete;
    MrnLibrary& operator=(const MrnLibrary&) = delete;

private:
    MrnLibrary(MrnLibraryContext* context, LockInterface* lock, LockFactoryInterface* lockFactory,
               MemoryManagerInterface* memory);
    ~MrnLibrary() = default;

    MrnLibraryContext* context;
    LockInterface* lock;
    LockFactoryInterface* lockFactory;
    MemoryManagerInterface* memory;
};
