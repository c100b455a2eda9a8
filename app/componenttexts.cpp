#include "componenttexts.h"

#include "pylotypes.h"
#include "upgraderows.h"

namespace {

const ComponentTexts Components[] = {
    // The success line has always spelt it "Controler"; logs are read for that line.
    // The controller's own write, the bootloader tool and the chip library's radio
    // upgrade look at no cancel once they have begun.
    {UpgradeRequestBits::Xmega, RowXmega, "Controller", "Xmega", true, "Controler", false},
    {UpgradeRequestBits::XmegaDfu, RowXmega, "Controller", "Xmega", true, "Controler", false},
    {UpgradeRequestBits::Fpga, RowFpga, "Video Processor", "FPGA", true, nullptr, true},
    {UpgradeRequestBits::Fx3, RowFx3, "USB Driver", "FX3", true, nullptr, true},
    {UpgradeRequestBits::App, RowMiranoApp, "Radio 1", "MiranoApp", true, nullptr, true},
    {UpgradeRequestBits::Mac, RowMiranoMac, "Radio 2", "MiranoMac", true, nullptr, true},
    {UpgradeRequestBits::Dual, RowMiranoDual, "Radio", "MiranoDual", true, nullptr, false},
    {UpgradeRequestBits::Storage, RowStorage, "Storage", "MiranoStorage", false, nullptr, true},
    {UpgradeRequestBits::Ble, RowBle, "BLE", "BLE", false, nullptr, true},
};

QString subject(const char* name, bool firmware)
{
    return QLatin1String(name) + (firmware ? QStringLiteral(" firmware upgrade") : QStringLiteral(" upgrade"));
}

} // namespace

QString ComponentTexts::successLine() const
{
    return QStringLiteral("Upgrade Status - ") + subject(successName ? successName : name, firmware)
        + QStringLiteral(" completed successfully.\n");
}

QString ComponentTexts::failureText() const
{
    return subject(name, firmware) + QStringLiteral(" appears to have failed.\n Please try again.");
}

QString ComponentTexts::failureLine() const
{
    return QStringLiteral("Upgrade Status - ") + subject(name, firmware) + QStringLiteral(" appears to have failed.\n");
}

QString ComponentTexts::unchangedText(const QString& deviceName, const QString& reported,
                                      const QString& packageVersion, bool still) const
{
    return subject(name, firmware)
        + (still ? QStringLiteral(" did not take effect: %1 still reports version %2, not %3.")
                 : QStringLiteral(" did not take effect: %1 reports version %2, not %3."))
              .arg(deviceName, reported, packageVersion);
}

QString ComponentTexts::unconfirmedText(const QString& deviceName) const
{
    return subject(name, firmware)
        + QStringLiteral(" could not be confirmed: %1 did not report its version.").arg(deviceName);
}

QString ComponentTexts::cannotStopText() const
{
    return QStringLiteral("The ") + subject(name, firmware) + QStringLiteral(" cannot stop and runs to its end.");
}

QString ComponentTexts::lateCancelText() const
{
    return QStringLiteral("The cancel came too late for the ") + subject(name, firmware)
        + QStringLiteral(": it ran to its end.");
}

QString ComponentTexts::cancelledText() const
{
    return QStringLiteral("Firmware upgrade cancelled: the ") + subject(name, firmware)
        + QStringLiteral(" was stopped before its end.");
}

const ComponentTexts* componentForRow(int row)
{
    for (const ComponentTexts& c : Components) {
        if (c.row == row)
            return &c;
    }
    return nullptr;
}

const ComponentTexts* componentForBit(qlonglong fileId)
{
    for (const ComponentTexts& c : Components) {
        if (qlonglong(c.bit) == fileId)
            return &c;
    }
    return nullptr;
}
