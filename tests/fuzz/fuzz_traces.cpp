// The chip's trace definitions (the library's own XML tokenizer) and the trace records
// formatted with them. Input: a flags byte, the definition file's length (two bytes,
// little-endian) and bytes, then trace records, each a length byte and its bytes.
#include "fuzzsupport.h"
#include "host/lockfactory.h"
#include "host/memorymanager.h"
#include "mrnlibraryconfig.h"
#include "tracedatabase.h"
#include "xmlparser.h"

#include <cstring>
#include <vector>

namespace {

uint32_t readBytes(uint32_t offset, uint8_t* buffer, uint32_t length, void* user)
{
    const QByteArray& file = *static_cast<const QByteArray*>(user);
    if (offset >= uint32_t(file.size()))
        return 0;
    const uint32_t n = qMin(length, uint32_t(file.size()) - offset);
    std::memcpy(buffer, file.constData() + offset, n);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const quint8 flags = in.byte();
    const bool mac = flags & 1;
    const int fileLength = in.byte() | in.byte() << 8;
    const QByteArray file = in.take(size_t(fileLength));

    // The tokenizer alone: every token fits its buffer and ends in a NUL.
    XmlParser parser;
    for (char c : file) {
        const int event = parser.Deserialize(c);
        FUZZ_CHECK(event >= XmlParser::XmlNothing && event <= XmlParser::XmlAttributeValue);
        FUZZ_CHECK(parser.TokenLength() < XmlParser::kTokenCapacity);
        FUZZ_CHECK(std::strlen(parser.Token()) <= parser.TokenLength());
        if (event == XmlParser::XmlError)
            break;
    }

    MemoryManager memory;
    LockFactory locks;
    MrnLibraryConfig config;
    InternalLogicRepository repository{&config, &memory, &locks};
    TraceDatabase& database = repository.Traces();
    const int loaded = mac ? database.LoadMacTraceFile(readBytes, const_cast<QByteArray*>(&file))
                           : database.LoadTraceFile(readBytes, const_cast<QByteArray*>(&file));
    FUZZ_CHECK(loaded == 0 || loaded == 1);
    const uint32_t count = mac ? database.MacTraceCount() : database.TraceCount();
    FUZZ_CHECK(count <= TraceDatabase::kCapacity);

    // Each record into an output of exactly its capacity: nothing written past it, a NUL inside.
    int records = 0;
    while (!in.atEnd() && records++ < 32) {
        const uint32_t capacity = 1 + in.byte();
        const QByteArray record = in.take(in.byte());
        std::vector<char> output(capacity, '~');
        std::vector<uint8_t> bytes(record.begin(), record.end());
        if (mac)
            repository.FormatMacTrace(bytes.data(), uint32_t(bytes.size()), output.data(), capacity);
        else
            repository.FormatTrace(bytes.data(), uint32_t(bytes.size()), output.data(), capacity);
        FUZZ_CHECK(std::memchr(output.data(), '\0', capacity) != nullptr);
    }
    return 0;
}
