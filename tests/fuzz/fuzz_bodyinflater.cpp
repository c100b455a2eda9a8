// A download body sent compressed, inflated as the download does it: byte 0 picks the
// coding (bit 0) and the cap (bits 1 to 3), byte 1 how the rest arrives in pieces. What
// comes out never passes the cap nor a window a step, the pieces do not change what a
// whole stream gives, and a stream that inflates within the cap in one plain zlib call
// is what the inflater gives too. The input read as a Content-Encoding value names the
// same coding in any case.
#include "bodyinflater.h"
#include "fuzzsupport.h"

#include <zlib.h>

#include <vector>

namespace {

const qint64 Caps[] = {0, 1, 100, 4096, 65535, 65536, 65537, 200000};

struct Result
{
    BodyInflater::Outcome outcome = BodyInflater::Outcome::Running;
    QByteArray out;
};

bool refused(BodyInflater::Outcome outcome)
{
    return outcome != BodyInflater::Outcome::Ended;
}

// Seed 0: the body in one piece.
Result inflateInPieces(BodyCoding coding, qint64 cap, const QByteArray& body, unsigned seed)
{
    BodyInflater inflater(coding, cap);
    Result result;
    const BodyInflater::Sink sink = [&](const char* bytes, int size) {
        FUZZ_CHECK(size > 0 && size <= BodyInflater::WindowBytes);
        result.out.append(bytes, size);
        FUZZ_CHECK(result.out.size() <= cap);
    };
    int at = 0;
    while (at < body.size()) {
        // Piece sizes from 1 byte to the whole body, chosen by the seed.
        int piece = body.size();
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            piece = int(1 + (seed >> 16) % unsigned(qMin(body.size(), 300)));
        }
        const int size = qMin(piece, body.size() - at);
        const BodyInflater::Outcome outcome = inflater.feed(body.constData() + at, size, sink);
        at += size;
        if (outcome != BodyInflater::Outcome::Running && outcome != BodyInflater::Outcome::Ended) {
            // Refused: nothing more is taken or written.
            const qint64 before = result.out.size();
            FUZZ_CHECK(inflater.feed(body.constData(), body.size(), sink) == outcome);
            FUZZ_CHECK(result.out.size() == before);
            break;
        }
    }
    result.outcome = inflater.finish();
    FUZZ_CHECK(inflater.inflatedBytes() == result.out.size());
    return result;
}

// One zlib call over the whole body into room for one byte past the cap: complete,
// within the cap and with no byte left over, or not.
bool referenceInflate(const QByteArray& body, int windowBits, qint64 cap, QByteArray& out)
{
    z_stream z = {};
    if (inflateInit2(&z, windowBits) != Z_OK)
        return false;
    std::vector<unsigned char> room(size_t(cap) + 1);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.constData()));
    z.avail_in = uInt(body.size());
    z.next_out = room.data();
    z.avail_out = uInt(room.size());
    const int result = inflate(&z, Z_FINISH);
    const bool whole = result == Z_STREAM_END && z.avail_in == 0 && qint64(z.total_out) <= cap;
    out = QByteArray(reinterpret_cast<const char*>(room.data()), int(z.total_out));
    inflateEnd(&z);
    return whole;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    const BodyCoding named = bodyCodingOf(input);
    FUZZ_CHECK(bodyCodingOf(input.toUpper()) == named);
    if (size < 2)
        return 0;

    const BodyCoding coding = (data[0] & 1) ? BodyCoding::Deflate : BodyCoding::Gzip;
    const qint64 cap = Caps[(data[0] >> 1) & 7];
    const QByteArray body = input.mid(2);

    const Result whole = inflateInPieces(coding, cap, body, 0);
    const Result pieces = inflateInPieces(coding, cap, body, data[1] | 1u);
    // Where a refusal falls may move with the pieces (past the cap, or corrupt just
    // after), but not whether there is one, and a complete stream is the same stream.
    FUZZ_CHECK(refused(whole.outcome) == refused(pieces.outcome));
    if (!refused(whole.outcome))
        FUZZ_CHECK(whole.out == pieces.out);

    QByteArray reference;
    if (coding == BodyCoding::Gzip) {
        if (referenceInflate(body, 15 + 16, cap, reference)) {
            FUZZ_CHECK(whole.outcome == BodyInflater::Outcome::Ended);
            FUZZ_CHECK(whole.out == reference);
        } else {
            FUZZ_CHECK(refused(whole.outcome));
        }
        return 0;
    }
    // "deflate" is the zlib format or a bare stream. A bare one that starts as a
    // zlib header would (a stored block with a padding bit set) is read as zlib.
    const bool zlibWhole = referenceInflate(body, 15, cap, reference);
    if (!zlibWhole) {
        const bool looksZlib = body.size() >= 2 && (quint8(body[0]) & 0x0F) == 8 && (quint8(body[0]) >> 4) <= 7
            && ((quint8(body[0]) << 8) | quint8(body[1])) % 31 == 0;
        if (looksZlib || !referenceInflate(body, -15, cap, reference)) {
            FUZZ_CHECK(refused(whole.outcome));
            return 0;
        }
    }
    FUZZ_CHECK(whole.outcome == BodyInflater::Outcome::Ended);
    FUZZ_CHECK(whole.out == reference);
    return 0;
}
