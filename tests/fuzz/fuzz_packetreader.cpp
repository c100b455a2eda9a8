// The link library's packet reader fed the chip's byte stream in reads of any size.
// Input: a count byte, that many read lengths (used in turn), then the stream. What the
// reader hands its listeners must be what a plain rescan of the whole stream finds, and
// it and what it logs must be what the byte-at-a-time reader it replaced gave.
#include "crc.h"
#include "fuzzsupport.h"
#include "host/memorymanager.h"
#include "librarylog.h"
#include "packetreader.h"

#include <QLoggingCategory>
#include <QString>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

std::string entry(const char* side, const ByteBuffer* buffer)
{
    return std::string(side) + std::string(reinterpret_cast<const char*>(buffer->Data()), buffer->Length());
}

class Recorder : public ApplicationPacketListenerInterface, public BootloaderPacketListenerInterface
{
public:
    explicit Recorder(Calls& calls_) : calls(calls_) {}
    void OnApplicationPacket(ApplicationPacket* packet) override { calls.push_back(entry("A", packet->Buffer())); }
    void OnAck(AckPacket* packet) override { calls.push_back(entry("K", packet->Buffer())); }
    void OnNack(NackPacket* packet) override { calls.push_back(entry("N", packet->Buffer())); }
    void OnDataPacket(DataPacket* packet) override { calls.push_back(entry("D", packet->Buffer())); }
    void OnShortWritePacket(ShortWritePacket* packet) override { calls.push_back(entry("S", packet->Buffer())); }

    Calls& calls;
};

// The reader as it was before it learnt to skip: byte by byte into a frame, every
// rejected frame copied and read again from its second byte. Slow on hostile streams, but
// plainly right; the reader must agree with it on every input.
class OldPacketReader
{
public:
    OldPacketReader(MemoryManagerInterface* allocator_,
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

    void Receive(const uint8_t* bytes, uint32_t count);

private:
    enum Result { Success, Error };

    Result ReceiveByte(uint8_t byte);
    Result ReceiveApplicationPacket();
    Result ReceiveShortWritePacket();

    MemoryManagerInterface* allocator;
    ApplicationPacketListenerInterface* applicationListener;
    BootloaderPacketListenerInterface* bootloaderListener;
    ByteBuffer frame;
    ByteBuffer replay;
    int logFlag;
};

void OldPacketReader::Receive(const uint8_t* bytes, uint32_t count)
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

OldPacketReader::Result OldPacketReader::ReceiveByte(uint8_t byte)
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

OldPacketReader::Result OldPacketReader::ReceiveShortWritePacket()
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

OldPacketReader::Result OldPacketReader::ReceiveApplicationPacket()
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

// What the library logs, in order, while `logged` points somewhere.
std::vector<std::string>* logged = nullptr;

void recordMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    }
    if (logged && context.category && std::strcmp(context.category, "fernwheel.library") == 0)
        logged->push_back(message.toStdString());
}

// The frame that starts at `start`: its length when it is complete and sound, 0 when it
// is rejected, -1 when the stream ends inside it.
int frameAt(const std::vector<uint8_t>& s, size_t start, char& kind)
{
    const size_t left = s.size() - start;
    const uint8_t* f = s.data() + start;
    size_t length = 0;
    switch (f[0]) {
    case 0x02:
        if (left < 2)
            return -1;
        if (f[1] == 0xA1) {
            if (left < 7)
                return -1;
            if (f[6] != Crc8(f, 6))
                return 0;
            length = size_t(uint8_t(f[3] - 3)) + 8;
            kind = 'A';
        } else {
            if (left < 5)
                return -1;
            length = size_t(f[3]) + 5;
            kind = 'S';
        }
        break;
    case 0x04:
        if (left < 6)
            return -1;
        length = size_t(f[5]) + 7;
        kind = 'D';
        break;
    case 0x10:
        length = 6;
        kind = 'K';
        break;
    case 0x11:
        length = 8;
        kind = 'N';
        break;
    default:
        return 0;
    }
    if (left < length)
        return -1;
    return f[length - 1] == Crc8(f, uint32_t(length - 1)) ? int(length) : 0;
}

Calls rescan(const std::vector<uint8_t>& s)
{
    Calls calls;
    size_t start = 0;
    while (start < s.size()) {
        char kind = 0;
        const int length = frameAt(s, start, kind);
        if (length < 0)
            break;
        if (length == 0) {
            ++start;
            continue;
        }
        const std::string bytes(reinterpret_cast<const char*>(s.data() + start), size_t(length));
        // The bootloader side hears first; both hear application packets and the answers.
        if (kind == 'A' || kind == 'K' || kind == 'N')
            calls.push_back(kind + bytes);
        calls.push_back(kind + bytes);
        start += size_t(length);
    }
    return calls;
}

// Feeds the stream in reads of the given lengths, used in turn (the whole stream at once
// without any).
template <typename Reader>
void feed(Reader& reader, const std::vector<uint8_t>& stream, const std::vector<uint8_t>& lengths)
{
    size_t offset = 0;
    size_t turn = 0;
    int emptyReads = 0;
    while (offset < stream.size()) {
        size_t n = lengths.empty() ? stream.size() : lengths[turn++ % lengths.size()];
        // A read of nothing is allowed, but not forever.
        if (n == 0 && ++emptyReads > 64)
            n = 1;
        n = n < stream.size() - offset ? n : stream.size() - offset;
        // Each read in a buffer of its own size, so a look past it is seen.
        std::vector<uint8_t> read(stream.begin() + long(offset), stream.begin() + long(offset + n));
        reader.Receive(read.empty() ? nullptr : read.data(), uint32_t(read.size()));
        offset += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool logging = [] {
        qInstallMessageHandler(recordMessages);
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.library.debug=true"));
        return true;
    }();
    Q_UNUSED(logging);

    fuzz::InputReader in(data, size);
    std::vector<uint8_t> lengths(in.byte() % 17);
    for (uint8_t& length : lengths)
        length = in.byte();
    const QByteArray rest = in.rest();
    const std::vector<uint8_t> stream(rest.begin(), rest.end());

    static MemoryManager heap;
    Calls calls;
    std::vector<std::string> logs;
    {
        Recorder recorder(calls);
        PacketReader reader(&heap, &recorder, &recorder, 1);
        logged = &logs;
        feed(reader, stream, lengths);
        logged = nullptr;
    }
    FUZZ_CHECK(calls == rescan(stream));

    Calls oldCalls;
    std::vector<std::string> oldLogs;
    {
        Recorder recorder(oldCalls);
        OldPacketReader reader(&heap, &recorder, &recorder, 1);
        logged = &oldLogs;
        feed(reader, stream, lengths);
        logged = nullptr;
    }
    FUZZ_CHECK(calls == oldCalls);
    FUZZ_CHECK(logs == oldLogs);
    return 0;
}
