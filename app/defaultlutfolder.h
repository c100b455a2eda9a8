#pragma once

#include <QString>

// Where the default LUT files installed with the program live, from the folder of
// the executable ("/" separators). A climb that finds no "Qt" folder ends beside
// the executable, or in share/fernwheel/ when installed (shippedFolder), rather than
// at the top of the file system.
QString defaultLutFolder(const QString& applicationFolder);

// A default preset's name: the file name up to its first ".".
QString defaultPresetName(const QString& fileName);
