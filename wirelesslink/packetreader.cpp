#include "packetreader.h"

#include "crc.h"
#include "librarylog.h"

PacketReader::PacketReader(MemoryManagerInterface* allocator_,
                           ApplicationPacketListenerInterface* applicationListener_,
                           BootloaderPacketListenerInterface* bootloaderListener_, int logFlag_)
    : allocator(allocator_),
      applicationListener(applicationListener_),
      bootloaderListener(bootloaderListener_),
      frame(allocator_, nullptr, 0, 64),
      replay(allocator_),
      logFlag(logFlag_)
{
}

void PacketReader::Receive(const uint8_t* bytes, uint32_t count)
{
    uint32_t i = 0;
    uint32_t j = 0;
    for (;;) {
        uint8_t byte;
        if (j < replay.Length()) {
            byte = replay.At(j++);
        } else if (i < count) {
            byte = bytes[i++];
        } else {
            replay.Clear();
            return;
        }
        if (ReceiveByte(byte) == Success)
            continue;
        // Rescan from the byte after the rejected start, over the bytes as they came. A
        // frame read wholly from the replay is its last bytes before j; otherwise the
        // replay is used up and the frame holds every byte from its start. Either way a
        // rescan covers at most one frame, so the work stays linear in the input.
        const uint32_t length = frame.Length();
        if (j < replay.Length()) {
            j = j - length + 1;
        } else {
            replay.Set(frame.Data() + 1, length - 1);
            j = 0;
        }
        frame.Clear();
    }
}

PacketReader::Result PacketReader::ReceiveByte(uint8_t byte)
{
    frame.Push(byte);
    const uint32_t length = frame.Length();
    switch (frame.At(0)) {
    case BOOTLOADER_PACKET_SHORT_WRITE:
        if (length < 2)
            return Success;
        if (frame.At(1) == 0xA1)
            return ReceiveApplicationPacket();
        return ReceiveShortWritePacket();
    case BOOTLOADER_PACKET_DATA:
        if (length > 6 && length == uint32_t(frame.At(5)) + 7) {
            DataPacket packet(allocator, &frame);
            if (!packet.ChecksumValid())
                return Error;
            if (bootloaderListener)
                bootloaderListener->OnDataPacket(&packet);
            frame.Clear();
        }
        return Success;
    case BOOTLOADER_PACKET_ACK:
        if (length == 6) {
            AckPacket packet(allocator, &frame);
            if (!packet.ChecksumValid())
                return Error;
            if (bootloaderListener)
                bootloaderListener->OnAck(&packet);
            if (applicationListener)
                applicationListener->OnAck(&packet);
            frame.Clear();
        }
        return Success;
    case BOOTLOADER_PACKET_NACK:
        if (length == 8) {
            NackPacket packet(allocator, &frame);
            if (!packet.ChecksumValid())
                return Error;
            if (bootloaderListener)
                bootloaderListener->OnNack(&packet);
            if (applicationListener)
                applicationListener->OnNack(&packet);
            frame.Clear();
        }
        return Success;
    default:
        return Error;
    }
}

PacketReader::Result PacketReader::ReceiveShortWritePacket()
{
    const uint32_t length = frame.Length();
    if (length <= 4 || length != uint32_t(frame.At(3)) + 5)
        return Success;
    ShortWritePacket packet(allocator, &frame);
    if (!packet.ChecksumValid())
        return Error;
    if (bootloaderListener)
        bootloaderListener->OnShortWritePacket(&packet);
    frame.Clear();
    return Success;
}

PacketReader::Result PacketReader::ReceiveApplicationPacket()
{
    const uint32_t length = frame.Length();
    if (length == 7
        && (frame.At(0) != 0x02 || frame.At(1) != 0xA1 || frame.At(6) != Crc8(frame.Data(), 6))) {
        LibraryLogBytes(logFlag, "PacketReader::ErrorHeader", frame.Data(), 6);
        LibraryLog(logFlag, "PacketReader::ReceiveApplicationPacket incorrect header checksum\n");
        return Error;
    }
    // The length byte counts the payload plus three; the frame adds header and trailer.
    const uint32_t expected = uint32_t(uint8_t(frame.At(3) - 3)) + 8;
    if (length < 7 || length != expected)
        return Success;
    if (frame.At(length - 1) != Crc8(frame.Data(), length - 1)) {
        LibraryLog(logFlag, "PacketReader::ReceiveApplicationPacket incorrect payload CRC\n");
        return Error;
    }
    ApplicationPacket packet(allocator, &frame);
    if (bootloaderListener)
        bootloaderListener->OnApplicationPacket(&packet);
    if (applicationListener)
        applicationListener->OnApplicationPacket(&packet);
    frame.Clear();
    return Success;
}
