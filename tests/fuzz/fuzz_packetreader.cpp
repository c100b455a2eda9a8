// The link library's packet reader fed the chip's byte stream in reads of any size.
// Input: a count byte, that many read lengths (used in turn), then the stream. What the
// reader hands its listeners must be what a plain rescan of the whole stream finds.
#include "crc.h"
#include "fuzzsupport.h"
#include "host/memorymanager.h"
#include "packetreader.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    std::vector<uint8_t> lengths(in.byte() % 17);
    for (uint8_t& length : lengths)
        length = in.byte();
    const QByteArray rest = in.rest();
    const std::vector<uint8_t> stream(rest.begin(), rest.end());

    static MemoryManager heap;
    Calls calls;
    Recorder recorder(calls);
    {
        PacketReader reader(&heap, &recorder, &recorder, 0);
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
    FUZZ_CHECK(calls == rescan(stream));
    return 0;
}
