#pragma once

#include "firmwarepackageinfo.h"
#include "formindexes.h"

// Where each upgradeRows entry sits in the table, its name cell and its component.
// upgradeRows order: USB Driver, Video Processor, Controller, Radio 1, Radio 2, Radio, Storage, BLE.
struct UpgradeRowPlace {
    int tableRow;
    const char* name;
    PackageComponent component;
    const char* zeroVersion;  // the unit's "never programmed" text, or null
};

inline constexpr UpgradeRowPlace UpgradeRowPlaces[8] = {
    {UpgradeTable::UsbDriverRow, "USB Driver:", ComponentFx3, "0.0.0"},
    {UpgradeTable::VideoProcessorRow, "Video Processor:", ComponentFpga, "0.0.0"},
    {UpgradeTable::ControllerRow, "Controller:", ComponentXmega, nullptr},
    {UpgradeTable::Radio1Row, "Radio 1:", ComponentMiranoApp, "0.0.0"},
    {UpgradeTable::Radio2Row, "Radio 2:", ComponentMiranoMac, "0.0.0.0"},
    {UpgradeTable::RadioRow, "Radio:", ComponentMiranoDual, "0.0.0.0"},
    {UpgradeTable::StorageRow, "Storage:", ComponentMiranoStorage, nullptr},
    {UpgradeTable::BleRow, "BLE:", ComponentBle, "0.0.0"},
};

enum UpgradeRowIndex { RowFx3 = 0, RowFpga, RowXmega, RowMiranoApp, RowMiranoMac, RowMiranoDual, RowStorage, RowBle };
