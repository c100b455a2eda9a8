/*
 * Reads and writes the window's preferences and works out where a downloaded package is cached.
 * Each settings function opens its own short-lived QSettings on the same group, so the functions
 * share no state in memory. A missing value leaves the caller's variable alone or gives a built-in
 * default. Cache paths come from the platform's cache folder, not from the settings.
 */
#include "appsettings.h"

#include <QSettings>
#include <QStandardPaths>

namespace {
const char* const PackageFileLocationKey = "PackageFileLocation";
const char* const PackagePassphrasesKey = "PackagePassphrases";
const char* const DownloadInactivityTimeoutKey = "DownloadInactivityTimeoutMs";
constexpr int DefaultDownloadInactivityTimeoutMs = 30000;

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

QStringList loadPackagePassphrases()
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.beginGroup(QStringLiteral("Settings"));
    const QStringList fallback{QStringLiteral("mulbero"), QStringLiteral("oreblum")};
    const QStringList stored = settings.value(QLatin1String(PackagePassphrasesKey), fallback).toStringList();
    // The default passed to value() covers only a missing key; a stored value that yields no
    // strings is caught here, so the returned list is never empty.
    return stored.isEmpty() ? fallback : stored;
}

int loadDownloadInactivityTimeoutMs()
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.beginGroup(QStringLiteral("Settings"));
    bool ok = false;
    // A missing key or text such as "abc" sets `ok` to false and gives 30000; a stored "5000"
    // gives 5000.
    const int stored = settings.value(QLatin1String(DownloadInactivityTimeoutKey)).toInt(&ok);
    // Zero would mean no limit at all: a stored value must be a real one.
    return ok && stored > 0 ? stored : DefaultDownloadInactivityTimeoutMs;
}

QString packageCacheFilePath(int package)
{
    // The cache belongs to this user, not to whatever folder the program was started in.
    const QString root = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // With an empty root the result would be a path at the file system's root,
    // "/pylo_fw/Pylo_fw.bin" for package 1.
    if (root.isEmpty())
        return QString();
    switch (package) {
    case 1:
        return root + QStringLiteral("/pylo_fw/Pylo_fw.bin");
    case 2:
        return root + QStringLiteral("/pylo-4k_fw/Pylo-4k_fw.bin");
    default:
        return QString();
    }
}
