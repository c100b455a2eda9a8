#pragma once

#include <QtGlobal>

// The numbers the unit understands: controller commands, radio frame commands and
// radio API ids. Every call site names them from here; a new command or id is added
// here, with what it does in a few words.

// Controller frame commands (the byte after 12 34).
enum ControllerCommand : quint8 {
    CmdPing = 0,                       // connect and presence check
    CmdReadByte = 1,                   // one-byte read, no caller yet
    CmdIdentity = 2,                   // serial and revision
    CmdFanMode = 3,                    // fan mode read / write
    CmdAudioPhase = 4,                 // audio phase read / write
    CmdConsoleWrite = 6,               // console
    CmdConsoleRead = 8,                // console
    CmdControllerVersion = 16,         // controller version
    CmdControllerImageStart = 17,      // controller image start, CRC-16
    CmdControllerImageData = 18,       // controller image piece
    CmdControllerImageEnd = 19,        // controller image end
    CmdUpgradeBegin = 20,              // upgrade batch start, again after each reconnect
    CmdUpgradeEnd = 21,                // upgrade batch end; applies a region on some models
    CmdUserSignature = 22,             // user signature write
    CmdHardwareRevision = 23,          // hardware revision write
    CmdConsoleData = 26,               // console
    CmdConsoleFetch = 27,              // console
    CmdVideoProcessorVersion = 32,     // video processor version
    CmdVideoProcessorImageStart = 33,  // video processor image start, covers the erase
    CmdVideoProcessorImageData = 34,   // video processor image piece
    CmdVideoProcessorImageEnd = 35,    // video processor image end
    CmdVideoProcessorRestart = 39,     // video processor restart, applies settings
    CmdPresetLutSize = 40,             // preset LUT size
    CmdWirelessPairMode = 42,          // wireless pair mode, library models
    CmdPassThroughOn = 49,             // radio pass-through on, before a radio command
    CmdPassThroughOff = 50,            // radio pass-through off
    CmdSecondRadioUpgrade = 51,        // second radio upgrade
    CmdSecondRadioUpgradeEnd = 52,     // second radio upgrade end
    CmdRadioAppUpgrade = 53,           // radio application upgrade through the controller
    CmdLibrarySessionOpen = 54,        // before the link library's persistent connection opens
    CmdLibrarySessionClose = 55,       // after that connection closes
    CmdSecondRadioUpgradeStart = 62,   // second radio upgrade start
    CmdUsbDriverVersion = 64,          // USB driver version
    CmdUsbDriverImageStart = 65,       // USB driver image start, trimmed size
    CmdUsbDriverImageData = 66,        // USB driver image piece
    CmdUsbDriverImageEnd = 67,         // USB driver image end
    CmdBleVersion = 77,                // BLE version
    CmdPresetErase = 80,               // preset area erase
    CmdPresetWriteStart = 81,          // preset area write start
    CmdPresetWriteData = 82,           // preset area write piece
    CmdPresetWriteEnd = 83,            // preset area write end
    CmdPresetReadStart = 84,           // preset area read start
    CmdPresetReadData = 85,            // preset area read piece
    CmdPresetReadEnd = 86,             // preset area read end
    CmdLutOn = 96,                     // LUT on
    CmdLutOff = 97,                    // LUT off
    CmdSplitScreen = 98,               // split screen
    CmdLutUploadStart = 106,           // 3D LUT upload start, answers the LUT form
    CmdLutUploadData = 107,            // 3D LUT upload piece
    CmdLutUploadEnd = 108,             // 3D LUT upload end
    CmdWiredPairRx = 112,              // wired pairing, receiver step
    CmdWiredPairGetData = 114,         // wired pairing by controller, read pairing data
    CmdWiredPairSetData = 115,         // wired pairing by controller, write pairing data
    CmdWiredPairPoll = 116,            // wired pairing by controller, polled status
    CmdWiredPairEnd = 118,             // wired pairing end
    CmdUnpairAll = 120,                // unpair all
    CmdWiredPairLibraryRx = 121,       // wired pairing, library receiver
    CmdWiredPairLibraryTx = 122,       // wired pairing, library transmitter
    CmdChipRateQuick = 128,            // wireless chip link to 921600 baud, quick burn
    CmdChipRateBase = 129,             // wireless chip link back to the base rate
    CmdBleDfuMode = 132,               // BLE module to its DFU mode
};

// Radio frame commands (the byte after AA BB), and the echoes only the module sends.
enum RadioCommand : quint8 {
    RadioApi = 0x03,                    // radio API set or get, see RadioApiId
    RadioMemoryWrite = 0x1C,            // memory write (display name)
    RadioMemoryRead = 0x1D,             // memory read (display name, information block)
    RadioIrKey = 0x20,                  // infrared remote key
    RadioPairMode = 0x2A,               // wireless pair mode
    RadioSide = 0x7A,                   // side query: 1 TX, 2 RX
    RadioChipImageStart = 0x7B,         // radio chip image start
    RadioStorageRestore = 0x8A,         // storage restore, models without the radio API
    RadioStorageSet = 0x8B,             // storage cell write
    RadioBootloaderStart = 0x8C,        // bootloader firmware update start
    RadioBootloaderVersion = 0x8D,      // bootloader version
    RadioHexRecord = 0x8E,              // Intel HEX data record
    RadioRecordsEnd = 0x8F,             // end of the record download
    RadioAppEnd = 0x90,                 // end of an application download, after 0x8F
    RadioEnterBootloader = 0x92,        // enter the radio bootloader
    RadioEraseDone = 0x93,              // echo only: erase done
    RadioStorageGet = 0xD2,             // storage cell read
    RadioApiStorageRestore = 0xD3,      // storage restore, radio API models
    RadioVersion = 0xE2,                // radio firmware version
    RadioBlockRequest = 0xE3,           // echo only: radio chip asks for a block
    RadioChipBootloaderStarted = 0xF5,  // echo only: radio chip bootloader started
    RadioRestart = 0xFF,                // restart
};

// Radio API ids carried by RadioApi (set = operation 1, get = operation 2). The console
// and the TCP command port may send any other id.
namespace RadioApiId {
enum : int {
    QualityModeSet = 75,               // quality mode
    QualityModeGet = 76,               // quality mode
    BroadcastModeSet = 78,             // broadcast mode
    RegionGet = 87,                    // region code
    RegionSet = 88,                    // region code
    BroadcastModeGet = 89,             // broadcast mode
    ChannelOptionGet = 93,             // channel option, transmitters
    ChannelOptionSet = 103,            // channel option
    OsdNameSet = 345,                  // display name
    OsdNameGet = 346,                  // display name
    RegionBandSet = 358,               // band value sent after a region change
    ChannelListSet = 359,              // channel list
    TraceOutputSet = 361,              // radio trace output on or off
    ChannelListGet = 363,              // channel list, up to 52 bytes
    WiredRegistrationStart = 400,      // wired pairing: start
    WiredRegistrationPacketGet = 401,  // wired pairing: registration packet
    WiredRegistrationPacketSet = 402,  // wired pairing: registration packet
    WiredRegistrationStatusGet = 403,  // wired pairing: status
    TraceLevelSet = 1007,              // trace level, library models only
};
}

// Storage cells the worker reads and writes with RadioStorageGet and RadioStorageSet;
// upgrade scripts address any cell.
namespace StorageCell {
enum : quint16 {
    Region = 0x01,           // region code
    RxChannels = 0x76,       // receiver's channel list, 28 bytes
    QualityMode = 0x7C,      // quality mode
    TxChannels = 0x7F,       // transmitter's channel list, 28 bytes
};
}
