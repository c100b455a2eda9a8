/*
 * Declares one class that both sends bootloader packets and listens for what comes back. The send,
 * read and write methods report an int result, while incoming packets arrive through the listener
 * overrides. Both sides can reach the same events, response buffer and command record.
 */
#pragma once

#include "bytebuffer.h"
#include "packetreader.h"
#include "packets.h"

#include <cstdint>

// Forward declarations are enough for these types, which appear here as pointers only. The base
// class and the members held by value need the full headers.
class EventInterface;
class LastCommandRecord;
class MemoryManagerInterface;
struct MrnLibraryConfig;

// The bootloader's acknowledged exchanges, status reports, block reads and writes,
// and the quick-burn packets.
class BootloaderBoardWorker final : public BootloaderPacketListenerInterface
{
public:
    static constexpr int kAckTimeoutMs = 4000;

    BootloaderBoardWorker(const MrnLibraryConfig* config, MemoryManagerInterface* allocator,
                          EventInterface* events, PacketReader* reader, LastCommandRecord* record);
    ~BootloaderBoardWorker();
    // Not copyable, since `response` is tied to this object's own buffer.
    BootloaderBoardWorker(const BootloaderBoardWorker&) = delete;
    BootloaderBoardWorker& operator=(const BootloaderBoardWorker&) = delete;

    int SendPacket(BootloaderPacket& packet);
    int SendPacketAndWaitAck(BootloaderPacket& packet);
    int WaitStatus();
    int SendPacketAndWaitStatus(BootloaderPacket& packet);
    // Appends what was read to `out`.
    int ReadData(uint16_t command, uint32_t count, ByteBuffer& out, bool waitForStatus);
    int WriteData(const ByteBuffer& data);
    int SendQuickBurnPacket(QuickBurnPacket& packet);
    int SendQuickBurnPacketAndWaitAnswer(QuickBurnPacket& packet, int timeoutMs);
    int SendQuickBurnChunk(uint16_t index, const ByteBuffer& data);

    // The last quick-burn answer, a view over the response buffer.
    Command& Response();

    void OnDataPacket(DataPacket* packet) override;
    void OnApplicationPacket(ApplicationPacket* packet) override;
    void OnShortWritePacket(ShortWritePacket* packet) override;
    void OnAck(AckPacket* packet) override;
    void OnNack(NackPacket* packet) override;

private:
    int write(const uint8_t* bytes, uint32_t length);
    int waitAck();

    const MrnLibraryConfig* config;
    MemoryManagerInterface* allocator;
    EventInterface* events;
    // Declared ahead of `response`, so it is built first and destroyed after the view. Keep that
    // order.
    ByteBuffer responseBuffer;
    Command response;
    LastCommandRecord* record;
};
