// Intel HEX text as the radio application download reads it, line by line, against
// an independent reading of the format.
#include "fuzzsupport.h"
#include "radioframe.h"

namespace {

// Gives -1 for a character that is not a hex digit, so that it stays distinct from the digit 0;
// 'b' and 'B' both give 11.
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// -1 for a line the module cannot take, else the record type; `bytes` gets the record.
int referenceRecord(const QByteArray& raw, QByteArray& bytes)
{
    const QByteArray line = raw.trimmed();
    if (line.size() < 3 || line.at(0) != ':')
        return -1;
    bytes.clear();
    // Reads digit pairs up to the first one that is not hex. An odd last digit is dropped, and the
    // length check below decides whether enough was read.
    for (int i = 1; i + 1 < line.size(); i += 2) {
        const int hi = nibble(line.at(i));
        const int lo = nibble(line.at(i + 1));
        if (hi < 0 || lo < 0)
            break;
        bytes.append(char(hi << 4 | lo));
    }
    if (bytes.isEmpty())
        return -1;
    const int count = quint8(bytes.at(0));
    // A record is count, two address bytes, type, data and checksum, so 5 + count bytes: a count
    // of 16 needs 21. Bytes after that are cut off and stay out of the sum.
    if (count > 128 || bytes.size() < 5 + count)
        return -1;
    bytes.truncate(5 + count);
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    const int type = quint8(bytes.at(3));
    // The sum includes the checksum byte and must wrap to zero: 00 00 00 01 FF adds up to 0x100,
    // which is 0 in eight bits. Type 4 needs two data bytes because the caller reads bytes 4 and 5
    // as the upper address.
    if (sum != 0 || (type == 4 && count < 2))
        return -1;
    return type == 0 || type == 1 || type == 3 || type == 4 || type == 5 ? type : -1;
}

} // namespace

// Gets the verdict on the whole text first, then walks the lines up to the first refused one, the
// end record or the end of the text, and compares the two at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    int badLine = -1;
    HexLineFault fault = HexLineFault::None;
    const bool sound = hexTextIsSound(text, &badLine, &fault);

    quint16 upper = 0;
    quint16 referenceUpper = 0;
    int lineNumber = 1;
    int firstBad = 0;
    int pos = 0;
    while (pos < text.size()) {
        const int lf = text.indexOf('\n', pos);
        const int end = lf < 0 ? text.size() : lf;
        const QByteArray line = text.mid(pos, end - pos);
        // The call may change upper, so the old value is kept to show that a refused line leaves
        // it alone.
        const quint16 upperBefore = upper;
        const HexRecordFrame record = hexLineToRadioFrame(line, upper);
        QByteArray bytes;
        const int expected = referenceRecord(line, bytes);
        FUZZ_CHECK(record.result == expected);
        FUZZ_CHECK((record.result < 0) == (record.fault != HexLineFault::None));
        if (record.result < 0) {
            FUZZ_CHECK(upper == upperBefore);
            if (!firstBad)
                firstBad = lineNumber;
            break;
        }
        // The high byte comes first: data 08 00 gives 0x0800.
        if (record.result == 4)
            referenceUpper = quint16(quint8(bytes.at(4)) << 8 | quint8(bytes.at(5)));
        FUZZ_CHECK(upper == referenceUpper);
        if (record.result == 0) {
            // AA BB 8E L payload check: the block count, the address, the upper address
            // and the line's data, nothing more.
            const int count = quint8(bytes.at(0));
            const QByteArray& f = record.frame;
            FUZZ_CHECK(f.size() == RadioFrameOverhead + 8 + count);
            FUZZ_CHECK(quint8(f.at(0)) == 0xAA && quint8(f.at(1)) == 0xBB && quint8(f.at(2)) == RadioHexRecord);
            FUZZ_CHECK(quint8(f.at(3)) == 8 + count);
            quint8 check = 0;
            for (int i = 0; i < f.size() - 1; ++i)
                check ^= quint8(f.at(i));
            FUZZ_CHECK(check == quint8(f.at(f.size() - 1)));
            const QByteArray payload = f.mid(4, 8 + count);
            // Blocks of four bytes, rounded up: 16 data bytes make 4 blocks, 17 make 5.
            FUZZ_CHECK(quint8(payload.at(0)) == (count + 3) / 4);
            // The frame carries both address halves low byte first, while the HEX line has the
            // high byte first, hence the crossed indexes.
            FUZZ_CHECK(quint8(payload.at(4)) == quint8(bytes.at(2)) && quint8(payload.at(5)) == quint8(bytes.at(1)));
            FUZZ_CHECK(quint8(payload.at(6)) == (upperBefore & 0xFF) && quint8(payload.at(7)) == upperBefore >> 8);
            FUZZ_CHECK(payload.mid(8) == bytes.mid(4, count));
        } else {
            FUZZ_CHECK(record.frame.isEmpty());
        }
        // Text after an end record is not looked at, so a bad line there must not make the whole
        // text unsound.
        if (record.result == 1 || lf < 0)
            break;
        pos = lf + 1;
        ++lineNumber;
    }
    FUZZ_CHECK(sound == (firstBad == 0));
    if (!sound)
        FUZZ_CHECK(badLine == firstBad && fault != HexLineFault::None);
    return 0;
}
