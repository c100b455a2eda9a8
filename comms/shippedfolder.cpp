/*
 * Tests two places on disk for a folder, the one beside the executable first.
 */
#include "shippedfolder.h"

#include <QDir>
#include <QFileInfo>

QString shippedFolder(const QString& applicationFolder, const QString& name)
{
    const QString beside = applicationFolder.endsWith(QLatin1Char('/'))
        ? applicationFolder + name
        : applicationFolder + QLatin1Char('/') + name;
    if (QFileInfo(beside).isDir())
        return beside;
    // For /usr/bin and "luts", the two ".." remove "luts" and "bin", leaving /usr/share. The path
    // is cleaned as text, so the missing folder does no harm.
    const QString installed = QDir::cleanPath(beside + QStringLiteral("/../../share/fernwheel/") + name);
    return QFileInfo(installed).isDir() ? installed : beside;
}
