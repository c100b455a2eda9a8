#pragma once

#include "lutformats.h"

#include <QtGlobal>

// The first byte of a fuzz_lutreader input: bits 0-3 the place of the file's format
// in the table of formats, bits 4-6 the unit's LUT size, bit 7 the rest repeated past
// the reader's line limit. A place past the table's end is no input, so a format
// added at the end takes a place that no seed used and every stored seed keeps its
// meaning.
struct LutSeedChoice
{
    const LutFileFormat* file = nullptr; // null: no format at that place
    int hardwareSize = 0;
    bool repeat = false;
};

constexpr int kLutSeedFormatPlaces = 16;
static_assert(kLutFileFormatCount <= kLutSeedFormatPlaces, "a format past the selector's places");

inline LutSeedChoice lutSeedChoice(quint8 selector, const LutFileFormat* formats = kLutFileFormats,
                                   int formatCount = kLutFileFormatCount)
{
    // Sizes the unit may ask for, and two it may not.
    static const int sizes[] = {17, 2, 5, 9, 33, 49, 0, 50};
    LutSeedChoice choice;
    const int place = selector & (kLutSeedFormatPlaces - 1);
    if (place < formatCount)
        choice.file = &formats[place];
    choice.hardwareSize = sizes[(selector >> 4) & 0x07];
    choice.repeat = (selector & 0x80) != 0;
    return choice;
}
