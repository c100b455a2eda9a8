#pragma once

#include "pylotypes.h"

#include <QList>

#include <functional>

// The radio ranges a wired pairing may join: each row lists the models of one range
// (0 fills the unused cells); row 3 holds the receivers that pair with every range.
constexpr int WiredPairingRangeRows = 16;
constexpr int WiredPairingRangeColumns = 16;
constexpr int WiredPairingUniversalRow = 3;
extern const qint32 wiredPairingRangeTable[WiredPairingRangeRows][WiredPairingRangeColumns];

// The errorCode of wiredPairingStatus.
enum WiredPairingError : int {
    WiredPairingOk = 0,
    WiredPairingTooMany = 1,
    WiredPairingSecondTransmitter = 2,
    WiredPairingOutOfRange = 3,
    WiredPairingOtherRegion = 4,
    WiredPairingOldRadio = 5,
    WiredPairingFailed = 6,
    // Nothing is listed and the unit on the link cannot be: its radio does not answer.
    // The worker ends the watch after this report.
    WiredPairingRadioSilent = 7,
};

// The first row holding `model`, or row 0 when none does.
int wiredPairingRangeRow(qint32 model);
// Radio version 3.51.3 or newer, compared part by part as numbers.
bool wiredPairingRadioRecent(const quint8 version[3]);

// Checks the set as it is listed. The first transmitter found (by `sideOf`, 1 =
// transmitter) is swapped to entry 0 and selected. Returns the first failed check's
// code, or WiredPairingOk.
int wiredPairingCheck(QList<ConnectedDevice>& devices,
                      const std::function<int(const ConnectedDevice&)>& sideOf);
