#pragma once

#include "firmwarepackageinfo.h"
#include "pylotypes.h"
#include "upgraderows.h"

#include <QList>
#include <QString>
#include <QStringList>

// One component of a launch, found in the package before anything is requested.
struct UpgradePlanItem {
    int row = -1;  // upgradeRows index
    const PackageRecord* record = nullptr;
    const PackageRecord* script = nullptr;  // Radio 1 only
    qint32 bytes = 0;                       // what it adds to the batch total
    bool dfuRoute = false;                  // Controller only
    const char* eventLabel = nullptr;       // the advanced page's launch event
};

// What an Upgrade button goes by, read off the window and the worker at the press.
struct UpgradeLaunchState {
    int usbCommsMode = 0;
    bool connected = false;
    bool packageLoaded = false;
    int workerModel = 0;  // the worker's model code: the Controller's route
    int windowModel = 0;  // the window's model code: the components the unit has (unitHasComponent)
    QString deviceName;
    // By upgradeRows index: the "Upgrade?" box and the shown version cells.
    bool checked[UpgradeRowCount] = {};
    QString currentText[UpgradeRowCount];
    QString newText[UpgradeRowCount];
};

// The components to request, in request order, or why there is nothing to request.
struct UpgradePlan {
    QList<UpgradePlanItem> items;
    QString refusalTitle;
    QString refusalText;

    bool refused() const { return !refusalText.isEmpty(); }
};

// The advanced page: the ticked rows of components the unit has, each of which must be
// in the package.
UpgradePlan planAdvancedUpgrade(const UpgradeLaunchState& state, const FirmwarePackageInfo& info);
// The wizard: every row the model has whose shown versions differ, as far as the package has it.
UpgradePlan planWizardUpgrade(const UpgradeLaunchState& state, const FirmwarePackageInfo& info);

// Whether the unit the window shows (its model and link) has the component of an
// upgradeRows row, as UpgradeComponent::fittedOn answers; the plans request nothing else.
bool unitHasComponent(const UpgradeLaunchState& state, int row);
// Whether the window shows a unit to ask that of: its link is up and its identity read.
// Before then the console's load words refuse nothing; the plans ask the unit shown later.
bool unitIdentified(const UpgradeLaunchState& state, const FirmwarePackageInfo& info);

// Whether a row's shown versions count as the same: Radio 2 compares dotted parts, the
// Storage script is always to be sent, every other row compares whole texts.
bool shownUpToDate(int row, const QString& current, const QString& next);

// One line of the wizard's firmware panel.
struct FirmwarePanelLine {
    int row = -1;  // upgradeRows index
    const char* label = nullptr;
    bool scheduled = false;  // else up to date
};

// The panel's lines: the components the package names for the unit that the plans would
// request of it (unitHasComponent, and never one only shown); on the radio and bootloader
// links the Controller alone.
QList<FirmwarePanelLine> firmwarePanelLines(const UpgradeLaunchState& state, const FirmwarePackageInfo& info);

// After a batch that reported success on the controller's link, the versions the unit
// reports once it is identified again are compared with the package's, as the upgrade
// page compares them (shownUpToDate): a component the page would still schedule for
// update is not counted as upgraded; one whose version never came back is not either.
// A file without a version of its own (one the console loaded) is upgraded when the
// version the unit reports changed. A cancelled or failed batch that had written
// something is judged alike, so every end of a batch says what was upgraded.
class UpgradeVersionCheck
{
public:
    // A launch on `unit`; `readBack` false (off the controller's link, where the unit is
    // not identified again) takes the worker's answers as they are.
    void start(const PyloModelInfo& unit, bool readBack);
    // A component of the launch, with the version the unit reported and the package's;
    // an empty `packageVersion` for a file that carries none.
    void plan(int row, const QString& before, const QString& packageVersion);
    // The worker answered the component's upgrade with success; true when the version
    // the unit reports afterwards is still to confirm it.
    bool written(int row);
    // The user confirmed the cancel. A component answered with success after that could
    // not stop (`lateCancel`), nor could one that ended while the user was being asked,
    // once the Yes came; without the Yes nothing is said of a cancel.
    void cancel() { m_cancelled = true; }
    void lateCancel(int row);
    bool cancelled() const { return m_cancelled; }
    // The cancel stopped the component's write at its next piece; `cause` is the
    // worker's word on the step, for the status log.
    void stopped(int row, const QString& cause);
    // The batch ended on a failure: the failure's box text, its status-log line (empty:
    // none) and the worker's word on its step. The result names it after what was
    // written before it.
    void failed(const QString& text, const QString& line, const QString& cause);
    bool failedBatch() const { return !m_failureText.isEmpty(); }
    // The batch's last answer came; true when versions are now to be read back.
    // `unitRestarts` false: the batch ended early, and the unit is not restarted for
    // what was written since its last restart, so its next read of those versions counts.
    bool awaitVersions(bool unitRestarts = true);
    bool waiting() const { return m_waiting; }
    // The link went down: the unit restarts. Only an identity read after that is the
    // unit back from its restart, for what was written before it.
    void linkLost();
    // A device-information notice for `unit`, with the version texts the upgrade page
    // now shows and the versions the unit reports (by upgradeRows index); true when it
    // ended the wait. The page shows a version it cannot place ("Not programmed",
    // "Unknown") by the versions of other rows, so a change is told by what it reports.
    bool notice(quint64 bits, const PyloModelInfo& unit, const QString (&shown)[UpgradeRowCount],
                const QString (&reported)[UpgradeRowCount]);
    // Where the page shows the versions as reported.
    bool notice(quint64 bits, const PyloModelInfo& unit, const QString (&current)[UpgradeRowCount])
    {
        return notice(bits, unit, current, current);
    }
    // The wait ran out: what did not come back is unconfirmed.
    void giveUp();

    int writtenCount() const;
    int upgradedCount() const;
    bool allUpgraded() const { return upgradedCount() == writtenCount(); }
    // "Firmware upgrade completed successfully." is the whole result.
    bool plainSuccess() const;
    // The result is a warning: something written was not upgraded, a write was stopped,
    // or the batch failed.
    bool resultWarns() const;
    // The result box, and the status-log lines after it: what the version check found
    // of each component it confirmed, the box's sentences, then its head.
    QString resultText(const QString& deviceName) const;
    QStringList resultLines(const QString& deviceName) const;

    // The device-information bit that brings a fresh read of the row's version; 0 where
    // its row is not confirmed by a read after the batch.
    static quint64 versionReadBit(int row);
    // Whether `unit`'s serial is its own: a first-generation unit (or one of no known
    // model) the user named carries the serial the window made for that model.
    static bool serialTells(const PyloModelInfo& unit);

private:
    enum class State { NotWritten, Awaited, Upgraded, NotUpgraded, Unconfirmed };
    struct Component {
        State state = State::NotWritten;
        bool planned = false;
        bool lateCancel = false;
        bool readBack = false;    // its state comes from a read after its write
        bool unitLeft = false;    // the unit went down since its write
        bool identified = false;  // and has been identified again since
        QString before;           // as the unit reported it
        QString packageVersion;   // empty: the file carries none
        QString after;            // as the page shows it
        QString reported;         // as the unit reports it
    };
    // What the result says: the box's head and sentences, and the status-log lines.
    struct Told {
        QString head;
        QStringList sentences;
        QStringList lines;
    };
    QString head() const;
    Told told(const QString& deviceName) const;
    int plannedCount() const;

    Component m_components[UpgradeRowCount];
    PyloModelInfo m_unit;
    bool m_readBack = false;
    bool m_waiting = false;
    bool m_cancelled = false;
    int m_stoppedRow = -1;  // the write the cancel stopped
    QString m_stoppedCause;
    QString m_failureText;  // the failure the batch ended on
    QString m_failureLine;
    QString m_failureCause;
    quint32 m_answeredInstead = 0;  // the serial of another unit that came back in its place
};
