/*
 * Builds the sentences shown and logged about a component's upgrade, and finds the component they
 * are about. The table is worked out at compile time from UpgradeComponents, with one entry per
 * upgrade bit. A caller looks an entry up by row or by bit, checks for null, and calls its text
 * methods, which build on the name and the firmware flag through subject, so the wording stays
 * alike.
 */
#include "componenttexts.h"

#include "upgraderows.h"

#include <array>

namespace {

// One entry for each upgrade bit the worker answers with: a component with a route
// through the bootloader tool answers under both of its bits.
constexpr int answerCount()
{
    int n = 0;
    for (const UpgradeComponent& c : UpgradeComponents)
        n += c.toolBit ? 2 : 1;
    return n;
}

// Fills exactly the entries answerCount counted, which relies on each component's own bit being
// nonzero; a zero there would leave an empty entry at the end.
constexpr std::array<ComponentTexts, answerCount()> answers()
{
    std::array<ComponentTexts, answerCount()> out{};
    int i = 0;
    for (const UpgradeComponent& c : UpgradeComponents) {
        for (quint64 bit : {c.bit, c.toolBit}) {
            // Filled by position, so the order must stay that of the fields in ComponentTexts.
            // Both entries of a component differ only in their bit.
            if (bit)
                out[i++] = ComponentTexts{bit, c.row, c.name, c.eventLabel, c.firmware, c.successName, c.stopsOnCancel};
        }
    }
    return out;
}

constexpr std::array<ComponentTexts, answerCount()> Components = answers();

QString subject(const char* name, bool firmware)
{
    return QLatin1String(name) + (firmware ? QStringLiteral(" firmware upgrade") : QStringLiteral(" upgrade"));
}

} // namespace

QString ComponentTexts::successLine() const
{
    // A null successName falls back to the common name; the failure texts use the common name in
    // either case.
    return QStringLiteral("Upgrade Status - ") + subject(successName ? successName : name, firmware)
        + QStringLiteral(" completed successfully.\n");
}

QString ComponentTexts::writtenLine(const QString& deviceName) const
{
    // Doesn't use subject, because the word "upgrade" has no place here. The arg call binds to the
    // last literal alone, so the name is never searched for place markers.
    return QStringLiteral("Upgrade Status - ") + QLatin1String(name)
        + (firmware ? QStringLiteral(" firmware written") : QStringLiteral(" written"))
        + QStringLiteral(", not yet confirmed by %1.\n").arg(deviceName);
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
    // Without a package version there is nothing to compare with, so the "not %3" ending is
    // dropped.
    if (packageVersion.isEmpty()) {
        return subject(name, firmware)
            + (still ? QStringLiteral(" did not take effect: %1 still reports version %2.")
                     : QStringLiteral(" did not take effect: %1 reports version %2."))
                  .arg(deviceName, reported);
    }
    // One arg call fills all the markers in a single pass, so a "%2" inside a device name is left
    // as it is. Versions 1.2 and 1.3 end the sentence with "reports version 1.2, not 1.3."
    return subject(name, firmware)
        + (still ? QStringLiteral(" did not take effect: %1 still reports version %2, not %3.")
                 : QStringLiteral(" did not take effect: %1 reports version %2, not %3."))
              .arg(deviceName, reported, packageVersion);
}

QString ComponentTexts::tookEffectText(const QString& deviceName, const QString& reported) const
{
    return subject(name, firmware) + QStringLiteral(" took effect: %1 now reports version %2.").arg(deviceName, reported);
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

QString ComponentTexts::stoppedText() const
{
    return QStringLiteral("The ") + subject(name, firmware) + QStringLiteral(" was stopped before its end.");
}

const ComponentTexts* componentForRow(int row)
{
    // A component with two bits has two entries for its row; the first, under its own bit, is
    // returned. The pointer is into the static table, so it stays valid and is not the caller's to
    // delete.
    for (const ComponentTexts& c : Components) {
        if (c.row == row)
            return &c;
    }
    return nullptr;
}

const ComponentTexts* componentForBit(qlonglong fileId)
{
    // Matches one whole bit value: an id combining several bits finds nothing and gives null.
    for (const ComponentTexts& c : Components) {
        if (qlonglong(c.bit) == fileId)
            return &c;
    }
    return nullptr;
}
