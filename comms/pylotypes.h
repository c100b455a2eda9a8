#pragma once

#include <QtGlobal>

// The records and bit sets the worker shares with the window and its dialogs. Kept
// apart from the worker so that code needing a model record or a request bit does
// not pull in sockets, shared memory and the USB layer.

struct UsbDeviceHandle;

struct PyloModelInfo {
    qint32 model = 0;
    quint32 serial = 0;
    qint32 revision = 0;
};

// One unit attached for wired pairing.
struct ConnectedDevice {
    UsbDeviceHandle* handle = nullptr;
    qint32 model = 0;
    quint32 serial = 0;
    qint32 revision = 0;
    qint32 region = 0;
    quint8 radioVersion[3] = {0, 0, 0};
    bool selected = false;
};

enum UsbCommsMode : int {
    UsbCommsNone = 0,
    UsbCommsController = 1,
    UsbCommsRadio = 2,
    UsbCommsBootloader = 3,
};

// Settings requests; a bit is also the deviceInfoId of its setFinished answer.
// Bits without a setter are answers only.
namespace SettingRequestBits {
enum : quint64 {
    Region = 0x200,
    OsdName = 0x400,
    Channels = 0x1000,
    IrKey = 0x2000,
    SendMessage = 0x4000,
    FanMode = 0x8000,
    StartRegistration = 0x10000,
    ScanForTx = 0x20000,
    SelectTx = 0x40000,
    AudioPhase = 0x80000,
    UserSignature = 0x100000,
    HardwareRevision = 0x200000,
    PresetsWrite = 0x400000,
    PresetsRead = 0x800000,
    PresetsReadBadMarker = 0x1000000,
    PresetsReadBadHeaderSum = 0x2000000,
    PresetsReadBadEntrySum = 0x4000000,
    LutOn = 0x8000000,
    LutOff = 0x10000000,
    SplitScreen = 0x20000000,
    LutUpload = 0x40000000,
    HighQualityMode = 0x80000000ull,
    BroadcastMode = 0x1ull << 32,
    WiredPairing = 0x2ull << 32,
    TraceLevel = 0x8ull << 32,
    TraceMode = 0x10ull << 32,
    UnpairAll = 0x20ull << 32,
    PresetCheck = 0x40ull << 32,
    TcpCommand = 0x80ull << 32,
    BleDfuMode = 0x100ull << 32,
};
}

// Upgrade requests; a bit is also the fileId of upgradeProgess and upgradeFinished.
namespace UpgradeRequestBits {
enum : quint64 {
    Xmega = 0x1,
    Fpga = 0x2,
    Fx3 = 0x4,
    App = 0x8,
    Mac = 0x10,
    Storage = 0x20,
    XmegaDfu = 0x40,
    ReconnectFailed = 0x80,
    RadioRestart = 0x100,
    Dual = 0x200,
    Ble = 0x400,
};
}

// What changed in one loop pass (deviceInfoChanged). The information pass reports a
// setting it read by the setting's own bit, so an item that is a setting too takes
// that bit, and no setting may use the bit of an item that is only read.
namespace DeviceInfoBits {
enum : quint64 {
    Region = SettingRequestBits::Region,
    OsdName = SettingRequestBits::OsdName,
    Channels = SettingRequestBits::Channels,
    FanMode = SettingRequestBits::FanMode,
    AudioPhase = SettingRequestBits::AudioPhase,
    QualityMode = SettingRequestBits::HighQualityMode,
    BroadcastMode = SettingRequestBits::BroadcastMode,

    Model = 0x2,
    ControllerVersion = 0x4,
    VideoProcessorVersion = 0x8,
    UsbDriverVersion = 0x10,
    RadioVersion = 0x20,
    RadioInfo = 0x40,
    Side = 0x100,
    LibraryRadioVersion = 0x4ull << 32,
    BleVersion = 0x40ull << 32,
};
// The items that are settings, and those that are only read.
constexpr quint64 SettingItems = Region | OsdName | Channels | FanMode | AudioPhase | QualityMode | BroadcastMode;
constexpr quint64 ReadOnlyItems = Model | ControllerVersion | VideoProcessorVersion | UsbDriverVersion
    | RadioVersion | RadioInfo | Side | LibraryRadioVersion | BleVersion;
static_assert((SettingItems & ReadOnlyItems) == 0, "a setting's bit is the bit of an item that is only read");
}

// Whether a setting's bit keeps apart from the information items: never the bit of
// an item that is only read, and, when the information pass reads the setting, the
// bit of one of the setting items. An answer-only bit that no setting serves travels
// in setFinished alone (the preset check's shares its value with the BLE version).
constexpr bool settingBitApart(quint64 bit, bool read)
{
    return !(bit & DeviceInfoBits::ReadOnlyItems) && (!read || (bit & DeviceInfoBits::SettingItems) == bit);
}
