// Which components an Upgrade button requests, decided before the first request so
// that a refusal leaves nothing running.

#include "upgradeplan.h"

#include "componenttexts.h"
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

bool offControllerLink(const UpgradeLaunchState& state)
{
    return state.usbCommsMode == UsbCommsRadio || state.usbCommsMode == UsbCommsBootloader;
}

bool linkReady(const UpgradeLaunchState& state)
{
    return offControllerLink(state) || state.connected;
}

UpgradePlan notConnected(const UpgradeLaunchState& state)
{
    return refusal("Upgrade Status", windowText("Error - %1 is not connected!").arg(state.deviceName));
}

bool retrieving(const FirmwarePackageInfo& info)
{
    return info.deviceType == QLatin1String("...retrieving...");
}

// What an Upgrade button may request of the unit the window shows.
bool requested(const UpgradeLaunchState& state, const UpgradeComponent& c)
{
    return c.requestedOn(modelFeatures(state.windowModel), state.usbCommsMode);
}

// None where the package names no file for it (not a member without a name either).
const PackageRecord* recordForRow(const FirmwarePackageInfo& info, int row)
{
    const QString& name = info.components[UpgradeComponents[row].component].fileName;
    return name.isEmpty() ? nullptr : info.findPackageFile(name);
}

// The bytes the item adds to the total, and the script that goes with its image.
void completeItem(UpgradePlanItem& item, const UpgradeComponent& c, const FirmwarePackageInfo& info)
{
    item.row = c.row;
    item.eventLabel = c.launchLabel;
    const QByteArray& data = item.record->data;
    item.bytes = c.blankEndUncounted ? trimTrailingFF(reinterpret_cast<const quint8*>(data.constData()), data.size())
                                     : data.size();
    if (c.script != ComponentCount)
        item.script = info.findPackageFile(info.components[c.script].fileName);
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
    // A box left ticked on a row the unit does not show asks for nothing.
    auto checked = [&state](const UpgradeComponent& c) { return state.checked[c.row] && requested(state, c); };
    bool any = false;
    for (const UpgradeComponent& c : UpgradeComponents)
        any = any || checked(c);
    if (!any)
        return refusal("Upgrade Status", windowText("Error - No upgrades have been checked!"));
    // The unit's own versions, not the table's: a blank part cannot take the ones after it.
    for (const UpgradeComponent& first : UpgradeComponents) {
        if (!first.firstText || !requested(state, first) || checked(first)
            || info.components[first.component].currentVersion != QLatin1String(first.zeroVersion))
            continue;
        for (const UpgradeComponent& c : UpgradeComponents) {
            if ((c.after & (1u << first.row)) && checked(c))
                return refusal("Upgrade Warning", windowText(first.firstText));
        }
    }

    UpgradePlan plan;
    for (UpgradeRowIndex row : UpgradeRowsInTableOrder) {
        const UpgradeComponent& c = UpgradeComponents[row];
        if (!checked(c))
            continue;
        UpgradePlanItem item;
        item.record = recordForRow(info, row);
        if (!item.record)
            return refusal("Upgrade Fault", windowText(c.missingText));
        completeItem(item, c, info);
        item.dfuRoute = c.toolBit && (offControllerLink(state) || modelFeatures(state.workerModel).dfuControllerUpgrade);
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

    UpgradePlan plan;
    for (UpgradeRowIndex row : UpgradeRowsInTableOrder) {
        const UpgradeComponent& c = UpgradeComponents[row];
        // The radio's rows only on the controller's link; the Storage script is always to
        // be sent (shownUpToDate), so a package that has it sends it.
        if (!requested(state, c) || (onRadioSide(c.fitted) && !controllerLink)
            || shownUpToDate(row, state.currentText[row], state.newText[row]))
            continue;
        UpgradePlanItem item;
        // A row the package lacks shows a placeholder as its new version; it is passed over.
        item.record = recordForRow(info, row);
        if (!item.record)
            continue;
        completeItem(item, c, info);
        item.dfuRoute = c.toolBit && modelFeatures(state.workerModel).dfuControllerUpgrade;
        plan.items.append(item);
    }
    if (plan.items.isEmpty())
        return refusal("Upgrade Status", windowText("There are no component upgrades available!"));
    return plan;
}

bool unitHasComponent(const UpgradeLaunchState& state, int row)
{
    if (row < 0 || row >= UpgradeRowCount)
        return false;
    return UpgradeComponents[row].fittedOn(modelFeatures(state.windowModel), state.usbCommsMode);
}

bool unitIdentified(const UpgradeLaunchState& state, const FirmwarePackageInfo& info)
{
    return linkReady(state) && !retrieving(info);
}

bool shownUpToDate(int row, const QString& current, const QString& next)
{
    if (row < 0 || row >= UpgradeRowCount)
        return current == next;
    switch (UpgradeComponents[row].compare) {
    case VersionCompare::Text: return current == next;
    case VersionCompare::RadioParts: return !radioMacVersionsDiffer(current, next);
    case VersionCompare::AlwaysToSend: return false;
    }
    return false;
}

QList<FirmwarePanelLine> firmwarePanelLines(const UpgradeLaunchState& state, const FirmwarePackageInfo& info)
{
    const bool directOrBootloader = offControllerLink(state);
    QList<FirmwarePanelLine> lines;
    for (UpgradeRowIndex row : UpgradeRowsInTableOrder) {
        const UpgradeComponent& c = UpgradeComponents[row];
        if (info.components[c.component].fileName.isEmpty())
            continue;
        // Nothing is said of what the wizard would not request; off the controller's
        // link only what the bootloader tool writes is offered.
        if (!requested(state, c) || (directOrBootloader && !c.toolBit))
            continue;
        FirmwarePanelLine line;
        line.row = row;
        line.label = c.panelLabel;
        line.scheduled = !shownUpToDate(row, state.currentText[row], state.newText[row]);
        lines.append(line);
    }
    return lines;
}

// ---- the versions after a batch ----

quint64 UpgradeVersionCheck::versionReadBit(int row)
{
    if (row < 0 || row >= UpgradeRowCount)
        return 0;
    const UpgradeComponent& c = UpgradeComponents[row];
    return c.confirmedByReadBack ? c.versionBit : 0;
}

bool UpgradeVersionCheck::serialTells(const PyloModelInfo& unit)
{
    const ModelFeatures features = modelFeatures(unit.model);
    const bool named = features.firstGen != FirstGenKind::None || !features.known;
    return unit.serial != 0 && !(named && unit.serial == quint32(unit.model) * 100000u);
}

void UpgradeVersionCheck::start(const PyloModelInfo& unit, bool readBack)
{
    *this = UpgradeVersionCheck();
    m_unit = unit;
    m_readBack = readBack;
}

void UpgradeVersionCheck::plan(int row, const QString& before, const QString& packageVersion)
{
    if (row < 0 || row >= UpgradeRowCount)
        return;
    Component& c = m_components[row];
    c.planned = true;
    c.before = before;
    c.packageVersion = packageVersion;
}

bool UpgradeVersionCheck::written(int row)
{
    if (row < 0 || row >= UpgradeRowCount || !m_components[row].planned)
        return false;
    Component& c = m_components[row];
    // What cannot be read back is taken on the worker's word.
    c.readBack = m_readBack && versionReadBit(row);
    c.state = c.readBack ? State::Awaited : State::Upgraded;
    c.unitLeft = false;
    c.identified = false;
    return c.readBack;
}

void UpgradeVersionCheck::lateCancel(int row)
{
    if (row >= 0 && row < UpgradeRowCount && m_components[row].planned)
        m_components[row].lateCancel = true;
}

void UpgradeVersionCheck::stopped(int row, const QString& cause)
{
    if (row < 0 || row >= UpgradeRowCount || !m_components[row].planned)
        return;
    m_stoppedRow = row;
    m_stoppedCause = cause;
}

bool UpgradeVersionCheck::awaitVersions(bool unitRestarts)
{
    m_waiting = false;
    for (Component& c : m_components) {
        if (c.state != State::Awaited)
            continue;
        // Nothing restarts the unit for this write any more: what it reports next is
        // what it runs, on the link it has now.
        if (!unitRestarts && !c.unitLeft)
            c.identified = true;
        m_waiting = true;
    }
    return m_waiting;
}

void UpgradeVersionCheck::linkLost()
{
    // What an earlier link reported is not what the unit says after this restart; a
    // restart between components counts for what was written before it.
    for (Component& c : m_components) {
        if (c.state == State::Awaited) {
            c.unitLeft = true;
            c.identified = false;
        }
    }
}

bool UpgradeVersionCheck::notice(quint64 bits, const PyloModelInfo& unit, const QString (&shown)[UpgradeRowCount],
                                 const QString (&reported)[UpgradeRowCount])
{
    // Before the unit has gone down for its restart, an identity is the old one's.
    bool back = false;
    for (const Component& c : m_components)
        back = back || (c.state == State::Awaited && c.unitLeft);
    if ((bits & DeviceInfoBits::Model) && back) {
        // Another unit came back, or one that its serial cannot tell from another:
        // nothing it reports tells of this one.
        if (!serialTells(m_unit) || !serialTells(unit) || unit.serial != m_unit.serial) {
            // Where both serials tell, the result can say who answered.
            if (serialTells(m_unit) && serialTells(unit))
                m_answeredInstead = unit.serial;
            const bool ended = m_waiting;
            giveUp();
            return ended;
        }
        for (Component& c : m_components) {
            if (c.state == State::Awaited && c.unitLeft)
                c.identified = true;
        }
    }
    bool awaited = false;
    for (int row = 0; row < UpgradeRowCount; ++row) {
        Component& c = m_components[row];
        if (c.state != State::Awaited)
            continue;
        if (!c.identified || !(bits & versionReadBit(row))) {
            awaited = true;
            continue;
        }
        c.after = shown[row];
        c.reported = reported[row];
        // The page's own comparison: what it would schedule for update was not upgraded.
        // A file without a version is told by the unit alone: what it reports changed.
        bool upgraded = shownUpToDate(row, c.after, c.packageVersion);
        if (c.packageVersion.isEmpty())
            upgraded = !shownUpToDate(row, c.reported, c.before);
        c.state = upgraded ? State::Upgraded : State::NotUpgraded;
    }
    // While the batch runs, what is found is kept for its result.
    if (!m_waiting)
        return false;
    m_waiting = awaited;
    return !awaited;
}

void UpgradeVersionCheck::failed(const QString& text, const QString& line, const QString& cause)
{
    m_failureText = text;
    m_failureLine = line;
    m_failureCause = cause;
}

void UpgradeVersionCheck::giveUp()
{
    for (Component& c : m_components) {
        if (c.state == State::Awaited)
            c.state = State::Unconfirmed;
    }
    m_waiting = false;
}

int UpgradeVersionCheck::writtenCount() const
{
    int n = 0;
    for (const Component& c : m_components)
        n += c.state != State::NotWritten ? 1 : 0;
    return n;
}

int UpgradeVersionCheck::upgradedCount() const
{
    int n = 0;
    for (const Component& c : m_components)
        n += c.state == State::Upgraded ? 1 : 0;
    return n;
}

bool UpgradeVersionCheck::plainSuccess() const
{
    if (m_cancelled || failedBatch() || !allUpgraded())
        return false;
    // A file without a version of its own has the version the unit reports named.
    for (const Component& c : m_components) {
        if (c.state == State::Upgraded && c.readBack && c.packageVersion.isEmpty())
            return false;
    }
    return true;
}

bool UpgradeVersionCheck::resultWarns() const
{
    return !allUpgraded() || m_stoppedRow >= 0 || failedBatch();
}

int UpgradeVersionCheck::plannedCount() const
{
    int n = 0;
    for (const Component& c : m_components)
        n += c.planned ? 1 : 0;
    return n;
}

// What the result says first. A cancelled or failed batch counts what the user asked for
// against what was upgraded before it ended; one cancelled before it had written anything
// says so alone.
QString UpgradeVersionCheck::head() const
{
    const QString counted = QStringLiteral("%1 of %2 components upgraded.").arg(upgradedCount());
    if (failedBatch())
        return QStringLiteral("Firmware upgrade failed: ") + counted.arg(plannedCount());
    if (!m_cancelled) {
        if (allUpgraded())
            return QStringLiteral("Firmware upgrade completed successfully.");
        return QStringLiteral("Firmware upgrade finished: ") + counted.arg(writtenCount());
    }
    if (writtenCount() == 0) {
        const ComponentTexts* stopped = componentForRow(m_stoppedRow);
        return stopped ? stopped->cancelledText() : QStringLiteral("Firmware upgrade cancelled.");
    }
    return QStringLiteral("Firmware upgrade cancelled: ") + counted.arg(plannedCount());
}

// One walk, in request order, for the box and the status log alike: a cancel that came
// too late, another unit that answered, what became of each component written, the write
// the cancel stopped or the failure the batch ended on. The box opens with the head; in
// the log it is the batch's last word, and each component's last word is what the check
// found. A component found upgraded against the package's version has its success line
// in the log alone.
UpgradeVersionCheck::Told UpgradeVersionCheck::told(const QString& deviceName) const
{
    Told out;
    out.head = head();
    auto line = [](const QString& sentence) { return QStringLiteral("Upgrade Status - ") + sentence + QLatin1Char('\n'); };
    auto say = [&out, &line](const QString& sentence) {
        out.sentences << sentence;
        out.lines << line(sentence);
    };
    auto cause = [&out](const QString& word) {
        if (!word.isEmpty())
            out.lines << word + QLatin1Char('\n');
    };
    // A cancel the user never confirmed came too late for nothing.
    if (m_cancelled) {
        for (UpgradeRowIndex row : UpgradeRowsInTableOrder) {
            const ComponentTexts* texts = componentForRow(row);
            if (texts && UpgradeComponents[row].request && m_components[row].lateCancel)
                say(texts->lateCancelText());
        }
    }
    if (m_answeredInstead != 0) {
        say(QStringLiteral("Another unit (serial %1) answered after the restart, not the %2 that was upgraded.")
                .arg(m_answeredInstead)
                .arg(deviceName));
    }
    for (UpgradeRowIndex row : UpgradeRowsInTableOrder) {
        const Component& c = m_components[row];
        const ComponentTexts* texts = componentForRow(row);
        if (!texts || !UpgradeComponents[row].request)
            continue;
        switch (c.state) {
        case State::Upgraded:
            // One taken on the worker's word had its line when its write ended.
            // Named as the unit reports it: the page's "Not programmed" is no version.
            if (c.readBack && c.packageVersion.isEmpty())
                say(texts->tookEffectText(deviceName, c.reported));
            else if (c.readBack)
                out.lines << texts->successLine();
            break;
        case State::NotUpgraded:
            say(texts->unchangedText(deviceName, c.reported, c.packageVersion, c.reported == c.before));
            break;
        case State::Unconfirmed: say(texts->unconfirmedText(deviceName)); break;
        case State::NotWritten:
        case State::Awaited: break;
        }
    }
    // The stopped write, with the worker's word on its step; with nothing written
    // before it, it is the head, and the log's last word.
    if (const ComponentTexts* stopped = componentForRow(m_stoppedRow)) {
        if (writtenCount() == 0) {
            out.lines << line(out.head);
            cause(m_stoppedCause);
            return out;
        }
        say(stopped->stoppedText());
        cause(m_stoppedCause);
    }
    // The failure keeps its own box text and log line.
    if (failedBatch()) {
        out.sentences << m_failureText;
        if (!m_failureLine.isEmpty())
            out.lines << m_failureLine;
        cause(m_failureCause);
    }
    out.lines << line(out.head);
    return out;
}

QString UpgradeVersionCheck::resultText(const QString& deviceName) const
{
    const Told said = told(deviceName);
    QString text = said.head;
    if (!said.sentences.isEmpty())
        text += QLatin1Char('\n') + said.sentences.join(QLatin1Char('\n'));
    // A failure's own text asks to try again.
    if (!allUpgraded() && !failedBatch())
        text += QStringLiteral("\n Please try again.");
    if (m_stoppedRow >= 0)
        text += QStringLiteral("\n%1 may need the upgrade again.").arg(deviceName);
    return text;
}

QStringList UpgradeVersionCheck::resultLines(const QString& deviceName) const
{
    return told(deviceName).lines;
}
