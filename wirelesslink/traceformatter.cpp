/*
 * Expands a stored printf-style format with the arguments of one trace into the caller's buffer.
 * Format() and FormatMac() reset the state with begin(), look the format up by index and pass it
 * to expand(), which feeds it character by character to FormatInternal(). That method copies plain
 * characters and, after a percent sign, collects the specifier up to its conversion letter, then
 * takes the next argument from the trace and prints it. Output position and specifier are members,
 * so one formatter works on one trace at a time. A false result can leave part of a line in the
 * buffer.
 */
#include "traceformatter.h"

#include "bytebuffer.h"
#include "librarylog.h"
#include "packets.h"
#include "tracedatabase.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Longest text a 32-bit integer or a character prints as, sign and "0x" included.
constexpr uint32_t kNumberText = 16;

// Bytes 01 02 give 0x0102 = 258. Callers check the length first, since a fifth byte would push the
// first one out of the 32 bits.
uint32_t bigEndian(const ByteBuffer& bytes)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes.Length(); ++i)
        value = value << 8 | bytes.At(i);
    return value;
}

} // namespace

TraceFormatter::TraceFormatter(MemoryManagerInterface* memory_, const TraceDatabase* database_,
                               int logFlag_)
    : memory(memory_), database(database_), logFlag(logFlag_)
{
}

// Runs before each trace, so that a specifier left open at the end of one format does not swallow
// the start of the next. Capacity 0 is refused here because later code computes `capacity - 1`.
bool TraceFormatter::begin(char* output_, uint32_t capacity_)
{
    output = output_;
    capacity = capacity_;
    position = 0;
    specifierState = 0;
    specifierLength = 0;
    specifier[0] = '\0';
    if (output == nullptr || capacity == 0)
        return false;
    output[0] = '\0';
    return true;
}

// Null for a missing database as well as for an unknown index, so callers handle both alike.
const char* TraceFormatter::lookUp(uint16_t index, bool mac) const
{
    if (database == nullptr)
        return nullptr;
    return mac ? database->FindMacTrace(index) : database->FindTrace(index);
}

bool TraceFormatter::Format(Trace& trace, char* output_, uint32_t capacity_)
{
    if (!begin(output_, capacity_))
        return false;
    // A native trace brings its own text as its first argument, so it is handled before the header
    // check and the lookup, which apply to formatted traces only.
    if (trace.IsNative()) {
        ByteBuffer text(memory);
        if (!trace.NextArgument(text) || text.Length() == 0) {
            LibraryLog(logFlag, "TraceFormatter::Format: cannot get native trace parameter");
            return false;
        }
        // The last byte copied is replaced by the terminator. "hello" with its NUL is 6 bytes and
        // comes out whole, while capacity 4 leaves "hel". n is at least 1 because an empty text
        // and a zero capacity were turned away above.
        const uint32_t n = text.Length() < capacity ? text.Length() : capacity;
        std::memcpy(output, text.Data(), n);
        output[n - 1] = '\0';
        return true;
    }
    if (!trace.HasHeader()) {
        LibraryLog(logFlag, "TraceFormatter::Format: trace is shorter than its header\n");
        return false;
    }
    // The field is 32 bits wide but the database is keyed by 16, so only the low half counts:
    // 0x00010005 looks up 5.
    const uint16_t index = static_cast<uint16_t>(trace.FormatIndex() & 0xFFFF);
    const char* format = lookUp(index, false);
    if (format == nullptr) {
        LibraryLog(logFlag, "TraceFormatter::Format: cannot find index %d\n", index);
        return false;
    }
    return expand(format, trace, false);
}

bool TraceFormatter::FormatMac(Trace& trace, char* output_, uint32_t capacity_)
{
    if (!begin(output_, capacity_))
        return false;
    if (!trace.HasMacHeader()) {
        LibraryLog(logFlag, "TraceFormatter::Format: trace is shorter than its header\n");
        return false;
    }
    const uint16_t index = trace.MacFormatIndex();
    const char* format = lookUp(index, true);
    if (format == nullptr) {
        LibraryLog(logFlag, "TraceFormatter::Format: cannot find index %d\n", index);
        return false;
    }
    return expand(format, trace, true);
}

bool TraceFormatter::expand(const char* format, Trace& trace, bool mac)
{
    for (const char* c = format; *c != '\0'; ++c) {
        if (!FormatInternal(*c, trace, mac)) {
            LibraryLog(logFlag, "TraceFormatter::Format: failed on string %s\n", format);
            return false;
        }
    }
    return true;
}

// One byte stays reserved for the terminator, which is written after each character so that the
// output is a valid string wherever formatting stops. Capacity 4 takes three characters and
// refuses the fourth.
bool TraceFormatter::OutputChar(char c)
{
    if (position >= capacity - 1) {
        LibraryLog(logFlag, "TraceFormatter::OutputChar: output string is too long\n");
        return false;
    }
    output[position++] = c;
    output[position] = '\0';
    return true;
}

bool TraceFormatter::AppendFormatParameter(char c)
{
    // This limit also bounds CapWidth(), which rebuilds the specifier in a buffer of the same
    // size.
    if (specifierLength >= kSpecifierCapacity - 1) {
        LibraryLog(logFlag, "TraceFormatter::AppendFormatParameter: format specifier is too long\n");
        return false;
    }
    specifier[specifierLength++] = c;
    specifier[specifierLength] = '\0';
    return true;
}

// With capacity 100, position 10 and unpadded 16 the cap is 99 - 10 + 16 = 105, so %2147483647d
// becomes %105d. Call it right before printing, since the cap depends on the current position.
void TraceFormatter::CapWidth(uint32_t unpadded)
{
    // vsnprintf pads out a width the line cannot hold byte by byte, 2 GB for
    // %2147483647d. Past the room left plus the unpadded text the visible part no longer
    // changes, so each width is cut there: a line then costs the same whatever the format
    // says, and what it shows stays the same.
    const uint64_t cap = uint64_t(capacity - 1 - position) + unpadded;
    char capped[kSpecifierCapacity];
    uint32_t out = 0;
    uint32_t i = 0;
    while (i < specifierLength) {
        // Zeros before a width are the zero-padding flag and are copied as they stand.
        if (specifier[i] < '1' || specifier[i] > '9') {
            capped[out++] = specifier[i++];
            continue;
        }
        uint64_t width = 0;
        // Held at cap + 1 while digits are read, so a long run of digits cannot overflow and the
        // value still shows as too wide.
        for (; i < specifierLength && specifier[i] >= '0' && specifier[i] <= '9'; ++i)
            width = std::min<uint64_t>(width * 10 + uint64_t(specifier[i] - '0'), cap + 1);
        if (width > cap)
            width = cap;
        // A cap of 0, from an empty text on a full line, drops the width altogether, because a
        // printed 0 would read as the zero-padding flag.
        if (width > 0)
            out += uint32_t(std::snprintf(capped + out, kSpecifierCapacity - out, "%llu",
                                          static_cast<unsigned long long>(width)));
    }
    capped[out] = '\0';
    // Widths only shrink, so the rebuilt specifier is never longer than the old one and fits in
    // its place.
    std::memcpy(specifier, capped, out + 1);
    specifierLength = out;
}

// `format` is the single specifier rebuilt by FormatInternal(), and the one argument passed must
// have the type its conversion expects.
void TraceFormatter::FormatArgument(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(output + position, capacity - position, format, args);
    va_end(args);
    if (written < 0) {
        LibraryLog(logFlag, "TraceFormatter::FormatArgument: failed to format '%s'\n", format);
        // Cuts off whatever the failed call may have left behind the old position.
        output[position] = '\0';
        return;
    }
    // vsnprintf counts what it would have written, not what fitted.
    const uint64_t end = uint64_t(position) + uint64_t(written);
    // With capacity 10, position 6 and 8 characters wanted, end is 14 but only three fitted, so
    // position becomes 9. The line is then full, and the next literal character makes formatting
    // fail.
    position = end < capacity - 1 ? static_cast<uint32_t>(end) : capacity - 1;
}

// For the format "t=%5u" and the argument 00 2a, "t=" is copied, the percent sign switches to
// collecting, 5 is added to the specifier, and u ends it and prints "   42".
bool TraceFormatter::FormatInternal(char c, Trace& trace, bool mac)
{
    if (specifierState == 0) {
        if (c != '%')
            return OutputChar(c);
        specifierState = 1;
        specifierLength = 0;
        return AppendFormatParameter('%');
    }
    // Dropped because integers are passed as int or unsigned: %lu prints as %u. A kept l would
    // make vsnprintf read a long.
    if (c == 'l')
        return true;
    if (!AppendFormatParameter(c))
        return false;
    // Flags and width digits keep the specifier open; any other character reaching this line ends
    // it, known or not.
    if ((c >= '0' && c <= '9') || c == '-' || c == '#' || c == '+')
        return true;
    specifierState = 0;
    // A doubled percent sign prints one and must not use up an argument.
    if (c == '%')
        return OutputChar('%');

    ByteBuffer argument(memory);
    const bool found = mac ? trace.NextMacArgument(argument) : trace.NextArgument(argument);
    if (!found) {
        LibraryLog(logFlag, "TraceFormatter::FormatInternal: unexpected format specifier\n");
        return false;
    }
    // Only the conversions printed below reach vsnprintf: "%S" prints as "%s", "%D" as "%d".
    const char conversion = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // x keeps the case it was written in, because %X prints uppercase digits.
    if (conversion != 'x')
        specifier[specifierLength - 1] = conversion;
    const uint32_t n = argument.Length();
    switch (conversion) {
    case 'c':
        if (n != 4) {
            LibraryLog(logFlag, "TraceFormatter::FormatInternal: invalid character argument\n");
            return false;
        }
        CapWidth(kNumberText);
        // The character is the low byte of a four-byte big-endian value: 00 00 00 41 prints A.
        FormatArgument(specifier, static_cast<int>(argument.At(3)));
        return true;
    case 'd':
    case 'i':
    case 'u':
    case 'x': {
        if (n < 1 || n > 4) {
            LibraryLog(logFlag, "TraceFormatter::FormatInternal: invalid integer argument\n");
            return false;
        }
        uint32_t value = bigEndian(argument);
        const bool isSigned = conversion == 'd' || conversion == 'i';
        // Bytes FF FE become -2 for %d, while %u prints 65534. Without the sign extension %d would
        // print 65534 too.
        if (n == 2 && isSigned)
            value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
        CapWidth(kNumberText);
        if (isSigned)
            FormatArgument(specifier, static_cast<int>(static_cast<int32_t>(value)));
        else
            FormatArgument(specifier, static_cast<unsigned>(value));
        return true;
    }
    case 's': {
        if (n != 4) {
            LibraryLog(logFlag, "TraceFormatter::FormatInternal: invalid string argument\n");
            return false;
        }
        // The argument is itself an index, into the same table as the format. The text found is
        // printed as it stands: percent signs in it are not expanded.
        const char* text = lookUp(static_cast<uint16_t>(bigEndian(argument) & 0xFFFF), mac);
        if (text == nullptr)
            return false;
        // A text can be longer than any number, so its own length goes into the cap.
        CapWidth(uint32_t(std::strlen(text)));
        FormatArgument(specifier, text);
        return true;
    }
    default:
        // Puts the letter back in the case the format used, so that the log shows it as written.
        specifier[specifierLength - 1] = c;
        LibraryLog(logFlag, "TraceFormatter::FormatInternal: unknown specifier %s\n", specifier);
        return false;
    }
}
