#include "pylomodels.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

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

// The library pair 2104 and 2105 is in none of these lists on purpose: no version of
// any of its components is read, so the window shows none of its upgrade rows and
// takes it for an unknown model when an upgrade is asked for. Its side, its radio
// range and its package rule are its own (kOwnRangeLibrary below, the wired-pairing
// ranges).
// Controller only.
constexpr int kCapsController[] = {
    700, 705, 720, 725, 768, 800, 820, 911, 921, 931, 939, 941, 951,
    961, 968, 971, 981, 991, 998, 1806, 1906, 2138, 2139, 2238, 2239,
};
// Known units without any separately versioned component.
constexpr int kCapsNone[] = {769, 805, 825};
constexpr int kCapsControllerVideo[] = {
    906, 914, 915, 926, 936, 953, 954, 956, 966, 986, 996, 1807, 1907, 1926, 1927,
    1936, 1937, 1939, 1953, 1954, 1956, 1957, 1966, 1967, 1969, 1994, 1996, 1997, 1999,
};
constexpr int kCapsControllerUsbVideo[] = {
    907, 912, 922, 927, 932, 937, 942, 952, 957, 962, 967, 972, 982, 987, 992, 997, 999,
};
constexpr int kCapsControllerBle[] = {1856, 1857};
constexpr int kCapsControllerVideoBle[] = {
    2101, 2102, 2111, 2112, 2121, 2122, 2201, 2202, 2211, 2212, 2221, 2222,
    2511, 2512, 2516, 2517, 2521, 2522, 2531, 2532, 2551, 2552, 2566, 2567,
};

// Every code of the lists above in one ascending array.
template <size_t... N>
constexpr std::array<int, (N + ...)> ascendingUnion(const int (&... lists)[N])
{
    std::array<int, (N + ...)> codes{};
    size_t count = 0;
    const auto append = [&codes, &count](const auto& list) {
        for (int code : list)
            codes[count++] = code;
    };
    (append(lists), ...);
    for (size_t i = 1; i < codes.size(); ++i) {
        for (size_t j = i; j > 0 && codes[j - 1] > codes[j]; --j) {
            const int moved = codes[j];
            codes[j] = codes[j - 1];
            codes[j - 1] = moved;
        }
    }
    return codes;
}

constexpr auto kKnownModelCodes = ascendingUnion(kCapsController, kCapsNone, kCapsControllerVideo,
                                                 kCapsControllerUsbVideo, kCapsControllerBle, kCapsControllerVideoBle);

template <size_t N>
constexpr bool strictlyAscending(const std::array<int, N>& codes)
{
    for (size_t i = 1; i < codes.size(); ++i) {
        if (codes[i - 1] >= codes[i])
            return false;
    }
    return true;
}
static_assert(strictlyAscending(kKnownModelCodes), "a model code in two capability lists");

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

struct FirstGenRow {
    int code;
    FirstGenKind kind;
    bool sdi;
    int identityRevision;
    PairingFamily pairing;
    FanModeSupport fanMode;
};

// The identity command reports some first-generation revisions wrong, so the
// revision is fixed from the model.
const FirstGenRow kFirstGen[] = {
    {700, FirstGenKind::PyloSdiTx, true, -1, PairingFamily::FirstGenTransmitter, FanModeSupport::None},
    {705, FirstGenKind::PyloSdiRx, true, -1, PairingFamily::FirstGenReceiver, FanModeSupport::ControllerLinkOnly},
    {720, FirstGenKind::ProSdiTx, true, 6, PairingFamily::FirstGenTransmitter, FanModeSupport::None},
    {725, FirstGenKind::ProSdiRx, true, 3, PairingFamily::FirstGenReceiver, FanModeSupport::ControllerLinkOnly},
    {768, FirstGenKind::Pylo2000Tx, true, 2, PairingFamily::Pylo2000Transmitter, FanModeSupport::AnyLink},
    {769, FirstGenKind::Pylo2000Rx, true, -1, PairingFamily::Pylo2000Receiver, FanModeSupport::AnyLink},
    {800, FirstGenKind::PyloHdmiTx, false, -1, PairingFamily::FirstGenTransmitter, FanModeSupport::None},
    {805, FirstGenKind::PyloHdmiRx, false, -1, PairingFamily::FirstGenReceiver, FanModeSupport::None},
    {820, FirstGenKind::ProHdmiTx, false, -1, PairingFamily::FirstGenTransmitter, FanModeSupport::None},
    {825, FirstGenKind::ProHdmiRx, false, -1, PairingFamily::FirstGenReceiver, FanModeSupport::None},
};

const FirstGenRow* firstGenRowFor(int modelCode)
{
    for (const FirstGenRow& row : kFirstGen) {
        if (row.code == modelCode)
            return &row;
    }
    return nullptr;
}

struct CodeRange {
    int first;
    int last;
};

template <size_t N>
bool inRanges(int code, const CodeRange (&ranges)[N])
{
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [code](const CodeRange& r) { return code >= r.first && code <= r.last; });
}

const CodeRange kSecondGenPairingRanges[] = {
    {911, 915}, {921, 922}, {931, 932}, {941, 952}, {961, 962}, {971, 982}, {991, 992},
};

constexpr int kNoLimit = std::numeric_limits<int>::max();

// Radio modules that take API-id commands.
const int kApiCodes[] = {
    906, 907, 926, 927, 936, 937, 939, 953, 954, 956,
    957, 966, 967, 968, 986, 987, 996, 997, 998, 999,
};
const CodeRange kApiRanges[] = {{1806, 1999}};
// Radio modules reached through the link library.
const int kLibraryCodes[] = {1856, 1857};
const CodeRange kLibraryRanges[] = {{2101, kNoLimit}};
// Third-generation units with the Unpair All button, beside those ending in 6 or 7.
const int kThirdGenUnpairAllExtra[] = {939, 968, 998, 999, 1939, 1953, 1954, 1969, 1994, 1999};
// The wireless Glint units end in 6 and 7 but are library units.
const int kNotThirdGenUnpairAll[] = {1856, 1857};
// Library units whose preset area sits in the same 8 MB window as the older units'.
const CodeRange kLowPresetWindowRanges[] = {{2201, 2222}};
// The library pair that forms a radio range of its own and has no cached 4K package.
const int kOwnRangeLibrary[] = {2104, 2105};
// The receiver whose radio restart needs the USB cable replugged on Windows 8 and 8.1.
const int kCableReplugRestart[] = {769};
// Transmitters of the second and third generation, less the newest units: quality and
// broadcast modes, channel selection.
const CodeRange kModeRanges[] = {{941, 998}, {1956, kNoLimit}};
// Units whose quality mode the worker reads (transmitters only).
const CodeRange kQualityReadRanges[] = {{941, kNoLimit}};
// Units whose channel list lives in a storage cell of its own.
const CodeRange kChannelCellRanges[] = {{941, kNoLimit}};
// Receivers after the first radio-API units have a colour panel unless listed below.
const CodeRange kColourPanelRanges[] = {{907, kNoLimit}};
// Units whose packages are of the newest kind.
const CodeRange kNewGenPackageRanges[] = {{1856, 1857}, {2511, kNoLimit}};
// Units whose preset area the worker checks (receivers only among the library units).
const CodeRange kPresetAreaRanges[] = {{std::numeric_limits<int>::min(), 2222}};
// Library units that apply a region at the end of an upgrade bracket.
const int kRegionByUpgradeEnd[] = {1856, 1857};
// Receivers that apply a setting by restarting the video processor.
const CodeRange kVideoRestartRanges[] = {{912, kNoLimit}};
// Controller images sent in wide pieces.
const int kWidePieceControllerImage[] = {914, 915};
// Units that need a pause before the radio application upgrade.
const int kPauseBeforeAppUpgrade[] = {1806, 1807};
// Controllers upgraded through their DFU bootloader.
const CodeRange kDfuControllerRanges[] = {{std::numeric_limits<int>::min(), 905}};
const int kBroadcastButton[] = {986, 996, 998, 1994, 1996};
// Read wherever the button shows, or its value check could never pass.
const int kBroadcastRead[] = {986, 996, 998, 1994, 1996};
const int kTwentyMhzChannels[] = {986, 996, 998, 1994, 1996};
// Radio-API units whose channel request always carries 40 MHz.
const int kFortyMhzOnly[] = {906, 926, 936, 956, 966};
const int kNoColourPanel[] = {1806, 1807};
const int kLibraryNoColourPanel[] = {2139, 2239};
const int kRestartAppliesRegionAndModes[] = {968, 998};
// Controller-only radio-API units: a new display name, channel list or pairing takes
// effect after a radio restart, not after controller command 39.
const int kRestartAppliesNameAndChannels[] = {939, 968, 998, 1806, 1906};
const int kUnpaddedControllerImage[] = {939, 968, 998, 1906};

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

bool inThirdGenUnpairAllGroup(int modelCode)
{
    const int digit = lastDigit(modelCode);
    const bool inGroup = digit == 6 || digit == 7 || contains(kThirdGenUnpairAllExtra, modelCode);
    return inGroup && !contains(kNotThirdGenUnpairAll, modelCode);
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

    const ModelFeatures f = modelFeatures(modelCode);
    if (!f.known)
        return false;

    setIfPresent(hasController, f.hasController);
    setIfPresent(hasUsbDriver, f.hasUsbDriver);
    setIfPresent(hasVideoProcessor, f.hasVideoProcessor);
    setIfPresent(hasBle, f.hasBle);
    return true;
}

RowView<int> knownModelCodes()
{
    return {kKnownModelCodes.data(), kKnownModelCodes.size()};
}

int firstGenModelCode(FirstGenKind kind)
{
    for (const FirstGenRow& row : kFirstGen) {
        if (row.kind == kind)
            return row.code;
    }
    return -1;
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
    return modelFeatures(modelCode).apiRadio;
}

bool isLibraryModel(int modelCode)
{
    return modelFeatures(modelCode).libraryRadio;
}

bool isUnpaddedControllerImageModel(int modelCode)
{
    return modelFeatures(modelCode).unpaddedControllerImage;
}

ModelFeatures modelFeatures(int modelCode, int side)
{
    const int m = modelCode;
    const bool tx = side == SideTx;
    ModelFeatures f;

    CapabilityRow caps;
    f.known = capabilityRowFor(m, caps);
    if (f.known) {
        f.hasController = caps.controller;
        f.hasUsbDriver = caps.usbDriver;
        f.hasVideoProcessor = caps.videoProcessor;
        f.hasBle = caps.ble;
    }

    f.libraryRadio = contains(kLibraryCodes, m) || inRanges(m, kLibraryRanges);
    f.apiRadio = inRanges(m, kApiRanges) || contains(kApiCodes, m);

    if (const FirstGenRow* row = firstGenRowFor(m)) {
        f.firstGen = row->kind;
        f.sdi = row->sdi;
        f.identityRevision = row->identityRevision;
        f.pairing = row->pairing;
        f.fanMode = row->fanMode;
    } else if (inRanges(m, kSecondGenPairingRanges)) {
        f.pairing = PairingFamily::SecondGen;
    } else if (f.apiRadio) {
        f.pairing = PairingFamily::ThirdGen;
    } else if (f.libraryRadio) {
        f.pairing = PairingFamily::FourK;
    }
    f.asksFirstGenQuestion = f.firstGen == FirstGenKind::ProSdiTx || f.firstGen == FirstGenKind::ProSdiRx;
    f.readsFanMode = f.firstGen == FirstGenKind::ProSdiRx;
    const bool pylo2000 = f.firstGen == FirstGenKind::Pylo2000Tx || f.firstGen == FirstGenKind::Pylo2000Rx;

    f.thirdGenUnpairAll = inThirdGenUnpairAllGroup(m) || f.libraryRadio;
    const bool modeRange = inRanges(m, kModeRanges);
    f.qualityMode = !f.libraryRadio && tx && modeRange;
    f.channelSelection = !f.libraryRadio && (pylo2000 || f.qualityMode);
    f.broadcastMode = !f.libraryRadio && tx && contains(kBroadcastButton, m);
    f.twentyMhzChannels = contains(kTwentyMhzChannels, m);
    f.bandwidthChoice = f.apiRadio && !contains(kFortyMhzOnly, m);

    if (f.libraryRadio) {
        if (!tx)
            f.colourPanel = contains(kLibraryNoColourPanel, m) ? ColourPanel::Hidden : ColourPanel::Shown;
    } else if (tx) {
        f.colourPanel = ColourPanel::Hidden;
    } else if (inRanges(m, kColourPanelRanges)) {
        f.colourPanel = contains(kNoColourPanel, m) ? ColourPanel::Hidden : ColourPanel::Shown;
    }

    f.lowPresetWindow = inRanges(m, kLowPresetWindowRanges);
    if (!f.libraryRadio)
        f.packageCache = PackageCache::Standard;
    else if (!f.lowPresetWindow && !contains(kOwnRangeLibrary, m))
        f.packageCache = PackageCache::FourK;
    else
        f.packageCache = PackageCache::None;
    f.newGenPackage = inRanges(m, kNewGenPackageRanges);

    f.readsQualityMode = !f.libraryRadio && tx && inRanges(m, kQualityReadRanges);
    f.readsBroadcastMode = !f.libraryRadio && tx && contains(kBroadcastRead, m);
    f.readsChannelCell = inRanges(m, kChannelCellRanges) || pylo2000;
    f.presetAreaCheck = inRanges(m, kPresetAreaRanges) && (!f.libraryRadio || side == SideRx);
    f.presetWindow = presetAreaWindow(f.libraryRadio, f.lowPresetWindow);
    f.presetPieceSize = f.libraryRadio ? 64 : 128;

    f.regionAppliedByUpgradeEnd = contains(kRegionByUpgradeEnd, m);
    f.rxAppliesByVideoRestart = inRanges(m, kVideoRestartRanges);
    f.restartAppliesRegionAndModes = contains(kRestartAppliesRegionAndModes, m);
    f.restartAppliesNameAndChannels = contains(kRestartAppliesNameAndChannels, m);
    f.cableReplugRestart = contains(kCableReplugRestart, m);

    f.unpaddedControllerImage = contains(kUnpaddedControllerImage, m);
    f.widePieceControllerImage = contains(kWidePieceControllerImage, m);
    f.pausesBeforeAppUpgrade = contains(kPauseBeforeAppUpgrade, m);
    f.dfuControllerUpgrade = inRanges(m, kDfuControllerRanges);
    return f;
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
