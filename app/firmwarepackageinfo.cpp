#include "firmwarepackageinfo.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrl>

namespace {

// An address from the settings, when it is an http or https address with a host.
QString addressSetting(const char* key, const QString& fallback)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.beginGroup(QStringLiteral("Settings"));
    const QUrl url(settings.value(QLatin1String(key)).toString(), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
        return url.toString();
    return fallback;
}

} // namespace

FirmwarePackageInfo::FirmwarePackageInfo()
    : updateIndexUrl(addressSetting("UpdateIndexUrl", QStringLiteral("http://update.vantrel.example/json/?v=2")))
    , downloadsPageUrl(addressSetting("DownloadsPageUrl", QStringLiteral("http://www.vantrel.example/pages/downloads#vireo")))
{
    setDeviceNotConnected();
}

bool FirmwarePackageInfo::parseLatestRelease(const QByteArray& index, int package)
{
    const QJsonObject editions = QJsonDocument::fromJson(index).object().value(QStringLiteral("vireo")).toObject();
    static const char* const keys[] = {"qsguide", "firmware", "firmware", "vireo-manager-win", "vireo-manager-osx"};
    const QJsonObject entry = (package >= 0 && package <= 4)
        ? editions.value(QLatin1String(keys[package])).toObject()
        : QJsonObject();
    const QJsonObject latest = entry.value(QStringLiteral("latest")).toObject();
    latestVersion = latest.value(QStringLiteral("version")).toString();
    latestUrl = latest.value(QStringLiteral("url")).toString();
    return true;
}

void FirmwarePackageInfo::setDeviceState(const QString& text)
{
    deviceType = text;
    serialNumber = text;
    for (int c : {ComponentFx3, ComponentFpga, ComponentXmega, ComponentMiranoApp, ComponentMiranoMac,
                  ComponentMiranoDual, ComponentBle})
        components[c].currentVersion = text;
    components[ComponentMiranoStorage].currentVersion = QStringLiteral("N/A");
}

void FirmwarePackageInfo::setDeviceNotConnected()
{
    setDeviceState(QStringLiteral("...not connected..."));
}

void FirmwarePackageInfo::setDeviceRetrieving()
{
    setDeviceState(QStringLiteral("...retrieving..."));
}

FirmwarePackageInfo& firmwarePackageInfo()
{
    static FirmwarePackageInfo info;
    return info;
}
