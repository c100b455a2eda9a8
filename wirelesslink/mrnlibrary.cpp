/*
 * Puts a locked front on the link library: a call checks its arguments, takes the library lock and
 * passes the work to the application, business or internal part of one MrnLibraryContext. Create
 * builds that context, the lock and the library object from the host's memory manager and lock
 * factory, and Destroy gives them back. ReceiveData and the trace calls take no lock here, because
 * the reader thread has to deliver the answer that a sender holding the lock is waiting for.
 */
#include "mrnlibrary.h"

#include "firmwarereader.h"
#include "lockfactoryinterface.h"
#include "lockinterface.h"
#include "memorymanagerinterface.h"
#include "mrnlibrarycontext.h"
#include "packets.h"

#include <cstring>
#include <new>

namespace {

constexpr char kLibraryVersion[] = "13.2.10.0";

// The host's configuration with the library's own stand-ins where it left gaps.
MrnLibraryConfig completedConfig(const MrnLibraryConfig& given, MrnLibraryContext* context)
{
    MrnLibraryConfig config = given;
    if (!config.write) {
        const LibraryWriteRoutine raw = given.rawWrite;
        // The raw routine gets the context in place of the user pointer. With no routine at all a
        // write reports 0. The context is still being constructed at this point, so its address is
        // only stored.
        config.write = [raw, context](const uint8_t* data, uint32_t length, void*) {
            return raw ? raw(data, length, context) : 0;
        };
    } else if (config.user == nullptr) {
        config.user = context;
    }
    return config;
}

// Holds the library lock for one operation and gives it back on every way out.
class LibraryLockHolder
{
public:
    // A lock that Acquire refused is not released later; callers must test the holder before they
    // touch the context.
    explicit LibraryLockHolder(LockInterface* lock) : lock(lock), held(lock->Acquire() == 0) {}
    ~LibraryLockHolder()
    {
        if (held)
            lock->Release();
    }
    LibraryLockHolder(const LibraryLockHolder&) = delete;
    LibraryLockHolder& operator=(const LibraryLockHolder&) = delete;

    explicit operator bool() const { return held; }

private:
    LockInterface* lock;
    bool held;
};

void destroyContext(MemoryManagerInterface* memory, MrnLibraryContext* context)
{
    // The context was built by placement new in a block of the memory manager, so its destructor
    // is called by hand and the block goes back to that manager; delete would use the wrong
    // allocator.
    context->~MrnLibraryContext();
    memory->Free(context);
}

} // namespace

// The reader takes the relays, while application and bootloader take the reader. The relays break
// that circle by holding the addresses of the two. Members are built in the order the class
// declares them, whatever the order of this list, and the parts use the completed config rather
// than the one given.
MrnLibraryContext::MrnLibraryContext(const MrnLibraryConfig& given)
    : config(completedConfig(given, this)),
      applicationRelay(&application),
      bootloaderRelay(&bootloader),
      reader(config.memory, &applicationRelay, &bootloaderRelay, config.LogFlag()),
      application(&config, config.memory, config.events, &reader, &record),
      bootloader(&config, config.memory, config.events, &reader, &record),
      firmware(config.memory, &bootloader, &application, config.LogFlag()),
      business(&config, config.memory, &application, &firmware, &record),
      internal(&config, config.memory, config.lockFactory)
{
}

MrnLibrary::MrnLibrary(MrnLibraryContext* context_, LockInterface* lock_,
                       LockFactoryInterface* lockFactory_, MemoryManagerInterface* memory_)
    : context(context_), lock(lock_), lockFactory(lockFactory_), memory(memory_)
{
}

MrnLibrary* MrnLibrary::Create(const MrnLibraryConfig& config)
{
    MemoryManagerInterface* memory = config.memory;
    if (memory == nullptr || config.lockFactory == nullptr || config.events == nullptr)
        return nullptr;

    void* block = memory->Allocate(sizeof(MrnLibraryContext));
    if (block == nullptr)
        return nullptr;
    MrnLibraryContext* context = nullptr;
    try {
        context = new (block) MrnLibraryContext(config);
    } catch (...) {
        // No context exists when its constructor throws, so only the raw block is given back.
        memory->Free(block);
        throw;
    }

    LockInterface* lock = nullptr;
    void* self = nullptr;
    try {
        // Without a lock no library block is requested, so the null check on self further down
        // covers both failures.
        lock = config.lockFactory->CreateLock();
        if (lock != nullptr)
            self = memory->Allocate(sizeof(MrnLibrary));
    } catch (...) {
        // Reached with a lock only when the allocation after it threw.
        if (lock != nullptr)
            config.lockFactory->DeleteLock(lock);
        destroyContext(memory, context);
        throw;
    }
    if (self == nullptr) {
        if (lock != nullptr)
            config.lockFactory->DeleteLock(lock);
        destroyContext(memory, context);
        return nullptr;
    }
    // From here the library object owns the context and the lock, and the host must end it with
    // Destroy rather than delete.
    return new (self) MrnLibrary(context, lock, config.lockFactory, memory);
}

// Accepts null. It does not wait for running calls, so the reader thread and other callers must be
// finished with the library first.
void MrnLibrary::Destroy(MrnLibrary* library)
{
    if (library == nullptr)
        return;
    // Copied out because the block is freed after the object that holds this pointer has been
    // destroyed.
    MemoryManagerInterface* memory = library->memory;
    destroyContext(memory, library->context);
    library->lockFactory->DeleteLock(library->lock);
    library->~MrnLibrary();
    memory->Free(library);
}

void MrnLibrary::ReceiveData(const uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr || length == 0)
        return;
    // Taking the lock here would hold the answer back until the waiting SendCommand had timed out.
    context->application.ReceiveData(bytes, length);
}

int MrnLibrary::SendCommand(uint16_t commandId, uint8_t type, const uint8_t* data, uint16_t length,
                            uint8_t* answer, uint16_t* answerLength, int timeoutMs)
{
    // A longer request does not fit one packet; refuse it before anything goes out.
    if (!Command::Fits(length) || (length != 0 && data == nullptr))
        return 1;
    // Room counts only when both the buffer and its length are given. Otherwise it is 0, and just
    // an empty answer can succeed.
    const uint32_t capacity = answer != nullptr && answerLength != nullptr ? *answerLength : 0;

    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    Command command(memory, commandId, type, data, length, 255);
    const int result = context->application.SendCommand(command, timeoutMs);
    if (result != 0)
        return result;

    // Copied while the lock is still held, so that another SendCommand cannot replace the response
    // first.
    const Command& response = context->application.Response();
    const uint32_t count = response.DataLength();
    // An answer that does not fit is refused, not cut: with room for 4 and 6 bytes received, the
    // call returns 1 and *answerLength stays 4. The chip has already carried out the command by
    // then.
    if (count > capacity)
        return 1;
    if (answerLength != nullptr)
        *answerLength = static_cast<uint16_t>(count);
    // The buffer may be null for an empty answer.
    if (count != 0)
        std::memcpy(answer, response.Data(), count);
    return 0;
}

int MrnLibrary::SendDataTransfer(uint8_t destination, uint8_t value, const uint8_t* data,
                                 uint16_t length)
{
    // The transfer's own header takes part of the packet's payload room, so less is left for data.
    if (length > ApplicationPacket::kMaxPayload - DataTransferPacket::kHeaderLength
        || (length != 0 && data == nullptr))
        return 1;
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    DataTransferPacket packet(memory, value, destination, data, length);
    return context->application.SendDataTransfer(packet);
}

int MrnLibrary::GetDeviceType(int* type)
{
    if (type == nullptr)
        return 1;
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    return context->business.GetDeviceType(type);
}

int MrnLibrary::GetMrnVersion(char* text, uint32_t size)
{
    // A null text is allowed with size 0.
    if (text == nullptr && size != 0)
        return 1;
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    return context->business.GetMrnVersion(text, size);
}

void MrnLibrary::GetLibraryVersion(char* text, uint32_t size)
{
    if (text != nullptr)
        std::strncpy(text, kLibraryVersion, size);
}

int MrnLibrary::IsBootloader(bool* inBootloader)
{
    if (inBootloader == nullptr)
        return 1;
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    // Locals keep the caller's flag unchanged on failure; the mode is not passed on.
    bool flag = false;
    int mode = 0;
    const int result = context->business.IsBootloader(&flag, &mode);
    if (result == 0)
        *inBootloader = flag;
    return result;
}

int MrnLibrary::MrnFirmwareUpgrade(const LibraryFileReadCallback& read)
{
    // Held for the whole upgrade, so no other locked call gets through until it ends.
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    // Index 2: every section meant for the connected chip.
    return context->business.MrnFirmwareUpgrade(read, 2);
}

int MrnLibrary::MrnSectionFirmwareUpgrade(const LibraryFileReadCallback& read, int selector)
{
    // 0 application, 1 MAC, 3 configuration; 2 would be the whole file.
    if (selector != 0 && selector != 1 && selector != 3)
        return 1;
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    return context->business.MrnFirmwareUpgrade(read, selector);
}

int MrnLibrary::ApplicationFirmwareUpgrade(int kind, const LibraryFileReadCallback& read,
                                           uint32_t size)
{
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    // This reader lives only for the call. The callback receives config.user, which is the context
    // itself when the host set a write function but no user pointer.
    FirmwareReader reader(read, context->config.user);
    return context->business.ApplicationFirmwareUpgrade(kind, reader, size);
}

int MrnLibrary::ConfigurationFirmwareUpgrade(const LibraryFileReadCallback& read, uint32_t size)
{
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    FirmwareReader reader(read, context->config.user);
    return context->business.ConfigurationFirmwareUpgrade(reader, size);
}

int MrnLibrary::RestartApplication()
{
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    return context->business.RestartChip();
}

int MrnLibrary::GetLastCommand(LastCommandRecord* out)
{
    if (out == nullptr)
        return 1;
    // The record is shared with the command paths, so it is taken under the same lock they run
    // under.
    LibraryLockHolder hold(lock);
    if (!hold)
        return 1;
    return context->business.GetLastCommand(out);
}

int MrnLibrary::LoadAppTraceFile(const LibraryFileReadCallback& read)
{
    // No library lock from here on, so trace lines can be formatted while a command or an upgrade
    // holds it. Nothing in these calls keeps a load or an insert apart from formatting on another
    // thread.
    return context->internal.Traces().LoadTraceFile(read, context->config.user);
}

int MrnLibrary::LoadMacTraceFile(const LibraryFileReadCallback& read)
{
    return context->internal.Traces().LoadMacTraceFile(read, context->config.user);
}

void MrnLibrary::ForEachAppTrace(const TraceVisitor& visit) const
{
    context->internal.Traces().ForEachTrace(visit);
}

void MrnLibrary::ForEachMacTrace(const TraceVisitor& visit) const
{
    context->internal.Traces().ForEachMacTrace(visit);
}

int MrnLibrary::InsertAppTrace(uint16_t index, const char* text)
{
    return context->internal.Traces().InsertTrace(index, text);
}

int MrnLibrary::InsertMacTrace(uint16_t index, const char* text)
{
    return context->internal.Traces().InsertMacTrace(index, text);
}

void MrnLibrary::FormatAppTrace(const uint8_t* bytes, uint32_t length, char* text, uint32_t size)
{
    // With size 0 there is no room even for a terminator, so nothing is formatted.
    if (text == nullptr || size == 0)
        return;
    context->internal.FormatTrace(bytes, length, text, size);
}

void MrnLibrary::FormatMacTrace(const uint8_t* bytes, uint32_t length, char* text, uint32_t size)
{
    if (text == nullptr || size == 0)
        return;
    context->internal.FormatMacTrace(bytes, length, text, size);
}
