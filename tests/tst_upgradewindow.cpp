// Firmware upgrades from the window: the launch rules of both Upgrade buttons, the
// progress texts, the notices, and whole batches on the simulated unit.

#include "dfustandin.h"
#include "firmwarepackage.h"
#include "firmwarepackageinfo.h"
#include "linklibrary.h"
#include "originapyloresetlupdatedialog.h"
#include "platform.h"
#include "pylomodels.h"
#include "reconnectusbcabledialog.h"
#include "testhttpserver.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <atomic>

using namespace sim;

namespace {

constexpr quint32 Corvid4kTx = 2521u * 100000u + 42;  // controller, video processor and BLE

const QString CloseQuestion = QStringLiteral(
    "A firmware upgrade is in progress. If you close now, the unit may need the upgrade again. Close anyway?");
const QString WaitQuestion = QStringLiteral(
    "Waiting for Vantrel device to report its new firmware versions. If you close now, the upgrade's result is not "
    "shown. Close anyway?");
// A video processor write that a cancel stopped at its next piece.
const QString StoppedText =
    QStringLiteral("Firmware upgrade cancelled: the Video Processor firmware upgrade was stopped before its end.");
const QString LoadRefused = QStringLiteral("Error - Cannot load a firmware file while an upgrade is in progress!");
const QString LoadRefusedWhileWaiting = QStringLiteral(
    "Error - Cannot load a firmware file while waiting for the Vantrel device to report its firmware versions!");
const QString VersionWait = QStringLiteral("Waiting for Vantrel device to restart and report its firmware versions...");
// The controller's write has ended; the version the unit reports is to say whether it took.
const QString ControllerWritten =
    QStringLiteral("Upgrade Status - Controller firmware written, not yet confirmed by Vantrel device.\n");
const QString ControllerUpgraded = QStringLiteral("Upgrade Status - Controler firmware upgrade completed successfully.\n");
const QString LateForTheController =
    QStringLiteral("The cancel came too late for the Controller firmware upgrade: it ran to its end.");
const QStringList ConsoleLoadWords{"loadfilexmega", "loadfilefpga",  "loadfilefx3",     "loadfileapp",
                                   "loadfilemac",   "loadfileradio", "loadfilestorage", "loadfileble"};

constexpr quint32 Glint4kTx = 1856u * 100000u + 7;  // controller and BLE, no video processor
constexpr quint32 ConsoleOnlyRx = 907u * 100000u + 7;  // controller, USB driver, video processor; no package fits it

struct Member {
    QString name;
    QByteArray data;
};

// A package for `model` (all revisions) with the given components ("xmega", "fpga", ...),
// each as version and member name; members listed separately so one can be left out.
QByteArray makePackage(const QList<QPair<QString, QString>>& offered, const QList<Member>& members,
                       int model = 2521)
{
    QByteArray components;
    for (const auto& c : offered) {
        if (!components.isEmpty())
            components += ',';
        components += "\"" + c.first.toUtf8() + "\":{\"version\":\"" + c.second.toUtf8() + "\",\"filename\":\""
            + c.first.toUtf8() + ".bin\"}";
    }
    const QByteArray json = R"({"packagetype":"upgrade","packageversion":"3.0.0",")" + QByteArray::number(model)
        + R"(":{"@-Z":{)" + components + "}}}";
    QList<PackageRecord> records{{1, QStringLiteral("packageinfo.json"), json}};
    int id = 2;
    for (const Member& m : members)
        records.append({id++, m.name, m.data});
    QByteArray out;
    if (!buildFirmwarePackage(QStringLiteral("mulbero"), records, out, 1, 1))
        qFatal("package not built");
    return out;
}

QCheckBox* rowBox(Ui_updatesdialog* ui, int tableRow)
{
    QWidget* cell = ui->tableWidget->cellWidget(tableRow, 3);
    return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

QProgressBar* rowBar(Ui_updatesdialog* ui, int tableRow)
{
    return ui->tableWidget->cellWidget(tableRow, 4)->findChild<QProgressBar*>();
}

QProgressDialog* sharedDialog(updatesdialog* window)
{
    return window->findChildren<QProgressDialog*>().first();
}

bool unitShown(WindowHarness& h)
{
    return h.waitFor([&] { return h.window->form()->tableWidget->item(0, 1)->text() == "1.6"; });
}

} // namespace

class TestUpgradeWindow : public QObject
{
    Q_OBJECT

private slots:
    void advancedLaunchRefusals_data();
    void advancedLaunchRefusals();
    void wizardWithNothingToDo();
    void progressTexts_data();
    void progressTexts();
    void userActionNotices();
    void directionsAreMadeOnceAndCancelTheUpgrade();
    void failureTexts_data();
    void failureTexts();
    void controllerAndVideoProcessorEndToEnd();
    void refusalMidTransfer();
    void failureLogNamesItsStep_data();
    void failureLogNamesItsStep();
    void bootloaderFailureNamesItsStep_data();
    void bootloaderFailureNamesItsStep();
    void cancelDuringTheVideoProcessor();
    void cancelDuringTheControllerImageComesTooLate_data();
    void cancelDuringTheControllerImageComesTooLate();
    void cancelWhileTheUnitRestarts();
    void cancelWhileWaitingForTheBootloader();
    void noSecondLaunchWhileABatchRuns_data();
    void noSecondLaunchWhileABatchRuns();
    void closingTheStatusDialogCancels_data();
    void closingTheStatusDialogCancels();
    void closingTheWindowDuringAnUpgradeAsks_data();
    void closingTheWindowDuringAnUpgradeAsks();
    void closingTheFrameDuringAWriteAsks_data();
    void closingTheFrameDuringAWriteAsks();
    void wizardRequestsWhatDiffers();
    void panelNamesOnlyWhatIsRequested();
    void wizardRequestsNothingTheUnitLacks();
    void slotsStartNothingWhileTheirButtonIsDisabled_data();
    void slotsStartNothingWhileTheirButtonIsDisabled();
    void resultAfterTheUnitIsBack_data();
    void resultAfterTheUnitIsBack();
    void resultWaitIsShownAndClosingAsks();
    void staleQuestionsCloseThemselves_data();
    void staleQuestionsCloseThemselves();
    void cancelAskedDuringTheControllerWrite_data();
    void cancelAskedDuringTheControllerWrite();
    void cancelSaysWhatWasWrittenBefore_data();
    void cancelSaysWhatWasWrittenBefore();
    void failureSaysWhatWasWrittenBefore_data();
    void failureSaysWhatWasWrittenBefore();
    void waitNotesSayWhatIsAwaited_data();
    void waitNotesSayWhatIsAwaited();
    void unitBackAfterTheWaitEnded_data();
    void unitBackAfterTheWaitEnded();
    void stepOneShowsTheWait_data();
    void stepOneShowsTheWait();
    void wholeRoad_data();
    void wholeRoad();
};

void TestUpgradeWindow::advancedLaunchRefusals_data()
{
    QTest::addColumn<bool>("attach");
    QTest::addColumn<bool>("load");
    QTest::addColumn<bool>("blankVideoProcessor");
    QTest::addColumn<QList<int>>("checkRows");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QTest::newRow("no unit") << false << false << false << QList<int>{} << "Upgrade Status"
                             << "Error - Vantrel device is not connected!";
    QTest::newRow("no package") << true << false << false << QList<int>{} << "Upgrade Status"
                                << "Error - The firmware file is not loaded!";
    QTest::newRow("nothing checked") << true << true << false << QList<int>{} << "Upgrade Status"
                                     << "Error - No upgrades have been checked!";
    QTest::newRow("controller before an empty video processor")
        << true << true << true << QList<int>{0} << "Upgrade Warning"
        << "Error - Please upgrade the Video Processor component before the Radio component!";
    // The video processor's member is missing: nothing may be requested, the controller neither.
    QTest::newRow("a member missing") << true << true << false << QList<int>{0, 1} << "Upgrade Fault"
                                      << "Error - There is no upgrade file for the Video Processor!";
}

void TestUpgradeWindow::advancedLaunchRefusals()
{
    QFETCH(bool, attach);
    QFETCH(bool, load);
    QFETCH(bool, blankVideoProcessor);
    QFETCH(QList<int>, checkRows);
    QFETCH(QString, title);
    QFETCH(QString, text);

    WindowHarness h;
    SimUnit* unit = nullptr;
    if (attach) {
        ControllerState state;
        state.serial = Corvid4kTx;
        if (blankVideoProcessor)
            state.videoProcessorVersion[0] = state.videoProcessorVersion[1] = state.videoProcessorVersion[2] = 0;
        unit = h.bus.addController(state);
    }
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    if (attach)
        QVERIFY(unitShown(h));
    if (load) {
        QVERIFY(h.window->loadFirmwarePackage(
            makePackage({{"xmega", "1.7"}, {"fpga", "2.3.0"}}, {{"xmega.bin", QByteArray(300, 'x')}}), false));
        for (int row : checkRows)
            rowBox(ui, row)->setChecked(true);
    }
    if (unit)
        unit->clearLogs();
    ui->upgradeBtn->setEnabled(true);
    ui->upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().title, title);
    QCOMPARE(h.answerer.boxes.first().text, text);
    QTest::qWait(100);
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
    if (unit)
        QVERIFY(!unit->commands().contains(20));  // no batch began
    QVERIFY(!sharedDialog(h.window.get())->isVisible());
}

void TestUpgradeWindow::wizardWithNothingToDo()
{
    WindowHarness h;
    h.bus.addController(Corvid4kTx);  // controller 1.6, video processor 2.2.0
    h.start();
    QVERIFY(unitShown(h));
    QVERIFY(h.window->loadFirmwarePackage(makePackage({{"xmega", "1.6"}, {"fpga", "2.2.0"}},
                                                      {{"xmega.bin", QByteArray(300, 'x')}, {"fpga.bin", QByteArray(512, 'f')}}),
                                          false));
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(ui->s2_pyloDeviceFwInfoLabel->text().contains("Device firmware is already up-to-date..."));
    ui->s2_upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("There are no component upgrades available!"));
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
}

void TestUpgradeWindow::progressTexts_data()
{
    QTest::addColumn<qlonglong>("read");
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<int>("fileId");
    QTest::addColumn<int>("tableRow");
    QTest::addColumn<int>("barMaximum");
    QTest::addColumn<int>("barValue");
    QTest::addColumn<QString>("label");

    const QString none = QStringLiteral("\n(Total upgrade progress: 0.0%)");
    QTest::newRow("nothing announced") << 0LL << 0LL << 2 << 1 << 0 << 0
                                       << "Initializing Video Processor component upgrade..." + none;
    QTest::newRow("below a tenth of a percent") << 1LL << 2000LL << 4 << 2 << 0 << 0
                                                << "Initializing USB Driver component upgrade..." + none;
    QTest::newRow("half way") << 500LL << 1000LL << 4 << 2 << 100 << 50 << "Upgrading USB Driver component (500 / 1000)" + none;
    QTest::newRow("the tool's route") << 3LL << 4LL << 0x40 << 0 << 100 << 75 << "Upgrading Controller component (3 / 4)" + none;
    QTest::newRow("restart marker") << 0LL << 0LL << 0x100 << -1 << 0 << 0 << none;
}

void TestUpgradeWindow::progressTexts()
{
    QFETCH(qlonglong, read);
    QFETCH(qlonglong, total);
    QFETCH(int, fileId);
    QFETCH(int, tableRow);
    QFETCH(int, barMaximum);
    QFETCH(int, barValue);
    QFETCH(QString, label);

    WindowHarness h;
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    h.window->upgradeProgess(read, total, fileId);
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->labelText(), label);
    if (tableRow >= 0) {
        QCOMPARE(rowBar(ui, tableRow)->maximum(), barMaximum);
        QCOMPARE(rowBar(ui, tableRow)->value(), barValue);
    }
}

void TestUpgradeWindow::userActionNotices()
{
    WindowHarness h;
    h.start();
    QProgressDialog* dialog = sharedDialog(h.window.get());

    const PyloModelInfo receiver{725, 72500001u, 1};
    h.window->worker()->setModelInfo(&receiver, true);
    h.window->upgradeProgess(-1, 4096, 0x40);
    auto* directions = h.window->findChild<OriginaPyloResetlUpdateDialog*>();
    QVERIFY(directions && directions->isVisible());
    QVERIFY(!dialog->isVisible());
    QVERIFY(!directions->findChild<QLabel*>("sdi300rxLabel")->isHidden());
    QVERIFY(directions->findChild<QLabel*>("sdi2ktxLabel")->isHidden());
    QVERIFY(dialog->labelText().startsWith("USER ACTION REQUIRED!\nPlease power cycle Vantrel device"));

    // A negative count of another component is only progress.
    h.window->upgradeProgess(-1, 4096, 0x2);
    QVERIFY(!directions->isVisible());
    QVERIFY(dialog->isVisible());

    // The reconnect notice only for that receiver on that system.
    const PyloModelInfo sdiReceiver{769, 76900001u, 1};
    h.window->worker()->setModelInfo(&sdiReceiver, true);
    h.window->upgradeProgess(0, 0, 0x100);
    // Made when it is first shown.
    QVERIFY(!h.window->findChild<reconnectUSBcableDialog*>());
    setWindows8FamilyForTesting(true);
    h.window->upgradeProgess(0, 0, 0x100);
    setWindows8FamilyForTesting(false);
    auto* reconnect = h.window->findChild<reconnectUSBcableDialog*>();
    QVERIFY(reconnect && reconnect->isVisible());
    QVERIFY(!dialog->isVisible());
    h.window->upgradeProgess(10, 100, 0x8);
    QVERIFY(!reconnect->isVisible());
    QVERIFY(dialog->isVisible());
}

// Made the first time they are needed, with what they need: their Close still gives
// up the upgrade, the second time they are shown as the first.
void TestUpgradeWindow::directionsAreMadeOnceAndCancelTheUpgrade()
{
    WindowHarness h;
    h.start();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(!h.window->findChild<OriginaPyloResetlUpdateDialog*>());
    const PyloModelInfo transmitter{720, 72000001u, 1};
    h.window->worker()->setModelInfo(&transmitter, true);

    h.window->upgradeProgess(-1, 4096, 0x40);
    auto* directions = h.window->findChild<OriginaPyloResetlUpdateDialog*>();
    QVERIFY(directions && directions->isVisible());
    h.window->upgradeProgess(10, 100, 0x8);
    QVERIFY(!directions->isVisible());
    h.window->upgradeProgess(-1, 4096, 0x40);
    QCOMPARE(h.window->findChildren<OriginaPyloResetlUpdateDialog*>(), QList<OriginaPyloResetlUpdateDialog*>{directions});
    QVERIFY(directions->isVisible());

    directions->findChild<QPushButton*>("closeButton")->click();
    QVERIFY(!directions->isVisible());
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->labelText(), QStringLiteral("Canceling upgrade...\nPlease wait..."));
}

void TestUpgradeWindow::failureTexts_data()
{
    QTest::addColumn<qlonglong>("fileId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");

    QTest::newRow("controller") << 0x1LL << "Controller firmware upgrade appears to have failed.\n Please try again."
                                << "Upgrade Status - Controller firmware upgrade appears to have failed.\n";
    QTest::newRow("controller by the tool") << 0x40LL << "Controller firmware upgrade appears to have failed.\n Please try again."
                                            << "Upgrade Status - Controller firmware upgrade appears to have failed.\n";
    QTest::newRow("radio 2") << 0x10LL << "Radio 2 firmware upgrade appears to have failed.\n Please try again."
                             << "Upgrade Status - Radio 2 firmware upgrade appears to have failed.\n";
    QTest::newRow("storage") << 0x20LL << "Storage upgrade appears to have failed.\n Please try again."
                             << "Upgrade Status - Storage upgrade appears to have failed.\n";
    QTest::newRow("reconnect") << 0x80LL << "Failed to reconnect during/following firmware upgrade. Please try again if necessary."
                               << "";
    // A lost link answers every pending component at once; the user still hears of it.
    QTest::newRow("several at once") << 0x3LL
                                     << "Firmware upgrade was interrupted because Vantrel device was disconnected.\n Please try again."
                                     << "Upgrade Status - Firmware upgrade was interrupted by a lost connection.\n";
}

void TestUpgradeWindow::failureTexts()
{
    QFETCH(qlonglong, fileId);
    QFETCH(QString, text);
    QFETCH(QString, line);

    WindowHarness h;
    h.start();
    h.window->upgradeProgess(0, 0, 0x2);  // the dialog is up
    h.window->upgradeFinished(false, fileId);
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text, text);
    if (line.isEmpty())
        QVERIFY(!h.statusLog().contains("Upgrade Status"));
    else
        QVERIFY(h.statusLog().endsWith(line));
    QVERIFY(!sharedDialog(h.window.get())->isVisible());
}

namespace {

// 4 KiB of video processor data followed by two blank blocks that are never sent.
QByteArray videoProcessorImage()
{
    QByteArray image;
    for (int i = 0; i < 4096; ++i)
        image.append(char(i * 7 + 1));
    return image + QByteArray(512, char(0xFF));
}

// Bytes that compress no better than a real controller image, so a large one still
// makes a package the loader takes.
QByteArray controllerImage(int size = 2000)
{
    QByteArray image;
    quint32 x = 5;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        image.append(char(x >> 24));
    }
    return image;
}

// A unit and a package offering a newer controller and video processor.
SimUnit* attachAndLoad(WindowHarness& h, const QByteArray& controller = controllerImage())
{
    SimUnit* unit = h.bus.addController(Corvid4kTx);
    unit->setRestartOnUpgradeEnd(true, 500);
    unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    unit->setVersionAfterImage(ImageComponent::VideoProcessor, QByteArray::fromHex("020300"));
    h.start();
    if (!unitShown(h))
        return nullptr;
    if (!h.window->loadFirmwarePackage(makePackage({{"xmega", "1.7"}, {"fpga", "2.3.0"}},
                                                   {{"xmega.bin", controller}, {"fpga.bin", videoProcessorImage()}}),
                                       false))
        return nullptr;
    return unit;
}

// A unit shown with a package offering a newer controller alone; after the controller's
// write it stays away until the test plugs it in again. `versionAfter` (empty: none set)
// is what it reports then.
SimUnit* attachUnitThatStaysAway(WindowHarness& h, const QByteArray& versionAfter = {})
{
    SimUnit* unit = h.bus.addController(Glint4kTx);
    unit->setRestartOnUpgradeEnd(true, -1);
    if (!versionAfter.isEmpty())
        unit->setVersionAfterImage(ImageComponent::Controller, versionAfter);
    h.start();
    if (!unitShown(h))
        return nullptr;
    if (!h.window->loadFirmwarePackage(makePackage({{"xmega", "1.7"}}, {{"xmega.bin", controllerImage()}}, 1856), false))
        return nullptr;
    return unit;
}

// Starts an upgrade of the video processor alone, written slowly enough to act while it
// runs; the status dialog once it says so, or null.
QProgressDialog* startSlowVideoProcessorUpgrade(WindowHarness& h, SimUnit* unit)
{
    unit->withImageSessions([](ImageSessions& s) { s.component(ImageComponent::VideoProcessor).pieceDelayMs = 500; });
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 1)->setChecked(true);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    if (!h.waitFor([&] { return dialog->labelText().startsWith("Upgrading Video Processor component"); }, 60000))
        return nullptr;
    return dialog;
}

// The unit stands still at the `nth` piece of an image: the piece's answer waits on the
// clock, which stands still from that piece until the test releases it. `held` is set then.
void holdAtPiece(WindowHarness& h, SimUnit* unit, ImageComponent component, int nth, std::atomic<bool>* held)
{
    unit->withImageSessions([component](ImageSessions& s) { s.component(component).pieceDelayMs = 20; });
    unit->onFrame(component == ImageComponent::Controller ? 18 : 34, nth, [&h, held] {
        h.clock.hold();
        held->store(true);
    });
}

// A batch of the controller, then the video processor, stands still where `during` says:
// the restart after the controller ("restart"), the video processor's write ("fpga") or the
// controller's. Returns the progress label shown there.
QString holdTheBatch(WindowHarness& h, SimUnit* unit, const QString& during, std::atomic<bool>* held)
{
    if (during == QLatin1String("restart")) {
        unit->onNextRestart([&h, held] {
            h.clock.hold();
            held->store(true);
        });
        return QStringLiteral("Initializing next upgrade phase");
    }
    if (during == QLatin1String("fpga")) {
        holdAtPiece(h, unit, ImageComponent::VideoProcessor, 10, held);
        return QStringLiteral("Upgrading Video Processor component");
    }
    holdAtPiece(h, unit, ImageComponent::Controller, 10, held);
    return QStringLiteral("Upgrading Controller component");
}

} // namespace

void TestUpgradeWindow::controllerAndVideoProcessorEndToEnd()
{
    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(true);
    const quint32 link = h.window->worker()->linkNumber();
    QVERIFY(link != PyloCommsThread::AnyLink);
    // The unit stands at the first piece until the requests have been read.
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::Controller, 1, &held);
    ui->upgradeBtn->click();
    // The requests name the unit's link, so no other unit takes them.
    QCOMPARE(h.window->worker()->pendingUpgradeLink(), link);
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Firmware Upgrade Status"));
    QVERIFY(h.statusLog().contains("Upgrade Status - upgrade process has started.\n"));
    QVERIFY(h.waitFor([&] { return held.load(); }, 60000));
    h.clock.release();

    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade completed successfully."));
    QVERIFY(!dialog->isVisible());
    const QString log = h.statusLog();
    QVERIFY(log.contains("Upgrade Status - Controler firmware upgrade completed successfully.\n"));
    QVERIFY(log.indexOf("Controler firmware upgrade completed") < log.indexOf("Video Processor firmware upgrade completed"));
    QVERIFY(log.contains("Upgrade Status - Firmware upgrade completed successfully.\n"));

    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
    QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), videoProcessorImage().left(4096));
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    QCOMPARE(settings.value("Settings/FPGAFirmwareSize").toInt(), 4096);
    QCOMPARE(rowBar(ui, 0)->value(), 100);
    QCOMPARE(rowBar(ui, 1)->value(), 100);

    // The unit restarts and comes back with what was written.
    QVERIFY(h.waitFor([&] { return ui->tableWidget->item(0, 1)->text() == "1.7"; }, 60000));
    QVERIFY(h.waitFor([&] { return ui->tableWidget->item(1, 1)->text() == "2.3.0"; }, 60000));
}

void TestUpgradeWindow::refusalMidTransfer()
{
    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    CommandRule refuse;
    refuse.kind = CommandRule::Status;
    refuse.status = 1;
    refuse.after = 20;
    refuse.times = 1;
    unit->script(34, refuse);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 1)->setChecked(true);
    ui->upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text,
             QStringLiteral("Video Processor firmware upgrade appears to have failed.\n Please try again."));
    QVERIFY(h.statusLog().contains("Upgrade Status - Video Processor firmware upgrade appears to have failed.\n"));
    QVERIFY(!sharedDialog(h.window.get())->isVisible());
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
}

void TestUpgradeWindow::failureLogNamesItsStep_data()
{
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<int>("command");  // -1: nothing scripted, the unit never comes back from its restart
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("line");  // empty: the box has no line of its own
    QTest::addColumn<QString>("step");

    const QString controllerBox = QStringLiteral("Controller firmware upgrade appears to have failed.\n Please try again.");
    const QString controllerLine = QStringLiteral("Upgrade Status - Controller firmware upgrade appears to have failed.\n");
    const QString videoBox = QStringLiteral("Video Processor firmware upgrade appears to have failed.\n Please try again.");
    const QString videoLine = QStringLiteral("Upgrade Status - Video Processor firmware upgrade appears to have failed.\n");
    const int silence = CommandRule::Silence;
    const int status = CommandRule::Status;
    QTest::newRow("controller start unanswered") << QList<int>{0} << 17 << silence << 0 << 0 << controllerBox
                                                 << controllerLine << "Controller: start not answered\n";
    QTest::newRow("controller's third piece unanswered") << QList<int>{0} << 18 << silence << 0 << 2 << controllerBox
                                                         << controllerLine << "Controller: piece at 0x000072 not answered\n";
    QTest::newRow("controller image refused at its end") << QList<int>{0} << 19 << status << 1 << 0 << controllerBox
                                                         << controllerLine << "Controller: end refused (status 0x01)\n";
    QTest::newRow("video processor erase refused") << QList<int>{1} << 33 << status << 1 << 0 << videoBox << videoLine
                                                   << "Video processor: erase refused (status 0x01)\n";
    QTest::newRow("video processor's 21st piece refused") << QList<int>{1} << 34 << status << 1 << 20 << videoBox << videoLine
                                                          << "Video processor: piece at 0x000474 refused (status 0x01)\n";
    QTest::newRow("video processor image refused at its end") << QList<int>{1} << 35 << status << 2 << 0 << videoBox
                                                              << videoLine << "Video processor: end refused (status 0x02)\n";
    // The controller was written: the result waits for the unit, then says it could not
    // be confirmed before it names the failure.
    QTest::newRow("no unit after the controller's restart")
        << QList<int>{0, 1} << -1 << 0 << 0 << 0
        << "Firmware upgrade failed: 0 of 2 components upgraded.\nController firmware upgrade could not be confirmed: "
           "Vantrel device did not report its version.\nFailed to reconnect during/following firmware upgrade. Please "
           "try again if necessary."
        << "" << "Controller: not back after its restart (9 tries)\n";
}

// The box keeps its text; the status log names the step that failed, and why, after
// the box's own line.
void TestUpgradeWindow::failureLogNamesItsStep()
{
    QFETCH(QList<int>, rows);
    QFETCH(int, command);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(int, after);
    QFETCH(QString, box);
    QFETCH(QString, line);
    QFETCH(QString, step);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    if (command < 0) {
        unit->setRestartOnUpgradeEnd(true, -1);
    } else {
        CommandRule rule;
        rule.kind = CommandRule::Kind(kind);
        rule.status = quint8(status);
        rule.after = after;
        rule.times = 1;
        unit->script(quint8(command), rule);
    }
    Ui_updatesdialog* ui = h.window->form();
    for (int row : rows)
        rowBox(ui, row)->setChecked(true);
    ui->upgradeBtn->click();
    if (command < 0) {
        QVERIFY(h.waitFor([&] { return h.statusLog().contains("Upgrade Status - Waiting for Vantrel device to report its "
                                                              "new firmware versions.\n"); }, 60000));
        QVERIFY(h.answerer.boxes.isEmpty());
        // The wait's end, without sitting it out.
        auto* wait = h.window->findChild<QTimer*>(QStringLiteral("upgradeVersionCheckTimer"));
        QVERIFY(wait && wait->isActive());
        wait->start(0);
    }
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().text, box);
    QVERIFY(h.waitFor([&] { return h.statusLog().contains(line + step); }));
    const QString log = h.statusLog();
    QVERIFY2(log.contains(line + step), qPrintable(log.right(400)));
    QCOMPARE(log.count(step), 1);
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
}

void TestUpgradeWindow::bootloaderFailureNamesItsStep_data()
{
    QTest::addColumn<bool>("toolThere");
    QTest::addColumn<QByteArray>("variable");  // of the tool's stand-in
    QTest::addColumn<QString>("step");

    QTest::newRow("no tool") << false << QByteArray() << "Controller bootloader: dfu-programmer not found\n";
    QTest::newRow("erase exits with 3") << true << QByteArray("DFU_STANDIN_EXIT_ERASE=3")
                                        << "Controller bootloader: dfu-programmer exited with 3 (erase)\n";
    QTest::newRow("flash crashes") << true << QByteArray("DFU_STANDIN_CRASH_FLASH=1")
                                   << "Controller bootloader: dfu-programmer crashed (flash)\n";
}

void TestUpgradeWindow::bootloaderFailureNamesItsStep()
{
    QFETCH(bool, toolThere);
    QFETCH(QByteArray, variable);
    QFETCH(QString, step);

    DfuStandIn tool(toolThere ? DfuStandIn::Runs : DfuStandIn::Missing);
    if (!variable.isEmpty())
        tool.set(variable.left(variable.indexOf('=')), QString::fromLatin1(variable.mid(variable.indexOf('=') + 1)));
    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    // An early model goes through its bootloader, which the user brings up as the worker
    // starts waiting for it.
    const PyloModelInfo early{720, Corvid4kTx, 1};
    h.window->worker()->setModelInfo(&early, true);
    QObject::connect(h.window->worker(), &PyloCommsThread::upgradeProgess, h.window->worker(),
                     [unit](qlonglong done, qlonglong, int id) {
                         if (id == int(UpgradeRequestBits::XmegaDfu) && done < 0)
                             unit->reenumerate(100, Identity::DfuBootloader);
                     }, Qt::DirectConnection);
    rowBox(h.window->form(), 0)->setChecked(true);
    h.window->form()->upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text,
             QStringLiteral("Controller firmware upgrade appears to have failed.\n Please try again."));
    const QString log = h.statusLog();
    QVERIFY2(log.contains("Upgrade Status - Controller firmware upgrade appears to have failed.\n" + step),
             qPrintable(log.right(400)));
}

void TestUpgradeWindow::cancelDuringTheVideoProcessor()
{
    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::VideoProcessor, 10, &held);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(true);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return held && dialog->labelText().startsWith("Upgrading Video Processor component"); }, 60000));
    QPushButton* cancel = dialog->findChild<QPushButton*>();
    QVERIFY(cancel && cancel->isVisible());
    // Halfway through a write the user is asked first, as the window's close asks.
    h.answerer.questionButton = QMessageBox::Yes;
    cancel->click();
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("question"));
    QCOMPARE(h.answerer.boxes.first().text, CloseQuestion);
    QCOMPARE(dialog->labelText(), QStringLiteral("Canceling upgrade...\nPlease wait..."));
    h.clock.release();
    QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() == 2; }, 60000));
    // Stopped because it was asked to: the result says so, not that the write failed,
    // after what was upgraded before it.
    const QString stopped = QStringLiteral("The Video Processor firmware upgrade was stopped before its end.");
    QCOMPARE(h.answerer.boxes.at(1).kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.at(1).text, "Firmware upgrade cancelled: 1 of 2 components upgraded.\n" + stopped
                                              + "\nVantrel device may need the upgrade again.");
    QVERIFY(!dialog->isVisible());
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Upgrade Status - " + stopped + "\n"); }));
    QVERIFY(!h.statusLog().contains("Video Processor firmware upgrade appears to have failed"));
    // The piece it was on was the last.
    QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), videoProcessorImage().left(10 * 57));
}

void TestUpgradeWindow::cancelDuringTheControllerImageComesTooLate_data()
{
    QTest::addColumn<bool>("withVideoProcessor");
    QTest::addColumn<QString>("count");
    QTest::newRow("the video processor after it") << true << "1 of 2";
    QTest::newRow("the controller alone") << false << "1 of 1";
}

// The controller's write runs to its end whatever the user says: the dialog says so,
// nothing after it starts, and the result says the cancel came too late.
void TestUpgradeWindow::cancelDuringTheControllerImageComesTooLate()
{
    QFETCH(bool, withVideoProcessor);
    QFETCH(QString, count);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::Controller, 10, &held);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(withVideoProcessor);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return held && dialog->labelText().startsWith("Upgrading Controller component"); }, 60000));
    h.answerer.questionButton = QMessageBox::Yes;
    dialog->findChild<QPushButton*>()->click();
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().text, CloseQuestion);
    const QString notice = QStringLiteral(
        "Canceling upgrade...\nThe Controller firmware upgrade cannot stop and runs to its end.\nPlease wait...");
    QCOMPARE(dialog->labelText(), notice);
    // Each label the write's progress leaves, seen the moment it is set.
    QStringList labels;
    QObject probe;
    connect(h.window->worker(), &PyloCommsThread::upgradeProgess, &probe,
            [&] { labels << dialog->labelText(); }, Qt::QueuedConnection);
    h.clock.release();

    QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() == 2; }, 60000));
    QVERIFY(!labels.isEmpty());
    QCOMPARE(labels.filter(notice).size(), labels.size());
    const QString late = QStringLiteral("The cancel came too late for the Controller firmware upgrade: it ran to its end.");
    QCOMPARE(h.answerer.boxes.at(1).kind, QStringLiteral("information"));
    QCOMPARE(h.answerer.boxes.at(1).text, "Firmware upgrade cancelled: " + count + " components upgraded.\n" + late);
    QVERIFY(!dialog->isVisible());
    const QString log = h.statusLog();
    QVERIFY(log.contains("Upgrade Status - " + late + "\n" + ControllerUpgraded
                         + "Upgrade Status - Firmware upgrade cancelled: " + count + " components upgraded.\n"));
    QVERIFY(!log.contains(QStringLiteral("Upgrade Status - Firmware upgrade completed successfully.\n")));
    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
    QVERIFY(!unit->commands().contains(33));
}

void TestUpgradeWindow::cancelWhileTheUnitRestarts()
{
    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    // The unit stays away after the controller image until the test plugs it in again,
    // and the worker's reconnect tries stand still meanwhile.
    unit->setRestartOnUpgradeEnd(true, -1);
    unit->onNextRestart([&] { h.clock.hold(); });
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(true);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return dialog->labelText().startsWith("Initializing next upgrade phase"); }, 60000));
    QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }));
    dialog->findChild<QPushButton*>()->click();
    unit->setRestartOnUpgradeEnd(true, 500);
    unit->plug();
    h.clock.release();

    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade cancelled: 1 of 2 components upgraded."));
    QVERIFY(h.waitFor([&] {
        return h.statusLog().endsWith("Upgrade Status - Firmware upgrade cancelled: 1 of 2 components upgraded.\n");
    }));
    QVERIFY(!h.statusLog().contains("Video Processor firmware upgrade appears to have failed"));
    QVERIFY(!dialog->isVisible());
    QVERIFY(!unit->commands().contains(33));  // the video processor was never started
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);

    // The batch is over: a package loads again.
    h.answerer.boxes.clear();
    QVERIFY(h.window->loadFirmwarePackage(makePackage({{"xmega", "1.8"}}, {{"xmega.bin", controllerImage()}}), true));
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully loaded firmware file."));
}

// Nothing was written when the user gave up on the bootloader: that is a cancel, not a failure.
void TestUpgradeWindow::cancelWhileWaitingForTheBootloader()
{
    DfuStandIn tool;
    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    // The worker takes the unit for an early model, whose controller goes through its bootloader.
    const PyloModelInfo early{720, Corvid4kTx, 1};
    h.window->worker()->setModelInfo(&early, true);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    ui->upgradeBtn->click();
    OriginaPyloResetlUpdateDialog* directions = nullptr;
    QVERIFY(h.waitFor([&] {
        directions = h.window->findChild<OriginaPyloResetlUpdateDialog*>();
        return directions && directions->isVisible();
    }, 60000));
    directions->findChild<QPushButton*>("closeButton")->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade cancelled."));
    QVERIFY(h.waitFor([&] { return h.statusLog().endsWith("Upgrade Status - Firmware upgrade cancelled.\n"); }));
    QVERIFY(!sharedDialog(h.window.get())->isVisible());
    QVERIFY(tool.calls().isEmpty());
}

namespace {

// The chip library's radio upgrade, which checks the image file the window handed over.
// It answers only for the unit it serves, on that unit's own handle, and only while the
// unit's controller relays its chip for the upgrade (between commands 62 and 52);
// any other call is no connection (-1) and is kept in `refused`.
struct RadioLibraryStandIn {
    QMutex mutex;
    QByteArray seen;
    QString path;
    QStringList refused;
    SimBus* bus = nullptr;
    SimUnit* unit = nullptr;
    // The upgrade fails, the unit having left the bus first where `leaves`.
    std::atomic<bool> fails{false};
    std::atomic<bool> leaves{false};
    RadioLibraryStandIn()
    {
        LinkLibraryEntryPoints& lib = linkLibrary();
        lib.waitReady = [this](UsbDeviceHandle* handle) { return reaches(handle, "waitReady") ? 0 : -1; };
        lib.mrnFirmwareUpgrade = [this](UsbDeviceHandle* handle, const char* file, const char*, const char*) {
            if (!reaches(handle, "upgrade"))
                return -1;
            QFile image(QString::fromUtf8(file));
            QMutexLocker lock(&mutex);
            path = image.fileName();
            seen = image.open(QIODevice::ReadOnly) ? image.readAll() : QByteArray("no file");
            if (leaves)
                unit->unplug();
            return fails ? -1 : 0;
        };
    }
    ~RadioLibraryStandIn() { resetLinkLibrary(); }
    void serve(SimBus* simBus, SimUnit* own)
    {
        QMutexLocker lock(&mutex);
        bus = simBus;
        unit = own;
    }
    bool reaches(UsbDeviceHandle* handle, const char* call)
    {
        QMutexLocker lock(&mutex);
        SimUnit* called = bus ? bus->unitFor(handle) : nullptr;
        QString why;
        if (!called || called != unit)
            why = QStringLiteral(" on another handle");
        else if (!called->state().upgradeRelay)
            why = QStringLiteral(" outside the upgrade relay");
        if (!why.isEmpty())
            refused << QLatin1String(call) + why;
        return why.isEmpty();
    }
    QStringList refusedCalls()
    {
        QMutexLocker lock(&mutex);
        return refused;
    }
    QByteArray image()
    {
        QMutexLocker lock(&mutex);
        return seen;
    }
    QString imagePath()
    {
        QMutexLocker lock(&mutex);
        return path;
    }
};

QByteArray radioImage()
{
    QByteArray image;
    for (int i = 0; i < 3000; ++i)
        image.append(char(i * 3 + 11));
    return image;
}

} // namespace

void TestUpgradeWindow::noSecondLaunchWhileABatchRuns_data()
{
    QTest::addColumn<bool>("throughBootloader");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    const QString launch = QStringLiteral("Error - A firmware upgrade is already in progress!");
    const QString load = QStringLiteral("Error - Cannot load a firmware file while an upgrade is in progress!");
    for (bool dfu : {true, false}) {
        const char* phase = dfu ? "directions up" : "unit restarting";
        const QList<QPair<QString, QString>> buttons{{"upgradeBtn", "Upgrade Status"},
                                                     {"s2_upgradeBtn", "Upgrade Status"},
                                                     {"updateFromFileBtn", "Firmware File Load Status"},
                                                     {"s1_updateFromFileBtn", "Firmware File Load Status"},
                                                     {"checkUpdatesBtn", "Firmware File Load Status"},
                                                     {"s1_checkUpdatesBtn", "Firmware File Load Status"}};
        for (const auto& b : buttons) {
            QTest::addRow("%s, %s", phase, qPrintable(b.first))
                << dfu << b.first << b.second << (b.second == "Upgrade Status" ? launch : load);
        }
        // The console's load word, which the status dialog does not hold back while a
        // notice stands in for it.
        QTest::addRow("%s, console loadfilexmega", phase) << dfu << "loadfilexmega" << "Firmware File Load Status" << load;
    }
}

// While the status dialog is hidden behind the directions, or the unit is away between two
// components, every button that would start or load something is refused, and the batch
// runs on to its one completion box with everything it was given.
void TestUpgradeWindow::noSecondLaunchWhileABatchRuns()
{
    QFETCH(bool, throughBootloader);
    QFETCH(QString, button);
    QFETCH(QString, title);
    QFETCH(QString, text);

    DfuStandIn tool;
    RadioLibraryStandIn library;
    WindowHarness h;
    SimUnit* unit = h.bus.addController(Corvid4kTx);
    library.serve(&h.bus, unit);
    unit->setRestartOnUpgradeEnd(true, throughBootloader ? 500 : -1);
    unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    // The worker's reconnect tries stand still while the unit is away, however slowly
    // the test gets to its presses.
    if (!throughBootloader)
        unit->onNextRestart([&] { h.clock.hold(); });
    h.start();
    QVERIFY(unitShown(h));
    QVERIFY(h.window->loadFirmwarePackage(
        makePackage({{"xmega", "1.7"}, {"miranodual", "6.0.0.0"}},
                    {{"xmega.bin", controllerImage()}, {"miranodual.bin", radioImage()}}),
        false));
    if (throughBootloader) {
        // The worker takes the unit for an early model, whose controller goes through its bootloader.
        const PyloModelInfo early{720, Corvid4kTx, 1};
        h.window->worker()->setModelInfo(&early, true);
    }
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 5)->setChecked(true);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    if (throughBootloader) {
        QVERIFY2(h.waitFor([&] {
                     auto* directions = h.window->findChild<OriginaPyloResetlUpdateDialog*>();
                     return directions && directions->isVisible();
                 }, 60000),
                 qPrintable(h.answerer.boxes.isEmpty() ? h.statusLog() : h.answerer.boxes.first().text));
        // So does the bootloader wait behind the directions.
        h.clock.hold();
    } else
        QVERIFY(h.waitFor([&] { return dialog->labelText().startsWith("Initializing next upgrade phase")
                                       && !unit->isPlugged(); }, 60000));
    const QString labelBefore = dialog->labelText();

    const bool console = button.startsWith(QLatin1String("loadfile"));
    if (console) {
        h.answerer.onDialog = answerTextInput(button);
        QVERIFY(QMetaObject::invokeMethod(h.window.get(), "on_sendMessageBtn_clicked", Qt::DirectConnection));
    } else {
        auto* pressed = ui->upgradeStackedWidget->findChild<QPushButton*>(button);
        QVERIFY(pressed);
        // The wizard's button goes grey once the window hears of the early model, which may
        // come before or after this press; its slot must refuse either way.
        if (pressed->isEnabled())
            pressed->click();
        else
            emit pressed->clicked(false);
    }
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().title, title);
    QCOMPARE(h.answerer.boxes.first().text, text);
    h.answerer.boxes.clear();
    // Nothing of the running batch changed: its dialog, its label and its Cancel.
    // No file dialog was opened, only the console's input.
    QCOMPARE(h.answerer.dialogClasses, console ? QStringList{"QInputDialog"} : QStringList());
    QCOMPARE(dialog->isVisible(), !throughBootloader);
    QCOMPARE(dialog->labelText(), labelBefore);
    QCOMPARE(h.window->downloads().getStatus() == DM_DOWNLOADING, false);

    if (throughBootloader) {
        // Once the tool is done the controller comes back with what it wrote, as the
        // worker starts to look for it, however late the test's own thread runs.
        QObject::connect(h.window->worker(), &PyloCommsThread::upgradeFinished, h.window->worker(),
                         [unit](bool succeeded, int id) {
                             if (!succeeded || id != int(UpgradeRequestBits::XmegaDfu))
                                 return;
                             ControllerState written = unit->state();
                             written.controllerVersion[1] = 7;
                             unit->setState(written);
                             unit->reenumerate(100, Identity::Controller);
                         }, Qt::DirectConnection);
        // The user holds the reset button while powering the unit up.
        unit->reenumerate(100, Identity::DfuBootloader);
        h.clock.release();
        QVERIFY(h.waitFor([&] { return !tool.calls().isEmpty(); }, 20000));
    } else {
        unit->setRestartOnUpgradeEnd(true, 500);
        unit->plug();
        h.clock.release();
    }
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade completed successfully."));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
    // The batch's end restarts the unit; every answer of the batch was sent before that
    // command, so once it is seen the answers still queued are delivered and bring no
    // second box.
    QVERIFY(h.waitFor([&] { return unit->commands().contains(21); }));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(h.answerer.boxes.size(), 1);
    // The radio image file was whole when the library read it, and is gone after its answer.
    QCOMPARE(library.refusedCalls(), QStringList());
    QCOMPARE(library.image(), radioImage());
    QVERIFY(!library.imagePath().isEmpty());
    QVERIFY(!QFile::exists(library.imagePath()));
    if (throughBootloader)
        QCOMPARE(tool.flashed(), controllerImage());
    else
        QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
}

void TestUpgradeWindow::closingTheStatusDialogCancels_data()
{
    QTest::addColumn<bool>("escape");
    QTest::addColumn<bool>("yes");
    QTest::newRow("title-bar close, Yes") << false << true;
    QTest::newRow("Escape, Yes") << true << true;
    // No is the default: Enter, pressed at once, goes on with the upgrade.
    QTest::newRow("title-bar close, Enter") << false << false;
    QTest::newRow("Escape, Enter") << true << false;
}

// The frame's close and Escape do what the Cancel button does: halfway through a write
// they ask first. Cancelled, the dialog stays up with the cancel notice until the
// worker answers; kept, the upgrade goes on to its end.
void TestUpgradeWindow::closingTheStatusDialogCancels()
{
    QFETCH(bool, escape);
    QFETCH(bool, yes);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::VideoProcessor, 10, &held);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 1)->setChecked(true);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return held && dialog->labelText().startsWith("Upgrading Video Processor component"); }, 60000));
    QVERIFY(dialog->windowHandle());
    if (yes)
        h.answerer.questionButton = QMessageBox::Yes;
    else
        h.answerer.enterOnQuestions = true;
    if (escape)
        QTest::keyClick(dialog, Qt::Key_Escape);
    else
        QVERIFY(!dialog->windowHandle()->close());  // as the window manager's close asks
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("question"));
    QCOMPARE(h.answerer.boxes.first().text, CloseQuestion);
    h.answerer.boxes.clear();
    if (!yes) {
        // Answered: the dialog is as it was, its Cancel there, and the write goes on.
        QVERIFY(h.waitFor([&] { return !QApplication::activeModalWidget()
                                       || qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()); }));
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->labelText().startsWith("Upgrading Video Processor component"));
        QVERIFY(dialog->findChild<QPushButton*>() && dialog->findChild<QPushButton*>()->isVisible());
        h.clock.release();
        QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
        QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade completed successfully."));
        QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), videoProcessorImage().left(4096));
        return;
    }
    QVERIFY(h.waitFor([&] { return dialog->labelText() == QStringLiteral("Canceling upgrade...\nPlease wait..."); }));
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->findChild<QPushButton*>());

    // Waiting for the answer, the dialog has nothing to close.
    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(!dialog->windowHandle()->close());
    QVERIFY(dialog->isVisible());
    h.clock.release();

    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text, StoppedText + "\nVantrel device may need the upgrade again.");
    QCOMPARE(h.answerer.boxes.size(), 1);
    QVERIFY(!dialog->isVisible());
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Upgrade Status - " + StoppedText + "\n"); }));
    QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), videoProcessorImage().left(10 * 57));
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
}

void TestUpgradeWindow::closingTheWindowDuringAnUpgradeAsks_data()
{
    QTest::addColumn<bool>("yes");
    // No is the default: Enter, pressed at once, keeps the window.
    QTest::newRow("Enter") << false;
    QTest::newRow("Yes") << true;
}

// A unit left halfway through a component may need the upgrade again: the window's
// close asks first while the batch runs (a frame's close reaches the window while a
// notice stands in for the status dialog).
void TestUpgradeWindow::closingTheWindowDuringAnUpgradeAsks()
{
    QFETCH(bool, yes);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    QProgressDialog* dialog = startSlowVideoProcessorUpgrade(h, unit);
    QVERIFY(dialog);
    if (yes)
        h.answerer.questionButton = QMessageBox::Yes;
    else
        h.answerer.enterOnQuestions = true;
    QCOMPARE(h.window->close(), yes);
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("question"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text,
             QStringLiteral("A firmware upgrade is in progress. If you close now, the unit may need the upgrade again. "
                            "Close anyway?"));
    QCOMPARE(h.window->isVisible(), !yes);
    if (yes)
        return;

    // Kept open, the window sees the batch to its end.
    QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() == 2; }, 60000));
    QCOMPARE(h.answerer.boxes.at(1).text, QStringLiteral("Firmware upgrade completed successfully."));
    QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), videoProcessorImage().left(4096));
}

void TestUpgradeWindow::closingTheFrameDuringAWriteAsks_data()
{
    QTest::addColumn<int>("component");  // an ImageComponent, held at a piece of its write
    QTest::addColumn<bool>("yes");
    // No is the default: Enter, pressed at once, keeps the window.
    QTest::newRow("controller, Enter") << int(ImageComponent::Controller) << false;
    QTest::newRow("controller, Yes") << int(ImageComponent::Controller) << true;
    QTest::newRow("video processor, Enter") << int(ImageComponent::VideoProcessor) << false;
}

// The window manager's close of the window itself, with the status dialog up over it in
// the middle of a write, asks first; meanwhile the window takes no click of its own.
void TestUpgradeWindow::closingTheFrameDuringAWriteAsks()
{
    QFETCH(int, component);
    QFETCH(bool, yes);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    const bool controller = component == int(ImageComponent::Controller);
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent(component), 10, &held);
    rowBox(ui, controller ? 0 : 1)->setChecked(true);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    const QString writing = controller ? QStringLiteral("Upgrading Controller component")
                                       : QStringLiteral("Upgrading Video Processor component");
    QVERIFY(h.waitFor([&] { return held && dialog->labelText().startsWith(writing); }, 60000));
    QVERIFY(h.window->windowHandle());

    // A click on the window's own Load button goes nowhere while the dialog stands over it.
    ui->pyloOptionsTabs->setCurrentWidget(ui->upgradeStackedWidget->parentWidget());
    ui->upgradeStackedWidget->setCurrentIndex(UpgradePage::Advanced);
    QPushButton* load = ui->checkUpdatesBtn;
    QVERIFY(load->isVisible() && load->isEnabled());
    QTest::mouseClick(h.window->windowHandle(), Qt::LeftButton, {},
                      load->mapTo(h.window.get(), load->rect().center()));
    QVERIFY(h.answerer.boxes.isEmpty());
    // The silent check for a newer program, from the start, may still wait on the network.
    const DM_PACKAGE downloading = h.window->downloads().getPackage();
    QVERIFY(h.window->downloads().getStatus() != DM_DOWNLOADING || downloading == DM_MANAGER_WIN
            || downloading == DM_MANAGER_OSX);

    if (yes)
        h.answerer.questionButton = QMessageBox::Yes;
    else
        h.answerer.enterOnQuestions = true;
    QCOMPARE(h.window->windowHandle()->close(), yes);  // as the window manager's close asks
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("question"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text, CloseQuestion);
    QCOMPARE(h.window->isVisible(), !yes);
    h.clock.release();
    if (yes)
        return;

    // Kept open, the write goes on under the dialog to the batch's end.
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->labelText().startsWith(writing));
    QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() == 2; }, 60000));
    QCOMPARE(h.answerer.boxes.at(1).text, QStringLiteral("Firmware upgrade completed successfully."));
    QCOMPARE(unit->receivedImage(ImageComponent(component)),
             controller ? controllerImage() : videoProcessorImage().left(4096));
}

void TestUpgradeWindow::wizardRequestsWhatDiffers()
{
    WindowHarness h;
    SimUnit* unit = h.bus.addController(Corvid4kTx);  // controller 1.6, video processor 2.2.0
    unit->setRestartOnUpgradeEnd(true, 500);
    unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    h.start();
    QVERIFY(unitShown(h));
    QVERIFY(h.window->loadFirmwarePackage(makePackage({{"xmega", "1.7"}, {"fpga", "2.2.0"}},
                                                      {{"xmega.bin", controllerImage()}, {"fpga.bin", videoProcessorImage()}}),
                                          false));
    Ui_updatesdialog* ui = h.window->form();
    const quint32 link = h.window->worker()->linkNumber();
    // The unit stands at the first piece of the image until the request has been read:
    // a worker that finished the image first would have answered and cleared it.
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::Controller, 1, &held);
    ui->s2_upgradeBtn->click();
    QCOMPARE(h.window->worker()->pendingUpgradeLink(), link);
    QVERIFY(sharedDialog(h.window.get())->isVisible());
    QVERIFY(h.statusLog().contains("Upgrade Status - Upgrade process has started.\n"));
    QVERIFY(h.waitFor([&] { return held.load(); }, 60000));
    h.clock.release();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade completed successfully."));
    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
    QVERIFY(!unit->commands().contains(33));  // the video processor is up to date
}

namespace {

// An 1856 (controller 1.6, BLE 1.2, the library's radio) and a package whose entry for
// it also names the separate radio module's parts, with its script, and a newer BLE.
SimUnit* attachLibraryUnitWithRadioModuleParts(WindowHarness& h)
{
    SimUnit* unit = h.bus.addController(Glint4kTx);
    unit->setRestartOnUpgradeEnd(true, 500);
    unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    h.start();
    if (!unitShown(h))
        return nullptr;
    const QByteArray package = makePackage({{"xmega", "1.7"},
                                            {"miranoapp", "5.0.0"},
                                            {"miranoappupgradestorage", "5.0.0"},
                                            {"miranomac", "5.0.0.1"},
                                            {"ble", "1.3"}},
                                           {{"xmega.bin", controllerImage()},
                                            {"miranoapp.bin", QByteArray(":00000001FF\n")},
                                            {"miranoappupgradestorage.bin", QByteArray("1=10\n")},
                                            {"miranomac.bin", QByteArray(600, 'm')},
                                            {"ble.bin", QByteArray(700, 'b')}},
                                           1856);
    return h.window->loadFirmwarePackage(package, false) ? unit : nullptr;
}

} // namespace

// The wizard's panel names what the wizard would request: not the radio module's parts
// the unit lacks, nor the BLE that is never requested.
void TestUpgradeWindow::panelNamesOnlyWhatIsRequested()
{
    WindowHarness h;
    QVERIFY(attachLibraryUnitWithRadioModuleParts(h));
    Ui_updatesdialog* ui = h.window->form();
    QCOMPARE(ui->s2_pyloDeviceFwInfoLabel->text(), QStringLiteral(
        "<table width=\"100%\"><tr><td width=\"25%\"></td><td width=\"25%\">- Controller:</td><td width=\"50%\"><i>"
        "Scheduled for update</i></td></tr></table><br><br><br>There are device components that are scheduled for "
        "updates...<br>A firmware upgrade is recommended.<br>"));
    for (int tableRow : {UpgradeTable::Radio1Row, UpgradeTable::Radio2Row, UpgradeTable::StorageRow})
        QVERIFY(ui->tableWidget->isRowHidden(tableRow));
    QVERIFY(!ui->tableWidget->isRowHidden(UpgradeTable::BleRow));
}

// On that unit the wizard asks the worker for the controller alone, and the batch ends
// as the controller's success.
void TestUpgradeWindow::wizardRequestsNothingTheUnitLacks()
{
    WindowHarness h;
    SimUnit* unit = attachLibraryUnitWithRadioModuleParts(h);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::Controller, 1, &held);
    ui->s2_upgradeBtn->click();
    // Held at the controller's first piece: whatever else was requested is still pending.
    QCOMPARE(h.window->worker()->pendingUpgrades(), quint32(UpgradeRequestBits::Xmega));
    QVERIFY(h.waitFor([&] { return held.load(); }, 60000));
    h.clock.release();
    QVERIFY2(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000), qPrintable(h.statusLog()));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade completed successfully."));
    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
    const QString log = h.statusLog();
    QVERIFY2(!log.contains("starting APP upgrade") && !log.contains("starting MAC upgrade")
                 && !log.contains("starting Storage upgrade") && !log.contains("pylo_storage_set"),
             qPrintable(log));
    QVERIFY(!unit->commands().contains(53));  // no radio application upgrade through the controller
}

void TestUpgradeWindow::slotsStartNothingWhileTheirButtonIsDisabled_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QList<int>>("ticked");

    QTest::newRow("wizard") << "s2_upgradeBtn" << QList<int>{};
    QTest::newRow("advanced page") << "upgradeBtn"
                                   << QList<int>{UpgradeTable::ControllerRow, UpgradeTable::VideoProcessorRow};
}

// A package made for a unit the window does not take it for: the wizard's Upgrade is
// disabled, and a slot reached without its button (the advanced page's disabled here
// by hand) requests nothing, shows nothing and leaves the link as it was.
void TestUpgradeWindow::slotsStartNothingWhileTheirButtonIsDisabled()
{
    QFETCH(QString, button);
    QFETCH(QList<int>, ticked);

    WindowHarness h;
    ControllerState state;
    state.serial = ConsoleOnlyRx;
    SimUnit* unit = h.bus.addController(state);
    unit->setRestartOnUpgradeEnd(true, 500);
    h.start();
    QVERIFY(unitShown(h));
    QVERIFY(h.window->loadFirmwarePackage(
        makePackage({{"xmega", "1.7"},
                     {"fpga", "2.3.0"},
                     {"fx3", "1.0.4"},
                     {"miranoapp", "5.0.0"},
                     {"miranoappupgradestorage", "5.0.0"},
                     {"miranostorage", "7.0"}},
                    {{"xmega.bin", controllerImage()},
                     {"fpga.bin", videoProcessorImage()},
                     {"fx3.bin", QByteArray(3000, 'u')},
                     {"miranoapp.bin", QByteArray(":00000001FF\n")},
                     {"miranoappupgradestorage.bin", QByteArray("1=10\n")},
                     {"miranostorage.bin", QByteArray("1=10\n")}},
                    907),
        false));
    Ui_updatesdialog* ui = h.window->form();
    QCOMPARE(ui->s2_pyloDeviceFwInfoLabel->text(),
             QStringLiteral("( Firmware upgrade file does not support current device )<br>"));
    QVERIFY(!ui->s2_upgradeBtn->isEnabled());
    for (int row : ticked)
        rowBox(ui, row)->setChecked(true);
    ui->upgradeBtn->setEnabled(false);
    auto* pressed = ui->upgradeStackedWidget->findChild<QPushButton*>(button);
    QVERIFY(pressed);
    QVERIFY(!pressed->isEnabled());

    QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.upgrade.debug=true"));
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    QTest::ignoreMessage(QtDebugMsg, qPrintable(button + QStringLiteral(": no upgrade started, the button is disabled")));
    h.answerer.boxes.clear();
    unit->clearLogs();
    const QByteArray slot = "on_" + button.toLatin1() + "_clicked";
    QVERIFY(QMetaObject::invokeMethod(h.window.get(), slot.constData(), Qt::DirectConnection));
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
    QVERIFY(!sharedDialog(h.window.get())->isVisible());
    QVERIFY(!h.statusLog().contains("Upgrade Status - Upgrade process has started."));
    // The link's next passes begin nothing either.
    QVERIFY(h.waitFor([&] { return unit->commands().count(0) >= 3; }));
    QVERIFY(!unit->commands().contains(20));
    QCOMPARE(h.answerer.boxes.size(), 0);
}

void TestUpgradeWindow::resultAfterTheUnitIsBack_data()
{
    QTest::addColumn<QString>("unitAfter");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("panel");

    const QString scheduled = QStringLiteral(
        "<table width=\"100%\"><tr><td width=\"25%\"></td><td width=\"25%\">- Controller:</td><td width=\"50%\"><i>"
        "Scheduled for update</i></td></tr></table><br><br><br>There are device components that are scheduled for "
        "updates...<br>A firmware upgrade is recommended.<br>");
    const QString upToDate = QStringLiteral(
        "<table width=\"100%\"><tr><td width=\"25%\"></td><td width=\"25%\">- Controller:</td><td width=\"50%\"><i>"
        "Up-to-date</i></td></tr></table><br><br><br>Device firmware is already up-to-date...<br>No firmware upgrade is "
        "necessary.<br>");
    const QString waiting = QStringLiteral("Upgrade Status - Waiting for Vantrel device to report its new firmware versions.\n");
    const QString counted = QStringLiteral("Upgrade Status - Firmware upgrade finished: 0 of 1 components upgraded.\n");
    const QString unconfirmed =
        QStringLiteral("Controller firmware upgrade could not be confirmed: Vantrel device did not report its version.");

    QTest::newRow("takes the new version")
        << "took" << "information" << "Firmware upgrade completed successfully."
        << QStringList{waiting, ControllerUpgraded, "Upgrade Status - Firmware upgrade completed successfully.\n"}
        << upToDate;
    QTest::newRow("keeps its old version")
        << "kept" << "warning"
        << "Firmware upgrade finished: 0 of 1 components upgraded.\nController firmware upgrade did not take effect: "
           "Vantrel device still reports version 1.6, not 1.7.\n Please try again."
        << QStringList{waiting,
                       "Upgrade Status - Controller firmware upgrade did not take effect: Vantrel device still reports "
                       "version 1.6, not 1.7.\n",
                       counted}
        << scheduled;
    // The page would still schedule it for update, so the result does not count it.
    QTest::newRow("comes back with another version")
        << "changed" << "warning"
        << "Firmware upgrade finished: 0 of 1 components upgraded.\nController firmware upgrade did not take effect: "
           "Vantrel device reports version 1.8, not 1.7.\n Please try again."
        << QStringList{waiting,
                       "Upgrade Status - Controller firmware upgrade did not take effect: Vantrel device reports "
                       "version 1.8, not 1.7.\n",
                       counted}
        << scheduled;
    // Said as the unit that answered, not only as a version that never came.
    const QString answered = QStringLiteral(
        "Another unit (serial 185600008) answered after the restart, not the Vantrel device that was upgraded.");
    QTest::newRow("another unit comes back")
        << "another" << "warning"
        << "Firmware upgrade finished: 0 of 1 components upgraded.\n" + answered + "\n" + unconfirmed
               + "\n Please try again."
        << QStringList{waiting, "Upgrade Status - " + answered + "\n", "Upgrade Status - " + unconfirmed + "\n", counted}
        << scheduled;
    QTest::newRow("never comes back")
        << "gone" << "warning" << "Firmware upgrade finished: 0 of 1 components upgraded.\n" + unconfirmed + "\n Please try again."
        << QStringList{waiting, "Upgrade Status - " + unconfirmed + "\n", counted} << QString();
}

// A unit without a video processor, a package with a controller and a video processor:
// the wizard offers the controller alone, and the result is what the unit reports once
// it is back, not what the worker answered. The status log says the write ended, then
// what the unit's version showed: its last word on the controller is the box's.
void TestUpgradeWindow::resultAfterTheUnitIsBack()
{
    QFETCH(QString, unitAfter);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QFETCH(QString, panel);

    WindowHarness h;
    SimUnit* unit = h.bus.addController(Glint4kTx);
    const bool staysAway = unitAfter == QLatin1String("another") || unitAfter == QLatin1String("gone");
    unit->setRestartOnUpgradeEnd(true, staysAway ? -1 : 500);
    if (unitAfter == QLatin1String("took"))
        unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    else if (unitAfter == QLatin1String("changed"))
        unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0108"));
    h.start();
    QVERIFY(unitShown(h));
    QVERIFY(h.window->loadFirmwarePackage(makePackage({{"xmega", "1.7"}, {"fpga", "2.3.0"}},
                                                      {{"xmega.bin", controllerImage()}, {"fpga.bin", videoProcessorImage()}},
                                                      1856),
                                          false));
    Ui_updatesdialog* ui = h.window->form();
    QLabel* info = ui->s2_pyloDeviceFwInfoLabel;
    QCOMPARE(info->text(), QStringLiteral(
        "<table width=\"100%\"><tr><td width=\"25%\"></td><td width=\"25%\">- Controller:</td><td width=\"50%\"><i>"
        "Scheduled for update</i></td></tr></table><br><br><br>There are device components that are scheduled for "
        "updates...<br>A firmware upgrade is recommended.<br>"));

    ui->s2_upgradeBtn->click();
    if (staysAway) {
        QVERIFY(h.waitFor([&] { return h.statusLog().contains(lines.first()); }, 60000));
        QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }));
        if (unitAfter == QLatin1String("another")) {
            h.bus.addController(Glint4kTx + 1);
        } else {
            // The wait's end, without sitting it out.
            auto* wait = h.window->findChild<QTimer*>(QStringLiteral("upgradeVersionCheckTimer"));
            QVERIFY(wait && wait->isActive());
            wait->start(0);
        }
    }
    QVERIFY2(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000), qPrintable(h.statusLog()));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, kind);
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text, text);
    // The box comes first, then its lines, after the line that says the write ended.
    QVERIFY(h.waitFor([&] { return h.statusLog().contains(lines.last()); }));
    const QString log = h.statusLog();
    int at = log.indexOf(ControllerWritten);
    QVERIFY(at >= 0);
    for (const QString& line : lines) {
        const int next = log.indexOf(line, at);
        QVERIFY2(next > at, qPrintable(line));
        at = next;
    }
    // Nothing says it was upgraded unless the unit's version does: of the two lines on
    // the controller, the second is the box's word on it.
    const bool took = kind == QLatin1String("information");
    QCOMPARE(log.count(ControllerUpgraded), took ? 1 : 0);
    const QStringList controllerLines = log.split(QLatin1Char('\n')).filter(QRegularExpression("Control+er firmware"));
    QCOMPARE(controllerLines.size(), 2);
    QCOMPARE(controllerLines.last() + QLatin1Char('\n'), lines.at(took ? 1 : lines.size() - 2));
    if (kind == QLatin1String("warning"))
        QVERIFY(!log.contains(QStringLiteral("Upgrade Status - Firmware upgrade completed successfully.\n")));
    if (!panel.isEmpty())
        QCOMPARE(info->text(), panel);
    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
    QVERIFY(!unit->commands().contains(33));  // nothing for the video processor it lacks
}

// While the result waits for the unit to come back, the Upgrade tab says so and offers
// no launch, and the window asks before it closes; the wait's end gives both back.
void TestUpgradeWindow::resultWaitIsShownAndClosingAsks()
{
    WindowHarness h;
    SimUnit* unit = attachUnitThatStaysAway(h);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(ui->s2_upgradeBtn->isEnabled());
    ui->s2_upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Upgrade Status - Waiting for Vantrel device to report its new "
                                                          "firmware versions.\n"); }, 60000));
    QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }));
    QVERIFY(!sharedDialog(h.window.get())->isVisible());
    const QString waiting = QStringLiteral("Waiting for Vantrel device to restart and report its firmware versions...");
    // The link's loss is shown, and the wait stays on the page.
    QVERIFY(h.waitFor([&] { return !h.window->worker()->isConnected(); }));
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
    QCOMPARE(ui->s2_pyloDeviceFwInfoLabel->text(), waiting);
    const QString note = ui->radioVerDelayLabel->text();
    QCOMPARE(note, QStringLiteral("( Waiting for Vantrel device to restart and<br/>report its firmware versions... )"));
    QVERIFY(!ui->s2_upgradeBtn->isEnabled());
    QVERIFY(!ui->upgradeBtn->isEnabled());
    QVERIFY(h.answerer.boxes.isEmpty());

    // Nothing loads while the result waits, from a file, the web or the console: what
    // the result and the page compare stays the package the batch ran from, and the
    // Upgrade button stays off.
    QStringList roads{"updateFromFileBtn", "s1_updateFromFileBtn", "checkUpdatesBtn", "s1_checkUpdatesBtn"};
    roads += ConsoleLoadWords;
    for (const QString& road : roads) {
        if (road.startsWith(QLatin1String("loadfile"))) {
            h.answerer.onDialog = answerTextInput(road);
            QVERIFY(QMetaObject::invokeMethod(h.window.get(), "on_sendMessageBtn_clicked", Qt::DirectConnection));
        } else {
            auto* pressed = ui->upgradeStackedWidget->findChild<QPushButton*>(road);
            QVERIFY(pressed);
            emit pressed->clicked(false);
        }
        QVERIFY2(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 5000), qPrintable(road));
        QCOMPARE(h.answerer.boxes.size(), 1);
        QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
        QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Firmware File Load Status"));
        // The writes have ended: what the load waits for is the unit.
        QCOMPARE(h.answerer.boxes.first().text, LoadRefusedWhileWaiting);
        h.answerer.boxes.clear();
        QVERIFY(!ui->upgradeBtn->isEnabled());
    }
    // Only the console's own input was shown; no file was asked for.
    QStringList inputs;
    for (int i = 0; i < ConsoleLoadWords.size(); ++i)
        inputs << QStringLiteral("QInputDialog");
    QCOMPARE(h.answerer.dialogClasses, inputs);
    // Nor does a load that asks nothing, as the cached package's reload makes; a finished
    // download, which asks, is refused in the same words as every other road.
    const QByteArray newer = makePackage({{"xmega", "1.8"}}, {{"xmega.bin", controllerImage()}}, 1856);
    QVERIFY(!h.window->loadFirmwarePackage(newer, false));
    QVERIFY(h.answerer.boxes.isEmpty());
    QVERIFY(!h.window->loadFirmwarePackage(newer, true));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Firmware File Load Status"));
    QCOMPARE(h.answerer.boxes.first().text, LoadRefusedWhileWaiting);
    QVERIFY(h.statusLog().endsWith("Firmware File Load Status - Not loaded while waiting for the Vantrel device to "
                                   "report its firmware versions.\n"));
    h.answerer.boxes.clear();
    QCOMPARE(firmwarePackageInfo().components[ComponentXmega].version, QStringLiteral("1.7"));
    QCOMPARE(ui->s2_pyloDeviceFwInfoLabel->text(), waiting);
    QCOMPARE(h.window->downloads().getStatus() == DM_DOWNLOADING, false);

    h.answerer.enterOnQuestions = true;
    QVERIFY(!h.window->close());
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("question"));
    QCOMPARE(h.answerer.boxes.first().text,
             QStringLiteral("Waiting for Vantrel device to report its new firmware versions. If you close now, the "
                            "upgrade's result is not shown. Close anyway?"));
    QVERIFY(h.window->isVisible());
    h.answerer.boxes.clear();

    auto* wait = h.window->findChild<QTimer*>(QStringLiteral("upgradeVersionCheckTimer"));
    QVERIFY(wait && wait->isActive());
    wait->start(0);
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QVERIFY(ui->upgradeBtn->isEnabled());
    QVERIFY(ui->s2_pyloDeviceFwInfoLabel->text() != waiting);
    QVERIFY(ui->radioVerDelayLabel->text().contains("Retrieving the Current Versions"));
    h.answerer.boxes.clear();
    h.answerer.enterOnQuestions = false;
    QVERIFY(h.window->close());
    QVERIFY(h.answerer.boxes.isEmpty());
}

void TestUpgradeWindow::staleQuestionsCloseThemselves_data()
{
    QTest::addColumn<QString>("asked");  // "close" the window, or "cancel" the batch
    QTest::addColumn<QString>("ends");   // what ends the question's moment
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("lines");

    const QString done = QStringLiteral("Firmware upgrade completed successfully.");
    const QString unconfirmed =
        QStringLiteral("Controller firmware upgrade could not be confirmed: Vantrel device did not report its version.");
    QTest::newRow("closing while the result waits, the unit comes back")
        << "close" << "unit back" << WaitQuestion << "information" << done
        << QStringList{"Upgrade Status - " + done + "\n"};
    QTest::newRow("closing while the result waits, the wait runs out")
        << "close" << "wait runs out" << WaitQuestion << "warning"
        << "Firmware upgrade finished: 0 of 1 components upgraded.\n" + unconfirmed + "\n Please try again."
        << QStringList{"Upgrade Status - " + unconfirmed + "\n"};
    QTest::newRow("closing during the batch, the batch ends")
        << "close" << "batch ends" << CloseQuestion << "information" << done
        << QStringList{"Upgrade Status - " + done + "\n"};
    // The user asked to cancel and the write ended before any Yes: nothing was
    // cancelled, and the result says nothing of a cancel.
    QTest::newRow("cancelling during the write, the batch ends")
        << "cancel" << "batch ends" << CloseQuestion << "information" << done
        << QStringList{"Upgrade Status - Video Processor firmware upgrade completed successfully.\n",
                       "Upgrade Status - " + done + "\n"};
}

// A question about the batch or about its result that is still open when its moment
// passes closes itself as if answered No: the result never comes on top of it, and no
// answer is given to it afterwards for nothing.
void TestUpgradeWindow::staleQuestionsCloseThemselves()
{
    QFETCH(QString, asked);
    QFETCH(QString, ends);
    QFETCH(QString, question);
    QFETCH(QString, kind);
    QFETCH(QString, result);
    QFETCH(QStringList, lines);

    WindowHarness h;
    Ui_updatesdialog* ui = nullptr;
    SimUnit* unit = nullptr;
    QProgressDialog* dialog = nullptr;
    std::atomic<bool> held{false};
    if (ends == QLatin1String("batch ends")) {
        // The video processor alone, held while it is written.
        unit = attachAndLoad(h);
        QVERIFY(unit);
        holdAtPiece(h, unit, ImageComponent::VideoProcessor, 10, &held);
        ui = h.window->form();
        rowBox(ui, 1)->setChecked(true);
        ui->upgradeBtn->click();
        dialog = sharedDialog(h.window.get());
        QVERIFY(h.waitFor([&] { return held && dialog->labelText().startsWith("Upgrading Video Processor component"); },
                          60000));
    } else {
        // The controller alone; the unit stays away after its restart until the test
        // plugs it in again.
        unit = attachUnitThatStaysAway(h, QByteArray::fromHex("0107"));
        QVERIFY(unit);
        ui = h.window->form();
        ui->s2_upgradeBtn->click();
        QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }, 60000));
        QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
        QVERIFY(h.statusLog().contains("Upgrade Status - Waiting for Vantrel device to report its new firmware versions.\n"));
    }

    QString shown;
    bool stale = false;
    h.answerer.onQuestion = [&](QMessageBox* box) {
        if (shown.isNull()) {
            shown = box->text();
            // The question stays open while its moment passes.
            if (ends == QLatin1String("batch ends")) {
                h.clock.release();
            } else if (ends == QLatin1String("unit back")) {
                unit->setRestartOnUpgradeEnd(true, 500);
                unit->plug();
            } else {
                auto* wait = h.window->findChild<QTimer*>(QStringLiteral("upgradeVersionCheckTimer"));
                if (wait && wait->isActive())
                    wait->start(0);
            }
            return false;
        }
        // Still open after the result was shown: it is answered now, for nothing.
        if (h.answerer.boxes.isEmpty())
            return false;
        stale = true;
        box->button(QMessageBox::Yes)->click();
        return true;
    };
    if (asked == QLatin1String("close")) {
        QVERIFY(!h.window->close());
    } else {
        dialog->findChild<QPushButton*>()->click();
    }
    QCOMPARE(shown, question);
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QVERIFY(!stale);
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, kind);
    QCOMPARE(h.answerer.boxes.first().text, result);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            QVERIFY2(!box->isVisible(), qPrintable(box->text()));
    }
    QVERIFY(h.window->isVisible());
    QVERIFY(h.waitFor([&] { return h.statusLog().contains(lines.last()); }));
    const QString log = h.statusLog();
    int at = 0;
    for (const QString& line : lines) {
        const int next = log.indexOf(line, at);
        QVERIFY2(next >= at, qPrintable(line));
        at = next;
    }
    QVERIFY(!log.contains(QStringLiteral("Firmware upgrade cancelled")));
    QVERIFY(!log.contains(QStringLiteral("came too late")));
    if (dialog)
        QVERIFY(!dialog->isVisible());
    // The question's moment is over: nothing asks before the window closes now.
    h.answerer.onQuestion = nullptr;
    QVERIFY(h.window->close());
    QCOMPARE(h.answerer.boxes.size(), 1);
}

void TestUpgradeWindow::cancelAskedDuringTheControllerWrite_data()
{
    QTest::addColumn<QString>("next");  // after the controller: "none", its "restart", or the video processor's "write"
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");

    const QString counted = QStringLiteral("Firmware upgrade cancelled: 1 of 2 components upgraded.\n");
    // The question closes as if answered No when the batch ends: nothing was cancelled.
    QTest::newRow("no Yes before the controller ended the batch")
        << "none" << "information" << "Firmware upgrade completed successfully.";
    // A late Yes: what was done comes first, then that the cancel came too late for it.
    QTest::newRow("Yes while the unit restarts between them")
        << "restart" << "information" << counted + LateForTheController;
    QTest::newRow("Yes in the video processor's write")
        << "write" << "warning"
        << counted + LateForTheController
               + "\nThe Video Processor firmware upgrade was stopped before its end.\nVantrel device may need the "
                 "upgrade again.";
}

// The cancel is asked during the controller's write, which cannot stop; the controller
// ends while the question is open. The batch may end there, and the question closes as
// if answered No; or the Yes comes during the video processor's write, which stops, or
// before it began. A confirmed cancel's result counts what was upgraded, says the
// controller ran to its end, and what became of the video processor.
void TestUpgradeWindow::cancelAskedDuringTheControllerWrite()
{
    QFETCH(QString, next);
    QFETCH(QString, kind);
    QFETCH(QString, text);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    std::atomic<bool> controllerHeld{false};
    std::atomic<bool> nextHeld{false};
    holdAtPiece(h, unit, ImageComponent::Controller, 10, &controllerHeld);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(next != QLatin1String("none"));
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return controllerHeld && dialog->labelText().startsWith("Upgrading Controller component"); },
                      60000));

    QString asked;
    bool answered = false;
    h.answerer.onQuestion = [&](QMessageBox* box) {
        if (asked.isNull()) {
            asked = box->text();
            // The controller's write goes on to its end under the question; the unit
            // then stands in the video processor's write, or in its restart before it.
            if (next == QLatin1String("write")) {
                holdAtPiece(h, unit, ImageComponent::VideoProcessor, 10, &nextHeld);
            } else if (next == QLatin1String("restart")) {
                unit->onNextRestart([&] {
                    h.clock.hold();
                    nextHeld = true;
                });
            }
            h.clock.release();
            return false;
        }
        // Once the window has the controller's end as well; without a next step the
        // question is never answered.
        const QString log = h.statusLog();
        if (next == QLatin1String("none") || !nextHeld || !(log.contains(ControllerWritten) || log.contains(ControllerUpgraded)))
            return false;
        answered = true;
        box->button(QMessageBox::Yes)->click();
        return true;
    };
    dialog->findChild<QPushButton*>()->click();
    QCOMPARE(asked, CloseQuestion);
    if (next != QLatin1String("none")) {
        QVERIFY(h.waitFor([&] { return dialog->labelText() == QStringLiteral("Canceling upgrade...\nPlease wait..."); },
                          60000));
        QVERIFY(answered);
        h.answerer.onQuestion = nullptr;
        h.answerer.boxes.clear();
        h.clock.release();
    }

    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, kind);
    QCOMPARE(h.answerer.boxes.first().text, text);
    QVERIFY(!answered || next != QLatin1String("none"));
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            QVERIFY2(!box->isVisible(), qPrintable(box->text()));
    }
    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
    const QString log = h.statusLog();
    QCOMPARE(log.contains("Upgrade Status - " + LateForTheController + "\n"), next != QLatin1String("none"));
    QVERIFY(log.contains(ControllerUpgraded));
    if (next == QLatin1String("write")) {
        QVERIFY(log.contains("Upgrade Status - The Video Processor firmware upgrade was stopped before its end.\n"));
        QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), videoProcessorImage().left(10 * 57));
    } else {
        QVERIFY(!unit->commands().contains(33));
        QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), QByteArray());
    }
    // The head is the batch's last word.
    const QString head = "Upgrade Status - " + text.section(QLatin1Char('\n'), 0, 0) + "\n";
    QVERIFY2(log.indexOf(head) > log.indexOf(ControllerUpgraded), qPrintable(log.right(600)));
}

void TestUpgradeWindow::cancelSaysWhatWasWrittenBefore_data()
{
    QTest::addColumn<QString>("during");  // the restart after the controller, or the component being written
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");

    QTest::newRow("between the controller and the video processor")
        << "restart" << "information" << "Firmware upgrade cancelled: 1 of 2 components upgraded.";
    QTest::newRow("in the video processor's write")
        << "fpga" << "warning"
        << "Firmware upgrade cancelled: 1 of 2 components upgraded.\nThe Video Processor firmware upgrade was stopped "
           "before its end.\nVantrel device may need the upgrade again.";
    QTest::newRow("in the controller's write, which runs to its end")
        << "xmega" << "information" << "Firmware upgrade cancelled: 1 of 2 components upgraded.\n" + LateForTheController;
}

// The controller, then the video processor, cancelled at each place in turn: wherever
// the cancel takes, the result counts what was upgraded before it, as the unit reports
// it once back.
void TestUpgradeWindow::cancelSaysWhatWasWrittenBefore()
{
    QFETCH(QString, during);
    QFETCH(QString, kind);
    QFETCH(QString, text);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(true);
    std::atomic<bool> held{false};
    const QString label = holdTheBatch(h, unit, during, &held);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return held && dialog->labelText().startsWith(label); }, 60000));
    h.answerer.questionButton = QMessageBox::Yes;
    dialog->findChild<QPushButton*>()->click();
    // During a write the user is asked first; between components the cancel takes at once.
    QCOMPARE(h.answerer.boxes.size(), during == QLatin1String("restart") ? 0 : 1);
    h.answerer.boxes.clear();
    h.clock.release();

    QVERIFY2(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000), qPrintable(h.statusLog().right(600)));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, kind);
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text, text);
    QVERIFY(!dialog->isVisible());
    // The controller's write ended, then the unit's version showed it upgraded; the
    // head is the batch's last word.
    const QString log = h.statusLog();
    QCOMPARE(log.count(ControllerWritten), 1);
    QCOMPARE(log.count(ControllerUpgraded), 1);
    QVERIFY(log.indexOf(ControllerWritten) < log.indexOf(ControllerUpgraded));
    const QString head = "Upgrade Status - " + text.section(QLatin1Char('\n'), 0, 0) + "\n";
    QVERIFY2(log.indexOf(head) > log.indexOf(ControllerUpgraded), qPrintable(log.right(600)));
    QVERIFY(!log.contains(QStringLiteral("appears to have failed")));
    QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
}

void TestUpgradeWindow::failureSaysWhatWasWrittenBefore_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<bool>("videoProcessor");  // written between the controller and the Radio
    QTest::addColumn<bool>("gone");            // the unit leaves as the Radio fails, and stays away
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");    // in order, after the controller's write

    const QString radioFailed = QStringLiteral("Radio firmware upgrade appears to have failed.\n Please try again.");
    const QString radioLine = QStringLiteral("Upgrade Status - Radio firmware upgrade appears to have failed.\n");
    const QString videoUpgraded = QStringLiteral("Upgrade Status - Video Processor firmware upgrade completed successfully.\n");
    const QString controllerUnconfirmed =
        QStringLiteral("Controller firmware upgrade could not be confirmed: Vantrel device did not report its version.");
    const QString videoUnconfirmed = QStringLiteral(
        "Video Processor firmware upgrade could not be confirmed: Vantrel device did not report its version.");
    auto head = [](int upgraded, int of) {
        return QStringLiteral("Firmware upgrade failed: %1 of %2 components upgraded.").arg(upgraded).arg(of);
    };
    auto line = [](const QString& sentence) { return "Upgrade Status - " + sentence + "\n"; };

    QTest::newRow("an 1856, the second fails, the unit back")
        << Glint4kTx << false << false << head(1, 2) + "\n" + radioFailed
        << QStringList{ControllerUpgraded, radioLine, line(head(1, 2))};
    QTest::newRow("an 1856, the second fails, the unit gone")
        << Glint4kTx << false << true << head(0, 2) + "\n" + controllerUnconfirmed + "\n" + radioFailed
        << QStringList{line(controllerUnconfirmed), radioLine, line(head(0, 2))};
    QTest::newRow("a 2521, the third fails, the unit back")
        << Corvid4kTx << true << false << head(2, 3) + "\n" + radioFailed
        << QStringList{ControllerUpgraded, videoUpgraded, radioLine, line(head(2, 3))};
    QTest::newRow("a 2521, the third fails, the unit gone")
        << Corvid4kTx << true << true
        << head(0, 3) + "\n" + controllerUnconfirmed + "\n" + videoUnconfirmed + "\n" + radioFailed
        << QStringList{line(controllerUnconfirmed), line(videoUnconfirmed), radioLine, line(head(0, 3))};
}

// The controller (and the video processor) written, then the Radio fails: the result
// waits for the unit as any end of a batch does, says once what became of each
// component written before the failure, counts them, then names the failure. No
// component's last word in the status log is that it was written.
void TestUpgradeWindow::failureSaysWhatWasWrittenBefore()
{
    QFETCH(quint32, serial);
    QFETCH(bool, videoProcessor);
    QFETCH(bool, gone);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);

    RadioLibraryStandIn library;
    library.fails = true;
    library.leaves = gone;
    WindowHarness h;
    SimUnit* unit = h.bus.addController(serial);
    library.serve(&h.bus, unit);
    unit->setRestartOnUpgradeEnd(true, 500);
    unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    unit->setVersionAfterImage(ImageComponent::VideoProcessor, QByteArray::fromHex("020300"));
    h.start();
    QVERIFY(unitShown(h));
    QList<QPair<QString, QString>> offered{{"xmega", "1.7"}, {"miranodual", "6.0.0.0"}};
    QList<Member> members{{"xmega.bin", controllerImage()}, {"miranodual.bin", radioImage()}};
    if (videoProcessor) {
        offered.append(qMakePair(QStringLiteral("fpga"), QStringLiteral("2.3.0")));
        members.append({"fpga.bin", videoProcessorImage()});
    }
    QVERIFY(h.window->loadFirmwarePackage(makePackage(offered, members, int(serial / 100000u)), false));
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, UpgradeTable::ControllerRow)->setChecked(true);
    if (videoProcessor)
        rowBox(ui, UpgradeTable::VideoProcessorRow)->setChecked(true);
    rowBox(ui, UpgradeTable::RadioRow)->setChecked(true);
    // The unit stands at the first piece until the requests have been read.
    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::Controller, 1, &held);
    ui->upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return held.load(); }, 60000));
    h.clock.release();

    if (gone) {
        QVERIFY(h.waitFor([&] { return h.statusLog().contains("Upgrade Status - Waiting for Vantrel device to report its "
                                                              "new firmware versions.\n"); }, 60000));
        QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }));
        QVERIFY(h.answerer.boxes.isEmpty());
        // The wait's end, without sitting it out.
        auto* wait = h.window->findChild<QTimer*>(QStringLiteral("upgradeVersionCheckTimer"));
        QVERIFY(wait && wait->isActive());
        wait->start(0);
    }
    QVERIFY2(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000), qPrintable(h.statusLog().right(800)));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Upgrade Status"));
    QCOMPARE(h.answerer.boxes.first().text, text);
    QVERIFY(h.waitFor([&] { return h.statusLog().contains(lines.last()); }));
    const QString log = h.statusLog();
    int at = log.indexOf(ControllerWritten);
    QVERIFY2(at >= 0, qPrintable(log));
    for (const QString& l : lines) {
        const int next = log.indexOf(l, at);
        QVERIFY2(next > at, qPrintable(l + " in\n" + log.mid(at)));
        at = next;
    }
    // Each component is said once in the result, and the failure once.
    QCOMPARE(log.count(QStringLiteral("Radio firmware upgrade appears to have failed.")), 1);
    QCOMPARE(log.count(QStringLiteral("Controler firmware upgrade completed successfully.")), gone ? 0 : 1);
    QCOMPARE(log.count(QStringLiteral("Controller firmware upgrade could not be confirmed")), gone ? 1 : 0);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(unit->receivedImage(ImageComponent::Controller), controllerImage());
    QCOMPARE(library.image(), radioImage());
}

void TestUpgradeWindow::waitNotesSayWhatIsAwaited_data()
{
    QTest::addColumn<QString>("during");  // where the cancel takes: the restart after the controller, or the video processor's write
    QTest::addColumn<QString>("step2");   // the notes once the batch has ended
    QTest::addColumn<QString>("advanced");

    QTest::newRow("cancelled while the unit restarts")
        << "restart" << VersionWait
        << "( Waiting for Vantrel device to restart and<br/>report its firmware versions... )";
    // Nothing restarts the unit after a stopped write: what is awaited is its report.
    QTest::newRow("the video processor's write stopped")
        << "fpga" << "Waiting for Vantrel device to report its firmware versions..."
        << "( Waiting for Vantrel device to<br/>report its firmware versions... )";
}

// The controller, then the video processor, cancelled: the result waits for the unit
// to confirm the controller, and the notes say what it waits for, the moment the batch
// has ended.
void TestUpgradeWindow::waitNotesSayWhatIsAwaited()
{
    QFETCH(QString, during);
    QFETCH(QString, step2);
    QFETCH(QString, advanced);

    WindowHarness h;
    SimUnit* unit = attachAndLoad(h);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(true);
    std::atomic<bool> held{false};
    const QString label = holdTheBatch(h, unit, during, &held);
    // Queued after the window's own slot, this sees the notes as the batch's end left them.
    QStringList notes;
    QObject probe;
    connect(h.window->worker(), &PyloCommsThread::upgradeFinished, &probe,
            [&](bool ok, int bit) {
                if (!ok && bit == int(UpgradeRequestBits::Fpga))
                    notes << ui->s2_pyloDeviceFwInfoLabel->text() << ui->radioVerDelayLabel->text()
                          << ui->s1_nextBtnLabel->text();
            },
            Qt::QueuedConnection);
    ui->upgradeBtn->click();
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return held && dialog->labelText().startsWith(label); }, 60000));
    h.answerer.questionButton = QMessageBox::Yes;
    dialog->findChild<QPushButton*>()->click();
    h.clock.release();

    QVERIFY2(h.waitFor([&] { return !h.answerer.boxes.isEmpty() && h.answerer.boxes.last().kind != "question"; }, 60000),
             qPrintable(h.statusLog().right(600)));
    QCOMPARE(h.answerer.boxes.last().text.section(QLatin1Char('\n'), 0, 0),
             QStringLiteral("Firmware upgrade cancelled: 1 of 2 components upgraded."));
    QVERIFY(h.statusLog().contains("Upgrade Status - Waiting for Vantrel device to report its new firmware versions.\n"));
    QCOMPARE(notes, (QStringList{step2, advanced, step2}));
}

void TestUpgradeWindow::unitBackAfterTheWaitEnded_data()
{
    QTest::addColumn<QByteArray>("versionAfter");  // the controller's once written; empty: it keeps its own
    QTest::addColumn<QString>("shown");            // its Current Version once back
    QTest::addColumn<QString>("panel");            // its line on the page

    QTest::newRow("it kept its version") << QByteArray() << "1.6" << "Scheduled for update";
    QTest::newRow("it took the package's") << QByteArray::fromHex("0107") << "1.7" << "Up-to-date";
}

// The unit is back only after the wait for it ended: the page and the table compare the
// versions the table shows, for the unit now linked.
void TestUpgradeWindow::unitBackAfterTheWaitEnded()
{
    QFETCH(QByteArray, versionAfter);
    QFETCH(QString, shown);
    QFETCH(QString, panel);

    WindowHarness h;
    SimUnit* unit = attachUnitThatStaysAway(h, versionAfter);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    ui->s2_upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Upgrade Status - Waiting for Vantrel device to report its new "
                                                          "firmware versions.\n"); }, 60000));
    QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }));
    QVERIFY(h.waitFor([&] { return !h.window->worker()->isConnected(); }));
    auto* wait = h.window->findChild<QTimer*>(QStringLiteral("upgradeVersionCheckTimer"));
    QVERIFY(wait && wait->isActive());
    wait->start(0);
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));

    unit->setRestartOnUpgradeEnd(true, 500);
    unit->plug();
    QLabel* info = ui->s2_pyloDeviceFwInfoLabel;
    QTableWidgetItem* current = ui->tableWidget->item(UpgradeTable::ControllerRow, 1);
    QTableWidgetItem* offered = ui->tableWidget->item(UpgradeTable::ControllerRow, 2);
    QVERIFY2(h.waitFor([&] { return current->text() == shown && info->text().contains(QLatin1String("<table")); }, 60000),
             qPrintable(current->text() + " | " + info->text()));
    QCOMPARE(offered->text(), QStringLiteral("1.7"));
    QVERIFY2(info->text().contains("- Controller:</td><td width=\"50%\"><i>" + panel + "</i>"), qPrintable(info->text()));
    // The page reads the table's comparison.
    QCOMPARE(panel == QLatin1String("Up-to-date"), current->text() == offered->text());
    QCOMPARE(ui->s2_upgradeBtn->isEnabled(), true);
}

void TestUpgradeWindow::stepOneShowsTheWait_data()
{
    QTest::addColumn<QString>("back");  // the button that leads to Step 1
    QTest::addColumn<QString>("load");  // what asks for a load meanwhile: a button, or a console word

    QTest::newRow("<< Back, Load from PC") << "s2_backBtn" << "s1_updateFromFileBtn";
    QTest::newRow("<< Back, Load from Web") << "s2_backBtn" << "s1_checkUpdatesBtn";
    QTest::newRow("simpler options, the advanced page's Load from PC") << "simplifyUpgradeOptionsBtn" << "updateFromFileBtn";
    QTest::newRow("simpler options, a console word") << "simplifyUpgradeOptionsBtn" << "loadfilexmega";
}

// Step 1 shows what the rest of the Upgrade tab shows while the result waits for the
// unit, and offers no load; a load asked for anyway is refused for what it waits for:
// the batch while it runs, the unit once the writes have ended.
void TestUpgradeWindow::stepOneShowsTheWait()
{
    QFETCH(QString, back);
    QFETCH(QString, load);

    WindowHarness h;
    SimUnit* unit = attachUnitThatStaysAway(h);
    QVERIFY(unit);
    Ui_updatesdialog* ui = h.window->form();
    const QString note = ui->s1_nextBtnLabel->text();
    QVERIFY(note != VersionWait);
    // Both pages' loads, which the wait refuses alike.
    QPushButton* const loadButtons[] = {ui->s1_updateFromFileBtn, ui->s1_checkUpdatesBtn, ui->updateFromFileBtn,
                                        ui->checkUpdatesBtn};
    QVERIFY(!ui->s2_backBtnLabel->isHidden());

    // Asks for a load as `load` does and returns the box that answered.
    auto askToLoad = [&]() -> DialogAnswerer::Box {
        h.answerer.boxes.clear();
        if (load.startsWith(QLatin1String("loadfile"))) {
            h.answerer.onDialog = answerTextInput(load);
            if (!QMetaObject::invokeMethod(h.window.get(), "on_sendMessageBtn_clicked", Qt::DirectConnection))
                return {};
        } else if (auto* pressed = ui->upgradeStackedWidget->findChild<QPushButton*>(load)) {
            emit pressed->clicked(false);
        }
        if (!h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 5000))
            return {};
        return h.answerer.boxes.takeFirst();
    };

    std::atomic<bool> held{false};
    holdAtPiece(h, unit, ImageComponent::Controller, 1, &held);
    ui->s2_upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return held.load(); }, 60000));
    const DialogAnswerer::Box duringTheBatch = askToLoad();
    QCOMPARE(duringTheBatch.kind, QStringLiteral("warning"));
    QCOMPARE(duringTheBatch.text, LoadRefused);
    h.clock.release();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Upgrade Status - Waiting for Vantrel device to report its new "
                                                          "firmware versions.\n"); }, 60000));
    QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }));

    ui->upgradeStackedWidget->setCurrentIndex(back == QLatin1String("s2_backBtn") ? UpgradePage::WizardUpgrade
                                                                                : UpgradePage::Advanced);
    auto* toStepOne = ui->upgradeStackedWidget->findChild<QPushButton*>(back);
    QVERIFY(toStepOne);
    toStepOne->click();
    QCOMPARE(ui->upgradeStackedWidget->currentIndex(), int(UpgradePage::WizardLoad));
    QCOMPARE(ui->s1_nextBtnLabel->text(), VersionWait);
    QCOMPARE(ui->s2_pyloDeviceFwInfoLabel->text(), VersionWait);
    for (QPushButton* button : loadButtons)
        QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
    // Step 2 does not send the user back for another file while none loads.
    QVERIFY(ui->s2_backBtnLabel->isHidden());
    const DialogAnswerer::Box whileWaiting = askToLoad();
    QCOMPARE(whileWaiting.kind, QStringLiteral("warning"));
    QCOMPARE(whileWaiting.title, QStringLiteral("Firmware File Load Status"));
    QCOMPARE(whileWaiting.text, LoadRefusedWhileWaiting);
    QVERIFY(h.statusLog().endsWith("Firmware File Load Status - Not loaded while waiting for the Vantrel device to report "
                                   "its firmware versions.\n"));
    QCOMPARE(firmwarePackageInfo().components[ComponentXmega].version, QStringLiteral("1.7"));

    // The wait's end gives Step 1 back.
    auto* wait = h.window->findChild<QTimer*>(QStringLiteral("upgradeVersionCheckTimer"));
    QVERIFY(wait && wait->isActive());
    wait->start(0);
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(ui->s1_nextBtnLabel->text(), note);
    for (QPushButton* button : loadButtons)
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
    QVERIFY(!ui->s2_backBtnLabel->isHidden());
}

void TestUpgradeWindow::wholeRoad_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::newRow("to the end") << false;
    QTest::newRow("unplugged mid-batch") << true;
}

// Check for the newest package, download it, tick two components and upgrade.
void TestUpgradeWindow::wholeRoad()
{
    QFETCH(bool, unplug);

    const QByteArray package = makePackage({{"xmega", "1.7"}, {"fpga", "2.3.0"}},
                                           {{"xmega.bin", controllerImage()}, {"fpga.bin", videoProcessorImage()}});
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/json/", TestHttpServer::Response::ok(
        R"({"vireo":{"firmware":{"latest":{"version":"3.0.0","url":")" + server.url("/fw/Pylo-4k_fw.bin").toEncoded() + R"("}}}})"));
    server.route("GET", "/fw/Pylo-4k_fw.bin", TestHttpServer::Response::ok(package, "application/octet-stream"));

    WindowHarness h;
    SimUnit* unit = h.bus.addController(Corvid4kTx);
    unit->setRestartOnUpgradeEnd(true, 500);
    unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    unit->setVersionAfterImage(ImageComponent::VideoProcessor, QByteArray::fromHex("020300"));
    // Slow enough pieces for the labels on the way to be seen.
    unit->withImageSessions([](ImageSessions& s) {
        s.component(ImageComponent::Controller).pieceDelayMs = 40;
        s.component(ImageComponent::VideoProcessor).pieceDelayMs = 20;
    });
    h.start(server.url("/json/").toString() + "?v=2");
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(unitShown(h));
    QVERIFY(h.waitFor([&] { return h.window->downloads().getStatus() != DM_DOWNLOADING; }));

    ui->s1_advancedUpgradeOptionsBtn->click();
    QCOMPARE(ui->upgradeStackedWidget->currentIndex(), 0);
    ui->s2_modelComboBox->setCurrentIndex(0);  // the 4K package
    ui->checkUpdatesBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.takeFirst().text, QStringLiteral("Successfully loaded firmware file."));
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("3.0.0"));

    rowBox(ui, 0)->setChecked(true);
    rowBox(ui, 1)->setChecked(true);
    QProgressDialog* dialog = sharedDialog(h.window.get());
    QSet<QString> labels;
    // Queued after the window's own slots, these see each label the moment it is set,
    // even one that the next queued answer replaces within the same event pass.
    QObject probe;
    const auto record = [&] { labels.insert(dialog->labelText()); };
    connect(h.window->worker(), &PyloCommsThread::upgradeProgess, &probe, record, Qt::QueuedConnection);
    connect(h.window->worker(), &PyloCommsThread::upgradeFinished, &probe, record, Qt::QueuedConnection);
    if (unplug)
        unit->unplugAfterFrames(30);  // inside the controller image
    ui->upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QVERIFY(!dialog->isVisible());
    if (unplug) {
        QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
        QCOMPARE(h.answerer.boxes.first().text,
                 QStringLiteral("Controller firmware upgrade appears to have failed.\n Please try again."));
        QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
        QCOMPARE(h.window->worker()->pendingUpgrades(), 0u);
        return;
    }
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade completed successfully."));
    const QStringList seen = labels.values();
    QVERIFY(!seen.filter(QRegularExpression("^Upgrading Controller component \\(\\d+ / 2000\\)\n\\(Total upgrade progress: \\d+\\.\\d%\\)$")).isEmpty());
    QVERIFY(!seen.filter("Initializing next upgrade phase... please wait...").isEmpty());
    QVERIFY(!seen.filter("Upgrading Video Processor component").isEmpty());
    QVERIFY(h.waitFor([&] { return ui->tableWidget->item(0, 1)->text() == "1.7"; }, 60000));
    QVERIFY(h.waitFor([&] { return ui->tableWidget->item(1, 1)->text() == "2.3.0"; }, 60000));
}

QTEST_MAIN(TestUpgradeWindow)
#include "tst_upgradewindow.moc"
