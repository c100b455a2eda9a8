#pragma once

#include <QString>

#include <iterator>

// The layouts the LUT reader parses; .m3d and .mga share one.
enum class LutFormat { Dat, ThreeDl, Cube, Lut, M3d };

struct LutFileFormat {
    const char* extension; // lower case, without its dot
    LutFormat format;
};

// Every extension the reader takes, in the order the file dialogs list them.
// Append only: a fuzz seed names its format by its place here.
constexpr LutFileFormat kLutFileFormats[] = {
    {"dat", LutFormat::Dat},   {"3dl", LutFormat::ThreeDl}, {"cube", LutFormat::Cube},
    {"lut", LutFormat::Lut},   {"m3d", LutFormat::M3d},     {"mga", LutFormat::M3d},
};
constexpr int kLutFileFormatCount = int(std::size(kLutFileFormats));

// The entry of a file name's extension (any case, without its dot), or null.
const LutFileFormat* lutFileFormatFor(const QString& extension);

// The extension a format's messages name: that of its first entry.
const char* lutFormatExtension(LutFormat format);

// The file dialogs' filter: every extension above, then all files.
QString lutFileDialogFilter();
