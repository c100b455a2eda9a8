#include "pylomodels.h"

#include <algorithm>
#include <iterator>

namespace {

struct NamedCode {
    int code;
    const char* name;
};

const NamedCode kModelNames[] = {
    {1856, "Glint 4K Wireless TX"},
    {1857, "Glint 4K Wireless RX"},
    {2511, "Corvid HD TX"},
    {2512, "Corvid HD RX"},
    {2516, "Corvid HD CC TX"},
    {2517, "Corvid HD CC RX"},
    {2521, "Corvid 4K TX"},
    {2522, "Corvid 4K RX"},
    {2531, "Corvid 4K CC TX"},
    {2532, "Corvid 4K CC RX"},
    {2551, "Vireo PTZ HD TX"},
    {2552, "Vireo PTZ HD RX"},
    {2566, "Vireo PTZ 4K TX"},
    {2567, "Vireo PTZ 4K RX"},
};

const NamedCode kRegionNames[] = {
    {5, "China"},
    {10, "USA"},
    {13, "Europe Indoor"},
    {14, "Europe Outdoor"},
    {15, "Europe SRD"},
    {16, "Japan Indoor"},
    {17, "Japan Outdoor"},
    {18, "Australia Indoor"},
    {19, "Australia Outdoor"},
    {20, "Canada Indoor"},
    {21, "Canada Outdoor"},
};

template <size_t N>
const char* lookupName(const NamedCode (&table)[N], int code, const char* fallback)
{
    for (const NamedCode& entry : table) {
        if (entry.code == code)
            return entry.name;
    }
    return fallback;
}

template <size_t N>
bool contains(const int (&codes)[N], int code)
{
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

struct CapabilityRow {
    bool controller;
    bool usbDriver;
    bool videoProcessor;
    bool ble;
};

// Controller only.
const int kCapsController[] = {
    700, 705, 720, 725, 768, 800, 820, 911, 921, 931, 939, 941, 951,
    961, 968, 971, 981, 991, 998, 1806, 1906, 2138, 2139, 2238, 2239,
};
// Known units without any separately versioned component.
const int kCapsNone[] = {769, 805, 825};
const int kCapsControllerVideo[] = {
    906, 914, 915, 926, 936, 953, 954, 956, 966, 986, 996, 1807, 1907, 1926, 1927,
    1936, 1937, 1939, 1953, 1954, 1956, 1957, 1966, 1967, 1969, 1994, 1996, 1997, 1999,
};
const int kCapsControllerUsbVideo[] = {
    907, 912, 922, 927, 932, 937, 942, 952, 957, 962, 967, 972, 982, 987, 992, 997, 999,
};
const int kCapsControllerBle[] = {1856, 1857};
const int kCapsControllerVideoBle[] = {
    2101, 2102, 2111, 2112, 2121, 2122, 2201, 2202, 2211, 2212, 2221, 2222,
    2511, 2512, 2516, 2517, 2521, 2522, 2531, 2532, 2551, 2552, 2566, 2567,
};

bool capabilityRowFor(int modelCode, CapabilityRow& row)
{
    if (contains(kCapsController, modelCode))
        row = {true, false, false, false};
    else if (contains(kCapsNone, modelCode))
        row = {false, false, false, false};
    else if (contains(kCapsControllerVideo, modelCode))
        row = {true, false, true, false};
    else if (contains(kCapsControllerUsbVideo, modelCode))
        row = {true, true, true, false};
    else if (contains(kCapsControllerBle, modelCode))
        row = {true, false, false, true};
    else if (contains(kCapsControllerVideoBle, modelCode))
        row = {true, false, true, true};
    else
        return false;
    return true;
}

void setIfPresent(bool* out, bool value)
{
    if (out)
        *out = value;
}

// Signed remainder: negative codes give a negative digit (or 0 for multiples of
// ten, which callers must reject themselves).
int lastDigit(int modelCode)
{
    return modelCode % 10;
}

constexpr int kBlankBlockSize = 256;

bool allFF(const quint8* begin, const quint8* end)
{
    return std::all_of(begin, end, [](quint8 b) { return b == 0xFF; });
}

} // namespace

void modelNameForCode(int modelCode, QString& out)
{
    out = QString::fromLatin1(lookupName(kModelNames, modelCode, "Unrecognized Device"));
}

void regionNameForCode(int regionCode, QString& out)
{
    out = QString::fromLatin1(lookupName(kRegionNames, regionCode, "Unrecognized Region"));
}

bool modelCapabilities(int modelCode, bool* hasController, bool* hasUsbDriver,
                       bool* hasVideoProcessor, bool* hasBle)
{
    // Callers rely on hasBle being false for unknown models too.
    setIfPresent(hasBle, false);

    CapabilityRow row;
    if (!capabilityRowFor(modelCode, row))
        return false;

    setIfPresent(hasController, row.controller);
    setIfPresent(hasUsbDriver, row.usbDriver);
    setIfPresent(hasVideoProcessor, row.videoProcessor);
    setIfPresent(hasBle, row.ble);
    return true;
}

int sideOfModel(int modelCode)
{
    // These transmitters do not follow the last-digit rule.
    static const int kTxExceptions[] = {939, 1939, 1969, 1994, 2104};
    if (contains(kTxExceptions, modelCode))
        return SideTx;
    // Never a real unit; -10 would otherwise pass as digit 0.
    if (modelCode < 0)
        return SideUnknown;

    switch (lastDigit(modelCode)) {
    case 0:
    case 1:
    case 6:
    case 8:
        return SideTx;
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 9:
        return SideRx;
    default:
        return SideUnknown;
    }
}

bool isApiModel(int modelCode)
{
    static const int kApiModels[] = {
        906, 907, 926, 927, 936, 937, 939, 953, 954, 956,
        957, 966, 967, 968, 986, 987, 996, 997, 998, 999,
    };
    if (modelCode >= 1806 && modelCode <= 1999)
        return true;
    return contains(kApiModels, modelCode);
}

bool isLibraryModel(int modelCode)
{
    return modelCode == 1856 || modelCode == 1857 || modelCode > 2100;
}

bool isModelGroup67(int modelCode)
{
    static const int kGroup67Extra[] = {939, 968, 998, 999, 1939, 1953, 1954, 1969, 1994, 1999};

    const int digit = lastDigit(modelCode);
    bool inGroup = digit == 6 || digit == 7 || contains(kGroup67Extra, modelCode);
    // The wireless Glint units end in 6 and 7 but do not share that layout.
    if (modelCode == 1856 || modelCode == 1857)
        inGroup = false;
    return inGroup;
}

bool isModel2201Series(int modelCode)
{
    return modelCode >= 2201 && modelCode <= 2222;
}

bool isModel2104Series(int modelCode)
{
    return modelCode == 2104 || modelCode == 2105;
}

bool isModel998or1906(int modelCode)
{
    return modelCode == 998 || modelCode == 1906;
}

bool isUnpaddedControllerImageModel(int modelCode)
{
    return modelCode == 939 || modelCode == 968 || isModel998or1906(modelCode);
}

int trimTrailingFF(const quint8* data, int length)
{
    if (!data || length <= 0)
        return 0;

    // Blocks are counted back from the end; the block nearest the start may be
    // short.
    int end = length;
    while (end > 0) {
        const int start = std::max(0, end - kBlankBlockSize);
        if (!allFF(data + start, data + end))
            return end;
        end = start;
    }
    // Nothing but 0xFF: keep it whole rather than send nothing.
    return length;
}

bool isCableReplugRestartModel(int modelCode)
{
    return modelCode == 769;
}
