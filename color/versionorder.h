#pragma once

#include <QString>

// Compares dotted versions part by part as numbers; a missing or non-numeric part
// counts as 0, and a number too large for 64 bits as the largest one. One pass over
// both texts, whatever their length. Negative when a < b, 0 when equal, positive when a > b.
int compareVersions(const QString& a, const QString& b);

// Whether the unit's firmware takes the colour commands. Library models always do;
// the others need controller 1.6 and video processor 2.2.0 or newer, so 1.10 passes.
struct ColourFirmware {
    bool controller = false;
    bool videoProcessor = false;

    bool ready() const { return controller && videoProcessor; }
};

ColourFirmware colourFirmware(bool libraryModel, const QString& controller, const QString& videoProcessor);
