// The Upgrade buttons' decisions and the status dialog's arithmetic and texts, without
// a window: what each launch requests or why it is refused, as tables.

#include "componenttexts.h"
#include "firmwarepackageinfo.h"
#include "pylotypes.h"
#include "upgradeplan.h"
#include "upgradeprogress.h"
#include "upgraderows.h"

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString DeviceName = QStringLiteral("Vantrel device");

// Short row names for the tables, in upgradeRows order.
const char* const RowNames[8] = {"fx3", "fpga", "xmega", "app", "mac", "dual", "storage", "ble"};

int rowNamed(const QString& name)
{
    for (int row = 0; row < 8; ++row) {
        if (name == QLatin1String(RowNames[row]))
            return row;
    }
    return -1;
}

// A package with every component: sizes tell the records apart. The Video Processor
// image ends in two blank 256-byte blocks, which do not count.
void fillPackage(FirmwarePackageInfo& info)
{
    struct Member {
        PackageComponent component;
        const char* file;
        QByteArray data;
    };
    const QByteArray fpga = QByteArray(256, '\x11') + QByteArray(512, '\xff');
    const Member members[] = {
        {ComponentFx3, "fx3.img", QByteArray(300, 'u')},         {ComponentFpga, "fpga.bin", fpga},
        {ComponentXmega, "xmega.hex", QByteArray(100, 'c')},     {ComponentMiranoApp, "app.bin", QByteArray(400, 'a')},
        {ComponentMiranoMac, "mac.bin", QByteArray(500, 'm')},   {ComponentMiranoDual, "dual.bin", QByteArray(600, 'd')},
        {ComponentMiranoStorage, "storage.bin", QByteArray(700, 's')},
        {ComponentMiranoAppUpgradeStorage, "script.bin", QByteArray(50, 'x')},
        {ComponentBle, "ble.bin", QByteArray(800, 'b')},
    };
    int id = 1;
    for (const Member& m : members) {
        info.components[m.component].fileName = QLatin1String(m.file);
        info.components[m.component].currentVersion = QStringLiteral("1.0.0");
        info.packageFiles.append(PackageRecord{id++, QLatin1String(m.file), m.data});
    }
    info.deviceType = QStringLiteral("Vireo 907");
}

// "fpga=0.0.0 app=0.0.0": the unit's own versions. "absent=dual script": components the
// package lacks (no file name either). "retrieving": the unit's texts are still on their way.
void applyPackage(FirmwarePackageInfo& info, const QString& words)
{
    for (const QString& word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (word == QLatin1String("retrieving")) {
            info.deviceType = QStringLiteral("...retrieving...");
            continue;
        }
        const QString key = word.section(QLatin1Char('='), 0, 0);
        const QStringList values = word.section(QLatin1Char('='), 1).split(QLatin1Char(','));
        if (key == QLatin1String("absent")) {
            for (const QString& name : values) {
                const PackageComponent component = name == QLatin1String("script")
                    ? ComponentMiranoAppUpgradeStorage
                    : UpgradeRowPlaces[rowNamed(name)].component;
                info.components[component].fileName.clear();
            }
        } else {
            info.components[UpgradeRowPlaces[rowNamed(key)].component].currentVersion = values.value(0);
        }
    }
}

// "mac=3.1.2>3.1.2.0": the shown current and new versions of a row; every other row
// shows the same text in both.
void applyVersions(UpgradeLaunchState& state, const QString& words)
{
    for (int row = 0; row < 8; ++row)
        state.currentText[row] = state.newText[row] = QStringLiteral("1.0.0");
    for (const QString& word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int row = rowNamed(word.section(QLatin1Char('='), 0, 0));
        const QString shown = word.section(QLatin1Char('='), 1);
        state.currentText[row] = shown.section(QLatin1Char('>'), 0, 0);
        state.newText[row] = shown.section(QLatin1Char('>'), 1);
    }
}

// "Title | text" for a refusal, else "label:bytes[:dfu][:script]" per request in order.
QString describe(const UpgradePlan& plan)
{
    if (plan.refused()) {
        if (!plan.items.isEmpty())
            return QStringLiteral("refused with requests");
        return plan.refusalTitle + QStringLiteral(" | ") + plan.refusalText;
    }
    QStringList parts;
    for (const UpgradePlanItem& item : plan.items) {
        QString part = QLatin1String(item.eventLabel) + QLatin1Char(':') + QString::number(item.bytes);
        if (item.dfuRoute)
            part += QStringLiteral(":dfu");
        if (item.script)
            part += QStringLiteral(":script");
        parts << part;
    }
    return parts.join(QLatin1Char(' '));
}

// Plays `steps` on the check, one notice per ';': "w:row" its write ended, "down" the
// link went down (the unit restarts), "model" identifies the unit again, "row=text"
// brings the version the page now shows, "cancel" the Yes, "stop:row" the write the
// cancel stopped, "fail:row" the component that failed ("fail:reconnect" the unit not
// back after its restart), "end" the batch's last answer before the unit restarts,
// "early" one after which nothing restarts it, "giveup" the wait running out.
bool playSteps(UpgradeVersionCheck& check, const PyloModelInfo& unit, const QString& steps)
{
    QString current[8];
    for (const QString& notice : steps.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        quint64 bits = 0;
        for (const QString& word : notice.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString row = word.section(QLatin1Char(':'), 1);
            if (word.startsWith(QLatin1String("w:"))) {
                check.written(rowNamed(row));
            } else if (word.startsWith(QLatin1String("stop:"))) {
                check.stopped(rowNamed(row), QStringLiteral("Step: cancelled"));
            } else if (word == QLatin1String("fail:reconnect")) {
                check.failed(QStringLiteral("Failed to reconnect during/following firmware upgrade. Please try again if "
                                            "necessary."),
                             QString(), QStringLiteral("Controller: not back after its restart (9 tries)"));
            } else if (word.startsWith(QLatin1String("fail:"))) {
                const ComponentTexts* texts = componentForRow(rowNamed(row));
                if (!texts)
                    return false;
                check.failed(texts->failureText(), texts->failureLine(), QStringLiteral("Step: refused"));
            } else if (word == QLatin1String("down")) {
                check.linkLost();
            } else if (word == QLatin1String("cancel")) {
                check.cancel();
            } else if (word == QLatin1String("end") || word == QLatin1String("early")) {
                check.awaitVersions(word == QLatin1String("end"));
            } else if (word == QLatin1String("giveup")) {
                check.giveUp();
            } else if (word == QLatin1String("model")) {
                bits |= DeviceInfoBits::Model;
            } else {
                const int r = rowNamed(word.section(QLatin1Char('='), 0, 0));
                if (r < 0)
                    return false;
                bits |= UpgradeVersionCheck::versionReadBit(r);
                current[r] = word.section(QLatin1Char('='), 1);
            }
        }
        if (bits)
            check.notice(bits, unit, current);
    }
    return true;
}

// "xmega=1.6>1.7 ...": the launch, each component with what the unit reported and the
// package's version (none after the '>': a file that carries none).
void planLaunch(UpgradeVersionCheck& check, const QString& planned)
{
    for (const QString& word : planned.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString versions = word.section(QLatin1Char('='), 1);
        check.plan(rowNamed(word.section(QLatin1Char('='), 0, 0)), versions.section(QLatin1Char('>'), 0, 0),
                   versions.section(QLatin1Char('>'), 1));
    }
}

} // namespace

class TestUpgradePlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void advancedPage_data();
    void advancedPage();
    void wizardPage_data();
    void wizardPage();
    void planPointsIntoPackage();
    void firmwarePanel_data();
    void firmwarePanel();
    void eachUnitItsOwnComponents_data();
    void eachUnitItsOwnComponents();
    void versionsAfterTheBatch_data();
    void versionsAfterTheBatch();
    void resultAgreesWithThePage_data();
    void resultAgreesWithThePage();
    void resultAfterALateCancel_data();
    void resultAfterALateCancel();
    void resultOfACancel_data();
    void resultOfACancel();
    void resultOfAFileWithoutVersion_data();
    void resultOfAFileWithoutVersion();
    void resultOfAFailure_data();
    void resultOfAFailure();

    void componentProgress_data();
    void componentProgress();
    void totalProgress_data();
    void totalProgress();

    void componentTexts_data();
    void componentTexts();

private:
    std::unique_ptr<QTemporaryDir> settingsDir;
};

void TestUpgradePlan::initTestCase()
{
    // The package record reads the address settings; keep the user's own out of it.
    QStandardPaths::setTestModeEnabled(true);
    settingsDir = std::make_unique<QTemporaryDir>();
    QVERIFY(settingsDir->isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir->path());
}

void TestUpgradePlan::advancedPage_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<int>("workerModel");
    QTest::addColumn<QString>("ticked");
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("expected");

    const QString notConnected = QStringLiteral("Upgrade Status | Error - Vantrel device is not connected!");
    const QString videoFirst = QStringLiteral(
        "Upgrade Warning | Error - Please upgrade the Video Processor component before the Radio component!");
    const QString radioFirst =
        QStringLiteral("Upgrade Warning | Error - Please upgrade the Radio component before the Storage component!");

    // The link, the package and the unit's texts, in the order they are asked.
    QTest::newRow("controller link down") << 1 << false << true << 2101 << "xmega" << "" << notConnected;
    QTest::newRow("no link") << 0 << false << true << 2101 << "xmega" << "" << notConnected;
    QTest::newRow("link before package") << 1 << false << false << 2101 << "" << "retrieving" << notConnected;
    QTest::newRow("package not loaded") << 1 << true << false << 2101 << "" << "retrieving"
                                        << "Upgrade Status | Error - The firmware file is not loaded!";
    QTest::newRow("unit texts on their way")
        << 1 << true << true << 2101 << "" << "retrieving"
        << "Upgrade Status | Error - Please wait for Vantrel device firmware info to be retrieved!";
    QTest::newRow("nothing ticked") << 1 << true << true << 2101 << "" << ""
                                    << "Upgrade Status | Error - No upgrades have been checked!";

    // The order rules go by the unit's versions, for the parts it has. 907 has a
    // controller, a video processor, a USB driver and the separate radio module; 2101
    // and 1856 the library's radio chip, 1856 no video processor.
    QTest::newRow("blank video processor, radio 1 alone") << 1 << true << true << 907 << "app" << "fpga=0.0.0"
                                                          << videoFirst;
    QTest::newRow("blank video processor, controller alone")
        << 1 << true << true << 2101 << "xmega" << "fpga=0.0.0" << videoFirst;
    QTest::newRow("blank video processor ticked with radio 1")
        << 1 << true << true << 907 << "app fpga" << "fpga=0.0.0" << "FPGA:256 MiranoApp:400:script";
    QTest::newRow("blank video processor, usb driver alone")
        << 1 << true << true << 907 << "fx3" << "fpga=0.0.0" << "Fx3:300";
    QTest::newRow("a video processor the unit lacks is not first")
        << 1 << true << true << 1856 << "xmega" << "fpga=0.0.0" << "XMega:100";
    QTest::newRow("blank radio 1, storage alone") << 1 << true << true << 907 << "storage" << "app=0.0.0"
                                                  << radioFirst;
    QTest::newRow("blank radio 1, radio 2 alone") << 1 << true << true << 907 << "mac" << "app=0.0.0" << radioFirst;
    QTest::newRow("blank radio 1, radio alone") << 1 << true << true << 2101 << "dual" << "app=0.0.0"
                                                << "MiranoDual:600";
    QTest::newRow("blank radio 1 ticked with storage")
        << 1 << true << true << 907 << "storage app" << "app=0.0.0" << "MiranoApp:400:script MiranoStorage:700";
    QTest::newRow("both blank: video processor first")
        << 1 << true << true << 907 << "storage" << "fpga=0.0.0 app=0.0.0" << videoFirst;

    // Every file is found before anything is requested; the first missing one is named.
    QTest::newRow("radio image missing") << 1 << true << true << 2101 << "xmega dual" << "absent=dual"
                                         << "Upgrade Fault | Error - There is no upgrade file for the Radio Component!";
    QTest::newRow("first missing named")
        << 1 << true << true << 907 << "storage xmega" << "absent=storage,xmega"
        << "Upgrade Fault | Error - There is no upgrade file for the Controller!";
    QTest::newRow("video processor missing") << 1 << true << true << 2101 << "fpga" << "absent=fpga"
                                             << "Upgrade Fault | Error - There is no upgrade file for the Video Processor!";
    QTest::newRow("usb driver missing") << 1 << true << true << 907 << "fx3" << "absent=fx3"
                                        << "Upgrade Fault | Error - There is no upgrade file for the USB Driver!";
    QTest::newRow("radio 1 missing") << 1 << true << true << 907 << "app" << "absent=app"
                                     << "Upgrade Fault | Error - There is no upgrade file for the Radio 1 Component!";
    QTest::newRow("radio 2 missing") << 1 << true << true << 907 << "mac" << "absent=mac"
                                     << "Upgrade Fault | Error - There is no upgrade file for the Radio 2 Component!";
    QTest::newRow("storage missing") << 1 << true << true << 907 << "storage" << "absent=storage"
                                     << "Upgrade Fault | Error - There is no upgrade file for the Storage Component!";
    QTest::newRow("radio 1 without its script") << 1 << true << true << 907 << "app" << "absent=script"
                                                << "MiranoApp:400";

    // The request order is fixed, whatever the ticks; a box ticked on a row the unit
    // does not show asks for nothing.
    QTest::newRow("everything, radio module")
        << 1 << true << true << 907 << "storage dual mac app fx3 fpga xmega ble" << ""
        << "XMega:100 FPGA:256 Fx3:300 MiranoApp:400:script MiranoMac:500 MiranoStorage:700";
    QTest::newRow("everything, library radio") << 1 << true << true << 2101 << "storage dual mac app fx3 fpga xmega ble"
                                               << "" << "XMega:100 FPGA:256 MiranoDual:600";
    QTest::newRow("only rows the unit lacks") << 1 << true << true << 1856 << "fpga fx3 app mac storage" << ""
                                              << "Upgrade Status | Error - No upgrades have been checked!";

    // The Controller's route: the tool route off the controller's own link, or for old models.
    QTest::newRow("old model on its controller") << 1 << true << true << 725 << "xmega" << "" << "XMega:100:dfu";
    QTest::newRow("newer model on its controller") << 1 << true << true << 906 << "xmega" << "" << "XMega:100";
    QTest::newRow("radio link, not connected") << 2 << false << true << 2101 << "xmega fpga" << ""
                                               << "XMega:100:dfu FPGA:256";
    QTest::newRow("bootloader, any model") << 3 << false << true << 2101 << "xmega" << "" << "XMega:100:dfu";
    QTest::newRow("bootloader reaches no radio") << 3 << false << true << 907 << "xmega app mac storage" << ""
                                                 << "XMega:100:dfu";
}

void TestUpgradePlan::advancedPage()
{
    QFETCH(int, mode);
    QFETCH(bool, connected);
    QFETCH(bool, loaded);
    QFETCH(int, workerModel);
    QFETCH(QString, ticked);
    QFETCH(QString, package);
    QFETCH(QString, expected);

    FirmwarePackageInfo info;
    fillPackage(info);
    applyPackage(info, package);
    UpgradeLaunchState state;
    state.usbCommsMode = mode;
    state.connected = connected;
    state.packageLoaded = loaded;
    state.workerModel = workerModel;
    state.windowModel = workerModel;
    state.deviceName = DeviceName;
    applyVersions(state, QString());
    for (const QString& name : ticked.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        state.checked[rowNamed(name)] = true;

    QCOMPARE(describe(planAdvancedUpgrade(state, info)), expected);
}

void TestUpgradePlan::wizardPage_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("workerModel");
    QTest::addColumn<QString>("versions");
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("expected");

    const QString nothing = QStringLiteral("Upgrade Status | There are no component upgrades available!");

    QTest::newRow("link down") << 1 << false << 907 << 907 << "xmega=1>2" << "" << "Upgrade Status | Error - Vantrel device is not connected!";
    QTest::newRow("link before model") << 1 << false << 12345 << 907 << "xmega=1>2" << ""
                                       << "Upgrade Status | Error - Vantrel device is not connected!";
    QTest::newRow("unknown model") << 1 << true << 12345 << 907 << "xmega=1>2" << "retrieving"
                                   << "Upgrade Status | Error - Unrecognized Vantrel device model!";
    QTest::newRow("unit texts on their way")
        << 1 << true << 907 << 907 << "xmega=1>2" << "retrieving"
        << "Upgrade Status | Error - Please wait for Vantrel device firmware information to be retrieved!";

    QTest::newRow("up to date, no storage") << 1 << true << 907 << 907 << "" << "absent=storage" << nothing;
    QTest::newRow("up to date, storage in package") << 1 << true << 907 << 907 << "" << "" << "MiranoStorage:700";
    // Only what the unit has, whatever the package names.
    QTest::newRow("everything differs, radio module")
        << 1 << true << 907 << 907
        << "fx3=1>2 fpga=1>2 xmega=1>2 app=1>2 mac=1.0.0.0>1.0.0.1 dual=1>2 ble=1>2" << ""
        << "XMega:100 FPGA:256 Fx3:300 MiranoApp:400:script MiranoMac:500 MiranoStorage:700";
    QTest::newRow("everything differs, library radio")
        << 1 << true << 2521 << 2521
        << "fx3=1>2 fpga=1>2 xmega=1>2 app=1>2 mac=1.0.0.0>1.0.0.1 dual=1>2 ble=1>2" << ""
        << "XMega:100 FPGA:256 MiranoDual:600";
    QTest::newRow("1856: the radio module's parts it lacks")
        << 1 << true << 1856 << 1856 << "app=1>2 mac=1.0.0.0>1.0.0.1" << "" << nothing;

    // Radio 2 compares dotted parts, at most four of them.
    QTest::newRow("radio 2 fifth part") << 1 << true << 907 << 907 << "mac=3.1.2.7>3.1.2.7.1" << "absent=storage"
                                        << nothing;
    QTest::newRow("radio 2 fourth part only on one side")
        << 1 << true << 907 << 907 << "mac=3.1.2>3.1.2.0" << "absent=storage" << nothing;
    QTest::newRow("radio 2 fourth part differs")
        << 1 << true << 907 << 907 << "mac=3.1.2.7>3.1.2.8" << "absent=storage" << "MiranoMac:500";
    QTest::newRow("radio 2 under three parts") << 1 << true << 907 << 907 << "mac=3.1>3.2" << "absent=storage"
                                               << nothing;

    // What the model has, and radio rows only on the controller's link.
    QTest::newRow("controller-only model")
        << 1 << true << 700 << 700 << "xmega=1>2 fpga=1>2 fx3=1>2" << "absent=storage" << "XMega:100:dfu";
    QTest::newRow("model without own versions") << 1 << true << 769 << 769 << "xmega=1>2 fpga=1>2 fx3=1>2"
                                                << "absent=storage" << nothing;
    QTest::newRow("radio rows off the controller's link")
        << 2 << false << 907 << 907 << "app=1>2 mac=1.0.0.0>1.0.0.1 dual=1>2" << "" << nothing;
    // Unlike the advanced page, the link mode does not choose the Controller's route here.
    QTest::newRow("bootloader, newer model") << 3 << false << 907 << 2101 << "xmega=1>2" << "" << "XMega:100";
    QTest::newRow("worker's model chooses the route")
        << 1 << true << 907 << 905 << "xmega=1>2" << "absent=storage" << "XMega:100:dfu";

    // A row the package lacks is passed over without a word.
    QTest::newRow("missing record skipped") << 1 << true << 907 << 907 << "fpga=1>2 xmega=1>2"
                                            << "absent=fpga,storage" << "XMega:100";
    QTest::newRow("only missing records") << 1 << true << 907 << 907 << "dual=1>2" << "absent=dual,storage" << nothing;
    QTest::newRow("ble never requested") << 1 << true << 2101 << 2101 << "ble=1>2" << "absent=storage" << nothing;
}

void TestUpgradePlan::wizardPage()
{
    QFETCH(int, mode);
    QFETCH(bool, connected);
    QFETCH(int, model);
    QFETCH(int, workerModel);
    QFETCH(QString, versions);
    QFETCH(QString, package);
    QFETCH(QString, expected);

    FirmwarePackageInfo info;
    fillPackage(info);
    applyPackage(info, package);
    UpgradeLaunchState state;
    state.usbCommsMode = mode;
    state.connected = connected;
    state.windowModel = model;
    state.workerModel = workerModel;
    state.deviceName = DeviceName;
    applyVersions(state, versions);
    // The wizard goes by versions; ticks and the loaded flag are the advanced page's.
    for (bool& box : state.checked)
        box = true;

    QCOMPARE(describe(planWizardUpgrade(state, info)), expected);
}

// The worker is handed the loaded package's own bytes, not copies.
void TestUpgradePlan::planPointsIntoPackage()
{
    FirmwarePackageInfo info;
    fillPackage(info);
    UpgradeLaunchState state;
    state.usbCommsMode = 1;
    state.connected = true;
    state.packageLoaded = true;
    state.workerModel = state.windowModel = 907;
    state.checked[RowMiranoApp] = state.checked[RowStorage] = true;
    const UpgradePlan plan = planAdvancedUpgrade(state, info);
    QCOMPARE(plan.items.size(), 2);
    QCOMPARE(plan.items[0].row, int(RowMiranoApp));
    QCOMPARE(plan.items[0].record, info.findPackageFile(QStringLiteral("app.bin")));
    QCOMPARE(plan.items[0].script, info.findPackageFile(QStringLiteral("script.bin")));
    QCOMPARE(plan.items[1].row, int(RowStorage));
    QCOMPARE(plan.items[1].record, info.findPackageFile(QStringLiteral("storage.bin")));
    QCOMPARE(plan.items[1].script, static_cast<const PackageRecord*>(nullptr));
}

void TestUpgradePlan::firmwarePanel_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("versions");
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("expected");

    // A model with a controller, BLE and the library's radio, and no video processor.
    QTest::newRow("1856: the video processor it lacks")
        << 1 << 1856 << "xmega=1.6>1.7 fpga=N/A>2.3.0" << "absent=fx3,app,mac,dual,storage,ble"
        << "- Controller: scheduled";
    QTest::newRow("1856: the controller up to date") << 1 << 1856 << "fpga=N/A>2.3.0"
                                                     << "absent=fx3,app,mac,dual,storage,ble" << "- Controller: up to date";
    QTest::newRow("2521: both of its own") << 1 << 2521 << "xmega=1.6>1.7 fpga=2.2.0>2.3.0"
                                           << "absent=fx3,app,mac,dual,storage,ble"
                                           << "- Controller: scheduled, - Video Processor: scheduled";
    // Each kind of radio has its own rows.
    QTest::newRow("library radio") << 1 << 2521 << "app=1>2 dual=1>2" << "absent=fx3,fpga,xmega,storage,ble"
                                   << "- Radio : scheduled";
    QTest::newRow("radio module") << 1 << 907 << "app=1>2 mac=1.0.0.0>1.0.0.1 dual=1>2"
                                  << "absent=fx3,fpga,xmega,storage,ble" << "- Radio 1: scheduled, - Radio 2: scheduled";
    QTest::newRow("radio 2 by its parts") << 1 << 907 << "mac=3.1.2.7>3.1.2.7.1" << "absent=fx3,fpga,xmega,app,dual,storage,ble"
                                          << "- Radio 2: up to date";
    // BLE is never requested, so never scheduled, on a model that has it too.
    QTest::newRow("ble where the model has it") << 1 << 1856 << "ble=1.2>1.3" << "absent=fx3,fpga,app,mac,dual,storage"
                                                << "- Controller: up to date";
    QTest::newRow("no ble on the model") << 1 << 907 << "ble=1.2>1.3" << "absent=fx3,fpga,app,mac,dual,storage"
                                         << "- Controller: up to date";
    QTest::newRow("storage is always sent") << 1 << 907 << "" << "absent=fx3,fpga,xmega,app,mac,dual,ble"
                                            << "- Storage: scheduled";
    // The separate radio's script: a library unit has no such radio.
    QTest::newRow("no storage on a library unit") << 1 << 1856 << "" << "absent=fx3,fpga,xmega,app,mac,dual,ble" << "";
    QTest::newRow("1856: the radio module's parts it lacks")
        << 1 << 1856 << "app=1>2 mac=1.0.0.0>1.0.0.1" << "absent=fx3,fpga,dual,ble" << "- Controller: up to date";
    QTest::newRow("unknown model") << 1 << 12345 << "xmega=1>2" << "absent=fx3,fpga,app,mac,dual,storage,ble" << "";
    // Off the controller's link only the bootloader tool's Controller, where the model has one.
    QTest::newRow("radio link") << 2 << 720 << "xmega=1>2 app=1>2" << "absent=fx3,fpga,mac,dual,storage,ble"
                                << "- Controller: scheduled";
    QTest::newRow("radio link, model not named") << 2 << 12345 << "xmega=1>2 app=1>2"
                                                 << "absent=fx3,fpga,mac,dual,storage,ble" << "";
    QTest::newRow("bootloader") << 3 << 1856 << "xmega=1>2 fpga=1>2" << "absent=fx3,app,mac,dual,storage,ble"
                                << "- Controller: scheduled";
}

// The wizard's panel names what the package brings for the unit, as far as the wizard
// would request it of the unit.
void TestUpgradePlan::firmwarePanel()
{
    QFETCH(int, mode);
    QFETCH(int, model);
    QFETCH(QString, versions);
    QFETCH(QString, package);
    QFETCH(QString, expected);

    FirmwarePackageInfo info;
    fillPackage(info);
    applyPackage(info, package);
    UpgradeLaunchState state;
    state.usbCommsMode = mode;
    state.connected = mode == 1;
    state.workerModel = state.windowModel = model;
    applyVersions(state, versions);

    QStringList lines;
    for (const FirmwarePanelLine& line : firmwarePanelLines(state, info))
        lines << QLatin1String(line.label) + (line.scheduled ? QStringLiteral(" scheduled") : QStringLiteral(" up to date"));
    QCOMPARE(lines.join(QStringLiteral(", ")), expected);
}

void TestUpgradePlan::eachUnitItsOwnComponents_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("has");       // unitHasComponent, in upgradeRows order
    QTest::addColumn<QString>("advanced");  // every box ticked
    QTest::addColumn<QString>("wizard");    // every shown version differs
    QTest::addColumn<QString>("panel");

    // The package names every component; each unit is offered what it has.
    QTest::newRow("1856: controller, BLE, library radio")
        << 1 << 1856 << "xmega dual ble" << "XMega:100 MiranoDual:600" << "XMega:100 MiranoDual:600"
        << "- Controller: scheduled, - Radio : scheduled";
    QTest::newRow("2521: and a video processor")
        << 1 << 2521 << "fpga xmega dual ble" << "XMega:100 FPGA:256 MiranoDual:600"
        << "XMega:100 FPGA:256 MiranoDual:600"
        << "- Controller: scheduled, - Video Processor: scheduled, - Radio : scheduled";
    const QString radioModuleUnit =
        QStringLiteral("XMega:100 FPGA:256 Fx3:300 MiranoApp:400:script MiranoMac:500 MiranoStorage:700");
    QTest::newRow("907: every part but the library's")
        << 1 << 907 << "fx3 fpga xmega app mac storage" << radioModuleUnit << radioModuleUnit
        << "- Controller: scheduled, - Video Processor: scheduled, - USB Driver: scheduled, - Radio 1: scheduled, "
           "- Radio 2: scheduled, - Storage: scheduled";
    const QString controllerAndModule = QStringLiteral("XMega:100 MiranoApp:400:script MiranoMac:500 MiranoStorage:700");
    QTest::newRow("951: controller and radio module")
        << 1 << 951 << "xmega app mac storage" << controllerAndModule << controllerAndModule
        << "- Controller: scheduled, - Radio 1: scheduled, - Radio 2: scheduled, - Storage: scheduled";
    const QString moduleOnly = QStringLiteral("MiranoApp:400:script MiranoMac:500 MiranoStorage:700");
    QTest::newRow("769: the radio module alone") << 1 << 769 << "app mac storage" << moduleOnly << moduleOnly
                                                 << "- Radio 1: scheduled, - Radio 2: scheduled, - Storage: scheduled";
    const QString firstGen = QStringLiteral("XMega:100:dfu MiranoApp:400:script MiranoMac:500 MiranoStorage:700");
    QTest::newRow("700: first generation") << 1 << 700 << "xmega app mac storage" << firstGen << firstGen
                                           << "- Controller: scheduled, - Radio 1: scheduled, - Radio 2: scheduled, "
                                              "- Storage: scheduled";
    // The bootloader reaches no radio; a bare radio module is its radio alone.
    QTest::newRow("907 in its bootloader") << 3 << 907 << "fx3 fpga xmega" << "XMega:100:dfu FPGA:256 Fx3:300"
                                           << "XMega:100 FPGA:256 Fx3:300" << "- Controller: scheduled";
    QTest::newRow("radio module, model not named")
        << 2 << 0 << "app mac storage" << moduleOnly << "Upgrade Status | Error - Unrecognized Vantrel device model!"
        << "";
}

// One question, whether the unit has the component, decides the advanced page's plan,
// the wizard's and the panel's lines alike.
void TestUpgradePlan::eachUnitItsOwnComponents()
{
    QFETCH(int, mode);
    QFETCH(int, model);
    QFETCH(QString, has);
    QFETCH(QString, advanced);
    QFETCH(QString, wizard);
    QFETCH(QString, panel);

    FirmwarePackageInfo info;
    fillPackage(info);
    UpgradeLaunchState state;
    state.usbCommsMode = mode;
    state.connected = mode == 1;
    state.packageLoaded = true;
    state.workerModel = state.windowModel = model;
    state.deviceName = DeviceName;
    applyVersions(state, QStringLiteral("fx3=1>2 fpga=1>2 xmega=1>2 app=1>2 mac=1.0.0.0>1.0.0.1 dual=1>2 ble=1>2"));
    for (bool& box : state.checked)
        box = true;

    QStringList rows;
    for (int row = 0; row < UpgradeRowCount; ++row) {
        if (unitHasComponent(state, row))
            rows << QLatin1String(RowNames[row]);
    }
    QCOMPARE(rows.join(QLatin1Char(' ')), has);
    QCOMPARE(describe(planAdvancedUpgrade(state, info)), advanced);
    QCOMPARE(describe(planWizardUpgrade(state, info)), wizard);
    QStringList lines;
    for (const FirmwarePanelLine& line : firmwarePanelLines(state, info))
        lines << QLatin1String(line.label) + (line.scheduled ? QStringLiteral(" scheduled") : QStringLiteral(" up to date"));
    QCOMPARE(lines.join(QStringLiteral(", ")), panel);
}

void TestUpgradePlan::versionsAfterTheBatch_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<quint32>("serial");  // 0: the one the window makes for the model
    QTest::addColumn<bool>("readBack");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("notices");
    QTest::addColumn<bool>("timeRunsOut");
    QTest::addColumn<QString>("expected");

    const QString none = QStringLiteral("all upgraded");
    const QString controllerKept = QStringLiteral(
        "Controller firmware upgrade did not take effect: Vantrel device still reports version 1.6, not 1.7.");
    const QString controllerUnconfirmed =
        QStringLiteral("Controller firmware upgrade could not be confirmed: Vantrel device did not report its version.");
    auto lines = [](const QStringList& sentences, const char* count) {
        QStringList out;
        for (const QString& s : sentences)
            out << QStringLiteral("Upgrade Status - ") + s + QLatin1Char('\n');
        out << QStringLiteral("Upgrade Status - Firmware upgrade finished: %1 components upgraded.\n").arg(QLatin1String(count));
        return out.join(QString());
    };

    // "written": what the unit reported before > the package's version, per component written.
    // "notices": one per ';', "down" the link going down before it (the unit restarts),
    // "model" identifies the unit again ("other": another unit), "row=text" brings the
    // version that row of the upgrade page now shows.
    QTest::newRow("kept its old version") << 1856 << 0u << true << "xmega=1.6>1.7" << "down model xmega=1.6" << false
                                          << lines({controllerKept}, "0 of 1");
    QTest::newRow("took the package's") << 1856 << 0u << true << "xmega=1.6>1.7" << "down model xmega=1.7" << false << none;
    QTest::newRow("a read before the unit is back is not its answer")
        << 1856 << 0u << true << "xmega=1.6>1.7" << "xmega=1.6; down model xmega=1.7" << false << none;
    // The identity read again before the unit went down for its restart is the old one's.
    QTest::newRow("identified before the restart")
        << 1856 << 0u << true << "xmega=1.6>1.7" << "model xmega=1.6; down model xmega=1.7" << false << none;
    QTest::newRow("down again after it was identified")
        << 1856 << 0u << true << "xmega=1.6>1.7" << "down model; down xmega=1.6; model xmega=1.7" << false << none;
    QTest::newRow("identified, a version still to come") << 1856 << 0u << true << "xmega=1.6>1.7 fpga=2.2.0>2.3.0"
                                                         << "down model fpga=2.3.0" << false << "waiting";
    QTest::newRow("versions over two notices")
        << 1856 << 0u << true << "xmega=1.6>1.7 fpga=2.2.0>2.3.0" << "down model fpga=2.2.0; xmega=1.7" << false
        << lines({"Controler firmware upgrade completed successfully.",
                  "Video Processor firmware upgrade did not take effect: Vantrel device still reports version 2.2.0, not 2.3.0."},
                 "1 of 2");
    QTest::newRow("written again at the same version") << 1856 << 0u << true << "xmega=1.7>1.7" << "down model xmega=1.7"
                                                       << false << none;
    // What the upgrade page would still schedule for update was not upgraded.
    QTest::newRow("another version than the package's")
        << 1856 << 0u << true << "xmega=1.6>1.0.7" << "down model xmega=1.0" << false
        << lines({"Controller firmware upgrade did not take effect: Vantrel device reports version 1.0, not 1.0.7."}, "0 of 1");
    QTest::newRow("radio 2 by its parts, the same") << 1856 << 0u << true << "mac=3.1.2.7>3.1.2.7.1" << "down model mac=3.1.2.7"
                                                    << false << none;
    QTest::newRow("radio 2 by its parts, kept") << 1856 << 0u << true << "mac=3.1.2.7>3.1.2.8" << "down model mac=3.1.2.7"
                                                << false
                                                << lines({"Radio 2 firmware upgrade did not take effect: Vantrel device still "
                                                          "reports version 3.1.2.7, not 3.1.2.8."},
                                                         "0 of 1");
    QTest::newRow("usb driver kept") << 1856 << 0u << true << "fx3=1.0.3>1.0.4" << "down model fx3=1.0.3" << false
                                     << lines({"USB Driver firmware upgrade did not take effect: Vantrel device still "
                                               "reports version 1.0.3, not 1.0.4."},
                                              "0 of 1");
    // Radio 1 and Radio report on every try, read or not; Storage has no version.
    QTest::newRow("on the worker's word") << 1856 << 0u << true << "app=4.1.9>5.0.0 dual=4.1.9>5.0.0 storage=>x" << ""
                                          << false << none;
    QTest::newRow("counted with one kept") << 1856 << 0u << true << "xmega=1.6>1.7 storage=>x" << "down model xmega=1.6"
                                           << false << lines({controllerKept}, "1 of 2");
    auto answered = [](const char* serial) {
        return QStringLiteral("Another unit (serial %1) answered after the restart, not the Vantrel device that was "
                              "upgraded.")
            .arg(QLatin1String(serial));
    };
    QTest::newRow("another unit came back") << 1856 << 0u << true << "xmega=1.6>1.7" << "down other xmega=1.7" << false
                                            << lines({answered("185600042"), controllerUnconfirmed}, "0 of 1");
    // The user named the model, so the window chose the serial: no serial the unit
    // reports afterwards tells it from another first-generation unit.
    QTest::newRow("first generation, named by the user") << 700 << 0u << true << "xmega=1.6>1.7" << "down other xmega=1.7"
                                                         << false << lines({controllerUnconfirmed}, "0 of 1");
    QTest::newRow("first generation, its own serial") << 725 << 72500001u << true << "xmega=1.6>1.7"
                                                      << "down model xmega=1.7" << false << none;
    QTest::newRow("first generation, another serial") << 725 << 72500001u << true << "xmega=1.6>1.7"
                                                      << "down other xmega=1.7" << false
                                                      << lines({answered("72500043"), controllerUnconfirmed}, "0 of 1");
    QTest::newRow("never came back") << 1856 << 0u << true << "xmega=1.6>1.7" << "xmega=1.6" << true
                                     << lines({controllerUnconfirmed}, "0 of 1");
    QTest::newRow("off the controller's link") << 1856 << 0u << false << "xmega=1.6>1.7" << "" << false << none;
}

// After a batch that reported success, the unit's own versions decide what was upgraded.
void TestUpgradePlan::versionsAfterTheBatch()
{
    QFETCH(int, model);
    QFETCH(quint32, serial);
    QFETCH(bool, readBack);
    QFETCH(QString, written);
    QFETCH(QString, notices);
    QFETCH(bool, timeRunsOut);
    QFETCH(QString, expected);

    const PyloModelInfo unit{model, serial ? serial : quint32(model) * 100000u, 1};
    UpgradeVersionCheck check;
    check.start(unit, readBack);
    for (const QString& word : written.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int row = rowNamed(word.section(QLatin1Char('='), 0, 0));
        const QString versions = word.section(QLatin1Char('='), 1);
        check.plan(row, versions.section(QLatin1Char('>'), 0, 0), versions.section(QLatin1Char('>'), 1));
        check.written(row);
    }
    // A component of the launch that the batch never reached counts for nothing.
    check.plan(RowBle, QStringLiteral("1.2"), QStringLiteral("1.3"));
    const bool awaited = check.awaitVersions();
    QString current[8];
    for (const QString& notice : notices.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        QVERIFY(check.waiting());
        quint64 bits = 0;
        PyloModelInfo from = unit;
        for (const QString& word : notice.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (word == QLatin1String("down")) {
                check.linkLost();
                continue;
            }
            if (word == QLatin1String("model") || word == QLatin1String("other")) {
                bits |= DeviceInfoBits::Model;
                if (word == QLatin1String("other")) {
                    from.serial += 42;
                    from.model = model == 700 ? 720 : model;  // a Pylo PRO SDI TX reports 720
                }
                continue;
            }
            const int row = rowNamed(word.section(QLatin1Char('='), 0, 0));
            bits |= UpgradeVersionCheck::versionReadBit(row);
            current[row] = word.section(QLatin1Char('='), 1);
        }
        check.notice(bits, from, current);
    }
    QCOMPARE(awaited, !notices.isEmpty());
    if (timeRunsOut)
        check.giveUp();

    QString outcome;
    if (check.waiting())
        outcome = QStringLiteral("waiting");
    else if (check.allUpgraded())
        outcome = QStringLiteral("all upgraded");
    else
        outcome = check.resultLines(DeviceName).join(QString());
    QCOMPARE(outcome, expected);
}

void TestUpgradePlan::resultAgreesWithThePage_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");  // what the page shows once the unit is back
    QTest::addColumn<QString>("package");

    QTest::newRow("controller took it") << "xmega" << "1.6" << "1.7" << "1.7";
    QTest::newRow("controller changed, not to the package's") << "xmega" << "1.6" << "1.0" << "1.0.7";
    QTest::newRow("controller kept") << "xmega" << "1.6" << "1.6" << "1.7";
    QTest::newRow("video processor, a shorter text") << "fpga" << "2.2.0" << "2.3" << "2.3.0";
    QTest::newRow("usb driver took it") << "fx3" << "1.0.3" << "1.0.4" << "1.0.4";
    QTest::newRow("radio 2, the same by its parts") << "mac" << "3.1.2.6" << "3.1.2.7" << "3.1.2.7.0";
    QTest::newRow("radio 2, another") << "mac" << "3.1.2.6" << "3.1.2.8" << "3.1.2.7";
}

// The result after a batch and the page behind its box compare alike: what the page
// would schedule for update is what the result names as not upgraded.
void TestUpgradePlan::resultAgreesWithThePage()
{
    QFETCH(QString, row);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, package);

    const int r = rowNamed(row);
    FirmwarePackageInfo info;
    fillPackage(info);
    UpgradeLaunchState state;
    state.usbCommsMode = 1;
    state.connected = true;
    state.workerModel = state.windowModel = 907;  // controller, video processor, USB driver, radio module
    applyVersions(state, row + QLatin1Char('=') + after + QLatin1Char('>') + package);
    bool scheduled = false;
    bool listed = false;
    for (const FirmwarePanelLine& line : firmwarePanelLines(state, info)) {
        if (line.row == r) {
            listed = true;
            scheduled = line.scheduled;
        }
    }
    QVERIFY(listed);

    const PyloModelInfo unit{907, 90700042u, 1};
    UpgradeVersionCheck check;
    check.start(unit, true);
    check.plan(r, before, package);
    check.written(r);
    QVERIFY(check.awaitVersions());
    check.linkLost();
    QVERIFY(check.notice(DeviceInfoBits::Model | UpgradeVersionCheck::versionReadBit(r), unit, state.currentText));
    QCOMPARE(check.upgradedCount() == 0, scheduled);
    QCOMPARE(check.plainSuccess(), !scheduled);
    if (scheduled)
        QVERIFY2(check.resultText(DeviceName).contains(QStringLiteral("reports version %1, not %2.").arg(after, package)),
                 qPrintable(check.resultText(DeviceName)));
}

void TestUpgradePlan::resultAfterALateCancel_data()
{
    QTest::addColumn<bool>("yes");       // the cancel was confirmed before the batch ended
    QTest::addColumn<QString>("after");  // the controller's version once the unit is back
    QTest::addColumn<bool>("allUpgraded");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");

    const QString late = QStringLiteral("The cancel came too late for the Controller firmware upgrade: it ran to its end.");
    const QString upgraded = QStringLiteral("Upgrade Status - Controler firmware upgrade completed successfully.\n");
    // The batch ended while the cancel waited for its Yes, and the question closed as if
    // answered No: nothing was cancelled, and nothing is said of a cancel.
    QTest::newRow("ended before the Yes") << false << "1.7" << true << "Firmware upgrade completed successfully."
                                          << QStringList{upgraded,
                                                         "Upgrade Status - Firmware upgrade completed successfully.\n"};
    // A late Yes: what was done, then the sentence.
    QTest::newRow("took it") << true << "1.7" << true
                             << "Firmware upgrade cancelled: 1 of 2 components upgraded.\n" + late
                             << QStringList{"Upgrade Status - " + late + "\n", upgraded,
                                            "Upgrade Status - Firmware upgrade cancelled: 1 of 2 components upgraded.\n"};
    const QString kept =
        QStringLiteral("Controller firmware upgrade did not take effect: Vantrel device still reports version 1.6, not 1.7.");
    QTest::newRow("kept its version") << true << "1.6" << false
                                      << "Firmware upgrade cancelled: 0 of 2 components upgraded.\n" + late + "\n" + kept
                                             + "\n Please try again."
                                      << QStringList{"Upgrade Status - " + late + "\n", "Upgrade Status - " + kept + "\n",
                                                     "Upgrade Status - Firmware upgrade cancelled: 0 of 2 components "
                                                     "upgraded.\n"};
}

// A cancel asked during the controller's write, which runs to its end. Confirmed, the
// video processor after it is dropped and the result says the cancel came too late;
// never confirmed, the result says nothing of it.
void TestUpgradePlan::resultAfterALateCancel()
{
    QFETCH(bool, yes);
    QFETCH(QString, after);
    QFETCH(bool, allUpgraded);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);

    const PyloModelInfo unit{1856, 185600007u, 1};
    UpgradeVersionCheck check;
    check.start(unit, true);
    check.plan(RowXmega, QStringLiteral("1.6"), QStringLiteral("1.7"));
    if (yes) {
        check.plan(RowFpga, QStringLiteral("2.2.0"), QStringLiteral("2.3.0"));
        check.cancel();
    }
    check.written(RowXmega);
    check.lateCancel(RowXmega);
    QVERIFY(check.awaitVersions());
    check.linkLost();
    QString current[8];
    current[RowXmega] = after;
    QVERIFY(check.notice(DeviceInfoBits::Model | DeviceInfoBits::ControllerVersion, unit, current));
    QCOMPARE(check.plainSuccess(), !yes);
    QCOMPARE(check.allUpgraded(), allUpgraded);
    QCOMPARE(check.resultText(DeviceName), text);
    QCOMPARE(check.resultLines(DeviceName), lines);
    QCOMPARE(componentForRow(RowXmega)->cannotStopText(),
             QStringLiteral("The Controller firmware upgrade cannot stop and runs to its end."));
}

void TestUpgradePlan::resultOfACancel_data()
{
    QTest::addColumn<QString>("planned");  // the launch: what the unit reported > the package's version
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");

    const QString three = QStringLiteral("xmega=1.6>1.7 fpga=2.2.0>2.3.0 fx3=1.0.3>1.0.4");
    const QString controllerUpgraded = QStringLiteral("Upgrade Status - Controler firmware upgrade completed successfully.\n");
    const QString videoUpgraded = QStringLiteral("Upgrade Status - Video Processor firmware upgrade completed successfully.\n");
    const QString mayNeed = QStringLiteral("\nVantrel device may need the upgrade again.");
    const QString cause = QStringLiteral("Step: cancelled\n");
    auto line = [](const QString& sentence) { return "Upgrade Status - " + sentence + "\n"; };
    const QString videoStopped = QStringLiteral("The Video Processor firmware upgrade was stopped before its end.");

    // "steps" as playSteps reads them.
    QTest::newRow("before the first write") << three << "cancel; end" << "information" << "Firmware upgrade cancelled."
                                            << QStringList{line("Firmware upgrade cancelled.")};
    QTest::newRow("the first write stopped")
        << "fpga=2.2.0>2.3.0 fx3=1.0.3>1.0.4" << "cancel; stop:fpga; early" << "warning"
        << "Firmware upgrade cancelled: the Video Processor firmware upgrade was stopped before its end." + mayNeed
        << QStringList{line("Firmware upgrade cancelled: the Video Processor firmware upgrade was stopped before its end."),
                       cause};
    QTest::newRow("between the controller and the video processor")
        << three << "w:xmega; down; cancel; end; down; model xmega=1.7" << "information"
        << "Firmware upgrade cancelled: 1 of 3 components upgraded."
        << QStringList{controllerUpgraded, line("Firmware upgrade cancelled: 1 of 3 components upgraded.")};
    QTest::newRow("the video processor stopped after the controller")
        << three << "w:xmega; down; cancel; stop:fpga; early; model xmega=1.7" << "warning"
        << "Firmware upgrade cancelled: 1 of 3 components upgraded.\n" + videoStopped + mayNeed
        << QStringList{controllerUpgraded, line(videoStopped), cause,
                       line("Firmware upgrade cancelled: 1 of 3 components upgraded.")};
    QTest::newRow("the USB driver stopped after both")
        << three << "w:xmega; down; w:fpga; down; cancel; stop:fx3; early; model xmega=1.7 fpga=2.3.0" << "warning"
        << "Firmware upgrade cancelled: 2 of 3 components upgraded.\nThe USB Driver firmware upgrade was stopped before its "
           "end."
               + mayNeed
        << QStringList{controllerUpgraded, videoUpgraded, line("The USB Driver firmware upgrade was stopped before its end."),
                       cause, line("Firmware upgrade cancelled: 2 of 3 components upgraded.")};
    // The unit was identified again between the components: the result needs no wait.
    QTest::newRow("the controller's version read before the cancel")
        << three << "w:xmega; down; model xmega=1.7; cancel; stop:fpga; early" << "warning"
        << "Firmware upgrade cancelled: 1 of 3 components upgraded.\n" + videoStopped + mayNeed
        << QStringList{controllerUpgraded, line(videoStopped), cause,
                       line("Firmware upgrade cancelled: 1 of 3 components upgraded.")};
    const QString kept = QStringLiteral(
        "Controller firmware upgrade did not take effect: Vantrel device still reports version 1.6, not 1.7.");
    QTest::newRow("the controller kept its version")
        << three << "w:xmega; down; cancel; stop:fpga; early; model xmega=1.6" << "warning"
        << "Firmware upgrade cancelled: 0 of 3 components upgraded.\n" + kept + "\n" + videoStopped + "\n Please try again."
               + mayNeed
        << QStringList{line(kept), line(videoStopped), cause, line("Firmware upgrade cancelled: 0 of 3 components upgraded.")};
    // Nothing restarts the unit after the stop: its next read of the USB driver is its answer.
    QTest::newRow("a write the unit was not restarted for")
        << "fx3=1.0.3>1.0.4 mac=3.1.2.6>3.1.2.7" << "w:fx3; cancel; stop:mac; early; fx3=1.0.4" << "warning"
        << "Firmware upgrade cancelled: 1 of 2 components upgraded.\nThe Radio 2 firmware upgrade was stopped before its "
           "end."
               + mayNeed
        << QStringList{"Upgrade Status - USB Driver firmware upgrade completed successfully.\n",
                       line("The Radio 2 firmware upgrade was stopped before its end."), cause,
                       line("Firmware upgrade cancelled: 1 of 2 components upgraded.")};
    const QString unconfirmed =
        QStringLiteral("Controller firmware upgrade could not be confirmed: Vantrel device did not report its version.");
    QTest::newRow("the unit never reports")
        << "xmega=1.6>1.7 fpga=2.2.0>2.3.0" << "w:xmega; down; cancel; end; giveup" << "warning"
        << "Firmware upgrade cancelled: 0 of 2 components upgraded.\n" + unconfirmed + "\n Please try again."
        << QStringList{line(unconfirmed), line("Firmware upgrade cancelled: 0 of 2 components upgraded.")};
}

// Wherever a cancel takes, the result counts what was upgraded before it, as the unit
// reports it once back, then says what the cancel did.
void TestUpgradePlan::resultOfACancel()
{
    QFETCH(QString, planned);
    QFETCH(QString, steps);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);

    const PyloModelInfo unit{907, 90700042u, 1};
    UpgradeVersionCheck check;
    check.start(unit, true);
    planLaunch(check, planned);
    QVERIFY2(playSteps(check, unit, steps), qPrintable(steps));
    QVERIFY(!check.waiting());
    QVERIFY(check.cancelled());
    QVERIFY(!check.plainSuccess());
    QCOMPARE(check.resultWarns() ? QStringLiteral("warning") : QStringLiteral("information"), kind);
    QCOMPARE(check.resultText(DeviceName), text);
    QCOMPARE(check.resultLines(DeviceName), lines);
}

void TestUpgradePlan::resultOfAFileWithoutVersion_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("before");    // what the unit reported before the batch
    QTest::addColumn<QString>("reported");  // and after it
    QTest::addColumn<QString>("shown");     // what the page shows of that
    QTest::addColumn<bool>("cancelled");    // after the write, with another component still to come
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");

    struct Written {
        const char* tag;
        UpgradeRowIndex row;
        const char* subject;
        const char* before;
        const char* after;
    };
    const Written files[] = {
        {"controller", RowXmega, "Controller firmware upgrade", "1.6", "1.8"},
        {"video processor", RowFpga, "Video Processor firmware upgrade", "2.2.0", "2.3.1"},
        {"usb driver", RowFx3, "USB Driver firmware upgrade", "1.0.3", "1.0.4"},
        {"radio 2", RowMiranoMac, "Radio 2 firmware upgrade", "3.1.2.6", "3.1.2.7"},
    };
    auto line = [](const QString& sentence) { return "Upgrade Status - " + sentence + "\n"; };
    for (const Written& f : files) {
        for (bool cancelled : {false, true}) {
            const char* ending = cancelled ? "cancelled" : "finished";
            const QString took = QStringLiteral("%1 took effect: Vantrel device now reports version %2.")
                                     .arg(QLatin1String(f.subject), QLatin1String(f.after));
            const QString head = cancelled ? QStringLiteral("Firmware upgrade cancelled: %1 of 2 components upgraded.")
                                           : QStringLiteral("Firmware upgrade completed successfully.");
            QTest::addRow("%s, a new version, %s", f.tag, ending)
                << int(f.row) << f.before << f.after << f.after << cancelled << "information"
                << head.arg(1) + "\n" + took << QStringList{line(took), line(head.arg(1))};
            const QString kept = QStringLiteral("%1 did not take effect: Vantrel device still reports version %2.")
                                     .arg(QLatin1String(f.subject), QLatin1String(f.before));
            const QString counted = cancelled ? QStringLiteral("Firmware upgrade cancelled: 0 of 2 components upgraded.")
                                              : QStringLiteral("Firmware upgrade finished: 0 of 1 components upgraded.");
            QTest::addRow("%s, the old version, %s", f.tag, ending)
                << int(f.row) << f.before << f.before << f.before << cancelled << "warning"
                << counted + "\n" + kept + "\n Please try again." << QStringList{line(kept), line(counted)};
        }
    }
    // The page names a zero version by what else is programmed, so its text changes when
    // another component is written; the unit still reports what it did, and the result
    // names that, never the page's label.
    const QString neverProgrammed = QStringLiteral(
        "USB Driver firmware upgrade did not take effect: Vantrel device still reports version 0.0.0.");
    QTest::newRow("usb driver never programmed, kept")
        << int(RowFx3) << "0.0.0" << "0.0.0" << "Not programmed" << false << "warning"
        << "Firmware upgrade finished: 0 of 1 components upgraded.\n" + neverProgrammed + "\n Please try again."
        << QStringList{line(neverProgrammed), line("Firmware upgrade finished: 0 of 1 components upgraded.")};
    // Radio 2 changes only where its dotted parts do.
    const QString sameParts = QStringLiteral(
        "Radio 2 firmware upgrade did not take effect: Vantrel device reports version 3.1.2.6.1.");
    QTest::newRow("radio 2, the same by its parts")
        << int(RowMiranoMac) << "3.1.2.6" << "3.1.2.6.1" << "3.1.2.6.1" << false << "warning"
        << "Firmware upgrade finished: 0 of 1 components upgraded.\n" + sameParts + "\n Please try again."
        << QStringList{line(sameParts), line("Firmware upgrade finished: 0 of 1 components upgraded.")};
}

// A file without a version of its own (the console's) is judged by the unit alone: a
// version that changed since before the batch is its upgrade, and is named; one that
// did not is named as not taking effect. Whatever the batch's end.
void TestUpgradePlan::resultOfAFileWithoutVersion()
{
    QFETCH(int, row);
    QFETCH(QString, before);
    QFETCH(QString, reported);
    QFETCH(QString, shown);
    QFETCH(bool, cancelled);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);

    const PyloModelInfo unit{907, 90700042u, 1};
    UpgradeVersionCheck check;
    check.start(unit, true);
    check.plan(row, before, QString());
    if (cancelled) {
        check.plan(RowMiranoApp, QStringLiteral("4.1.9"), QString());
        check.cancel();
    }
    QVERIFY(check.written(row));
    QVERIFY(check.awaitVersions());
    check.linkLost();
    QString shownNow[8];
    QString reportedNow[8];
    shownNow[row] = shown;
    reportedNow[row] = reported;
    QVERIFY(check.notice(DeviceInfoBits::Model | UpgradeVersionCheck::versionReadBit(row), unit, shownNow, reportedNow));
    QVERIFY(!check.waiting());
    QVERIFY(!check.plainSuccess());
    QCOMPARE(check.resultWarns() ? QStringLiteral("warning") : QStringLiteral("information"), kind);
    QCOMPARE(check.resultText(DeviceName), text);
    QCOMPARE(check.resultLines(DeviceName), lines);
}

void TestUpgradePlan::resultOfAFailure_data()
{
    QTest::addColumn<QString>("planned");  // as planLaunch reads it
    QTest::addColumn<QString>("steps");    // as playSteps reads them
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");

    auto line = [](const QString& sentence) { return "Upgrade Status - " + sentence + "\n"; };
    const QString controllerUpgraded = QStringLiteral("Upgrade Status - Controler firmware upgrade completed successfully.\n");
    const QString videoUpgraded = QStringLiteral("Upgrade Status - Video Processor firmware upgrade completed successfully.\n");
    const QString radioFailed = QStringLiteral("Radio firmware upgrade appears to have failed.\n Please try again.");
    const QString radioLine = QStringLiteral("Upgrade Status - Radio firmware upgrade appears to have failed.\n");
    const QString cause = QStringLiteral("Step: refused\n");
    const QString controllerUnconfirmed =
        QStringLiteral("Controller firmware upgrade could not be confirmed: Vantrel device did not report its version.");
    const QString videoUnconfirmed = QStringLiteral(
        "Video Processor firmware upgrade could not be confirmed: Vantrel device did not report its version.");
    const QString two = QStringLiteral("xmega=1.6>1.7 dual=5.0.0>6.0.0");
    const QString three = QStringLiteral("xmega=1.6>1.7 fpga=2.2.0>2.3.0 dual=5.0.0>6.0.0");
    auto failed = [](int upgraded, int of) {
        return QStringLiteral("Firmware upgrade failed: %1 of %2 components upgraded.").arg(upgraded).arg(of);
    };

    QTest::newRow("the second fails, the unit back")
        << two << "w:xmega; down; fail:dual; early; model xmega=1.7" << failed(1, 2) + "\n" + radioFailed
        << QStringList{controllerUpgraded, radioLine, cause, line(failed(1, 2))};
    QTest::newRow("the second fails, the unit back before the failure")
        << two << "w:xmega; down; model xmega=1.7; fail:dual; early" << failed(1, 2) + "\n" + radioFailed
        << QStringList{controllerUpgraded, radioLine, cause, line(failed(1, 2))};
    QTest::newRow("the second fails, the unit gone")
        << two << "w:xmega; down; fail:dual; early; giveup" << failed(0, 2) + "\n" + controllerUnconfirmed + "\n" + radioFailed
        << QStringList{line(controllerUnconfirmed), radioLine, cause, line(failed(0, 2))};
    QTest::newRow("the third fails, the unit back")
        << three << "w:xmega; down; w:fpga; down; fail:dual; early; model xmega=1.7 fpga=2.3.0"
        << failed(2, 3) + "\n" + radioFailed << QStringList{controllerUpgraded, videoUpgraded, radioLine, cause, line(failed(2, 3))};
    const QString videoKept = QStringLiteral(
        "Video Processor firmware upgrade did not take effect: Vantrel device still reports version 2.2.0, not 2.3.0.");
    QTest::newRow("the third fails, the unit back, one kept")
        << three << "w:xmega; down; w:fpga; down; fail:dual; early; model xmega=1.7 fpga=2.2.0"
        << failed(1, 3) + "\n" + videoKept + "\n" + radioFailed
        << QStringList{controllerUpgraded, line(videoKept), radioLine, cause, line(failed(1, 3))};
    QTest::newRow("the third fails, the unit gone")
        << three << "w:xmega; down; w:fpga; down; fail:dual; early; giveup"
        << failed(0, 3) + "\n" + controllerUnconfirmed + "\n" + videoUnconfirmed + "\n" + radioFailed
        << QStringList{line(controllerUnconfirmed), line(videoUnconfirmed), radioLine, cause, line(failed(0, 3))};
    // Its own box text, with no status-log line of its own; the cause follows.
    const QString reconnect =
        QStringLiteral("Failed to reconnect during/following firmware upgrade. Please try again if necessary.");
    QTest::newRow("the unit not back for the second")
        << QStringLiteral("xmega=1.6>1.7 fpga=2.2.0>2.3.0") << "w:xmega; down; fail:reconnect; early; giveup"
        << failed(0, 2) + "\n" + controllerUnconfirmed + "\n" + reconnect
        << QStringList{line(controllerUnconfirmed), "Controller: not back after its restart (9 tries)\n", line(failed(0, 2))};
    const QString took = QStringLiteral("Controller firmware upgrade took effect: Vantrel device now reports version 1.8.");
    QTest::newRow("a file without a version before the failure")
        << QStringLiteral("xmega=1.6> dual=5.0.0>") << "w:xmega; down; fail:dual; early; model xmega=1.8"
        << failed(1, 2) + "\n" + took + "\n" + radioFailed << QStringList{line(took), radioLine, cause, line(failed(1, 2))};
}

// A batch that fails after it wrote something says what became of each component it
// wrote, as the unit reports it once back, counts them as a cancel does, then names the
// failure with its own text.
void TestUpgradePlan::resultOfAFailure()
{
    QFETCH(QString, planned);
    QFETCH(QString, steps);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);

    const PyloModelInfo unit{2521, 252100042u, 1};
    UpgradeVersionCheck check;
    check.start(unit, true);
    planLaunch(check, planned);
    QVERIFY2(playSteps(check, unit, steps), qPrintable(steps));
    QVERIFY(!check.waiting());
    QVERIFY(check.failedBatch());
    QVERIFY(!check.cancelled());
    QVERIFY(!check.plainSuccess());
    QVERIFY(check.resultWarns());
    QCOMPARE(check.resultText(DeviceName), text);
    QCOMPARE(check.resultLines(DeviceName), lines);
}

void TestUpgradePlan::componentProgress_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qlonglong>("bytesRead");
    QTest::addColumn<qlonglong>("totalBytes");
    QTest::addColumn<int>("barValue");
    QTest::addColumn<int>("barMaximum");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing to count") << "Video Processor" << 0ll << 0ll << 0 << 0
                                      << "Initializing Video Processor component upgrade...";
    QTest::newRow("under a tenth of a percent") << "Controller" << 999ll << 1000000ll << 0 << 0
                                                << "Initializing Controller component upgrade...";
    QTest::newRow("a tenth of a percent") << "Controller" << 1000ll << 1000000ll << 0 << 100
                                          << "Upgrading Controller component (1000 / 1000000)";
    QTest::newRow("halfway") << "Radio 1" << 50ll << 100ll << 50 << 100 << "Upgrading Radio 1 component (50 / 100)";
    // bytesRead x 100 is past 32 bits.
    QTest::newRow("large image") << "Radio" << 30000000ll << 40000000ll << 75 << 100
                                 << "Upgrading Radio component (30000000 / 40000000)";
    QTest::newRow("done") << "Storage" << 700ll << 700ll << 100 << 100 << "Upgrading Storage component (700 / 700)";
}

void TestUpgradePlan::componentProgress()
{
    QFETCH(QString, name);
    QFETCH(qlonglong, bytesRead);
    QFETCH(qlonglong, totalBytes);
    QFETCH(int, barValue);
    QFETCH(int, barMaximum);
    QFETCH(QString, text);

    const ComponentProgress row = ::componentProgress(name, bytesRead, totalBytes);
    QCOMPARE(row.barValue, barValue);
    QCOMPARE(row.barMaximum, barMaximum);
    QCOMPARE(row.text, text);
}

void TestUpgradePlan::totalProgress_data()
{
    QTest::addColumn<int>("doneBytes");
    QTest::addColumn<qlonglong>("bytesRead");
    QTest::addColumn<int>("totalBytes");
    QTest::addColumn<bool>("counted");
    QTest::addColumn<int>("barValue");
    QTest::addColumn<int>("barMaximum");
    QTest::addColumn<int>("rounded");
    QTest::addColumn<QString>("line");

    QTest::newRow("no batch total") << 0 << 500ll << 0 << false << 0 << 0 << 0 << "\n(Total upgrade progress: 0.0%)";
    QTest::newRow("first component, nothing yet")
        << 0 << 0ll << 1000 << true << 0 << 0 << 0 << "\n(Total upgrade progress: 0.0%)";
    // The bar truncates, the reported percentage rounds half away from zero.
    QTest::newRow("first component, an eighth")
        << 0 << 125ll << 1000 << true << 12 << 100 << 13 << "\n(Total upgrade progress: 12.5%)";
    QTest::newRow("middle component") << 1000 << 500ll << 3000 << true << 50 << 100 << 50
                                      << "\n(Total upgrade progress: 50.0%)";
    QTest::newRow("last component done") << 2000 << 1000ll << 3000 << true << 100 << 100 << 100
                                         << "\n(Total upgrade progress: 100.0%)";
    QTest::newRow("a third") << 0 << 1000ll << 3000 << true << 33 << 100 << 33 << "\n(Total upgrade progress: 33.3%)";
    QTest::newRow("past the total") << 3000 << 1500ll << 3000 << true << 150 << 100 << 150
                                    << "\n(Total upgrade progress: 150.0%)";
    // The sum and the product are past 32 bits.
    QTest::newRow("large batch") << 2000000000 << 1000000000ll << 2100000000 << true << 142 << 100 << 143
                                 << "\n(Total upgrade progress: 142.9%)";
}

void TestUpgradePlan::totalProgress()
{
    QFETCH(int, doneBytes);
    QFETCH(qlonglong, bytesRead);
    QFETCH(int, totalBytes);
    QFETCH(bool, counted);
    QFETCH(int, barValue);
    QFETCH(int, barMaximum);
    QFETCH(int, rounded);
    QFETCH(QString, line);

    const TotalProgress total = ::totalProgress(doneBytes, bytesRead, totalBytes);
    QCOMPARE(total.counted, counted);
    QCOMPARE(total.barValue, barValue);
    if (counted)
        QCOMPARE(total.barMaximum, barMaximum);
    QCOMPARE(total.roundedPercent, rounded);
    QCOMPARE(totalLine(total.percent), line);
}

void TestUpgradePlan::componentTexts_data()
{
    QTest::addColumn<qlonglong>("fileId");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("eventLabel");
    QTest::addColumn<QString>("successLine");
    QTest::addColumn<QString>("failureText");
    QTest::addColumn<QString>("failureLine");
    QTest::addColumn<bool>("stops");  // a cancel stops its write at the next piece
    QTest::addColumn<QString>("writtenLine");  // its write ended, the unit's version yet to confirm it
    QTest::addColumn<QString>("stoppedText");  // a cancel stopped it, after what was written before

    QTest::newRow("controller")
        << qlonglong(UpgradeRequestBits::Xmega) << int(RowXmega) << "Controller" << "Xmega"
        << "Upgrade Status - Controler firmware upgrade completed successfully.\n"
        << "Controller firmware upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - Controller firmware upgrade appears to have failed.\n" << false
        << "Upgrade Status - Controller firmware written, not yet confirmed by Vantrel device.\n"
        << "The Controller firmware upgrade was stopped before its end.";
    QTest::newRow("controller, tool route")
        << qlonglong(UpgradeRequestBits::XmegaDfu) << int(RowXmega) << "Controller" << "Xmega"
        << "Upgrade Status - Controler firmware upgrade completed successfully.\n"
        << "Controller firmware upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - Controller firmware upgrade appears to have failed.\n" << false
        << "Upgrade Status - Controller firmware written, not yet confirmed by Vantrel device.\n"
        << "The Controller firmware upgrade was stopped before its end.";
    QTest::newRow("video processor")
        << qlonglong(UpgradeRequestBits::Fpga) << int(RowFpga) << "Video Processor" << "FPGA"
        << "Upgrade Status - Video Processor firmware upgrade completed successfully.\n"
        << "Video Processor firmware upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - Video Processor firmware upgrade appears to have failed.\n" << true
        << "Upgrade Status - Video Processor firmware written, not yet confirmed by Vantrel device.\n"
        << "The Video Processor firmware upgrade was stopped before its end.";
    QTest::newRow("usb driver")
        << qlonglong(UpgradeRequestBits::Fx3) << int(RowFx3) << "USB Driver" << "FX3"
        << "Upgrade Status - USB Driver firmware upgrade completed successfully.\n"
        << "USB Driver firmware upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - USB Driver firmware upgrade appears to have failed.\n" << true
        << "Upgrade Status - USB Driver firmware written, not yet confirmed by Vantrel device.\n"
        << "The USB Driver firmware upgrade was stopped before its end.";
    QTest::newRow("radio 1")
        << qlonglong(UpgradeRequestBits::App) << int(RowMiranoApp) << "Radio 1" << "MiranoApp"
        << "Upgrade Status - Radio 1 firmware upgrade completed successfully.\n"
        << "Radio 1 firmware upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - Radio 1 firmware upgrade appears to have failed.\n" << true
        << "Upgrade Status - Radio 1 firmware written, not yet confirmed by Vantrel device.\n"
        << "The Radio 1 firmware upgrade was stopped before its end.";
    QTest::newRow("radio 2")
        << qlonglong(UpgradeRequestBits::Mac) << int(RowMiranoMac) << "Radio 2" << "MiranoMac"
        << "Upgrade Status - Radio 2 firmware upgrade completed successfully.\n"
        << "Radio 2 firmware upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - Radio 2 firmware upgrade appears to have failed.\n" << true
        << "Upgrade Status - Radio 2 firmware written, not yet confirmed by Vantrel device.\n"
        << "The Radio 2 firmware upgrade was stopped before its end.";
    QTest::newRow("radio")
        << qlonglong(UpgradeRequestBits::Dual) << int(RowMiranoDual) << "Radio" << "MiranoDual"
        << "Upgrade Status - Radio firmware upgrade completed successfully.\n"
        << "Radio firmware upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - Radio firmware upgrade appears to have failed.\n" << false
        << "Upgrade Status - Radio firmware written, not yet confirmed by Vantrel device.\n"
        << "The Radio firmware upgrade was stopped before its end.";
    QTest::newRow("storage")
        << qlonglong(UpgradeRequestBits::Storage) << int(RowStorage) << "Storage" << "MiranoStorage"
        << "Upgrade Status - Storage upgrade completed successfully.\n"
        << "Storage upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - Storage upgrade appears to have failed.\n" << true
        << "Upgrade Status - Storage written, not yet confirmed by Vantrel device.\n"
        << "The Storage upgrade was stopped before its end.";
    QTest::newRow("ble")
        << qlonglong(UpgradeRequestBits::Ble) << int(RowBle) << "BLE" << "BLE"
        << "Upgrade Status - BLE upgrade completed successfully.\n"
        << "BLE upgrade appears to have failed.\n Please try again."
        << "Upgrade Status - BLE upgrade appears to have failed.\n" << true
        << "Upgrade Status - BLE written, not yet confirmed by Vantrel device.\n"
        << "The BLE upgrade was stopped before its end.";
    // Reports without a component of their own.
    QTest::newRow("reconnect failed")
        << qlonglong(UpgradeRequestBits::ReconnectFailed) << -1 << "" << "" << "" << "" << "" << false << "" << "";
    QTest::newRow("radio restart")
        << qlonglong(UpgradeRequestBits::RadioRestart) << -1 << "" << "" << "" << "" << "" << false << "" << "";
    QTest::newRow("several at once")
        << qlonglong(UpgradeRequestBits::Xmega | UpgradeRequestBits::Fpga) << -1 << "" << "" << "" << "" << "" << false << "" << "";
}

void TestUpgradePlan::componentTexts()
{
    QFETCH(qlonglong, fileId);
    QFETCH(int, row);
    QFETCH(QString, name);
    QFETCH(QString, eventLabel);
    QFETCH(QString, successLine);
    QFETCH(QString, failureText);
    QFETCH(QString, failureLine);
    QFETCH(bool, stops);
    QFETCH(QString, writtenLine);
    QFETCH(QString, stoppedText);

    const ComponentTexts* c = componentForBit(fileId);
    if (row < 0) {
        QCOMPARE(c, static_cast<const ComponentTexts*>(nullptr));
        return;
    }
    QVERIFY(c);
    QCOMPARE(qlonglong(c->bit), fileId);
    QCOMPARE(c->row, row);
    QCOMPARE(QString::fromLatin1(c->name), name);
    QCOMPARE(QString::fromLatin1(c->eventLabel), eventLabel);
    QCOMPARE(c->successLine(), successLine);
    QCOMPARE(c->failureText(), failureText);
    QCOMPARE(c->failureLine(), failureLine);
    QCOMPARE(c->stopsOnCancel, stops);
    QCOMPARE(c->writtenLine(DeviceName), writtenLine);
    QCOMPARE(c->stoppedText(), stoppedText);
}

QTEST_GUILESS_MAIN(TestUpgradePlan)
#include "tst_upgradeplan.moc"
