#include "packetreader.h"

#include "crc.h"
#include "librarylog.h"

#include <algorithm>

namespace {

// The longest frame a length byte can ask for: an application packet of 255 + 8 bytes.
constexpr uint32_t kLongestFrame = 263;

} // namespace

PacketReader::PacketReader(MemoryManagerInterface* allocator_,
                           ApplicationPacketListenerInterface* applicationListener_,
                           BootloaderPacketListenerInterface* bootloaderListener_, int logFlag_)
    : allocator(allocator_),
      applicationListener(applicationListener_),
      bootloaderListener(bootloaderListener_),
      frame(allocator_, nullptr, 0, 64),
      pending(allocator_, nullptr, 0, 2 * kLongestFrame),
      logFlag(logFlag_)
{
}

// The stream is the unfinished frame of the last read followed by this read. Starts in
// the unfinished frame are scanned over a copy of it followed by as many of the read's
// bytes as a frame can take, the rest over the read itself. A rejected start costs the
// same whatever its frame's length, and only an unfinished frame is kept between reads.
void PacketReader::Receive(const uint8_t* bytes, uint32_t count)
{
    if (count == 0)
        return;
    uint32_t from = 0;
    if (pending.Length() != 0) {
        const uint32_t carried = pending.Length();
        pending.Append(bytes, std::min(count, kLongestFrame));
        const uint32_t stop = Scan(pending.Data(), pending.Length(), 0, carried);
        if (stop < carried) {
            // A frame that started before this read is still unfinished, so the read was
            // shorter than a frame and is all in the copy.
            if (stop != 0)
                pending.Set(pending.Data() + stop, pending.Length() - stop);
            return;
        }
        from = stop - carried;
        pending.Clear();
    }
    const uint32_t stop = Scan(bytes, count, from, count);
    pending.Set(bytes + stop, count - stop);
}

// Tries each start from `from` while it lies before `until`. Returns where the next start
// is, or the start of a frame that `length` bytes do not finish.
uint32_t PacketReader::Scan(const uint8_t* stream, uint32_t length, uint32_t from, uint32_t until)
{
    // Starts only move on, and a frame is at most the longest stretch the window takes.
    static_assert(kLongestFrame <= Crc8Window::kLongest, "a frame's checksum comes from the window");
    Crc8Window crc(stream, from);
    uint32_t start = from;
    while (start < until) {
        const uint8_t* f = stream + start;
        const uint32_t left = length - start;
        uint32_t size = 0;
        bool application = false;
        switch (f[0]) {
        case BOOTLOADER_PACKET_SHORT_WRITE:
            if (left < 2)
                return start;
            if (f[1] == 0xA1) {
                if (left < 7)
                    return start;
                if (f[6] != Crc8(f, 6)) {
                    LibraryLogBytes(logFlag, "PacketReader::ErrorHeader", f, 6);
                    LibraryLog(logFlag, "PacketReader::ReceiveApplicationPacket incorrect header checksum\n");
                    ++start;
                    continue;
                }
                // The length byte counts the payload plus three; the frame adds header and trailer.
                size = uint32_t(uint8_t(f[3] - 3)) + 8;
                application = true;
            } else {
                if (left < 4)
                    return start;
                size = uint32_t(f[3]) + 5;
            }
            break;
        case BOOTLOADER_PACKET_DATA:
            if (left < 6)
                return start;
            size = uint32_t(f[5]) + 7;
            break;
        case BOOTLOADER_PACKET_ACK:
            size = 6;
            break;
        case BOOTLOADER_PACKET_NACK:
            size = 8;
            break;
        default:
            ++start;
            continue;
        }
        if (left < size)
            return start;
        if (f[size - 1] != crc.Of(start, start + size - 1)) {
            if (application)
                LibraryLog(logFlag, "PacketReader::ReceiveApplicationPacket incorrect payload CRC\n");
            ++start;
            continue;
        }
        Deliver(f, size);
        start += size;
    }
    return start;
}

void PacketReader::Deliver(const uint8_t* bytes, uint32_t length)
{
    frame.Set(bytes, length);
    switch (bytes[0]) {
    case BOOTLOADER_PACKET_SHORT_WRITE:
        if (bytes[1] == 0xA1) {
            ApplicationPacket packet(allocator, &frame);
            if (bootloaderListener)
                bootloaderListener->OnApplicationPacket(&packet);
            if (applicationListener)
                applicationListener->OnApplicationPacket(&packet);
        } else {
            ShortWritePacket packet(allocator, &frame);
            if (bootloaderListener)
                bootloaderListener->OnShortWritePacket(&packet);
        }
        break;
    case BOOTLOADER_PACKET_DATA: {
        DataPacket packet(allocator, &frame);
        if (bootloaderListener)
            bootloaderListener->OnDataPacket(&packet);
        break;
    }
    case BOOTLOADER_PACKET_ACK: {
        AckPacket packet(allocator, &frame);
        if (bootloaderListener)
            bootloaderListener->OnAck(&packet);
        if (applicationListener)
            applicationListener->OnAck(&packet);
        break;
    }
    case BOOTLOADER_PACKET_NACK: {
        NackPacket packet(allocator, &frame);
        if (bootloaderListener)
            bootloaderListener->OnNack(&packet);
        if (applicationListener)
            applicationListener->OnNack(&packet);
        break;
    }
    default:
        break;
    }
    frame.Clear();
}
