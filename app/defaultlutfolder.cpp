#include "defaultlutfolder.h"

#include "shippedfolder.h"

#include <QDir>

namespace {

const QLatin1String FolderName("defaultLUTs");

// The parent of `path` as text, so paths that are not on this machine work too;
// empty at the top of the file system.
QString parentFolder(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    if (slash == 0)
        return path.size() > 1 ? QStringLiteral("/") : QString();
    // "D:/x" climbs to "D:/"; "D:/" has nothing above it.
    if (slash == path.size() - 1)
        return QString();
    QString up = path.left(slash);
    if (up.endsWith(QLatin1Char(':')))
        up += QLatin1Char('/');
    return up;
}

QString inFolder(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + FolderName : folder + QLatin1Char('/') + FolderName;
}

QString lastPart(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QString defaultLutFolder(const QString& applicationFolder)
{
    const QString app = QDir::cleanPath(QDir::fromNativeSeparators(applicationFolder));
    const bool installed = app.contains(QLatin1String("Vantrel/PyloManager"), Qt::CaseInsensitive);
    const bool bundle = app.contains(QLatin1String("Contents/MacOS"), Qt::CaseInsensitive)
        && !app.contains(QLatin1String("vazarezad/Qt"), Qt::CaseInsensitive);
    if (installed || bundle) {
        const QString up = parentFolder(app);
        return inFolder(up.isEmpty() ? app : up);
    }
    // A build tree: the defaults sit in the "Qt" folder the build lies under.
    for (QString folder = app; !folder.isEmpty(); folder = parentFolder(folder)) {
        if (lastPart(folder).compare(QLatin1String("Qt"), Qt::CaseInsensitive) == 0)
            return inFolder(folder);
    }
    return shippedFolder(app, FolderName);
}

QString defaultPresetName(const QString& fileName)
{
    const QString name = lastPart(QDir::fromNativeSeparators(fileName));
    const int dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}
