#include "appsettings.h"

#include <QSettings>

namespace {
const char* const PackageFileLocationKey = "PackageFileLocation";

} // namespace

void savePackageFileLocation(const QString& folder)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(QLatin1String(PackageFileLocationKey), folder);
}

void loadPackageFileLocation(QString& folder)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.beginGroup(QStringLiteral("Settings"));
    if (settings.contains(QLatin1String(PackageFileLocationKey)))
        folder = settings.value(QLatin1String(PackageFileLocationKey)).toString();
}
