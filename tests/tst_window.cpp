// The main window with the real worker on the simulated unit: start-up, the unit on
// screen, the result dispatcher and the logs.

#include "analyticsacceptdialog.h"
#include "googleanalytics.h"
#include "controllerframe.h"
#include "formindexes.h"
#include "paintedtext.h"
#include "originalpylomodelselectdialog.h"
#include "presetseditdialog.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "testhttpserver.h"
#include "windowharness.h"

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QNetworkAccessManager>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWindow>
#include <QtTest>

#include <cstring>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 5;
constexpr quint32 SecondGenRxWithVideo = 952u * 100000u + 5;

QStringList tabTitles(QTabWidget* tabs)
{
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    return titles;
}

// Collects what Qt reports while a test looks, and passes it on.
QStringList* collectedMessages = nullptr;
QtMessageHandler passedOnHandler = nullptr;

void collectMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (collectedMessages && type != QtDebugMsg && type != QtInfoMsg)
        collectedMessages->append(text);
    if (passedOnHandler)
        passedOnHandler(type, context, text);
}

// The windows that show, in order.
class ShowRecorder : public QObject
{
public:
    QStringList windows;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            windows.append(QString::fromLatin1(watched->metaObject()->className()));
        return false;
    }
};



// A widget of the form, not of one of the dialogs (some share its names).
QWidget* formWidget(updatesdialog* window, const QString& name)
{
    for (QWidget* top : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QDialog*>(top))
            continue;
        if (top->objectName() == name)
            return top;
        if (QWidget* found = top->findChild<QWidget*>(name))
            return found;
    }
    return nullptr;
}

// The header along the top of the form's table or tree `name`.
QHeaderView* topHeader(updatesdialog* window, const QString& name)
{
    QWidget* view = formWidget(window, name);
    if (auto* table = qobject_cast<QTableView*>(view))
        return table->horizontalHeader();
    if (auto* tree = qobject_cast<QTreeView*>(view))
        return tree->header();
    return nullptr;
}
} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void startUpShowsTheBrandedShell();
    void tabOperations();
    void dispatcher_data();
    void dispatcher();
    void presetAreaWithoutHeader_data();
    void presetAreaWithoutHeader();
    void refusedSettingsEndToEnd();
    void statusLogIsCappedAtALineStart_data();
    void statusLogIsCappedAtALineStart();
    void traceLinesReachTheFileWithPrintingOff();
    void oneFailedTraceClickShowsOneWarning();
    void styleSheetsParseWithoutWarnings();
    void busyDialogIgnoresEscapeAndClose();
    void escapeKeepsTheWindow();
    void secondGenerationTransmitterOnScreen();
    void bootloaderHidesRadioRowsAndAsksForTheModel();
    void oneLineForEachChangeOfTheLink_data();
    void oneLineForEachChangeOfTheLink();
    void usbThatCannotStartIsSaid_data();
    void usbThatCannotStartIsSaid();
    void regionWarningForAnInvalidRegion();
    void silentRadioVersionIsShownAsNotRead();
    void firstGenerationQuestionSetsTheChosenModel();
    void firstGenerationAnswerAfterASwapReachesNoOtherUnit_data();
    void firstGenerationAnswerAfterASwapReachesNoOtherUnit();
    void subDialogsAreMadeOnFirstUseOnce();
    void formKeepsItsLook_data();
    void formKeepsItsLook();
    void headersArePaintedInTheirFonts_data();
    void headersArePaintedInTheirFonts();
    void headersKeepTheirHeights_data();
    void headersKeepTheirHeights();
    void consentIsAskedOnFirstStartOnly();
    void consentIsNotPresumedAtFirstStart();
    void consentDialogStaysInFrontOfTheWindow();
    void newerProgramVersionIsAnnounced_data();
    void newerProgramVersionIsAnnounced();
    void startUpCheckWaitsForTheFirstPaint();
};

void TestWindow::startUpShowsTheBrandedShell()
{
    WindowHarness h;
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QCOMPARE(h.window->windowTitle(), QStringLiteral("Fernwheel"));
    // Title, minimise and close, no maximise: the window's own, not the entry point's.
    const Qt::WindowFlags flags = h.window->windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
    for (Qt::WindowType hint : {Qt::WindowTitleHint, Qt::WindowMinimizeButtonHint, Qt::WindowCloseButtonHint,
                                Qt::CustomizeWindowHint})
        QVERIFY(flags.testFlag(hint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(tabTitles(ui->pyloOptionsTabs), (QStringList{"Pairing", "Settings", "Upgrade", "Status", "About"}));
    QCOMPARE(ui->pairingStackedWidget->currentIndex(), 12);
    QVERIFY(!ui->pyloManageUpdateBtn->isVisible());
    QVERIFY(!ui->openPlayerBtn->isVisible());
    QCOMPARE(ui->aboutGroupBox->title(), QStringLiteral("Fernwheel Info"));

    QFile version(":/myresources/VERSION_VIREO");
    QVERIFY(version.open(QIODevice::ReadOnly));
    const QStringList parts = QString::fromUtf8(version.readAll()).split('.');
    QCOMPARE(ui->aboutVersionLabel->text(), parts.mid(0, 3).join('.'));
    QVERIFY(!ui->licenseTextBrowser->toPlainText().isEmpty());
    // Only the region button is offered before a unit says what it is.
    QVERIFY(!ui->setTxNameButton->isVisibleTo(ui->settingsGroupBox));
    QVERIFY(ui->selectRegionButton->isVisibleTo(ui->settingsGroupBox));
    // Nothing attached: the table rows wait for a model.
    for (int row = 0; row < 8; ++row)
        QVERIFY(ui->tableWidget->isRowHidden(row));
}

void TestWindow::tabOperations()
{
    WindowHarness h;
    h.start();
    QTabWidget* tabs = h.window->form()->pyloOptionsTabs;
    h.window->showScreenControlsTab(true);
    QCOMPARE(tabTitles(tabs), (QStringList{"Pairing", "Settings", "Upgrade", "Screen Controls", "Status", "About"}));
    h.window->showScreenControlsTab(true);
    QCOMPARE(tabs->count(), 6);
    h.window->showLogsTab(true);
    QCOMPARE(tabTitles(tabs).last(), QStringLiteral("Logs"));
    h.window->showScreenControlsTab(false);
    h.window->showScreenControlsTab(false);
    QCOMPARE(tabTitles(tabs), (QStringList{"Pairing", "Settings", "Upgrade", "Status", "About", "Logs"}));
}

void TestWindow::dispatcher_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qlonglong>("bit");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("log");

    QTest::newRow("region ok")
        << true << qlonglong(SettingRequestBits::Region) << "information" << "Device Region Setting"
        << "Setting changed successfully. Your device will restart now."
        << "Device Region Setting - Action request succeeded.";
    QTest::newRow("region failed")
        << false << qlonglong(SettingRequestBits::Region) << "warning" << "Device Region Setting"
        << "Error - Failed to apply setting!" << "Device Region Setting - Failed to apply Setting.";
    QTest::newRow("fan failure is an information box")
        << false << qlonglong(SettingRequestBits::FanMode) << "information" << "Device Fan Mode Setting"
        << "Error - Failed to apply setting!" << "Device Fan Mode Setting - Failed to apply Setting.";
    QTest::newRow("audio phase keeps its two blanks")
        << true << qlonglong(SettingRequestBits::AudioPhase) << "information" << "Device Audio Phase Detection Setting"
        << "Setting changed successfully. You will need to power cycle Vantrel device before the settings will take effect."
        << "Device Audio Phase Detection  Setting - Action request succeeded.";
    QTest::newRow("remote key ok logs only")
        << true << qlonglong(SettingRequestBits::IrKey) << "" << "" << ""
        << "Screen Controls - Action request succeeded.";
    QTest::newRow("send message ok shows nothing")
        << true << qlonglong(SettingRequestBits::SendMessage) << "" << "" << "" << "";
    QTest::newRow("send message failed has no log line")
        << false << qlonglong(SettingRequestBits::SendMessage) << "warning" << "Device Send Message"
        << "Error - Could not confirm if message was received!" << "";
    QTest::newRow("unpair")
        << false << qlonglong(SettingRequestBits::UnpairAll) << "warning" << "Device Pairing Setting"
        << "Error - Failed to unpair device!" << "Device Pairing Setting - Failed to unpair device.";
    QTest::newRow("LUT upload failure names the device twice")
        << false << qlonglong(SettingRequestBits::LutUpload) << "warning" << "Device Color Processing Setting"
        << "Error - Failed to upload LUT to Vantrel device!"
        << "Vantrel device Color Processing Setting - Failed to upload LUT to Vantrel device.";
    QTest::newRow("several bits take the default row")
        << false << qlonglong(SettingRequestBits::Region | SettingRequestBits::Channels) << "warning"
        << "Device Settings" << "Error - Failed to apply settings!" << "Device Settings - Failed to apply Settings.";
    QTest::newRow("hardware revision")
        << true << qlonglong(SettingRequestBits::HardwareRevision) << "information" << "Hardware Revision Setting"
        << "Setting changed successfully." << "Hardware Revision Setting - Action request succeeded.";
}

void TestWindow::dispatcher()
{
    QFETCH(bool, ok);
    QFETCH(qlonglong, bit);
    QFETCH(QString, box);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, log);

    WindowHarness h;
    h.start();
    const QString before = h.statusLog();
    h.window->setFinished(ok, bit);
    if (box.isEmpty()) {
        QCOMPARE(h.answerer.boxes.size(), 0);
    } else {
        QCOMPARE(h.answerer.boxes.size(), 1);
        QCOMPARE(h.answerer.boxes.first().kind, box);
        QCOMPARE(h.answerer.boxes.first().title, title);
        QCOMPARE(h.answerer.boxes.first().text, text);
    }
    const QString added = h.statusLog().mid(before.size());
    QCOMPARE(added.trimmed(), log);
}

void TestWindow::presetAreaWithoutHeader_data()
{
    QTest::addColumn<QByteArray>("videoProcessor");
    QTest::addColumn<bool>("askedToUpdate");

    QTest::newRow("2.1.9 is asked to update") << QByteArray::fromHex("020109") << true;
    QTest::newRow("2.2.0 is new enough") << QByteArray::fromHex("020200") << false;
    QTest::newRow("10.0.0 is new enough") << QByteArray::fromHex("0a0000") << false;
}

// The answer for a preset area without its header asks for a newer video processor
// only when the unit's version is older than 2.2.0.
void TestWindow::presetAreaWithoutHeader()
{
    QFETCH(QByteArray, videoProcessor);
    QFETCH(bool, askedToUpdate);

    WindowHarness h;
    SimUnit* unit = h.bus.addController(SecondGenRxWithVideo);
    ControllerState state = unit->state();
    std::memcpy(state.videoProcessorVersion, videoProcessor.constData(), 3);
    unit->setState(state);
    h.start();
    QVERIFY(h.waitFor([&] { return h.window->worker()->videoProcessorVersion() == videoProcessor; }));

    const QString before = h.statusLog();
    h.window->setFinished(false, qlonglong(SettingRequestBits::PresetsReadBadMarker));
    int updateBoxes = 0;
    for (const DialogAnswerer::Box& box : h.answerer.boxes)
        updateBoxes += box.text == QLatin1String("Please update to the latest Video Processor version.") ? 1 : 0;
    QCOMPARE(updateBoxes, askedToUpdate ? 1 : 0);
    QCOMPARE(h.statusLog().mid(before.size()).contains(QLatin1String(
                 "Flash Memory Status - Video Processor needs to be updated to the latest version.\n")),
             askedToUpdate);
}

void TestWindow::refusedSettingsEndToEnd()
{
    WindowHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    CommandRule silent;
    silent.kind = CommandRule::Silence;
    unit->script(CmdFanMode, silent);
    CommandRule refused;
    refused.kind = CommandRule::Status;
    refused.status = 1;
    unit->script(CmdLutOn, refused);
    h.start();
    QVERIFY(h.waitFor([&] { return h.window->worker()->isConnected(); }));

    const quint8 fan = 1;
    h.window->worker()->requestFanMode(&fan);
    QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() == 1; }));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - Failed to apply setting!"));

    h.window->worker()->requestLutOn();
    QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() == 2; }));
    QCOMPARE(h.answerer.boxes.last().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.last().text, QStringLiteral("Error - Failed to apply LUT ON setting!"));
    QVERIFY(h.statusLog().contains("Device Color Processing Setting - Failed to apply LUT ON Setting.\n"));
}

void TestWindow::statusLogIsCappedAtALineStart_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("added");
    QTest::addColumn<QString>("expected");

    QString lines;
    while (lines.size() < 9990)
        lines += QString(49, 'x') + '\n';
    lines = lines.right(9990);
    const QString sentence = QString(29, 's') + '\n';
    QString expected = (lines + sentence).mid(20);
    expected = expected.mid(expected.indexOf('\n') + 1);
    QTest::newRow("9990 plus 30") << lines << sentence << expected;
    QTest::newRow("one long sentence without a newline")
        << QString() << QString(10500, 'y') << QString(10000, 'y');
    QTest::newRow("under the cap") << QString("a\n") << QString("b\n") << QString("a\nb\n");
}

void TestWindow::statusLogIsCappedAtALineStart()
{
    QFETCH(QString, existing);
    QFETCH(QString, added);
    QFETCH(QString, expected);

    WindowHarness h;
    h.start();
    h.window->form()->debugOutputTextBrowser->setPlainText(existing);
    h.window->receiveDebugOutput(added);
    const QString log = h.statusLog();
    QVERIFY(log.size() <= 10000);
    QCOMPARE(log, expected);
}

void TestWindow::traceLinesReachTheFileWithPrintingOff()
{
    WindowHarness h;
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    ui->traceLogPrintCheckBox->setChecked(false);
    const QString path = h.scope.path() + "/trace.txt";
    // As the Logs tab's file choice leaves it: the file open for appending.
    QFile marker(path);
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    h.window->setTraceLogFile(path);
    h.window->receiveAppLogOutput("[1.2] 0000 APP: one");
    h.window->receiveMacLogOutput("[1.3] 0000 MAC: two");
    ui->macTraceLogEnableCheckBox->setChecked(false);
    h.window->receiveMacLogOutput("[1.4] 0000 MAC: dropped");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("[1.2] 0000 APP: one\n[1.3] 0000 MAC: two\n"));
    QVERIFY(ui->logTextBrowser->toPlainText().isEmpty());

    ui->traceLogPrintCheckBox->setChecked(true);
    h.window->receiveAppLogOutput("[1.5] 0000 APP: shown");
    // The browser takes the lines at its next update, and only the one printed.
    QTRY_COMPARE_WITH_TIMEOUT(ui->logTextBrowser->toPlainText(), QStringLiteral("[1.5] 0000 APP: shown\n"), 60000);
}

void TestWindow::oneFailedTraceClickShowsOneWarning()
{
    WindowHarness h;
    h.bus.addController(SecondGenTx);  // no link library: trace requests are refused
    h.start();
    QVERIFY(h.waitFor([&] { return h.window->worker()->isConnected(); }));
    // Queued behind the window's own slot, so it counts answers the window has handled.
    int answered = 0;
    QObject counter;
    QObject::connect(h.window->worker(), &PyloCommsThread::setFinished, &counter, [&] { ++answered; });

    Ui_updatesdialog* ui = h.window->form();
    ui->traceLogStartBtn->click();
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Stop Tracing"));
    // The refusal, with its cause; nothing was opened, so nothing more is asked.
    QVERIFY(h.waitFor([&] { return answered == 1; }));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - Failed to apply Trace Mode setting!"));
    QCOMPARE(h.statusLog().count("Device Trace Mode Setting - Failed to apply Trace Mode setting.\n"), 1);
    QCOMPARE(h.statusLog().count("Trace mode: not available on this unit\n"), 1);
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Start Tracing"));
    QVERIFY(!h.window->findChildren<QProgressDialog*>().first()->isVisible());
}

// The busy dialog has no button: neither Escape nor the frame's close ends it, only
// the worker's answer does.
void TestWindow::busyDialogIgnoresEscapeAndClose()
{
    WindowHarness h;
    h.start();
    QProgressDialog* busy = h.window->findChildren<QProgressDialog*>().first();
    Ui_updatesdialog* ui = h.window->form();
    // Answered by the worker, through the event loop this test does not run yet.
    ui->traceLevelComboBox->setCurrentIndex(2);
    QVERIFY(busy->isVisible());
    QCOMPARE(busy->labelText(), QStringLiteral("Applying Trace Level..."));
    QTest::keyClick(busy, Qt::Key_Escape);
    QVERIFY(busy->isVisible());
    QVERIFY(busy->windowHandle());
    QVERIFY(!busy->windowHandle()->close());
    QVERIFY(busy->isVisible());
    QCOMPARE(busy->labelText(), QStringLiteral("Applying Trace Level..."));

    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - Failed to apply Trace Level setting!"));
    QVERIFY(!busy->isVisible());
}

// The window is built on a dialog, whose Escape would end the program with its logs.
// Escape reaches the window as the user's key does, through its window and the focus
// in it. The window's own dialogs still close on it, and the frame's close closes an
// idle window without a question.
void TestWindow::escapeKeepsTheWindow()
{
    WindowHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return h.window->worker()->isConnected() && ui->serialNumLabel->text() == "95100005 A"; }));
    const QString log = h.statusLog();
    QTest::keyClick(h.window->windowHandle(), Qt::Key_Escape);
    QVERIFY(h.window->isVisible());
    QVERIFY(h.statusLog().startsWith(log));
    // The worker goes on and the window still follows it.
    unit->unplug();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
    QVERIFY(h.window->isVisible());

    // A dialog of the window closes on Escape, and the window stays.
    auto* consent = h.window->findChild<analyticsacceptDialog*>();
    ui->aboutDiagnosticsBtn->click();
    QVERIFY(consent->isVisible());
    QTest::keyClick(consent, Qt::Key_Escape);
    QVERIFY(!consent->isVisible());
    QVERIFY(h.window->isVisible());

    QVERIFY(h.window->windowHandle()->close());
    QVERIFY(!h.window->isVisible());
    QCOMPARE(h.answerer.boxes.size(), 0);
}

void TestWindow::styleSheetsParseWithoutWarnings()
{
    QStringList messages;
    QList<QColor> alternateRows;
    collectedMessages = &messages;
    passedOnHandler = qInstallMessageHandler(collectMessage);
    {
        WindowHarness h;
        h.start();
        h.window->makeEveryDialog();
        // Style sheets are parsed when a widget is polished: every widget, on hidden tabs too.
        for (QWidget* widget : h.window->findChildren<QWidget*>())
            widget->ensurePolished();
        h.window->grab();
        for (QTableWidget* table : {h.window->form()->tableWidget, h.window->form()->connectedDevicesTableWidget}) {
            table->grab();
            alternateRows.append(table->palette().color(QPalette::AlternateBase));
        }
    }
    qInstallMessageHandler(passedOnHandler);
    collectedMessages = nullptr;
    const QStringList css = messages.filter(QRegularExpression("css|style ?sheet", QRegularExpression::CaseInsensitiveOption));
    QVERIFY2(css.isEmpty(), qPrintable(css.join('\n')));
    // The tables keep their faint alternate rows.
    QCOMPARE(alternateRows, (QList<QColor>{QColor(0, 0, 0, 5), QColor(0, 0, 0, 5)}));
}

void TestWindow::secondGenerationTransmitterOnScreen()
{
    WindowHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text() == "95100005 A"; }));
    QString name;
    modelNameForCode(951, name);
    QCOMPARE(ui->deviceTypeLabel->text(), name);
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Connected to Vantrel device.\n"); }));
    QVERIFY(h.waitFor([&] { return !ui->tableWidget->isRowHidden(0) && !ui->tableWidget->isRowHidden(3); }));
    QVERIFY(ui->tableWidget->isRowHidden(1));  // no video processor on this model
    QVERIFY(ui->tableWidget->isRowHidden(5));
    QCOMPARE(ui->pairingStackedWidget->currentIndex(), 3);
    QVERIFY(h.waitFor([&] { return ui->setTxNameButton->isVisibleTo(ui->settingsGroupBox); }));
    QVERIFY(ui->selectFreqChannelsButton->isVisibleTo(ui->settingsGroupBox));

    unit->unplug();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
    QCOMPARE(ui->pairingStackedWidget->currentIndex(), 12);
}

void TestWindow::bootloaderHidesRadioRowsAndAsksForTheModel()
{
    WindowHarness h;
    h.bus.addDfuBootloader();
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Connected to Vantrel device via bootloader.\n"); }));
    QVERIFY(h.waitFor([&] { return h.answerer.dialogClasses.contains("SelectPyloModelDialog"); }));
    for (int row = 3; row <= 6; ++row)
        QVERIFY(ui->tableWidget->isRowHidden(row));
    QVERIFY(ui->origPyloComboBox->isVisibleTo(ui->pyloInfoGroupBox));
    QCOMPARE(ui->pyloInfoGroupBox->title(), QStringLiteral("Select Vantrel Model Type:"));
}

void TestWindow::oneLineForEachChangeOfTheLink_data()
{
    QTest::addColumn<bool>("radio");       // a bare radio module, else a controller
    QTest::addColumn<bool>("windowBusy");  // the window reads no notice until the unit is back

    QTest::newRow("controller") << false << false;
    QTest::newRow("controller, the window busy meanwhile") << false << true;
    QTest::newRow("radio module") << true << false;
    QTest::newRow("radio module, the window busy meanwhile") << true << true;
}

// One unplug and one plug are said once each in the status log, in their order, also
// when the window reads the worker's notices only after the unit is back.
void TestWindow::oneLineForEachChangeOfTheLink()
{
    QFETCH(bool, radio);
    QFETCH(bool, windowBusy);

    const QString connected = radio ? QStringLiteral("Connection Status - Connected to Vantrel device via Radio 1.")
                                    : QStringLiteral("Connection Status - Connected to Vantrel device.");
    const QString lost = radio ? QStringLiteral("Connection Status - Disconnected from Radio 1.")
                               : QStringLiteral("Connection Status - Disconnected from Vantrel device.");
    WindowHarness h;
    SimUnit* unit = radio ? h.bus.addRadioModule() : h.bus.addController(SecondGenTx);
    h.start();
    PyloCommsThread* worker = h.window->worker();
    const int mode = radio ? UsbCommsRadio : UsbCommsController;
    QVERIFY(h.waitFor([&] { return h.statusLog().contains(connected + "\n"); }));
    // The worker alone: this thread takes no event meanwhile, so the notices wait for it.
    auto workerReaches = [](const std::function<bool()>& done) {
        QDeadlineTimer deadline(60000);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QThread::yieldCurrentThread();
        }
        return true;
    };
    const quint32 before = worker->linkNumber();
    // Queued after the window's own slot: once this has the new link's notice, the
    // window has read every notice before it.
    int linkedAgain = 0;
    QObject probe;
    connect(worker, &PyloCommsThread::connectionChange, &probe, [&](bool linked, int) { linkedAgain += linked ? 1 : 0; },
            Qt::QueuedConnection);
    unit->unplug();
    if (windowBusy) {
        QVERIFY(workerReaches([&] { return worker->usbCommsMode() == UsbCommsNone; }));
    } else {
        QVERIFY(h.waitFor([&] { return h.statusLog().contains(lost + "\n"); }));
        QVERIFY(h.waitFor([&] { return worker->usbCommsMode() == UsbCommsNone; }));
    }
    unit->plug();
    if (windowBusy)
        QVERIFY(workerReaches([&] { return worker->usbCommsMode() == mode && worker->linkNumber() != before; }));
    QVERIFY(h.waitFor([&] { return linkedAgain == 1; }));

    QStringList lines = h.statusLog().split(QLatin1Char('\n')).filter(QStringLiteral("Connection Status - "));
    QCOMPARE(lines, (QStringList{connected, lost, connected}));
    QVERIFY(h.window->form()->connectionStatusLabel->text().contains("Connected"));
}

void TestWindow::usbThatCannotStartIsSaid_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no permission") << int(UsbErrorAccess) << "Access denied (insufficient permissions)";
    QTest::newRow("no memory") << int(UsbErrorNoMem) << "Insufficient memory";
}

// The USB library does not start: the status log says so and why, once, instead of the
// window looking as if no unit were plugged in.
void TestWindow::usbThatCannotStartIsSaid()
{
    QFETCH(int, result);
    QFETCH(QString, reason);

    WindowHarness h;
    h.bus.addController(SecondGenTx);
    h.bus.failInit(result);
    h.start();
    const QString line = QStringLiteral("Connection Status - USB cannot be used: %1. No unit can be found.\n").arg(reason);
    QVERIFY2(h.waitFor([&] { return h.statusLog().contains(line); }), qPrintable(h.statusLog()));
    QVERIFY(h.window->worker()->thread()->wait(60000));
    QCoreApplication::processEvents();
    QCOMPARE(h.statusLog().count(line), 1);
    QVERIFY(!h.statusLog().contains(QLatin1String("Connected to")));
    QVERIFY(!h.window->worker()->isConnected());
}

void TestWindow::regionWarningForAnInvalidRegion()
{
    // A receiver: after its first pass no notice comes to rebuild the warning line.
    WindowHarness h;
    SimUnit* unit = h.bus.addController(952u * 100000u + 1);
    RadioState radio = unit->radioState();
    radio.side = 2;
    radio.storage[1] = QByteArray(1, char(10));  // not a region a second-generation unit may use
    unit->setRadioState(radio);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->warningStatusLabel->text().contains("The Region Setting is invalid!"); }));
    QCOMPARE(ui->warningStatusLabel->text(),
             QStringLiteral("WARNING: The Region Setting is invalid! Please go to the Settings Tab to select and set the Region. "));
}

// The worker reports the radio version on every attempt; one that never came is
// shown as the other versions not read yet are, not as the zeros it holds.
void TestWindow::silentRadioVersionIsShownAsNotRead()
{
    WindowHarness h;
    SimUnit* unit = h.bus.addController(986u * 100000u + 5);
    RadioRule silent;
    silent.kind = RadioRule::Silence;
    unit->scriptRadio(RadioVersion, silent);
    h.start();
    int attempts = 0;
    QObject context;
    QObject::connect(h.window->worker(), &PyloCommsThread::deviceInfoChanged, &context, [&](qlonglong bits) {
        if (bits & DeviceInfoBits::RadioVersion)
            ++attempts;
    });
    // Queued after the window's own connection: the window has shown each of these.
    QVERIFY(h.waitFor([&] { return attempts >= 2; }));
    Ui_updatesdialog* ui = h.window->form();
    QCOMPARE(ui->tableWidget->item(UpgradeTable::Radio1Row, UpgradeTable::CurrentVersionColumn)->text(),
             QStringLiteral("...retrieving..."));
    QVERIFY(!ui->tableWidget->isRowHidden(UpgradeTable::Radio1Row));
}

void TestWindow::firstGenerationQuestionSetsTheChosenModel()
{
    WindowHarness h;
    h.bus.addController(72000001u, 4);  // reports 720: Pylo or Pylo PRO?
    h.answerer.onDialog = [](QDialog* dialog) {
        if (auto* question = qobject_cast<OriginalPyloModelSelectDialog*>(dialog)) {
            question->setModel(0);  // Pylo
            question->accept();
        } else {
            dialog->reject();
        }
    };
    h.start();
    QVERIFY(h.waitFor([&] { return h.answerer.dialogClasses.contains("OriginalPyloModelSelectDialog"); }));
    QVERIFY(h.waitFor([&] { return h.window->worker()->modelInfo().model == 700; }));
    const PyloModelInfo chosen = h.window->worker()->modelInfo();
    QCOMPARE(chosen.serial, 70000000u);
    QCOMPARE(chosen.revision, 6);  // the identity read forces 720's revision
    QVERIFY(!h.window->worker()->firstGenQuestion());
    QVERIFY(h.waitFor([&] { return h.window->form()->serialNumLabel->text() == "N/A"; }));
    QCOMPARE(h.answerer.dialogClasses.count("OriginalPyloModelSelectDialog"), 1);
}

void TestWindow::firstGenerationAnswerAfterASwapReachesNoOtherUnit_data()
{
    QTest::addColumn<bool>("accepted");
    QTest::newRow("a model chosen") << true;
    QTest::newRow("closed without a choice") << false;
}

// The question's unit is swapped for a second-generation one while the question is
// open: the answer is that first unit's, and the one now linked keeps its own identity.
void TestWindow::firstGenerationAnswerAfterASwapReachesNoOtherUnit()
{
    QFETCH(bool, accepted);
    WindowHarness h;
    SimUnit* first = h.bus.addController(72000001u, 4);
    bool swapped = false;
    h.answerer.onDialog = [&](QDialog* dialog) {
        auto* question = qobject_cast<OriginalPyloModelSelectDialog*>(dialog);
        if (!question) {
            dialog->reject();
            return;
        }
        first->unplug();
        h.bus.addController(95100005u, 1);
        swapped = h.waitFor([&] { return h.window->worker()->isConnected()
                                         && h.window->worker()->modelInfo().model == 951; });
        if (accepted) {
            question->setModel(0);  // Pylo
            question->accept();
        } else {
            question->close();
        }
    };
    h.start();
    QVERIFY(h.waitFor([&] { return h.answerer.dialogClasses.contains("OriginalPyloModelSelectDialog"); }));
    QVERIFY(swapped);
    QVERIFY(h.waitFor([&] { return h.window->form()->serialNumLabel->text().startsWith("95100005"); }));
    QCOMPARE(h.window->worker()->modelInfo().model, 951);
    QCOMPARE(h.window->worker()->modelInfo().serial, 95100005u);
}

void TestWindow::subDialogsAreMadeOnFirstUseOnce()
{
    WindowHarness h;
    h.start();
    auto dialogs = [&] { return h.window->findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly); };
    // The start makes only what it shows or may show at once.
    for (QDialog* dialog : dialogs())
        QVERIFY2(qobject_cast<QProgressDialog*>(dialog) || qobject_cast<analyticsacceptDialog*>(dialog),
                 dialog->metaObject()->className());
    QCOMPARE(dialogs().size(), 3);

    PresetsEditDialog* editor = h.window->presetsDialog();
    QVERIFY(editor);
    QCOMPARE(editor->parent(), h.window.get());
    QCOMPARE(h.window->presetsDialog(), editor);
    QCOMPARE(h.window->findChildren<PresetsEditDialog*>().size(), 1);

    // Seventeen in all, each made once however often it is asked for.
    h.window->makeEveryDialog();
    h.window->makeEveryDialog();
    QCOMPARE(dialogs().size(), 3 + 17);
    QCOMPARE(h.window->findChildren<PresetsEditDialog*>(), QList<PresetsEditDialog*>{editor});
}

void TestWindow::formKeepsItsLook_data()
{
    QTest::addColumn<QString>("dialog");  // empty: the window's form
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("italic");
    QTest::addColumn<QColor>("text");

    const QColor black(0, 0, 0), red(255, 0, 0);
    QTest::newRow("group box") << "" << "pairingRxGroupBox" << 13 << true << false << black;
    QTest::newRow("settings box") << "" << "settingsGroupBox" << 13 << true << false << black;
    QTest::newRow("identity box") << "" << "pyloInfoGroupBox" << 13 << true << false << black;
    // What a bold box holds keeps the normal weight, with a sheet of its own or not.
    QTest::newRow("label in a box") << "" << "pairingWarningLabel" << 12 << false << false << black;
    QTest::newRow("button in a box") << "" << "selectRegionButton" << 12 << false << false << black;
    QTest::newRow("box without a sheet") << "" << "traceLogPrintCheckBox" << 12 << false << false << black;
    QTest::newRow("browser in a box") << "" << "logTextBrowser" << 11 << false << false << black;
    QTest::newRow("italic in a box") << "" << "deviceTypeLabel" << 12 << false << true << black;
    QTest::newRow("table") << "" << "connectedDevicesTableWidget" << 12 << false << false << black;
    QTest::newRow("tree") << "" << "fwpackageTreeWidget" << 11 << false << false << black;
    QTest::newRow("16 px") << "" << "scanningConnectedDevicesLabel" << 16 << false << false << black;
    QTest::newRow("22 px") << "" << "pairingConnectedDevicesLabel_2" << 22 << false << false << black;
    QTest::newRow("14 px") << "" << "colorProcessingLabel" << 14 << false << false << black;
    QTest::newRow("13 px bold") << "" << "loadAndUpgradeLabel" << 13 << true << false << black;
    QTest::newRow("14 px bold") << "" << "s1_loadLabel" << 14 << true << false << black;
    QTest::newRow("12 px bold") << "" << "s1_releaseNotesLabel" << 12 << true << false << black;
    QTest::newRow("italic") << "" << "fwVerLabel" << 12 << false << true << black;
    QTest::newRow("orange") << "" << "radioVerDelayLabel" << 11 << false << true << QColor(250, 100, 0);
    QTest::newRow("warning") << "" << "warningStatusLabel" << 12 << false << true << red;
    QTest::newRow("internal use") << "" << "internalUseStatusLabel" << 18 << false << false << red;
    QTest::newRow("update button") << "" << "pyloManageUpdateBtn" << 12 << false << false << QColor(14, 118, 255);
    // A dialog's widget that shares a name with one of the form's keeps its own look.
    QTest::newRow("channels warning") << "ConfigFreqChannelsDialog" << "warningStatusLabel" << 12 << false << false << red;
    QTest::newRow("name warning") << "osdnamedialog" << "warningLabel" << 12 << false << false << black;
}

// The form's widgets share one sheet; each looks as it did with a sheet of its own.
void TestWindow::formKeepsItsLook()
{
    QFETCH(QString, dialog);
    QFETCH(QString, widget);
    QFETCH(int, pixelSize);
    QFETCH(bool, bold);
    QFETCH(bool, italic);
    QFETCH(QColor, text);
    WindowHarness h;
    h.start();
    h.window->makeEveryDialog();
    QWidget* shown = nullptr;
    if (dialog.isEmpty()) {
        shown = formWidget(h.window.get(), widget);
    } else {
        for (QDialog* d : h.window->findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (dialog == QLatin1String(d->metaObject()->className()))
                shown = d->findChild<QWidget*>(widget);
        }
    }
    QVERIFY(shown);
    shown->ensurePolished();
    QCOMPARE(shown->font().family(), QStringLiteral("Arial"));
    QCOMPARE(shown->font().pixelSize(), pixelSize);
    QCOMPARE(shown->font().bold(), bold);
    QCOMPARE(shown->font().italic(), italic);
    QCOMPARE(shown->palette().color(QPalette::WindowText), text);
}

void TestWindow::headersArePaintedInTheirFonts_data()
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<QStringList>("sections");
    QTest::addColumn<QFont>("font");

    auto arial = [](int pixels, int points, bool italic) {
        QFont font(QStringLiteral("Arial"));
        if (pixels > 0)
            font.setPixelSize(pixels);
        else
            font.setPointSize(points);
        font.setBold(true);
        font.setItalic(italic);
        return font;
    };
    QTest::newRow("upgrade table") << "tableWidget"
                                   << QStringList{"Components", "Current Version", "New Version", "Upgrade?", "Progress"}
                                   << arial(12, 0, false);
    QTest::newRow("wired-pairing table") << "connectedDevicesTableWidget"
                                         << QStringList{"Model", "Serial", "Region", "Pair?", "Progress"}
                                         << arial(12, 0, true);
    // Its header items bring a size of their own.
    QTest::newRow("preset table") << "editPresetsTableWidget" << QStringList{"Name", "Type", "Size"}
                                  << arial(0, 10, true);
    QTest::newRow("supported-models tree") << "fwpackageTreeWidget" << QStringList{"Loaded Firmware File Contents:"}
                                           << arial(11, 0, false);
}

// A header's sections are painted in the font the style sheet gives them, whatever the
// header's own font says: what reaches the paint engine is checked, not the widget.
void TestWindow::headersArePaintedInTheirFonts()
{
    QFETCH(QString, view);
    QFETCH(QStringList, sections);
    QFETCH(QFont, font);
    WindowHarness h;
    h.start();
    QHeaderView* header = topHeader(h.window.get(), view);
    QVERIFY(header);
    auto* items = qobject_cast<QAbstractItemView*>(header->parentWidget());
    QVERIFY(items);
    // Wide enough for every text, so none is elided.
    items->resize(qMax(items->width(), 800), items->height());

    QStringList painted;
    for (const PaintedText& text : paintedTexts(header)) {
        painted << text.text;
        QCOMPARE(text.font.family(), font.family());
        QCOMPARE(text.font.pixelSize(), font.pixelSize());
        QCOMPARE(text.font.pointSize(), font.pointSize());
        QVERIFY2(text.font.bold(), qPrintable(text.text));
        QCOMPARE(text.font.italic(), font.italic());
    }
    QCOMPARE(painted, sections);
}

void TestWindow::headersKeepTheirHeights_data()
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("height");

    QTest::newRow("upgrade table") << "tableWidget" << 25;
    QTest::newRow("wired-pairing table") << "connectedDevicesTableWidget" << 25;
    QTest::newRow("preset table") << "editPresetsTableWidget" << 25;
    QTest::newRow("supported-models tree") << "fwpackageTreeWidget" << 27;
}

// A header is as tall as its items' fonts make it, which need not be the font it is
// painted in: the tree's item names its family and weight but no size.
void TestWindow::headersKeepTheirHeights()
{
    QFETCH(QString, view);
    QFETCH(int, height);
    WindowHarness h;
    h.start();
    QHeaderView* header = topHeader(h.window.get(), view);
    QVERIFY(header);
    // Brought on screen, tab and page, as the user would find it; the preset box shows
    // once a unit with presets is attached.
    h.window->showColorProcessingTab(true);
    QTabWidget* tabs = h.window->form()->pyloOptionsTabs;
    for (QWidget* page = header; page; page = page->parentWidget()) {
        if (tabs->indexOf(page) >= 0)
            tabs->setCurrentWidget(page);
        auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
        if (stack && stack->indexOf(page) >= 0)
            stack->setCurrentWidget(page);
        else if (qobject_cast<QGroupBox*>(page))
            page->show();
    }
    QVERIFY(header->isVisible());
    QCOMPARE(header->height(), height);
}

void TestWindow::consentIsAskedOnFirstStartOnly()
{
    {
        WindowHarness h(false);
        h.start();
        QVERIFY(h.waitFor([&] { return h.answerer.dialogClasses.contains("analyticsacceptDialog"); }));
    }
    {
        WindowHarness h(true);
        h.start();
        QTest::qWait(100);
        QVERIFY(!h.answerer.dialogClasses.contains("analyticsacceptDialog"));
    }
}

// At the first start the box is unticked, so Enter, the quickest way past the dialog,
// refuses; shown again, the box shows what was stored.
void TestWindow::consentIsNotPresumedAtFirstStart()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    WindowHarness h(false);
    QSettings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"))
        .setValue(QStringLiteral("Settings/AnalyticsUrl"), server.url("/collect").toString());
    h.answerer.onDialog = [](QDialog*) {};  // this test answers it
    h.start();
    auto* consent = h.window->findChild<analyticsacceptDialog*>();
    QVERIFY(consent);
    auto* box = consent->findChild<QCheckBox*>(QStringLiteral("analyticscheckBox"));
    QVERIFY(h.waitFor([&] { return consent->isVisible(); }));
    QVERIFY(!box->isChecked());
    QTest::keyClick(consent->windowHandle(), Qt::Key_Return);
    QVERIFY(!consent->isVisible());
    QVERIFY(!consent->enabled);
    bool stored = true;
    QVERIFY(loadEnableAnalytics(stored));
    QVERIFY(!stored);
    // A tab change is a usage event, posted at once when consent is given: none is.
    auto* sender = h.window->findChild<googleAnalytics*>();
    QVERIFY(sender);
    h.window->form()->pyloOptionsTabs->setCurrentIndex(1);
    QCOMPARE(sender->outstandingReplies(), 0);

    // Shown again from the About tab: the choice stored, not a tick left unconfirmed.
    for (int shown = 0; shown < 2; ++shown) {
        h.window->form()->aboutDiagnosticsBtn->click();
        QVERIFY(consent->isVisible());
        QVERIFY(!box->isChecked());
        box->setChecked(true);
        consent->reject();
    }
    QVERIFY(!consent->enabled);
    QCOMPARE(server.requestCount(), 0);
}

// A dialog shown before its window makes the window's native window early: a window
// manager may never learn that the dialog belongs to the window, puts the window over
// it, and the window takes no clicks.
void TestWindow::consentDialogStaysInFrontOfTheWindow()
{
    ShowRecorder shows;
    qApp->installEventFilter(&shows);
    WindowHarness h(false);
    h.answerer.onDialog = [](QDialog*) {};  // this test answers it
    h.start();
    auto* consent = h.window->findChild<analyticsacceptDialog*>();
    QVERIFY(consent);
    QVERIFY(h.waitFor([&] { return consent->isVisible(); }));
    qApp->removeEventFilter(&shows);
    QCOMPARE(shows.windows.mid(0, 2), (QStringList{"updatesdialog", "analyticsacceptDialog"}));
    QVERIFY(consent->windowHandle());
    QCOMPARE(consent->windowHandle()->transientParent(), h.window->windowHandle());
    QCOMPARE(consent->windowModality(), Qt::WindowModal);
    consent->findChild<QPushButton*>("analyticsapplyButton")->click();
    QVERIFY(!consent->isVisible());

    // The window's other dialogs belong to it the same way, made after it was shown.
    h.window->makeEveryDialog();
    for (QDialog* dialog : h.window->findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (dialog == consent)
            continue;
        dialog->show();
        QVERIFY2(dialog->windowHandle() && dialog->windowHandle()->transientParent() == h.window->windowHandle(),
                 dialog->metaObject()->className());
        dialog->hide();
    }
}

void TestWindow::newerProgramVersionIsAnnounced_data()
{
    QTest::addColumn<QByteArray>("published");
    QTest::addColumn<bool>("announced");

    QTest::newRow("newer by number, older by text") << QByteArray("1.1.10") << true;
    QTest::newRow("newer major") << QByteArray("2.0") << true;
    QTest::newRow("equal") << QByteArray("1.1.3") << false;
    QTest::newRow("older") << QByteArray("1.0.9") << false;
    QTest::newRow("no release listed") << QByteArray() << false;
}

void TestWindow::newerProgramVersionIsAnnounced()
{
    QFETCH(QByteArray, published);
    QFETCH(bool, announced);

    TestHttpServer server;
    QVERIFY(server.listen());
    QByteArray index = "{\"vireo\": {\"vireo-manager-win\": {\"latest\": {\"version\": \"" + published
        + "\", \"url\": \"http://127.0.0.1/setup.exe\"}}}}";
    if (published.isEmpty())
        index = "{\"vireo\": {}}";
    server.route("GET", "/json/", TestHttpServer::Response::ok(index, "application/json"));

    WindowHarness h;
    h.start(server.url("/json/").toString() + "?v=2");
    QVERIFY(h.waitFor([&] { return server.requestCount() == 1; }));
    // The window has read the answer once the download is no longer running.
    QVERIFY(h.waitFor([&] { return h.window->downloads().getStatus() != DM_DOWNLOADING; }));
    QTest::qWait(200);
    QCOMPARE(server.requestCount(), 1);
    const TestHttpServer::Request request = server.requests().first();
    QCOMPARE(request.query, QByteArray("v=2"));
    QCOMPARE(request.header("User-Agent"), QByteArray("PyloManager"));
    QCOMPARE(h.window->form()->pyloManageUpdateBtn->isVisibleTo(h.window.get()), announced);
    // The check is silent: no status-log line, no box.
    QVERIFY(!h.statusLog().contains("Download Status"));
    QVERIFY(h.answerer.boxes.isEmpty());
    if (announced) {
        h.window->form()->pyloManageUpdateBtn->click();
        QCOMPARE(h.scope.openedUrls, QStringList{"http://127.0.0.1:1/pages/downloads#vireo"});
    }
}

// The silent check goes out once the window is on screen, not while it is being made.
void TestWindow::startUpCheckWaitsForTheFirstPaint()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/json/", TestHttpServer::Response::ok("{\"vireo\": {}}", "application/json"));

    WindowHarness h;
    h.make(server.url("/json/").toString() + "?v=2");
    const auto networkManagers = [&] { return h.window->downloads().findChildren<QNetworkAccessManager*>().size(); };
    QCoreApplication::processEvents();
    QVERIFY(h.window->downloads().isHeld());
    QCOMPARE(h.window->downloads().getStatus(), int(DM_DOWNLOADING));
    QCOMPARE(networkManagers(), 0);

    h.window->show();
    QVERIFY(h.waitFor([&] { return server.requestCount() == 1; }));
    QVERIFY(!h.window->downloads().isHeld());
    QVERIFY(h.waitFor([&] { return h.window->downloads().getStatus() != DM_DOWNLOADING; }));
    QCOMPARE(server.requests().first().query, QByteArray("v=2"));
    QVERIFY(!h.statusLog().contains("Download Status"));
    QVERIFY(h.answerer.boxes.isEmpty());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
