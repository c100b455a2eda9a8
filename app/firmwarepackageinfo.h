#pragma once

#include <QByteArray>
#include <QString>

// One firmware component: what the loaded package offers and what the unit runs.
struct PackageComponentInfo {
    QString version;
    QString fileName;
    QString currentVersion;
};

// The nine components, in this order everywhere.
enum PackageComponent {
    ComponentFx3 = 0,
    ComponentFpga,
    ComponentXmega,
    ComponentMiranoApp,
    ComponentMiranoMac,
    ComponentMiranoDual,
    ComponentMiranoStorage,
    ComponentMiranoAppUpgradeStorage,
    ComponentBle,
    ComponentCount
};

// The process-wide record of the attached unit's texts and the loaded package.
struct FirmwarePackageInfo {
    // Settings "UpdateIndexUrl" and "DownloadsPageUrl" (organisation "Vantrel",
    // application "Vantrel Fernwheel", group "Settings") point these elsewhere.
    QString updateIndexUrl;
    QString downloadsPageUrl;
    QString latestUrl;
    QString latestVersion;
    QString deviceType = QStringLiteral("...not connected...");
    QString serialNumber = QStringLiteral("...not connected...");
    QString packageVersion;
    PackageComponentInfo components[ComponentCount];

    FirmwarePackageInfo();
    void setDeviceNotConnected();
    void setDeviceRetrieving();
    // Reads the newest release of `package` (a DM_PACKAGE) from the update index.
    bool parseLatestRelease(const QByteArray& index, int package);

private:
    void setDeviceState(const QString& text);
};

FirmwarePackageInfo& firmwarePackageInfo();
