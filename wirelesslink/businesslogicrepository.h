#pragma once

#include "firmwarereader.h"
#include "mrnlibraryconfig.h"

#include <cstdint>

class AppBoardWorker;
class FirmwareUpgradeApi;
class LastCommandRecord;
class MemoryManagerInterface;

// One section of an ".mrn" file.
struct MrnEntry
{
    uint8_t type = 0;        // low four bits of the entry's first byte
    uint8_t deviceType = 0;  // 1 transmitter, 2 receiver
    uint32_t size = 0;
};

// The parsed 256-byte header of an ".mrn" file.
struct MrnHeader
{
    static constexpr int kMaxEntries = 14;
    uint8_t bytes[27] = {};  // version at 1, product id at 5, mode byte at 22, count at 23
    uint32_t count = 0;
    MrnEntry entries[kMaxEntries];

    // Reads the header through the reader; 0, or 1 when it does not parse.
    int Parse(FirmwareReader& reader);

    static constexpr uint32_t kHeaderSize = 256;
    static constexpr uint32_t kEntrySize = 15;
    static constexpr int kMinEntries = 4;
};

// The chip's firmware upgrade from an ".mrn" file and the small queries around it.
// Every operation returns 0 or the failing step's code.
class BusinessLogicRepository final : public ProgressInterface
{
public:
    BusinessLogicRepository(const MrnLibraryConfig* config, MemoryManagerInterface* allocator,
                            AppBoardWorker* worker, FirmwareUpgradeApi* api,
                            LastCommandRecord* record);

    // Index 2: every section for the chip; 0, 1, 3: the first application, MAC or
    // configuration section.
    int MrnFirmwareUpgrade(const LibraryFileReadCallback& read, int index);
    int ApplicationFirmwareUpgrade(int target, FirmwareReader& reader, uint32_t size);
    int ConfigurationFirmwareUpgrade(FirmwareReader& reader, uint32_t size);
    int MrnSectionFirmwareUpgrade(const MrnHeader& header, FirmwareReader& reader, int type,
                                  int deviceType);
    int BurnImage(int target, FirmwareReader& reader, uint32_t size, bool stay);
    int BurnImageQuick(int target, FirmwareReader& reader, uint32_t size, bool stay);
    int BurnImageLegacy(int target, FirmwareReader& reader, uint32_t size, bool stay);
    int BurnRawFlash(FirmwareReader& reader, uint32_t address, uint32_t size, bool raw);
    int BurnSection(const MrnEntry& entry, const MrnHeader& header, FirmwareReader& reader);
    int ExecBootloader(int mode);
    int EnsureBootloader(int mode);
    int SetBootloaderMode(uint8_t mode);
    int FirmwareUpgradeWithReader();
    int RestartChip();
    int WaitForApplication();
    int PingBootloader();
    int IsBootloader(bool* inBootloader, int* mode);
    int GetDeviceType(int* type);
    int GetMrnVersion(char* text, uint32_t size);
    int SetMrnVersion(const uint8_t* bytes, uint32_t count);
    // `linkFailed`, when given, tells a link that did not follow the chip from a
    // chip that refused the rate.
    int SetHighBaudRate(uint32_t rate, bool* linkFailed = nullptr);
    int SetLowBaudRate();
    int GetProductId(uint8_t* out, uint32_t capacity);
    int GetFourPartVersion(char* text, uint32_t size);
    void ReceiveData(const uint8_t* bytes, uint32_t count);
    int GetLastCommand(LastCommandRecord* out);

    // Progress of a new upgrade over `total` bytes (0: none is reported).
    void ResetProgress(uint32_t total);
    void OnProgress(uint32_t bytes) override;

private:
    int sendCommand(uint16_t commandId, uint8_t commandType, const uint8_t* data,
                    uint32_t length, int timeoutMs);
    // 0, or the aborted result when the pause was cut short by a stop.
    int pause(int ms);
    // In the bootloader: the MAC source, then the application source, each failure logged.
    int setBootSources(uint8_t mac, uint8_t app, const char* macFailure, const char* appFailure);
    void signalProgress(uint8_t percent);
    int logFlag() const;
    // After a section refused before anything was erased: back to the application,
    // under the version it had while this upgrade has burnt nothing. Gives `refusal`.
    int returnUntouched(int refusal);

    const MrnLibraryConfig* config;
    MemoryManagerInterface* allocator;
    AppBoardWorker* worker;
    FirmwareUpgradeApi* api;
    uint32_t totalBytes = 0;  // 0: no progress is reported
    uint32_t doneBytes = 0;
    uint8_t lastPercent = 0;
    LastCommandRecord* record;
    uint8_t priorVersion[4] = {};
    bool priorVersionKnown = false;  // and nothing burnt since it was read
};
