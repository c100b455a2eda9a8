#pragma once

#include <cstdint>

class MemoryManagerInterface;
class Trace;
class TraceDatabase;

// A printf-like expander for one trace: integer arguments are big-endian byte strings,
// string arguments indexes into the trace's own table. Built on the stack per trace.
class TraceFormatter
{
public:
    static constexpr uint32_t kSpecifierCapacity = 64;

    TraceFormatter(MemoryManagerInterface* memory, const TraceDatabase* database, int logFlag);

    // True when the whole format was expanded; `output` always ends with a NUL.
    bool Format(Trace& trace, char* output, uint32_t capacity);
    bool FormatMac(Trace& trace, char* output, uint32_t capacity);

private:
    bool begin(char* output, uint32_t capacity);
    bool expand(const char* format, Trace& trace, bool mac);
    bool FormatInternal(char c, Trace& trace, bool mac);
    bool OutputChar(char c);
    bool AppendFormatParameter(char c);
    // Cuts each width in the specifier to what the rest of the line can show.
    void CapWidth(uint32_t unpadded);
    void FormatArgument(const char* specifier, ...) __attribute__((format(printf, 2, 3)));
    const char* lookUp(uint16_t index, bool mac) const;

    MemoryManagerInterface* memory;
    char* output = nullptr;
    uint32_t capacity = 0;
    uint32_t position = 0;
    int specifierState = 0;
    char specifier[kSpecifierCapacity] = {};
    uint32_t specifierLength = 0;
    const TraceDatabase* database;
    int logFlag;
};
