#include "versionorder.h"

#include <QStringList>

int compareVersions(const QString& a, const QString& b)
{
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    for (int i = 0; i < qMax(left.size(), right.size()); ++i) {
        const qulonglong l = left.value(i).trimmed().toULongLong();
        const qulonglong r = right.value(i).trimmed().toULongLong();
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

ColourFirmware colourFirmware(bool libraryModel, const QString& controller, const QString& videoProcessor)
{
    if (libraryModel)
        return {true, true};
    return {compareVersions(controller, QStringLiteral("1.6")) >= 0,
            compareVersions(videoProcessor, QStringLiteral("2.2.0")) >= 0};
}
