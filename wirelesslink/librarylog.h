#pragma once

#include <cstdint>

// The library's diagnostics: nothing unless the configuration carries a log sink.
void LibraryLog(int logFlag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LibraryLogBytes(int logFlag, const char* label, const uint8_t* bytes, uint32_t count);
