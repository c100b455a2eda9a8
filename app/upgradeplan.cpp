// Which components an Upgrade button requests, decided before the first request so
// that a refusal leaves nothing running.

#include "upgradeplan.h"

#include "pylotypes.h"
#include "pylomodels.h"
#include "upgraderows.h"
#include "versioncompare.h"

#include <QCoreApplication>

namespace {

// The window's boxes are translated in its own context.
QString windowText(const char* text)
{
    return QCoreApplication::translate("updatesdialog", text);
}

UpgradePlan refusal(const char* title, const QString& text)
{
    UpgradePlan plan;
    plan.refusalTitle = windowText(title);
    plan.refusalText = text;
    return plan;
}

// The request order, with what each component is called on the advanced page.
struct LaunchComponent {
    int row;
    const char* eventLabel;
    const char* missingText;
};

const LaunchComponent LaunchOrder[] = {
    {RowXmega, "XMega", "Error - There is no upgrade file for the Controller!"},
    {RowFpga, "FPGA", "Error - There is no upgrade file for the Video Processor!"},
    {RowFx3, "Fx3", "Error - There is no upgrade file for the USB Driver!"},
    {RowMiranoApp, "MiranoApp", "Error - There is no upgrade file for the Radio 1 Component!"},
    {RowMiranoMac, "MiranoMac", "Error - There is no upgrade file for the Radio 2 Component!"},
    {RowMiranoDual, "MiranoDual", "Error - There is no upgrade file for the Radio Component!"},
    {RowStorage, "MiranoStorage", "Error - There is no upgrade file for the Storage Component!"},
};

bool linkReady(const UpgradeLaunchState& state)
{
    return state.usbCommsMode == UsbCommsRadio || state.usbCommsMode == UsbCommsBootloader || state.connected;
}

UpgradePlan notConnected(const UpgradeLaunchState& state)
{
    return refusal("Upgrade Status", windowText("Error - %1 is not connected!").arg(state.deviceName));
}

bool retrieving(const FirmwarePackageInfo& info)
{
    return info.deviceType == QLatin1String("...retrieving...");
}

const PackageRecord* recordForRow(const FirmwarePackageInfo& info, int row)
{
    return info.findPackageFile(info.components[UpgradeRowPlaces[row].component].fileName);
}

// The bytes the item adds to the total, and the Radio 1 storage script that goes with its image.
void completeItem(UpgradePlanItem& item, const LaunchComponent& c, const FirmwarePackageInfo& info)
{
    item.row = c.row;
    item.eventLabel = c.eventLabel;
    const QByteArray& data = item.record->data;
    item.bytes = item.row == RowFpga ? trimTrailingFF(reinterpret_cast<const quint8*>(data.constData()), data.size())
                                     : data.size();
    if (item.row == RowMiranoApp)
        item.script = info.findPackageFile(info.components[ComponentMiranoAppUpgradeStorage].fileName);
}

} // namespace

UpgradePlan planAdvancedUpgrade(const UpgradeLaunchState& state, const FirmwarePackageInfo& info)
{
    if (!linkReady(state))
        return notConnected(state);
    if (!state.packageLoaded)
        return refusal("Upgrade Status", windowText("Error - The firmware file is not loaded!"));
    if (retrieving(info)) {
        return refusal("Upgrade Status",
                       windowText("Error - Please wait for %1 firmware info to be retrieved!").arg(state.deviceName));
    }
    auto checked = [&state](int row) { return state.checked[row]; };
    bool any = false;
    for (const LaunchComponent& c : LaunchOrder)
        any = any || checked(c.row);
    if (!any)
        return refusal("Upgrade Status", windowText("Error - No upgrades have been checked!"));
    // The unit's own versions, not the table's: a blank part cannot take the ones after it.
    if (info.components[ComponentFpga].currentVersion == QLatin1String("0.0.0") && !checked(RowFpga)
        && (checked(RowXmega) || checked(RowMiranoApp) || checked(RowMiranoMac) || checked(RowMiranoDual)
            || checked(RowStorage))) {
        return refusal("Upgrade Warning",
                       windowText("Error - Please upgrade the Video Processor component before the Radio component!"));
    }
    if (info.components[ComponentMiranoApp].currentVersion == QLatin1String("0.0.0") && !checked(RowMiranoApp)
        && (checked(RowMiranoMac) || checked(RowStorage))) {
        return refusal("Upgrade Warning",
                       windowText("Error - Please upgrade the Radio component before the Storage component!"));
    }

    UpgradePlan plan;
    for (const LaunchComponent& c : LaunchOrder) {
        if (!checked(c.row))
            continue;
        UpgradePlanItem item;
        item.record = recordForRow(info, c.row);
        if (!item.record)
            return refusal("Upgrade Fault", windowText(c.missingText));
        completeItem(item, c, info);
        if (c.row == RowXmega) {
            item.dfuRoute = state.usbCommsMode == UsbCommsRadio || state.usbCommsMode == UsbCommsBootloader
                || modelFeatures(state.workerModel).dfuControllerUpgrade;
        }
        plan.items.append(item);
    }
    return plan;
}

UpgradePlan planWizardUpgrade(const UpgradeLaunchState& state, const FirmwarePackageInfo& info)
{
    if (!linkReady(state))
        return notConnected(state);
    const ModelFeatures unit = modelFeatures(state.windowModel);
    if (!unit.known)
        return refusal("Upgrade Status", windowText("Error - Unrecognized %1 model!").arg(state.deviceName));
    if (retrieving(info)) {
        return refusal("Upgrade Status",
                       windowText("Error - Please wait for %1 firmware information to be retrieved!").arg(state.deviceName));
    }
    const bool controllerLink = state.usbCommsMode == UsbCommsController;
    auto differs = [&state](int row) { return state.newText[row] != state.currentText[row]; };

    UpgradePlan plan;
    for (const LaunchComponent& c : LaunchOrder) {
        bool chosen = false;
        switch (c.row) {
        case RowXmega: chosen = unit.hasController && differs(c.row); break;
        case RowFpga: chosen = unit.hasVideoProcessor && differs(c.row); break;
        case RowFx3: chosen = unit.hasUsbDriver && differs(c.row); break;
        case RowMiranoApp:
        case RowMiranoDual: chosen = controllerLink && differs(c.row); break;
        case RowMiranoMac:
            chosen = controllerLink && radioMacVersionsDiffer(state.currentText[c.row], state.newText[c.row]);
            break;
        case RowStorage: chosen = controllerLink && !info.components[ComponentMiranoStorage].fileName.isEmpty(); break;
        default: break;
        }
        if (!chosen)
            continue;
        UpgradePlanItem item;
        // A row the package lacks shows a placeholder as its new version; it is passed over.
        item.record = recordForRow(info, c.row);
        if (!item.record)
            continue;
        completeItem(item, c, info);
        if (c.row == RowXmega)
            item.dfuRoute = modelFeatures(state.workerModel).dfuControllerUpgrade;
        plan.items.append(item);
    }
    if (plan.items.isEmpty())
        return refusal("Upgrade Status", windowText("There are no component upgrades available!"));
    return plan;
}
