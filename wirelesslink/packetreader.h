#pragma once

#include "bytebuffer.h"
#include "packets.h"

#include <cstdint>

class MemoryManagerInterface;

// Each packet handed to a listener views the reader's frame buffer and is valid only
// during the call.
class ApplicationPacketListenerInterface
{
public:
    virtual void OnApplicationPacket(ApplicationPacket* packet) = 0;
    virtual void OnAck(AckPacket* packet) = 0;
    virtual void OnNack(NackPacket* packet) = 0;

protected:
    ~ApplicationPacketListenerInterface() = default;
};

class BootloaderPacketListenerInterface
{
public:
    virtual void OnDataPacket(DataPacket* packet) = 0;
    virtual void OnApplicationPacket(ApplicationPacket* packet) = 0;
    virtual void OnShortWritePacket(ShortWritePacket* packet) = 0;
    virtual void OnAck(AckPacket* packet) = 0;
    virtual void OnNack(NackPacket* packet) = 0;

protected:
    ~BootloaderPacketListenerInterface() = default;
};

// Cuts the chip's byte stream into application and bootloader packets; a frame that
// fails its checks is dropped and scanning resumes at its second byte, followed by
// every byte that came after it.
class PacketReader
{
public:
    PacketReader(MemoryManagerInterface* allocator,
                 ApplicationPacketListenerInterface* applicationListener,
                 BootloaderPacketListenerInterface* bootloaderListener, int logFlag);
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    void Receive(const uint8_t* bytes, uint32_t count);

private:
    uint32_t Scan(const uint8_t* stream, uint32_t length, uint32_t from, uint32_t until);
    void Deliver(const uint8_t* bytes, uint32_t length);

    MemoryManagerInterface* allocator;
    ApplicationPacketListenerInterface* applicationListener;
    BootloaderPacketListenerInterface* bootloaderListener;
    // What the listeners' packets view: a copy of the packet being handed on.
    ByteBuffer frame;
    // The unfinished frame a read ended in; within a call, followed by the first bytes
    // of the read, enough to finish any frame that starts in it.
    ByteBuffer pending;
    int logFlag;
};
