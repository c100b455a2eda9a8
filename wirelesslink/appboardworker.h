#pragma once

#include "bytebuffer.h"
#include "packetreader.h"
#include "packets.h"

#include <atomic>
#include <cstdint>

class EventInterface;
class LastCommandRecord;
class MemoryManagerInterface;
struct MrnLibraryConfig;

// Sends application commands and matches their answers by token and id. Sending
// runs on the caller's thread under the library lock; the listener operations run
// on the reader thread and hand answers over through the events.
class AppBoardWorker final : public ApplicationPacketListenerInterface
{
public:
    static constexpr int kDefaultTimeoutMs = 8000;

    AppBoardWorker(const MrnLibraryConfig* config, MemoryManagerInterface* allocator,
                   EventInterface* events, PacketReader* reader, LastCommandRecord* record);
    ~AppBoardWorker();
    AppBoardWorker(const AppBoardWorker&) = delete;
    AppBoardWorker& operator=(const AppBoardWorker&) = delete;

    // 0, 1 refused or mismatched, 2 short write, or the wait's 1 (aborted) / 3 (time-out).
    int SendCommand(Command& packet, int timeoutMs);
    int SendSimpleCommand(uint16_t commandId, uint8_t commandType, int timeoutMs);
    // On success `out` is zeroed and gets min(capacity - 1, data length) answer bytes.
    int ReadCommandData(uint16_t commandId, uint8_t* out, uint32_t capacity);
    int ReadByteCommand(uint16_t commandId, uint8_t* out);
    int WriteByteCommand(uint16_t commandId, uint8_t value);
    int SetStorageCellbyId(uint16_t cell, const uint8_t* bytes, uint32_t count);
    int GetStorageCellbyId(uint16_t cell);
    int VerifyStorageCellbyId(uint16_t cell);
    int SendDataTransfer(DataTransferPacket& packet);
    void ReceiveData(const uint8_t* bytes, uint32_t count);
    void SetAwaitedEvent(int id);
    int WaitForEvent(int timeoutMs);

    // The last answer, a view over the response buffer.
    Command& Response();

    void OnApplicationPacket(ApplicationPacket* packet) override;
    void OnAck(AckPacket* packet) override;
    void OnNack(NackPacket* packet) override;

private:
    int write(const uint8_t* bytes, uint32_t length);

    const MrnLibraryConfig* config;
    MemoryManagerInterface* allocator;
    EventInterface* events;
    PacketReader* reader;
    PacketFragmenter fragmenter;
    PacketAssembler assembler;
    ByteBuffer responseBuffer;
    Command response;
    DataTransferPacket dataTransfer;
    ByteBuffer eventBuffer;
    Event event;
    // Written by the sending side, read by the reader thread.
    std::atomic<int> awaitedEvent{-1};
    LastCommandRecord* record;
};
