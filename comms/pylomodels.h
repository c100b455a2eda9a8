#pragma once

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
bool isApiModel(int modelCode);
bool isLibraryModel(int modelCode);
bool isModelGroup67(int modelCode);
bool isModel2201Series(int modelCode);
bool isModel2104Series(int modelCode);
bool isModel998or1906(int modelCode);
bool isUnpaddedControllerImageModel(int modelCode);
// The receiver whose radio restart needs the USB cable replugged on Windows 8 and 8.1.
bool isCableReplugRestartModel(int modelCode);

// Length of `data` without its trailing 256-byte blocks that are entirely 0xFF.
int trimTrailingFF(const quint8* data, int length);
