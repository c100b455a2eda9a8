#include "firmwarepackageinfo.h"

FirmwarePackageInfo::FirmwarePackageInfo()
{
    setDeviceNotConnected();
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
