#pragma once

#include "firmwarepackageinfo.h"

// Where each upgradeRows entry sits in the table, its name cell and its component.
// upgradeRows order: USB Driver, Video Processor, Controller, Radio 1, Radio 2, Radio, Storage, BLE.
struct UpgradeRowPlace {
    int tableRow;
    const char* name;
    PackageComponent component;
    const char* zeroVersion;  // the unit's "never programmed" text, or null
};

inline constexpr UpgradeRowPlace UpgradeRowPlaces[8] = {
    {2, "USB Driver:", ComponentFx3, "0.0.0"},
    {1, "Video Processor:", ComponentFpga, "0.0.0"},
    {0, "Controller:", ComponentXmega, nullptr},
    {3, "Radio 1:", ComponentMiranoApp, "0.0.0"},
    {4, "Radio 2:", ComponentMiranoMac, "0.0.0.0"},
    {5, "Radio:", ComponentMiranoDual, "0.0.0.0"},
    {6, "Storage:", ComponentMiranoStorage, nullptr},
    {7, "BLE:", ComponentBle, "0.0.0"},
};

enum UpgradeRowIndex { RowFx3 = 0, RowFpga, RowXmega, RowMiranoApp, RowMiranoMac, RowMiranoDual, RowStorage, RowBle };
