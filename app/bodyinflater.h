#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <memory>

// How a body came: as it is, or under a content coding we can undo.
enum class BodyCoding { Identity, Gzip, Deflate, Unknown };

// The coding a Content-Encoding value names: none or "identity" is the body as it is;
// a coding we do not take, or a list of them, is Unknown.
BodyCoding bodyCodingOf(const QByteArray& contentEncoding);

// A compressed body inflated as it arrives, one fixed window at a time: it is given up
// as soon as its output passes the limit, so a small body that inflates a thousandfold
// costs no more memory or time than one of the limit sent as it is.
class BodyInflater
{
public:
    enum class Outcome {
        Running,     // more may come
        Ended,       // the stream is complete
        OverLimit,   // it inflates past the limit
        Corrupt,     // not a stream of its coding
        Trailing,    // bytes after the end of the stream
        Truncated,   // the body ended before the stream did
    };
    using Sink = std::function<void(const char* bytes, int size)>;

    static constexpr int WindowBytes = 64 * 1024;

    // `coding` is Gzip or Deflate; Deflate takes the zlib format and also the bare
    // deflate stream some servers send under that name.
    BodyInflater(BodyCoding coding, qint64 limit);
    ~BodyInflater();
    BodyInflater(const BodyInflater&) = delete;
    BodyInflater& operator=(const BodyInflater&) = delete;

    // The next bytes as sent; what they inflate to goes to `sink`, at most a window a
    // call. After a refusal nothing more is read or written.
    Outcome feed(const char* bytes, int size, const Sink& sink);
    // The body has all arrived: Ended, or why it is refused.
    Outcome finish();
    Outcome outcome() const { return m_outcome; }
    qint64 inflatedBytes() const { return m_inflated; }

private:
    struct Stream;

    bool start();
    Outcome inflateSome(const char* bytes, int size, const Sink& sink);

    std::unique_ptr<Stream> m_stream;
    BodyCoding m_coding;
    qint64 m_limit;
    qint64 m_inflated = 0;
    Outcome m_outcome = Outcome::Running;
    // A deflate body's first two bytes tell the zlib format from a bare stream.
    char m_head[2] = {0, 0};
    int m_headBytes = 0;
};

const char* describe(BodyInflater::Outcome outcome);
