#pragma once

#include "presetflash.h"
#include "rowview.h"

#include <QString>
#include <QtGlobal>


// Everything that differs between unit types is chosen from the model code
// (serial / 100000). Stateless; safe from any thread.

enum PyloSide : int {
    SideUnknown = 0,
    SideTx = 1,
    SideRx = 2,
};

inline int modelCodeFromSerial(quint32 serial)
{
    return static_cast<int>(serial / 100000u);
}

void modelNameForCode(int modelCode, QString& out);
void regionNameForCode(int regionCode, QString& out);

// Which components with their own version read the model has. Null outputs are
// skipped; hasBle is cleared before the model is looked at. Unknown models return
// false and leave the other outputs untouched.
bool modelCapabilities(int modelCode, bool* hasController, bool* hasUsbDriver,
                       bool* hasVideoProcessor, bool* hasBle);

int sideOfModel(int modelCode);

// The model codes the capability table knows, ascending: the units a package may list.
RowView<int> knownModelCodes();

// The predicates below read the table of modelFeatures; code that needs several facts
// about a unit reads the table once instead.
bool isApiModel(int modelCode);
bool isLibraryModel(int modelCode);
bool isUnpaddedControllerImageModel(int modelCode);

// The first-generation units, which a model code names one by one.
enum class FirstGenKind {
    None,
    PyloSdiTx,
    PyloSdiRx,
    PyloHdmiTx,
    PyloHdmiRx,
    ProSdiTx,
    ProSdiRx,
    ProHdmiTx,
    ProHdmiRx,
    Pylo2000Tx,
    Pylo2000Rx,
};

// The model code of a first-generation unit; -1 for None.
int firstGenModelCode(FirstGenKind kind);

// Which way the Pairing tab pairs a unit.
enum class PairingFamily {
    None,                // no pairing page
    FirstGenReceiver,    // pairing starts from this receiver
    FirstGenTransmitter, // pairing starts from the receiver
    Pylo2000Transmitter,
    Pylo2000Receiver,
    SecondGen,
    ThirdGen,            // radio-API units: wired or wireless pairing
    FourK,               // library units
};

enum class FanModeSupport {
    None,
    ControllerLinkOnly,
    AnyLink,
};

// What a side notice does to the colour-processing panel.
enum class ColourPanel {
    Unchanged,
    Shown,
    Hidden,
};

// The package the window reloads from its cache for this unit.
enum class PackageCache {
    Standard,
    FourK,
    None,
};

// Everything the worker and the window decide from the model code and, where it
// matters, the side the unit is on now. The side-dependent fields say so.
struct ModelFeatures {
    // Components with their own version (as modelCapabilities).
    bool known = false;
    bool hasController = false;
    bool hasUsbDriver = false;
    bool hasVideoProcessor = false;
    bool hasBle = false;

    // The radio: reached through the link library, or by radio-API ids.
    bool libraryRadio = false;
    bool apiRadio = false;

    // Identity.
    FirstGenKind firstGen = FirstGenKind::None;
    bool sdi = false;                  // first-generation SDI unit (else HDMI)
    int identityRevision = -1;         // revision to record instead of the unit's own; -1 keeps it
    bool asksFirstGenQuestion = false; // may be a plain Pylo: the user is asked

    // The window's controls.
    PairingFamily pairing = PairingFamily::None;
    bool thirdGenUnpairAll = false;
    bool channelSelection = false;     // side: the frequencies button on a model notice
    bool qualityMode = false;          // side: transmitters only
    bool broadcastMode = false;        // side: transmitters only
    FanModeSupport fanMode = FanModeSupport::None;
    ColourPanel colourPanel = ColourPanel::Unchanged; // side
    bool twentyMhzChannels = false;    // the channel dialog offers 20 MHz
    bool bandwidthChoice = false;      // a channel request carries the chosen bandwidth
    PackageCache packageCache = PackageCache::Standard;
    bool newGenPackage = false;        // the package's model list decides support

    // What the worker reads.
    bool readsFanMode = false;
    bool readsQualityMode = false;     // side: transmitters only
    bool readsBroadcastMode = false;   // side: transmitters only
    bool readsChannelCell = false;     // the channel list lives in a storage cell
    bool presetAreaCheck = false;      // side: checked after a video-processor upgrade
    bool lowPresetWindow = false;      // a library unit whose preset area is in the 8 MB window
    // Where the preset area lies, and how many presets it holds (maxEntries).
    PresetAreaWindow presetWindow = presetAreaWindow(false, false);
    int presetPieceSize = 128;         // bytes of preset flash read per command

    // How a written setting is taken into use.
    bool regionAppliedByUpgradeEnd = false;    // library region: controller command 21
    bool rxAppliesByVideoRestart = false;      // receiver region or channels: command 39
    bool restartAppliesRegionAndModes = false; // transmitter region, quality and broadcast
    bool restartAppliesNameAndChannels = false;
    bool cableReplugRestart = false;   // a radio restart needs the cable replugged on Windows 8 and 8.1

    // Upgrades.
    bool unpaddedControllerImage = false;
    bool widePieceControllerImage = false;
    bool pausesBeforeAppUpgrade = false;
    bool dfuControllerUpgrade = false;         // the controller image goes through its DFU bootloader
};

ModelFeatures modelFeatures(int modelCode, int side = SideUnknown);

// Length of `data` without its trailing 256-byte blocks that are entirely 0xFF.
int trimTrailingFF(const quint8* data, int length);
