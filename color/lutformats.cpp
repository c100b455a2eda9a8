/*
 * Answers format lookups and builds the dialog filter by walking kLutFileFormats, so a row added
 * there reaches all three. Returned pointers refer to static data and are not the caller's to
 * free.
 */
#include "lutformats.h"

#include <QStringList>

const LutFileFormat* lutFileFormatFor(const QString& extension)
{
    for (const LutFileFormat& entry : kLutFileFormats) {
        if (extension.compare(QLatin1String(entry.extension), Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

const char* lutFormatExtension(LutFormat format)
{
    for (const LutFileFormat& entry : kLutFileFormats) {
        if (entry.format == format)
            return entry.extension;
    }
    return "";
}

QString lutFileDialogFilter()
{
    QStringList patterns;
    for (const LutFileFormat& entry : kLutFileFormats)
        patterns << QStringLiteral("*.") + QLatin1String(entry.extension);
    // The joined patterns read "*.dat *.3dl *.cube" and so on, separated by spaces.
    return QStringLiteral("LUT Files (%1);;All Files (*.*)").arg(patterns.join(QLatin1Char(' ')));
}
