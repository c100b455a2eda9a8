#pragma once

#include "bytebuffer.h"

#include <cstdint>

class AppBoardWorker;
class BootloaderBoardWorker;
class FirmwareReader;
class MemoryManagerInterface;

// Single operations of the chip's bootloader on its flash. Each returns 0 or the
// first failure: 1 refused or bad answer, 2 short write, 3 time-out.
class FirmwareUpgradeApi
{
public:
    FirmwareUpgradeApi(MemoryManagerInterface* allocator, BootloaderBoardWorker* bootloader,
                       AppBoardWorker* application, int logFlag);

    int Ping();
    int Reboot(uint8_t mode);
    int SetAppBootSource(uint8_t source);
    int SetMacBootSource(uint8_t source);
    int SetUpgradeState(uint8_t state);
    int SetWriteConfiguration(uint32_t address, uint32_t length);
    int SetFlashLookupTableState(uint8_t value);
    int SetReadConfiguration(uint32_t address, uint32_t length);
    int ErasePage(uint32_t address);
    int EraseSector(uint32_t address);
    int SetProtectedSectorValue(uint32_t value);

    int GetBoardChecksum(uint32_t* value);
    int GetBasicInformation(uint8_t* deviceType);
    int ReadFragment(uint32_t address, uint32_t count, ByteBuffer& out);
    int EraseFlash(uint32_t address, uint32_t count);
    // The flash EraseFlash (address, count) clears, [*first, *end): the chip erases
    // the whole sector under each address it is given.
    static void ErasedSpan(uint32_t address, uint32_t count, uint64_t* first, uint64_t* end);
    int WriteFragment(uint32_t address, uint32_t count, FirmwareReader& reader, bool raw);
    int SupportsFastBurn(bool* fast);
    static int WordSum(const ByteBuffer& block, uint32_t* sum);

    int IsQuickBurnSupported();
    int StartQuickBurn(uint8_t target, uint32_t length);
    int BeginQuickBurn();
    int SendAllChunks(FirmwareReader& reader, uint32_t imageLength);
    // `list` gets the answer's data: the count (2 bytes), then the chunk numbers.
    int GetMissingChunks(ByteBuffer& list);
    int ResendMissingChunks(const ByteBuffer& list, FirmwareReader& reader, uint32_t imageLength,
                            uint32_t imageStart);
    int RepairMissingChunks(FirmwareReader& reader, uint32_t imageLength, uint32_t imageStart);
    int FinishQuickBurn(bool stayInBootloader);

private:
    int shortWrite(uint16_t command, const uint8_t* data, uint8_t k, bool withStatus);
    int addressAndLength(uint16_t command, uint32_t address, uint32_t length);
    int word(uint16_t command, uint32_t value);
    int control(uint16_t index, int timeoutMs);

    AppBoardWorker* application;
    BootloaderBoardWorker* bootloader;
    MemoryManagerInterface* allocator;
    int logFlag;
};

// The chip's table of where each firmware image lives in its flash.
class FlashLookupTable
{
public:
    static constexpr uint8_t kMacImage = 6;
    static constexpr uint8_t kApplicationImage = 9;

    FlashLookupTable(MemoryManagerInterface* allocator, FirmwareUpgradeApi* api, int logFlag);

    int Read();
    int Find(uint8_t id, uint32_t* address, uint32_t* size) const;

private:
    FirmwareUpgradeApi* api;
    ByteBuffer header;
    ByteBuffer table;
    int logFlag;
};
