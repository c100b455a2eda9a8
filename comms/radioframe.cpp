/*
 * Builds command frames, picks the awaited answer out of a stream of reads, and turns Intel HEX
 * lines into command frames. In the scanner, feed() joins each read to the incomplete frame the
 * last scan left at m_resume, and scan() walks that window until it finds an answer or runs out of
 * bytes. hexLineToRadioFrame() passes data records to buildRadioFrame() and keeps state between
 * lines in the caller's upperAddress, so lines must come in file order. hexTextIsSound() runs the
 * same conversion with an upper address of its own.
 */
#include "radioframe.h"
#include "commslog.h"

#include <cstring>

namespace {
constexpr int RadioWindowMax = 2048;
constexpr int NameWindowMax = 256;
constexpr int NameShortFormRead = 12;
} // namespace

QByteArray buildRadioFrame(quint8 command, const quint8* payload, int length)
{
    // A negative length counts as 0 and 300 is cut to 255, which keeps n within the one-byte
    // length field at f[3].
    const int n = qBound(0, length, RadioMaxPayload);
    QByteArray frame(n + RadioFrameOverhead, '\0');
    auto* f = reinterpret_cast<quint8*>(frame.data());
    f[2] = command;
    f[3] = quint8(n);
    // With a null payload and a positive length the frame keeps its full size, and its payload
    // stays zero from the fill above.
    if (payload && n > 0)
        std::memcpy(f + 4, payload, size_t(n));
    // Must come last: the check covers the command, length and payload set above.
    completeRadioFrame(f);
    return frame;
}

QByteArray buildRadioFrame(quint8 command, const QByteArray& payload)
{
    return buildRadioFrame(command, reinterpret_cast<const quint8*>(payload.constData()), payload.size());
}

// The buffer must hold frame[3] + 5 bytes. Command 0x01 without payload gives AA ^ BB ^ 01 ^ 00 =
// 10, so the frame is AA BB 01 00 10. The check byte itself stays out of the sum, so completing a
// frame twice changes nothing.
void completeRadioFrame(quint8* frame)
{
    frame[0] = 0xAA;
    frame[1] = 0xBB;
    const int n = frame[3];
    quint8 check = 0;
    for (int i = 0; i < 4 + n; ++i)
        check ^= frame[i];
    frame[4 + n] = check;
}

RadioAnswerScanner::RadioAnswerScanner(quint8 expected, bool nameReader)
    : m_expected(expected)
    , m_nameReader(nameReader)
    , m_windowMax(nameReader ? NameWindowMax : RadioWindowMax)
{
}

RadioAnswerScanner::Result RadioAnswerScanner::feed(const quint8* data, int length)
{
    if (!data || length <= 0)
        return NeedMore;

    // Reads that are empty or longer than 128 bytes do not advance the count, as the && stops
    // before ++m_reads. When shortForm() recognises nothing, the same bytes still go through the
    // normal scan.
    if (m_nameReader && length <= RadioAnswerCapacity && ++m_reads == NameShortFormRead) {
        const Result r = shortForm(data, length);
        if (r != NeedMore)
            return r;
    }

    if (m_resume < 0) {
        m_window = QByteArray(reinterpret_cast<const char*>(data), length);
    } else {
        // Keep only the incomplete frame and what follows it.
        m_window = m_window.mid(m_resume);
        m_window.append(reinterpret_cast<const char*>(data), length);
    }
    if (m_window.size() > m_windowMax)
        return Overflow;
    // Cleared before the scan, which sets it again only when it stops at an incomplete frame;
    // while it is -1, the next read replaces the window.
    m_resume = -1;
    return scan();
}

// The module's short answers to the name commands, recognised only on the twelfth read.
RadioAnswerScanner::Result RadioAnswerScanner::shortForm(const quint8* d, int length)
{
    // 34 is the 4 bytes before the payload plus its 30 bytes. Zero bytes pass as well as printable
    // ASCII, and they stay in the payload.
    if (length >= 34 && d[2] == 0 && d[3] == 30) {
        for (int i = 4; i < 34; ++i) {
            if (d[i] != 0 && (d[i] < 0x20 || d[i] > 0x7E))
                return Invalid;
        }
        m_payload = QByteArray(reinterpret_cast<const char*>(d + 4), 30);
        m_declared = 30;
        return Answer;
    }
    if (length >= 5 && d[2] == 0 && d[3] == 0 && d[4] == 0x1C) {
        m_payload.clear();
        m_declared = 0;
        return Answer;
    }
    return NeedMore;
}

RadioAnswerScanner::Result RadioAnswerScanner::scan()
{
    auto* b = reinterpret_cast<quint8*>(m_window.data());
    const int n = m_window.size();
    int i = 0;
    while (i < n) {
        const int rem = n - i;
        // The length byte sits at b[i + 7], so fewer than 8 bytes cannot be judged and only a
        // possible 00 '$' start is kept. A final 00 counts too, as its '$' may open the next read;
        // testing i == n - 1 first also keeps b[i + 1] in range.
        if (rem < 8) {
            if (b[i] == 0x00 && (i == n - 1 || b[i + 1] == '$')) {
                m_resume = i;
                return NeedMore;
            }
            // The frame began one byte earlier, so the resume point goes back to the 00.
            if (b[i] == '$' && i > 0 && b[i - 1] == 0x00) {
                m_resume = i - 1;
                return NeedMore;
            }
            ++i;
            continue;
        }

        if (b[i] == 0x00 && b[i + 1] == '$') {
            const quint8 status = b[i + 3];
            if (!m_nameReader && status == 2) {
                qCDebug(lcRadio) << "NAK response";
                return Nak;
            }
            if (status == 1 || (!m_nameReader && status == 3)) {
                int length = b[i + 7];
                // With the length at 0 the wait below cannot trigger, since 8 bytes are already
                // present.
                if (length == 0x8E) {
                    length = 0;
                    b[i + 7] = 0;
                }
                // The trailing byte is not waited for: with a length of 3, the answer is complete
                // at 11 bytes.
                if (rem < 8 + length) {
                    m_resume = i;
                    return NeedMore;
                }
                if (b[i + 5] == m_expected) {
                    // The bootloader start answer is read with the frame behind it.
                    if (m_expected == RadioBootloaderStart && rem > 9 + length && rem >= 17) {
                        // These four bytes lie at fixed offsets 13 to 16 whatever the length is,
                        // hence the demand for 17 bytes. With fewer, the answer's own payload is
                        // returned instead.
                        m_payload = QByteArray(reinterpret_cast<const char*>(b + i + 13), 4);
                        m_declared = 4;
                    } else {
                        m_payload = QByteArray(reinterpret_cast<const char*>(b + i + 8), length);
                        m_declared = length;
                    }
                    return Answer;
                }
                // An answer to another command: with a length of 3 this moves 10 bytes, onto the
                // last payload byte, so the payload is not searched for a frame start.
                i += 7 + length;
                continue;
            }
            ++i;
            continue;
        }

        if (!m_nameReader && b[i] == 0xB7 && (b[i + 1] == 0xBB || b[i + 1] == 0xAA)) {
            // Two records give 6 + 14 = 20 bytes to wait for and 21 to skip, the last being the
            // closing byte. That one may not have arrived yet; i then passes n and the loop ends.
            const int need = 6 + 7 * int(b[i + 5]);
            if (rem < need) {
                m_resume = i;
                return NeedMore;
            }
            i += need + 1;
            continue;
        }
        ++i;
    }
    return NeedMore;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Two hex characters at `offset`, or -1.
int hexByte(const QByteArray& text, int offset)
{
    if (offset + 1 >= text.size())
        return -1;
    const int hi = hexDigit(text.at(offset));
    const int lo = hexDigit(text.at(offset + 1));
    return (hi < 0 || lo < 0) ? -1 : (hi << 4) | lo;
}

} // namespace

QString hexLineFaultText(HexLineFault fault)
{
    switch (fault) {
    case HexLineFault::None:
        return QStringLiteral("no fault");
    case HexLineFault::Empty:
        return QStringLiteral("empty line");
    case HexLineFault::NoColon:
        return QStringLiteral("no leading ':'");
    case HexLineFault::Short:
        return QStringLiteral("line cut short");
    case HexLineFault::NotHex:
        return QStringLiteral("not hex digits");
    case HexLineFault::TooLong:
        return QStringLiteral("more than 128 data bytes");
    case HexLineFault::BadChecksum:
        return QStringLiteral("bad checksum");
    case HexLineFault::ShortAddress:
        return QStringLiteral("address record without its address");
    case HexLineFault::UnknownType:
        return QStringLiteral("unknown record type");
    }
    return QString();
}

// A refused line leaves upperAddress untouched, because only a type 4 record that passed every
// check changes it.
HexRecordFrame hexLineToRadioFrame(const QByteArray& rawLine, quint16& upperAddress)
{
    HexRecordFrame out;
    const auto refuse = [&out](HexLineFault fault) {
        out.fault = fault;
        return out;
    };
    const QByteArray line = rawLine.trimmed();
    if (line.isEmpty())
        return refuse(HexLineFault::Empty);
    if (line.at(0) != ':')
        return refuse(HexLineFault::NoColon);
    const int count = hexByte(line, 1);
    // ":1" is too short to hold a count, while ":G0" has the characters but not the digits.
    if (count < 0)
        return refuse(line.size() < 3 ? HexLineFault::Short : HexLineFault::NotHex);
    // 128 data bytes and the 8 bytes put before them make 136, within RadioMaxPayload, so
    // buildRadioFrame() never cuts a record.
    if (count > 128)
        return refuse(HexLineFault::TooLong);
    // A short line or a wrong checksum is a damaged image: refuse it.
    if (line.size() < 11 + 2 * count)
        return refuse(HexLineFault::Short);
    QByteArray bytes;
    // The 5 are count, two address bytes, type and checksum. With 16 data bytes the line needs 11
    // + 32 = 43 characters; further ones are ignored.
    for (int i = 0; i < 5 + count; ++i) {
        const int v = hexByte(line, 1 + 2 * i);
        if (v < 0)
            return refuse(HexLineFault::NotHex);
        bytes.append(char(v));
    }
    // The sum wraps at 256 and includes the checksum byte: ":00000001FF" adds up to 0x100, which
    // leaves 0.
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    if (sum != 0)
        return refuse(HexLineFault::BadChecksum);

    const auto* b = reinterpret_cast<const quint8*>(bytes.constData());
    const quint16 address = quint16((b[1] << 8) | b[2]);
    const int type = b[3];
    const quint8* data = b + 4;
    switch (type) {
    case 0: {
        QByteArray payload(8 + count, '\0');
        auto* p = reinterpret_cast<quint8*>(payload.data());
        // Groups of four data bytes, rounded up: 16 bytes give 4 and 17 give 5. The data itself is
        // not padded, and p[1] to p[3] stay zero.
        p[0] = quint8(count / 4 + (count % 4 ? 1 : 0));
        // The line has its address high byte first, the payload low byte first: 0x1234 becomes 34
        // 12.
        p[4] = quint8(address & 0xFF);
        p[5] = quint8(address >> 8);
        p[6] = quint8(upperAddress & 0xFF);
        p[7] = quint8(upperAddress >> 8);
        std::memcpy(p + 8, data, size_t(count));
        out.frame = buildRadioFrame(RadioHexRecord, payload);
        out.result = 0;
        return out;
    }
    case 1:
        out.result = 1;
        return out;
    case 3:
    case 5:
        out.result = type;
        return out;
    case 4:
        if (count < 2)
            return refuse(HexLineFault::ShortAddress);
        upperAddress = quint16((data[0] << 8) | data[1]);
        out.result = 4;
        return out;
    default:
        return refuse(HexLineFault::UnknownType);
    }
}

// badLine must point to an int, as it is written without a test; fault may be null. An empty text
// passes.
bool hexTextIsSound(const QByteArray& text, int* badLine, HexLineFault* fault)
{
    quint16 upper = 0;
    int pos = 0;
    int lineNumber = 1;
    while (pos < text.size()) {
        // A '\r' before the '\n' is trimmed during conversion. A newline at the very end adds no
        // empty line, but a blank line between records is refused.
        const int lf = text.indexOf('\n', pos);
        const int end = lf < 0 ? text.size() : lf;
        const HexRecordFrame record = hexLineToRadioFrame(text.mid(pos, end - pos), upper);
        if (record.result < 0) {
            *badLine = lineNumber;
            if (fault)
                *fault = record.fault;
            return false;
        }
        if (record.result == 1 || lf < 0)
            return true;
        pos = lf + 1;
        ++lineNumber;
    }
    return true;
}
