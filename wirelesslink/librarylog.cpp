#include "librarylog.h"
#include "linklog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

void LibraryLog(int logFlag, const char* format, ...)
{
    if (logFlag == 0 || !lcLibrary().isDebugEnabled())
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0)
        return;
    // The library's texts end in a line feed; the debug log adds its own.
    const int length = std::min(written, int(sizeof text) - 1);
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    qCDebug(lcLibrary).noquote() << text;
}

void LibraryLogBytes(int logFlag, const char* label, const uint8_t* bytes, uint32_t count)
{
    if (logFlag == 0 || !lcLibrary().isDebugEnabled())
        return;
    // 340 bytes fill 1020 characters; past that the dump would not fit one message.
    char text[1024];
    uint32_t used = 0;
    text[0] = '\0';
    for (uint32_t i = 0; i < count; ++i) {
        if (used >= 1020) {
            LibraryLog(logFlag, "%s: array is too long\n", label);
            return;
        }
        std::snprintf(text + used, sizeof text - used, "%02x ", bytes[i]);
        used += 3;
    }
    LibraryLog(logFlag, "%s: %s\n", label, text);
}
