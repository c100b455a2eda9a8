// The controller's IN stream parser fed in reads of any size, with a claimed channel.
// Input: a mode byte, a claimed channel, a count byte, that many read lengths (used in
// turn), then the stream. Every sink gets what a plain scan of the whole stream gives,
// in the same order, whatever the reads; the trace decoder alone likewise.
#include "fuzzsupport.h"
#include "host/ostrastream.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;

std::string entry(char sink, const uint8_t* data, size_t length)
{
    return sink + std::string(reinterpret_cast<const char*>(data), length);
}

// Which channel is claimed and how many times; the same answers for the stream and the model.
struct Claimer
{
    bool installed = false;
    uint8_t channel = 0;
    int limit = 0;  // 0: every frame of the channel
    int granted = 0;
    int asked = 0;

    bool ask(uint8_t frameChannel)
    {
        ++asked;
        if (frameChannel != channel || (limit > 0 && granted >= limit))
            return false;
        ++granted;
        return true;
    }
};

// A trace record, with the index in the trace bytes of the start byte that completes it.
struct Record
{
    Bytes data;
    size_t doneAt;
};

// B7, AA or BB, level 0-3, then data to a D9 followed by B7; a D9 followed by anything
// else is data together with that byte. More than 512 data bytes drop the record.
std::vector<Record> scanRecords(const Bytes& s)
{
    std::vector<Record> records;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (s[i] != 0xB7) {
            ++i;
            continue;
        }
        if (i + 1 >= n)
            break;
        if (s[i + 1] != 0xAA && s[i + 1] != 0xBB) {
            i += 2;
            continue;
        }
        if (i + 2 >= n)
            break;
        if (s[i + 2] > 3) {
            i += 3;
            continue;
        }
        Bytes data;
        size_t j = i + 3;
        size_t next = n;  // where scanning goes on; n when the stream ends inside the record
        while (j < n) {
            if (s[j] != 0xD9) {
                if (data.size() >= 512) {
                    next = j + 1;
                    break;
                }
                data.push_back(s[j++]);
                continue;
            }
            if (j + 1 >= n)
                break;
            if (s[j + 1] == 0xB7) {
                records.push_back({data, j + 1});
                next = j + 1;
                break;
            }
            if (data.size() + 2 > 512) {
                next = j + 2;
                break;
            }
            data.push_back(0xD9);
            data.push_back(s[j + 1]);
            j += 2;
        }
        i = next;
    }
    return records;
}

// 12, anything, 34, channel, length (big-endian); a length of 1 to 511 takes that many
// payload bytes, any other is dropped at its length bytes. Frames of channels but 0 carry
// the trace bytes. Returns every sink's calls in order.
Calls scanStream(const Bytes& s, Claimer& claimer)
{
    struct Frame
    {
        char kind;  // 'Z' channel 0, 'C' claimed, 'M' trace bytes
        Bytes payload;
    };
    std::vector<Frame> frames;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (s[i] != 0x12) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < n && s[j] != 0x34)
            ++j;
        if (j + 3 >= n)
            break;
        const uint8_t channel = s[j + 1];
        const size_t length = (size_t(s[j + 2]) << 8) | s[j + 3];
        const size_t start = j + 4;
        if (length > 511) {
            i = start;
            continue;
        }
        const bool claimed = claimer.installed && claimer.ask(channel);
        if (length == 0) {
            if (claimed)
                frames.push_back({'C', {}});
            i = start;
            continue;
        }
        if (n - start < length)
            break;
        const Bytes payload(s.begin() + long(start), s.begin() + long(start + length));
        frames.push_back({claimed ? 'C' : channel == 0 ? 'Z' : 'M', payload});
        i = start + length;
    }

    Bytes trace;
    for (const Frame& frame : frames)
        if (frame.kind == 'M')
            trace.insert(trace.end(), frame.payload.begin(), frame.payload.end());
    const std::vector<Record> records = scanRecords(trace);

    Calls calls;
    size_t offset = 0;
    size_t next = 0;
    for (const Frame& frame : frames) {
        if (frame.kind != 'M') {
            calls.push_back(entry(frame.kind, frame.payload.data(), frame.payload.size()));
            continue;
        }
        offset += frame.payload.size();
        for (; next < records.size() && records[next].doneAt < offset; ++next)
            calls.push_back(entry('M', records[next].data.data(), records[next].data.size()));
    }
    return calls;
}

struct Rig
{
    Calls calls;
    Claimer claimer;
    OstraStream stream;

    explicit Rig(const Claimer& settings)
        : claimer(settings),
          stream([this](const uint8_t* data, uint16_t length) { take('Z', data, length); },
                 [this](const uint8_t* data, uint16_t length) { take('M', data, length); })
    {
        if (claimer.installed)
            stream.setClaim([this](uint8_t channel, uint16_t) { return claimer.ask(channel); },
                            [this](const uint8_t* data, uint16_t length) { take('C', data, length); });
    }
    void take(char sink, const uint8_t* data, uint16_t length)
    {
        FUZZ_CHECK(length <= OstraStream::kBufferSize);
        FUZZ_CHECK(length == 0 || data != nullptr);
        calls.push_back(entry(sink, data, length));
    }
};

// Feeds `s` in reads of the given lengths, each in a buffer of its own so a look past it is seen.
template <typename Feed>
void inReads(const Bytes& s, const Bytes& lengths, Feed feed)
{
    size_t offset = 0;
    size_t turn = 0;
    int emptyReads = 0;
    while (offset < s.size()) {
        size_t n = lengths.empty() ? s.size() : lengths[turn++ % lengths.size()];
        if (n == 0 && ++emptyReads > 64)
            n = 1;
        n = n < s.size() - offset ? n : s.size() - offset;
        const Bytes read(s.begin() + long(offset), s.begin() + long(offset + n));
        feed(read.empty() ? nullptr : read.data(), read.size());
        offset += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const uint8_t mode = in.byte();
    Claimer settings;
    settings.installed = (mode & 0x80) != 0;
    settings.limit = mode & 0x07;
    settings.channel = in.byte();
    Bytes lengths(in.byte() % 17);
    for (uint8_t& length : lengths)
        length = in.byte();
    const QByteArray rest = in.rest();
    const Bytes stream(rest.begin(), rest.end());

    Claimer modelClaimer = settings;
    const Calls expected = scanStream(stream, modelClaimer);

    Rig whole(settings);
    whole.stream.demuxBytes(stream.empty() ? nullptr : stream.data(), stream.size());
    FUZZ_CHECK(whole.calls == expected);
    FUZZ_CHECK(whole.claimer.asked == modelClaimer.asked);

    Rig split(settings);
    inReads(stream, lengths, [&](const uint8_t* read, size_t n) { split.stream.demuxBytes(read, n); });
    FUZZ_CHECK(split.calls == expected);

    // After Reset the stream is read as by a new parser.
    whole.calls.clear();
    whole.claimer = settings;
    whole.stream.Reset();
    inReads(stream, lengths, [&](const uint8_t* read, size_t n) { whole.stream.demuxBytes(read, n); });
    FUZZ_CHECK(whole.calls == expected);

    // The trace decoder on its own, over the same bytes.
    Calls records;
    for (const Record& record : scanRecords(stream))
        records.push_back(entry('M', record.data.data(), record.data.size()));
    Rig traceWhole(Claimer{});
    traceWhole.stream.macTraceBytes(stream.empty() ? nullptr : stream.data(), stream.size());
    FUZZ_CHECK(traceWhole.calls == records);
    Rig traceSplit(Claimer{});
    inReads(stream, lengths, [&](const uint8_t* read, size_t n) { traceSplit.stream.macTraceBytes(read, n); });
    FUZZ_CHECK(traceSplit.calls == records);
    return 0;
}
