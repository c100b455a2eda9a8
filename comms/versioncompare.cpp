#include "versioncompare.h"

#include <QStringList>

bool radioMacVersionsDiffer(const QString& current, const QString& next)
{
    const QStringList a = current.split(QLatin1Char('.'));
    const QStringList b = next.split(QLatin1Char('.'));
    if (a.size() < 3 || b.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (a.at(i) != b.at(i))
            return true;
    }
    return a.size() >= 4 && b.size() >= 4 && a.at(3) != b.at(3);
}
