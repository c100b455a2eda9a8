#pragma once

#include <cstdint>

class AppBoardWorker;
class FirmwareReader;
class MemoryManagerInterface;

// Burns a configuration section: storage cells with read-back, then the boot
// parameters. Returns 0 or the first failure code.
int BurnConfig(AppBoardWorker* worker, MemoryManagerInterface* allocator, FirmwareReader& reader,
               uint32_t sectionSize, int logFlag);

// Acts on the elements of one configuration section as the tokenizer completes them.
class ConfigurationBurner
{
public:
    enum Element { None, Version, Side, Signature, AppCell, Id, Data };
    // Command 97 carries the cell id in two bytes in front of the values.
    static constexpr uint32_t kMaxCellValues = 245;

    ConfigurationBurner(MemoryManagerInterface* allocator, AppBoardWorker* worker, int logFlag);

    // The element for a start tag's name; None for every name the section does not use.
    static Element ElementFor(const char* name);

    int SetElementValue(Element element, const char* text);
    int SetVersion(const char* text);
    int SetSide(const char* text);
    int SetSignature(const char* text);
    int SetStorageCell(const char* text);
    int ApplyBootParams();
    int WriteBootParams();
    void EndCell();

private:
    MemoryManagerInterface* allocator;
    AppBoardWorker* worker;
    uint32_t version = 0;
    bool inCell = false;
    int cellId = -1;
    uint8_t signature[4] = {};
    bool signatureGiven = false;
    int logFlag;
};
