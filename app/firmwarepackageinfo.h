#pragma once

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
    QString deviceType = QStringLiteral("...not connected...");
    QString serialNumber = QStringLiteral("...not connected...");
    QString packageVersion;
    PackageComponentInfo components[ComponentCount];

    FirmwarePackageInfo();
    void setDeviceNotConnected();
    void setDeviceRetrieving();

private:
    void setDeviceState(const QString& text);
};

FirmwarePackageInfo& firmwarePackageInfo();
