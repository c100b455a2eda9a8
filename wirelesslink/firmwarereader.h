#pragma once

#include "mrnlibraryconfig.h"

#include <cstdint>

// Told how many bytes of the image were asked for, as they are read.
class ProgressInterface
{
public:
    virtual void OnProgress(uint32_t bytes) = 0;

protected:
    ~ProgressInterface() = default;
};

// Reads a firmware image in order through the host's read callback.
class FirmwareReader
{
public:
    FirmwareReader(LibraryFileReadCallback read, void* user);

    // Returns the bytes delivered.
    uint32_t Read(uint8_t* destination, uint32_t n);
    // Stops where the source delivers nothing more. Returns the bytes skipped.
    uint32_t Skip(uint32_t n);
    uint32_t Position() const;
    // Whether the source still holds n bytes from here; reads nothing the caller sees.
    bool Holds(uint32_t n);
    void Seek(uint32_t offset);
    // Null stops reporting; a sink also switches reporting on.
    void SetProgressSink(ProgressInterface* sink);
    void SetProgressEnabled(bool enabled);

private:
    static constexpr uint32_t kBlockSize = 256;
    // Skipped bytes are read this many at a time, into the stack.
    static constexpr uint32_t kSkipChunk = 16 * 1024;

    uint32_t offset = 0;
    uint32_t buffered = 0;
    uint8_t block[kBlockSize] = {};
    uint32_t blockPosition = 0;
    LibraryFileReadCallback read;
    void* user = nullptr;
    ProgressInterface* progress = nullptr;
    bool progressEnabled = true;
};
