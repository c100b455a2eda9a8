#pragma once

#include <cstdint>

class AppBoardWorker;
class FirmwareReader;
class MemoryManagerInterface;

// Burns a configuration section: storage cells with read-back, then the boot
// parameters. Returns 0 or the first failure code.
int BurnConfig(AppBoardWorker* worker, MemoryManagerInterface* allocator, FirmwareReader& reader,
               uint32_t sectionSize, int logFlag);
