/*
 * Undoes gzip or deflate coding on a body that comes in pieces, handing the output to the caller's
 * sink as it is made. Pieces go through feed, which opens the zlib stream only once it can pick
 * the format, then inflateSome loops over one reused window. m_outcome steers this: input is
 * looked at only while it is Running or Ended, and a refusal sticks. The caller closes with
 * finish, which turns a stream still Running into a truncated one.
 */
#include "bodyinflater.h"

#include <zlib.h>

#include <cstring>

BodyCoding bodyCodingOf(const QByteArray& contentEncoding)
{
    const QByteArray coding = contentEncoding.trimmed().toLower();
    if (coding.isEmpty() || coding == "identity")
        return BodyCoding::Identity;
    if (coding == "gzip" || coding == "x-gzip")
        return BodyCoding::Gzip;
    if (coding == "deflate")
        return BodyCoding::Deflate;
    return BodyCoding::Unknown;
}

struct BodyInflater::Stream
{
    z_stream z = {};
    bool open = false;
    unsigned char window[WindowBytes];

    // inflateEnd may only follow a successful inflateInit2, and a body can end or be refused
    // before that.
    ~Stream()
    {
        if (open)
            inflateEnd(&z);
    }
};

BodyInflater::BodyInflater(BodyCoding coding, qint64 limit)
    : m_stream(std::make_unique<Stream>())
    , m_coding(coding)
    , m_limit(limit)
{
    // Refused from the start, so feed never reaches zlib for these codings.
    if (coding != BodyCoding::Gzip && coding != BodyCoding::Deflate)
        m_outcome = Outcome::Corrupt;
}

BodyInflater::~BodyInflater() = default;

bool BodyInflater::start()
{
    int windowBits = 15 + 16;  // gzip only
    if (m_coding == BodyCoding::Deflate) {
        // A zlib header: deflate with a window of at most 32 KiB and a check that
        // makes the two bytes a multiple of 31. Anything else is a bare stream.
        const unsigned first = static_cast<unsigned char>(m_head[0]);
        const unsigned second = static_cast<unsigned char>(m_head[1]);
        // 78 9C passes: 0x789C is 30876, 31 times 996. 03 00 fails on its low four bits, and the
        // negative windowBits makes zlib expect no header.
        const bool zlibHeader = (first & 0x0F) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
        windowBits = zlibHeader ? 15 : -15;
    }
    if (inflateInit2(&m_stream->z, windowBits) != Z_OK)
        return false;
    m_stream->open = true;
    return true;
}

BodyInflater::Outcome BodyInflater::feed(const char* bytes, int size, const Sink& sink)
{
    if (size <= 0 || (m_outcome != Outcome::Running && m_outcome != Outcome::Ended))
        return m_outcome;
    if (m_outcome == Outcome::Ended)
        return m_outcome = Outcome::Trailing;
    if (!m_stream->open) {
        if (m_coding == BodyCoding::Deflate) {
            // With pieces of 1 and then 10 bytes, the first is held whole and the second gives one
            // byte here, leaving 9.
            const int take = qMin(size, 2 - m_headBytes);
            std::memcpy(m_head + m_headBytes, bytes, size_t(take));
            m_headBytes += take;
            bytes += take;
            size -= take;
            if (m_headBytes < 2)
                return m_outcome;
        }
        if (!start())
            return m_outcome = Outcome::Corrupt;
        // The held bytes go in first, in order. They can be a whole stream: 03 00 is an empty bare
        // one, so whatever follows it is trailing.
        if (m_headBytes > 0 && inflateSome(m_head, m_headBytes, sink) != Outcome::Running)
            return m_outcome == Outcome::Ended && size > 0 ? m_outcome = Outcome::Trailing : m_outcome;
    }
    if (size == 0)
        return m_outcome;
    return inflateSome(bytes, size, sink);
}

// Every pass either takes input or fills the window, and output stops at the limit,
// so the work is linear in what was sent and bounded by the limit.
BodyInflater::Outcome BodyInflater::inflateSome(const char* bytes, int size, const Sink& sink)
{
    z_stream& z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    z.avail_in = uInt(size);
    for (;;) {
        z.next_out = m_stream->window;
        z.avail_out = WindowBytes;
        const int result = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible, as when the last input exactly filled
        // the previous window.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            return m_outcome = Outcome::Corrupt;
        const int produced = WindowBytes - int(z.avail_out);
        // Tested before the sink is called, so it never gets a byte past the limit; output of
        // exactly the limit passes.
        if (produced > m_limit - m_inflated)
            return m_outcome = Outcome::OverLimit;
        m_inflated += produced;
        if (produced > 0)
            sink(reinterpret_cast<const char*>(m_stream->window), produced);
        if (result == Z_STREAM_END)
            return m_outcome = z.avail_in > 0 ? Outcome::Trailing : Outcome::Ended;
        // The window has room left: everything given has been taken.
        if (z.avail_out > 0 || result == Z_BUF_ERROR)
            return z.avail_in > 0 ? m_outcome = Outcome::Corrupt : m_outcome;
    }
}

BodyInflater::Outcome BodyInflater::finish()
{
    // A body with no bytes, or a deflate one of a single byte, also ends here as Truncated.
    if (m_outcome == Outcome::Running)
        m_outcome = Outcome::Truncated;
    return m_outcome;
}

const char* describe(BodyInflater::Outcome outcome)
{
    switch (outcome) {
    case BodyInflater::Outcome::Running: return "still arriving";
    case BodyInflater::Outcome::Ended: return "complete";
    case BodyInflater::Outcome::OverLimit: return "inflates past its cap";
    case BodyInflater::Outcome::Corrupt: return "not a stream of its coding";
    case BodyInflater::Outcome::Trailing: return "bytes after the end of its stream";
    case BodyInflater::Outcome::Truncated: return "ends before its stream does";
    }
    return "";
}
