// The Status tab's developer console and the Logs tab's trace file, end to end: the real
// window and worker on a simulated unit, what the user typed and saw, what the worker
// was asked, and the usage events.

#include "queuedspy.h"
#include "appsettings.h"
#include "firmwarepackage.h"
#include "firmwarepackageinfo.h"
#include "googleanalytics.h"
#include "pylotypes.h"
#include "testhttpserver.h"
#include "ui_updatesdialog.h"
#include "upgraderows.h"
#include "windowharness.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 5;   // controller and the separate radio module
constexpr quint32 ThirdGenTx = 907u * 100000u + 5;    // and a video processor and USB driver
constexpr quint32 Corvid4kTx = 2521u * 100000u + 5;   // controller, video processor, BLE, the library's radio
constexpr quint32 Glint4kTx = 1856u * 100000u + 5;    // controller, BLE, the library's radio
constexpr quint64 SendMessageBit = 0x4000;

const QString NotConfirmed = QStringLiteral("Error - Could not confirm if message was received!");

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void storeConsent()
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(QStringLiteral("EnableAnalytics"), true);
}

void storeAnalyticsUrl(const QUrl& url)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(QStringLiteral("AnalyticsUrl"), url.toString());
}

// The window on a second-generation transmitter (or another unit, or none) with an
// analytics server of its own; every console line is typed into the real input dialog.
struct Console {
    // `prepare` readies the harness before the window is made.
    explicit Console(bool withUnit = true, bool consent = false, quint32 unitSerial = SecondGenTx,
                     const std::function<void(WindowHarness&)>& prepare = {})
        : serial(unitSerial)
    {
        if (prepare)
            prepare(h);
        QVERIFY2(server.listen(), "no analytics server");
        server.route("POST", "/collect", TestHttpServer::Response::ok());
        if (consent)
            storeConsent();
        storeAnalyticsUrl(server.url(QStringLiteral("/collect")));
        if (withUnit)
            unit = h.bus.addController(serial);
        h.start();
        answers.reset(new QueuedSpy(h.window->worker(), &PyloCommsThread::setFinished));
        busy = h.window->findChild<QProgressDialog*>();
        busy->installEventFilter(&busyShows);
    }
    Ui_updatesdialog* ui() const { return h.window->form(); }
    bool unitShown()
    {
        return h.waitFor([&] { return ui()->serialNumLabel->text().startsWith(QString::number(serial)); }, 60000);
    }
    // Types `line` and presses OK; `other` answers the dialogs that follow.
    void say(const QString& line, std::function<void(QDialog*)> other = {})
    {
        h.answerer.onDialog = answerTextInput(line, other, &shownTexts);
        ui()->sendMessageBtn->click();
        h.answerer.onDialog = [](QDialog* d) { d->reject(); };
    }
    // Types a load word, lets `other` answer the dialogs that follow, and waits for the
    // box the read of its file ends with.
    bool load(const QString& line, std::function<void(QDialog*)> other)
    {
        const int before = h.answerer.boxes.size();
        say(line, other);
        return h.waitFor([&] { return h.answerer.boxes.size() > before; }, 60000);
    }
    int messageAnswers() const
    {
        int n = 0;
        for (const QList<QVariant>& answer : *answers)
            n += (quint64(answer.at(1).toLongLong()) & SendMessageBit) ? 1 : 0;
        return n;
    }
    bool answered(int count)
    {
        return h.waitFor([&] { return messageAnswers() >= count && !busy->isVisible(); }, 60000);
    }
    // The labels of the console's usage events posted so far, once all have their answer.
    QStringList consoleEvents()
    {
        auto* analytics = h.window->findChild<googleAnalytics*>();
        if (!h.waitFor([&] { return analytics->outstandingReplies() == 0; }))
            return {QStringLiteral("<unanswered post>")};
        QStringList labels;
        for (const TestHttpServer::Request& request : server.requests()) {
            const QUrlQuery query(QString::fromUtf8(request.body));
            if (query.queryItemValue(QStringLiteral("ec"), QUrl::FullyDecoded) == QLatin1String("Status")
                && query.queryItemValue(QStringLiteral("ea"), QUrl::FullyDecoded) == QLatin1String("Send Message"))
                labels << query.queryItemValue(QStringLiteral("el"), QUrl::FullyDecoded);
        }
        return labels;
    }
    int logCount(const QString& line) const { return h.statusLog().count(line.trimmed()); }

    quint32 serial;
    TestHttpServer server;
    WindowHarness h;
    SimUnit* unit = nullptr;
    std::unique_ptr<QueuedSpy> answers;
    QProgressDialog* busy = nullptr;
    ShowCounter busyShows;
    QStringList shownTexts;
};

// Picks `path` in the file dialog; `filter` gets the dialog's filter list.
std::function<void(QDialog*)> pick(const QString& path, QString* filter = nullptr)
{
    return [path, filter](QDialog* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (!files) {
            dialog->reject();
            return;
        }
        if (filter)
            *filter = files->nameFilters().join(QLatin1String(";;"));
        files->setOption(QFileDialog::DontConfirmOverwrite);
        files->selectFile(path);
        dialog->accept();  // QFileDialog::accept, which takes the selection
    };
}

// What becomes of a chosen file before the window has read it.
enum class Change { None, Removed, CutShortWhileRead };

// Picks `path` in the file dialog and removes it once the dialog has taken it.
std::function<void(QDialog*)> pickThenRemove(const QString& path)
{
    return [path](QDialog* dialog) {
        pick(path)(dialog);
        if (qobject_cast<QFileDialog*>(dialog) && !QFile::remove(path))
            qFatal("cannot remove %s", qPrintable(path));
    };
}

// A package for the 2521 offering its video processor.
QByteArray videoProcessorPackage()
{
    const QByteArray json = R"({"packagetype":"upgrade","packageversion":"2.0.1","packagedescription":"notes",)"
                            R"("2521":{"@-Z":{"fpga":{"version":"2.3.0","filename":"fpga.bin"}}}})";
    QByteArray package;
    if (!buildFirmwarePackage(QStringLiteral("mulbero"),
                              {{1, QStringLiteral("packageinfo.json"), json},
                               {2, QStringLiteral("fpga.bin"), QByteArray("package fpga")}},
                              package, 1, 1))
        qFatal("package not built");
    return package;
}

QStringList recordNames()
{
    QStringList names;
    for (const PackageRecord& record : firmwarePackageInfo().packageFiles)
        names << record.name;
    return names;
}

} // namespace

class TestConsoleWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void loadWords_data();
    void loadWords();
    void loadWordForAComponentTheUnitLacks_data();
    void loadWordForAComponentTheUnitLacks();
    void bleLoadWordLoadsNothing_data();
    void bleLoadWordLoadsNothing();
    void reloadKeepsTheNewerBytes();
    void consoleRecordsOutliveTheIdentity();
    void consoleFilesAreJudgedByTheUnit_data();
    void consoleFilesAreJudgedByTheUnit();
    void unusableFileIsRefused_data();
    void unusableFileIsRefused();
    void oddFilesKeepThePackageBefore_data();
    void oddFilesKeepThePackageBefore();
    void aReadThatDoesNotEnd_data();
    void aReadThatDoesNotEnd();
    void linesForTheUnit_data();
    void linesForTheUnit();
    void wordsThatSendNothing_data();
    void wordsThatSendNothing();
    void tabWordsTwice_data();
    void tabWordsTwice();
    void flagAndVersionWords();
    void modelInfoOverride_data();
    void modelInfoOverride();
    void overrideOff();
    void noUnitClosesTheBusyDialog();
    void traceLogFile_data();
    void traceLogFile();
};

void TestConsoleWindow::loadWords_data()
{
    QTest::addColumn<quint32>("unitSerial");  // a unit with the component
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<int>("component");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("nameIsPath");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("success");

    QTest::newRow("xmega") << SecondGenTx << "loadfilexmega"
                           << "MK22 Files (*.blt);;Xmega Files (*.bin);;All Files (*.*)"
                           << int(ComponentXmega) << "XMEGA" << false << int(RowXmega)
                           << "XMega File has loaded successfully!";
    QTest::newRow("fpga, mixed case and blanks") << ThirdGenTx << "  LoadFileFPGA  "
                                                 << "FPGA Files (*.rpd);;All Files (*.*)"
                                                 << int(ComponentFpga) << "FPGA" << false << int(RowFpga)
                                                 << "FPGA File has loaded successfully!";
    QTest::newRow("fx3") << ThirdGenTx << "loadfilefx3" << "FX3 Files (*.img);;All Files (*.*)" << int(ComponentFx3)
                         << "FX3" << false << int(RowFx3) << "FX3 File has loaded successfully!";
    QTest::newRow("app") << SecondGenTx << "loadfileapp" << "APP Files (*.hex);;All Files (*.*)"
                         << int(ComponentMiranoApp) << "APP" << false << int(RowMiranoApp) << "APP File has loaded successfully!";
    QTest::newRow("mac") << SecondGenTx << "loadfilemac" << "MAC Files (*.alf);;All Files (*.*)"
                         << int(ComponentMiranoMac) << "MAC" << false << int(RowMiranoMac) << "MAC File has loaded successfully!";
    QTest::newRow("radio") << Corvid4kTx << "loadfileradio" << "MRN Files (*.mrn);;All Files (*.*)"
                           << int(ComponentMiranoDual) << "MRN" << true << int(RowMiranoDual)
                           << "MRN File has loaded successfully!";
    QTest::newRow("storage") << SecondGenTx << "loadfilestorage" << "Storage Files (*.ini);;All Files (*.*)"
                             << int(ComponentMiranoStorage) << "STORAGE" << false << int(RowStorage)
                             << "STORAGE File has loaded successfully!";
}

// Each load word on a unit with the component asks for its kind of file and puts it
// into the record, the package list and its upgrade-table row, which shows (the Storage
// row too, once its script is there); the worker is asked nothing.
void TestConsoleWindow::loadWords()
{
    QFETCH(quint32, unitSerial);
    QFETCH(QString, word);
    QFETCH(QString, filter);
    QFETCH(int, component);
    QFETCH(QString, version);
    QFETCH(bool, nameIsPath);
    QFETCH(int, row);
    QFETCH(QString, success);

    Console c(true, false, unitSerial);
    QVERIFY(c.unitShown());
    Ui_updatesdialog* ui = c.ui();
    const int tableRow = UpgradeRowPlaces[row].tableRow;
    if (row == RowFx3)
        ui->tableWidget->setRowHidden(tableRow, true);
    const QString path = writeFile(c.h.scope.path() + "/images/part.bin", "image bytes");
    QString shownFilter;
    QVERIFY(c.load(word, pick(path, &shownFilter)));

    QCOMPARE(shownFilter, filter);
    QCOMPARE(c.h.answerer.boxes.size(), 1);
    QCOMPARE(c.h.answerer.boxes.at(0).kind, QStringLiteral("information"));
    QCOMPARE(c.h.answerer.boxes.at(0).title, QStringLiteral("Load Status"));
    QCOMPARE(c.h.answerer.boxes.at(0).text, success);
    const QString name = nameIsPath ? path : version;
    const FirmwarePackageInfo& info = firmwarePackageInfo();
    QCOMPARE(info.components[component].version, version);
    QCOMPARE(info.components[component].fileName, name);
    QVERIFY(info.findPackageFile(name));
    QCOMPARE(info.findPackageFile(name)->data, QByteArray("image bytes"));
    QCOMPARE(info.findPackageFile(name)->id, 0);
    QCOMPARE(ui->tableWidget->item(tableRow, UpgradeTable::NewVersionColumn)->text(), version);
    QWidget* cell = ui->tableWidget->cellWidget(tableRow, UpgradeTable::UpgradeColumn);
    QCheckBox* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
    QVERIFY(box && box->isEnabled());
    QVERIFY(ui->upgradeBtn->isEnabled());
    QVERIFY(c.h.window->isPackageLoaded());
    QVERIFY(!ui->tableWidget->isRowHidden(tableRow));
    QCOMPARE(c.busyShows.shown, 0);
    QCOMPARE(c.shownTexts, QStringList{QString()});
}

void TestConsoleWindow::loadWordForAComponentTheUnitLacks_data()
{
    QTest::addColumn<quint32>("unitSerial");
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");

    // The separate radio module's parts, and its storage script, on library units.
    QTest::newRow("radio 1 on a 2521") << Corvid4kTx << "loadfileapp" << int(RowMiranoApp) << "Radio 1";
    QTest::newRow("radio 2 on an 1856") << Glint4kTx << "loadfilemac" << int(RowMiranoMac) << "Radio 2";
    QTest::newRow("storage on a 2521") << Corvid4kTx << "loadfilestorage" << int(RowStorage) << "Storage";
    QTest::newRow("storage on an 1856") << Glint4kTx << "LoadFileStorage" << int(RowStorage) << "Storage";
    // The library's radio on a unit with the radio module; parts the model lacks.
    QTest::newRow("library radio on a 951") << SecondGenTx << "loadfileradio" << int(RowMiranoDual) << "Radio";
    QTest::newRow("video processor on an 1856") << Glint4kTx << "loadfilefpga" << int(RowFpga) << "Video Processor";
    QTest::newRow("usb driver on a 2521") << Corvid4kTx << "loadfilefx3" << int(RowFx3) << "USB Driver";
    QTest::newRow("ble on a 951") << SecondGenTx << "loadfileble" << int(RowBle) << "BLE";
}

// A load word for a component the unit does not have says so and asks for no file: no
// record, no row, and the advanced page's Upgrade button stays disabled.
void TestConsoleWindow::loadWordForAComponentTheUnitLacks()
{
    QFETCH(quint32, unitSerial);
    QFETCH(QString, word);
    QFETCH(int, row);
    QFETCH(QString, name);

    Console c(true, false, unitSerial);
    QVERIFY(c.unitShown());
    Ui_updatesdialog* ui = c.ui();
    const int tableRow = UpgradeRowPlaces[row].tableRow;
    QVERIFY(ui->tableWidget->isRowHidden(tableRow));
    QVERIFY(!ui->upgradeBtn->isEnabled());
    const QString path = writeFile(c.h.scope.path() + "/images/part.bin", "image bytes");
    QString shownFilter;
    c.say(word, pick(path, &shownFilter));

    QCOMPARE(shownFilter, QString());
    QCOMPARE(c.h.answerer.boxes.size(), 1);
    QCOMPARE(c.h.answerer.boxes.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(c.h.answerer.boxes.at(0).title, QStringLiteral("File Load Status"));
    QCOMPARE(c.h.answerer.boxes.at(0).text, QStringLiteral("Error - Vantrel device has no %1 component!").arg(name));
    const QString line = QStringLiteral("Send Message - \"%1\": Vantrel device has no %2 component!\n")
                             .arg(UpgradeRowPlaces[row].console.word, name);
    QCOMPARE(c.logCount(line), 1);

    const FirmwarePackageInfo& info = firmwarePackageInfo();
    QCOMPARE(recordNames(), QStringList());
    QCOMPARE(info.components[UpgradeRowPlaces[row].component].version, QString());
    QCOMPARE(info.components[UpgradeRowPlaces[row].component].fileName, QString());
    QVERIFY(ui->tableWidget->isRowHidden(tableRow));
    QWidget* cell = ui->tableWidget->cellWidget(tableRow, UpgradeTable::UpgradeColumn);
    QCheckBox* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
    QVERIFY(!box || !box->isEnabled());
    QVERIFY(!ui->upgradeBtn->isEnabled());
    QVERIFY(!c.h.window->isPackageLoaded());
    QCOMPARE(c.busyShows.shown, 0);
}

void TestConsoleWindow::bleLoadWordLoadsNothing_data()
{
    QTest::addColumn<quint32>("unitSerial");  // 0: no unit
    QTest::addColumn<bool>("packageLoaded");

    QTest::newRow("2521, which has BLE") << Corvid4kTx << false;
    QTest::newRow("1856, which has BLE, with a package") << Glint4kTx << true;
    QTest::newRow("no unit yet") << 0u << false;
}

// Nothing upgrades BLE, so its load word asks for no file and loads nothing, whatever
// the unit: the row keeps what it showed and nothing is left to start.
void TestConsoleWindow::bleLoadWordLoadsNothing()
{
    QFETCH(quint32, unitSerial);
    QFETCH(bool, packageLoaded);

    Console c(unitSerial != 0, false, unitSerial);
    if (unitSerial != 0)
        QVERIFY(c.unitShown());
    Ui_updatesdialog* ui = c.ui();
    if (packageLoaded)
        QVERIFY(c.h.window->loadFirmwarePackage(videoProcessorPackage(), false));
    const int tableRow = UpgradeRowPlaces[RowBle].tableRow;
    const QString shown = ui->tableWidget->item(tableRow, UpgradeTable::NewVersionColumn)->text();
    const bool startable = ui->upgradeBtn->isEnabled();
    const QStringList records = recordNames();
    const QString path = writeFile(c.h.scope.path() + "/images/ble.rpd", "image bytes");
    QString shownFilter;
    c.say(QStringLiteral("loadfileble"), pick(path, &shownFilter));

    QCOMPARE(shownFilter, QString());
    QCOMPARE(c.h.answerer.boxes.size(), 1);
    QCOMPARE(c.h.answerer.boxes.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(c.h.answerer.boxes.at(0).title, QStringLiteral("File Load Status"));
    QCOMPARE(c.h.answerer.boxes.at(0).text, QStringLiteral("Error - BLE firmware is not upgraded by this program!"));
    QCOMPARE(c.logCount("Send Message - \"loadfileble\": BLE firmware is not upgraded by this program!\n"), 1);
    QVERIFY(!c.h.statusLog().contains("loaded successfully"));

    QCOMPARE(recordNames(), records);
    QCOMPARE(firmwarePackageInfo().components[ComponentBle].fileName, QString());
    QCOMPARE(ui->tableWidget->item(tableRow, UpgradeTable::NewVersionColumn)->text(), shown);
    QVERIFY(shown != QLatin1String("BLE"));
    QCOMPARE(ui->upgradeBtn->isEnabled(), startable);
    QCOMPARE(c.h.window->isPackageLoaded(), packageLoaded);
    QCOMPARE(c.busyShows.shown, 0);
}

// The same FPGA file loaded twice leaves one record with the newer bytes; the Radio
// record is named by its path, so another file adds a second record.
void TestConsoleWindow::reloadKeepsTheNewerBytes()
{
    Console c(true, false, Corvid4kTx);
    QVERIFY(c.unitShown());
    const QString path = writeFile(c.h.scope.path() + "/images/video.rpd", "first");
    QVERIFY(c.load(QStringLiteral("  LoadFileFPGA  "), pick(path)));
    writeFile(path, "second, newer");
    QVERIFY(c.load(QStringLiteral("loadfilefpga"), pick(path)));
    QCOMPARE(recordNames(), QStringList{QStringLiteral("FPGA")});
    QCOMPARE(firmwarePackageInfo().packageFiles.at(0).data, QByteArray("second, newer"));
    // The input opens with the last line, trimmed.
    QCOMPARE(c.shownTexts, (QStringList{QString(), QStringLiteral("LoadFileFPGA")}));

    const QString radioA = writeFile(c.h.scope.path() + "/images/a.mrn", "radio a");
    const QString radioB = writeFile(c.h.scope.path() + "/images/b.mrn", "radio b");
    QVERIFY(c.load(QStringLiteral("loadfileradio"), pick(radioA)));
    writeFile(radioA, "radio a, newer");
    QVERIFY(c.load(QStringLiteral("loadfileradio"), pick(radioA)));
    QVERIFY(c.load(QStringLiteral("loadfileradio"), pick(radioB)));
    QCOMPARE(recordNames(), (QStringList{QStringLiteral("FPGA"), radioA, radioB}));
    QCOMPARE(firmwarePackageInfo().findPackageFile(radioA)->data, QByteArray("radio a, newer"));
    QCOMPARE(firmwarePackageInfo().components[ComponentMiranoDual].fileName, radioB);
}

// Files loaded before the unit is identified stay chosen once it is: the identity
// must not drop the names of records whose bytes are still loaded.
void TestConsoleWindow::consoleRecordsOutliveTheIdentity()
{
    Console c(false);
    const QString fpga = writeFile(c.h.scope.path() + "/images/video.rpd", "fpga bytes");
    const QString radio = writeFile(c.h.scope.path() + "/images/a.mrn", "radio bytes");
    QVERIFY(c.load(QStringLiteral("loadfilefpga"), pick(fpga)));
    QVERIFY(c.load(QStringLiteral("loadfileradio"), pick(radio)));
    QCOMPARE(firmwarePackageInfo().components[ComponentMiranoDual].fileName, radio);

    c.serial = Corvid4kTx;
    c.unit = c.h.bus.addController(c.serial);
    QVERIFY(c.unitShown());
    const FirmwarePackageInfo& info = firmwarePackageInfo();
    QCOMPARE(info.components[ComponentFpga].fileName, QStringLiteral("FPGA"));
    QCOMPARE(info.components[ComponentFpga].version, QStringLiteral("FPGA"));
    QCOMPARE(info.components[ComponentMiranoDual].fileName, radio);
    QCOMPARE(info.components[ComponentMiranoDual].version, QStringLiteral("MRN"));
    QCOMPARE(info.findPackageFile(radio)->data, QByteArray("radio bytes"));
}

void TestConsoleWindow::consoleFilesAreJudgedByTheUnit_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<bool>("takes");      // the unit reports new versions after the writes
    QTest::addColumn<bool>("cancelled");  // between the first component and the second
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");

    const QString done = QStringLiteral("Firmware upgrade completed successfully.\n");
    const QString keptOne = QStringLiteral("Firmware upgrade finished: 0 of 1 components upgraded.\n");
    const QString again = QStringLiteral("\n Please try again.");
    const QString controllerTook =
        QStringLiteral("Controller firmware upgrade took effect: Vantrel device now reports version 1.8.");
    const QString controllerKept =
        QStringLiteral("Controller firmware upgrade did not take effect: Vantrel device still reports version 1.6.");
    const QString videoTook =
        QStringLiteral("Video Processor firmware upgrade took effect: Vantrel device now reports version 2.3.1.");
    const QString videoKept =
        QStringLiteral("Video Processor firmware upgrade did not take effect: Vantrel device still reports version 2.2.0.");
    const QString usbTook =
        QStringLiteral("USB Driver firmware upgrade took effect: Vantrel device now reports version 1.0.5.");
    const QString usbKept =
        QStringLiteral("USB Driver firmware upgrade did not take effect: Vantrel device still reports version 1.0.3.");
    const QStringList xmega{"loadfilexmega"};
    const QStringList fpga{"loadfilefpga"};
    const QStringList fx3{"loadfilefx3"};

    QTest::newRow("loadfilexmega, a new version") << xmega << true << false << "information" << done + controllerTook;
    QTest::newRow("loadfilexmega, the old version") << xmega << false << false << "warning"
                                                    << keptOne + controllerKept + again;
    QTest::newRow("loadfilefpga, a new version") << fpga << true << false << "information" << done + videoTook;
    QTest::newRow("loadfilefpga, the old version") << fpga << false << false << "warning" << keptOne + videoKept + again;
    QTest::newRow("loadfilefx3, a new version") << fx3 << true << false << "information" << done + usbTook;
    QTest::newRow("loadfilefx3, the old version") << fx3 << false << false << "warning" << keptOne + usbKept + again;
    QTest::newRow("all three, new versions")
        << QStringList{"loadfilexmega", "loadfilefpga", "loadfilefx3"} << true << false << "information"
        << done + controllerTook + "\n" + videoTook + "\n" + usbTook;
    QTest::newRow("loadfilexmega, a new version, cancelled before the next")
        << QStringList{"loadfilexmega", "loadfilefpga"} << true << true << "information"
        << "Firmware upgrade cancelled: 1 of 2 components upgraded.\n" + controllerTook;
    QTest::newRow("loadfilexmega, the old version, cancelled before the next")
        << QStringList{"loadfilexmega", "loadfilefpga"} << false << true << "warning"
        << "Firmware upgrade cancelled: 0 of 2 components upgraded.\n" + controllerKept + again;
    QTest::newRow("loadfilefpga, a new version, cancelled before the next")
        << QStringList{"loadfilefpga", "loadfilefx3"} << true << true << "information"
        << "Firmware upgrade cancelled: 1 of 2 components upgraded.\n" + videoTook;
    QTest::newRow("loadfilefpga, the old version, cancelled before the next")
        << QStringList{"loadfilefpga", "loadfilefx3"} << false << true << "warning"
        << "Firmware upgrade cancelled: 0 of 2 components upgraded.\n" + videoKept + again;
}

// Files loaded by the load words, written on a third-generation unit with no package:
// each word stays its row's label, and the result goes by what the unit reports after
// the writes against what it reported before, whether the batch finished or was
// cancelled. No word is named as a version.
void TestConsoleWindow::consoleFilesAreJudgedByTheUnit()
{
    QFETCH(QStringList, words);
    QFETCH(bool, takes);
    QFETCH(bool, cancelled);
    QFETCH(QString, kind);
    QFETCH(QString, text);

    Console c(true, false, ThirdGenTx);
    QVERIFY(c.unitShown());
    c.unit->setRestartOnUpgradeEnd(true, 500);
    if (takes) {
        c.unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0108"));
        c.unit->setVersionAfterImage(ImageComponent::VideoProcessor, QByteArray::fromHex("020301"));
        c.unit->setVersionAfterImage(ImageComponent::UsbDriver, QByteArray::fromHex("010005"));
    }
    Ui_updatesdialog* ui = c.ui();
    QStringList labels;
    for (const QString& word : words) {
        const QString path = writeFile(c.h.scope.path() + "/images/" + word + ".bin", word.toUtf8() + " image");
        QVERIFY(c.load(word, pick(path)));
        for (const UpgradeComponent& component : UpgradeComponents) {
            if (word != QLatin1String(component.console.word))
                continue;
            // The word is what the row shows as its new version.
            labels << QLatin1String(component.console.version);
            QCOMPARE(ui->tableWidget->item(component.tableRow, UpgradeTable::NewVersionColumn)->text(), labels.last());
            QWidget* cell = ui->tableWidget->cellWidget(component.tableRow, UpgradeTable::UpgradeColumn);
            QCheckBox* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
            QVERIFY(box && box->isEnabled());
            box->setChecked(true);
        }
    }
    QCOMPARE(labels.size(), words.size());
    // The first write stands at its first piece until the launch has requested every
    // component: these images are a few bytes, written before the next request otherwise.
    std::atomic<bool> atFirstPiece{false};
    if (words.size() > 1) {
        const bool controllerFirst = words.first() == QLatin1String("loadfilexmega");
        const ImageComponent first = controllerFirst ? ImageComponent::Controller : ImageComponent::VideoProcessor;
        c.unit->withImageSessions([first](ImageSessions& sessions) { sessions.component(first).pieceDelayMs = 20; });
        c.unit->onFrame(controllerFirst ? 18 : 34, 1, [&] {
            c.h.clock.hold();
            atFirstPiece = true;
        });
    }
    std::atomic<bool> held{false};
    if (cancelled) {
        c.unit->onNextRestart([&] {
            c.h.clock.hold();
            held = true;
        });
    }
    c.h.answerer.boxes.clear();
    ui->upgradeBtn->click();
    if (words.size() > 1) {
        QVERIFY(c.h.waitFor([&] { return atFirstPiece.load(); }, 60000));
        c.h.clock.release();
    }
    if (cancelled) {
        QVERIFY(c.h.waitFor([&] { return held && c.busy->labelText().startsWith("Initializing next upgrade phase"); },
                            60000));
        c.busy->findChild<QPushButton*>()->click();
        c.h.clock.release();
    }

    // The result's box, whatever else the unit's restart brings up.
    auto results = [&] {
        QList<DialogAnswerer::Box> found;
        for (const DialogAnswerer::Box& box : c.h.answerer.boxes) {
            if (box.title == QLatin1String("Upgrade Status"))
                found << box;
        }
        return found;
    };
    QVERIFY2(c.h.waitFor([&] { return !results().isEmpty(); }, 60000), qPrintable(c.h.statusLog().right(800)));
    QCOMPARE(results().size(), 1);
    QCOMPARE(results().first().text, text);
    QCOMPARE(results().first().kind, kind);
    const QString head = "Upgrade Status - " + text.section(QLatin1Char('\n'), 0, 0) + "\n";
    QVERIFY(c.h.waitFor([&] { return c.h.statusLog().contains(head); }));
    const QString log = c.h.statusLog();
    for (const QString& sentence : text.split(QLatin1Char('\n')).mid(1)) {
        if (sentence.contains(QLatin1String("effect")))
            QCOMPARE(c.logCount("Upgrade Status - " + sentence), 1);
    }
    for (const QString& label : labels) {
        QVERIFY2(!text.contains(label), qPrintable(label));
        QVERIFY2(!log.contains("version " + label), qPrintable(label));
    }
    QVERIFY(!log.contains(QStringLiteral("appears to have failed")));
}

void TestConsoleWindow::unusableFileIsRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("fileSize");  // past its bytes, a hole up to this size; 0: its bytes alone
    QTest::addColumn<int>("change");  // what becomes of it once chosen (Change)
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");  // the status log's word on it; "": no line

    QTest::newRow("empty") << QByteArray() << qint64(0) << int(Change::None) << "Error - File could not be read!"
                           << QString();
    // Refused before a byte of it is held.
    QTest::newRow("past what a package may bring") << QByteArray() << (kMaxPackagePayloadBytes + 1)
                                                   << int(Change::None) << "Error - File is too large!"
                                                   << "over the size limit";
    QTest::newRow("cut short while it is read") << QByteArray(1000, 'i') << qint64(0) << int(Change::CutShortWhileRead)
                                                << "Error - File could not be read!" << "changed while it was read";
    // Whether it is there is asked with the read.
    QTest::newRow("gone once chosen") << QByteArray("image bytes") << qint64(0) << int(Change::Removed)
                                      << "Error - File does not exist!" << QString();
}

// A file that gives no bytes, or more than an image can be, or not the bytes it held, is
// refused like a missing one: a warning, the reason in the status log, and nothing but
// the remembered folder changes.
void TestConsoleWindow::unusableFileIsRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, fileSize);
    QFETCH(int, change);
    QFETCH(QString, text);
    QFETCH(QString, reason);

    Console c(true, false, Corvid4kTx, [&](WindowHarness& h) {
        if (change == int(Change::CutShortWhileRead))
            h.readFile = cutShortOnceOpened(h.scope.path() + QStringLiteral("/images/image.rpd"), bytes.size() / 2);
    });
    QVERIFY(c.unitShown());
    const QString folder = c.h.scope.path() + QStringLiteral("/images");
    const QString path = writeFile(folder + QStringLiteral("/image.rpd"), bytes);
    if (fileSize > 0)
        QVERIFY(QFile::resize(path, fileSize));
    Ui_updatesdialog* ui = c.ui();
    const QString versionBefore = ui->tableWidget->item(UpgradeTable::VideoProcessorRow, UpgradeTable::NewVersionColumn)->text();
    const bool upgradeEnabled = ui->upgradeBtn->isEnabled();
    QVERIFY(c.load(QStringLiteral("loadfilefpga"), change == int(Change::Removed) ? pickThenRemove(path) : pick(path)));

    QCOMPARE(c.h.answerer.boxes.size(), 1);
    QCOMPARE(c.h.answerer.boxes.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(c.h.answerer.boxes.at(0).title, QStringLiteral("File Load Status"));
    QCOMPARE(c.h.answerer.boxes.at(0).text, text);
    const QString line = "Send Message - \"loadfilefpga\": Refused " + path + ": " + reason + ".\n";
    if (reason.isEmpty())
        QVERIFY2(!c.h.statusLog().contains("Refused"), qPrintable(c.h.statusLog()));
    else
        QCOMPARE(c.logCount(line), 1);
    QCOMPARE(recordNames(), QStringList());
    QCOMPARE(firmwarePackageInfo().components[ComponentFpga].version, QString());
    QCOMPARE(firmwarePackageInfo().components[ComponentFpga].fileName, QString());
    QCOMPARE(ui->tableWidget->item(UpgradeTable::VideoProcessorRow, UpgradeTable::NewVersionColumn)->text(), versionBefore);
    QCOMPARE(ui->upgradeBtn->isEnabled(), upgradeEnabled);
    QVERIFY(!c.h.window->isPackageLoaded());
    QString remembered;
    loadPackageFileLocation(remembered);
    QCOMPARE(remembered, QFileInfo(folder).absoluteFilePath());
}

void TestConsoleWindow::oddFilesKeepThePackageBefore_data()
{
    addOddFileRows();
}

// A FIFO, a device, a directory or a file whose read fails is refused at once with the
// warning of an unreadable file and its reason in the status log; the package loaded
// before keeps its video processor image.
void TestConsoleWindow::oddFilesKeepThePackageBefore()
{
    QFETCH(int, odd);
    QFETCH(QString, reason);

    Console c(true, false, Corvid4kTx);
    QVERIFY(c.unitShown());
    Ui_updatesdialog* ui = c.ui();
    QVERIFY(c.h.window->loadFirmwarePackage(videoProcessorPackage(), false));
    auto newVersion = [ui] {
        return ui->tableWidget->item(UpgradeTable::VideoProcessorRow, UpgradeTable::NewVersionColumn)->text();
    };
    const QString versionBefore = newVersion();
    QCOMPARE(firmwarePackageInfo().components[ComponentFpga].version, QStringLiteral("2.3.0"));
    const QStringList records = recordNames();

    const QString path = writeFile(c.h.scope.path() + QStringLiteral("/images/image.rpd"), "image bytes");
    QVERIFY(c.load(QStringLiteral("loadfilefpga"), pickOddFile(path, OddFile(odd))));

    QCOMPARE(c.h.answerer.boxes.size(), 1);
    QCOMPARE(c.h.answerer.boxes.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(c.h.answerer.boxes.at(0).title, QStringLiteral("File Load Status"));
    QCOMPARE(c.h.answerer.boxes.at(0).text, QStringLiteral("Error - File could not be read!"));
    const QString line = "Send Message - \"loadfilefpga\": Refused " + path + ": " + reason + ".\n";
    QVERIFY2(c.h.statusLog().contains(line), qPrintable(c.h.statusLog()));

    const FirmwarePackageInfo& info = firmwarePackageInfo();
    QCOMPARE(recordNames(), records);
    QCOMPARE(info.findPackageFile(QStringLiteral("fpga.bin"))->data, QByteArray("package fpga"));
    QCOMPARE(info.components[ComponentFpga].version, QStringLiteral("2.3.0"));
    QCOMPARE(newVersion(), versionBefore);
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
}

void TestConsoleWindow::aReadThatDoesNotEnd_data()
{
    QTest::addColumn<bool>("cancel");  // the user cancels; else the read runs to its bound

    QTest::newRow("no answer") << false;
    QTest::newRow("cancelled") << true;
}

// An image on a file system that never answers holds no part of the window: after half a
// second the window says it is reading it, with a Cancel, and after 10 s it gives it up
// as an unreadable file. The package loaded before keeps its image, and the read, when
// it returns at last, is not heard.
void TestConsoleWindow::aReadThatDoesNotEnd()
{
    QFETCH(bool, cancel);

    Console c(false, false, SecondGenTx, [](WindowHarness& h) { h.holdFileReads(); });
    WindowHarness& h = c.h;
    Ui_updatesdialog* ui = c.ui();
    QVERIFY(h.window->loadFirmwarePackage(videoProcessorPackage(), false));
    const QStringList records = recordNames();
    const QString path = writeFile(h.scope.path() + QStringLiteral("/share/video.rpd"), "image bytes");
    c.say(QStringLiteral("loadfilefpga"), pick(path));
    QVERIFY(h.waitFor([&] { return h.heldReads.started() == 1; }));
    QCOMPARE(h.heldReads.paths().first(), path);
    QVERIFY(!h.heldReads.cameOnGuiThread());
    QVERIFY(h.live());

    h.readClock.advance(499);
    QVERIFY(!h.readingNoteShown());
    h.readClock.advance(1);
    QVERIFY(h.readingNoteShown());
    QProgressDialog* note = h.readingNote();
    QCOMPARE(note->windowTitle(), QStringLiteral("File Load Status"));
    QCOMPARE(note->labelText(), QStringLiteral("Reading video.rpd..."));
    QCOMPARE(note->windowModality(), Qt::WindowModal);
    QPushButton* cancelButton = note->findChild<QPushButton*>();
    QVERIFY(cancelButton && cancelButton->isVisible());
    QVERIFY(h.live());

    const QString line = "Send Message - \"loadfilefpga\": Refused " + path + ": "
        + (cancel ? QStringLiteral("cancelled") : QStringLiteral("the file did not answer")) + ".\n";
    if (cancel) {
        cancelButton->click();
        QVERIFY(h.answerer.boxes.isEmpty());
    } else {
        h.readClock.advance(9499);
        QVERIFY(h.readingNoteShown());
        QCOMPARE(c.logCount(line), 0);
        h.readClock.advance(1);
        QCOMPARE(h.answerer.boxes.size(), 1);
        QCOMPARE(h.answerer.boxes.at(0).kind, QStringLiteral("warning"));
        QCOMPARE(h.answerer.boxes.at(0).title, QStringLiteral("File Load Status"));
        QCOMPARE(h.answerer.boxes.at(0).text, QStringLiteral("Error - File could not be read!"));
    }
    QVERIFY(!h.readingNoteShown());
    QCOMPARE(c.logCount(line), 1);
    auto packageBefore = [&] {
        const FirmwarePackageInfo& info = firmwarePackageInfo();
        return recordNames() == records && info.findPackageFile(QStringLiteral("fpga.bin"))->data == "package fpga"
            && !info.findPackageFile(QStringLiteral("FPGA")) && info.components[ComponentFpga].fileName != "FPGA"
            && ui->fwVerLabel->text() == QLatin1String("2.0.1");
    };
    QVERIFY(packageBefore());

    // The file system answers at last, with the image: nobody is listening.
    const int boxes = h.answerer.boxes.size();
    QVERIFY(h.heldReads.release());
    QVERIFY(h.readsReturned());
    QVERIFY(packageBefore());
    QCOMPARE(h.answerer.boxes.size(), boxes);
    QCOMPARE(ui->tableWidget->item(UpgradeTable::VideoProcessorRow, UpgradeTable::NewVersionColumn)->text() == "FPGA",
             false);
}

void TestConsoleWindow::linesForTheUnit_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<bool>("consent");
    QTest::newRow("load word and more") << "loadfilefpga x" << "loadfilefpga x" << true;
    QTest::newRow("trimmed, one =") << "  apicmd 359 = 1 2 3 " << "apicmd 359 = 1 2 3" << true;
    QTest::newRow("two =") << "modelinfooverride=725=3" << "modelinfooverride=725=3" << true;
    QTest::newRow("serial word without =") << "setmodelserial" << "setmodelserial" << true;
    QTest::newRow("word and number") << "storage 5" << "storage 5" << true;
    QTest::newRow("no consent") << "storage 5" << "storage 5" << false;
}

// Anything that is not the window's own goes to the worker behind the busy dialog,
// which the worker's answer closes; the usage event carries the text, with consent only.
void TestConsoleWindow::linesForTheUnit()
{
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    QFETCH(bool, consent);

    Console c(true, consent);
    QVERIFY(c.unitShown());
    c.say(typed);
    QCOMPARE(c.busyShows.shown, 1);
    QCOMPARE(c.busy->windowTitle(), QStringLiteral("Device Send Message"));
    QCOMPARE(c.busy->labelText(), QStringLiteral("Sending message..."));
    QVERIFY(!c.busy->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(c.answered(1));
    QCOMPARE(c.messageAnswers(), 1);
    QCOMPARE(c.consoleEvents(), consent ? QStringList{sent} : QStringList());
    // None of the window's own words acted (the busy dialog above already shows the
    // line went to the worker; the worker's interpreter may log its own refusal).
    QVERIFY(!c.h.statusLog().contains(QStringLiteral("Model info override")));
    QCOMPARE(c.h.window->worker()->modelInfo().model, 951);
}

void TestConsoleWindow::wordsThatSendNothing_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("line");
    QTest::newRow("setbledfu") << " setbledfu " << "Send Message - \"setbledfu\": Unrecognized request!\n";
    QTest::newRow("setmodelserial") << "SetModelSerial = 12"
                                    << "Send Message - \"SetModelSerial = 12\": Unrecognized request!\n";
    QTest::newRow("override, one number") << "modelinfooverride=725"
                                          << "Send Message - \"modelinfooverride=725\": Unrecognized request!\n";
    QTest::newRow("override, three numbers") << "ModelInfoOverride=725,3,1"
                                             << "Send Message - \"ModelInfoOverride=725,3,1\": Unrecognized request!\n";
}

// Words the window refuses itself: the line in the status log, no busy dialog, nothing
// for the worker and no usage event. A line sent after them is the worker's only one.
void TestConsoleWindow::wordsThatSendNothing()
{
    QFETCH(QString, typed);
    QFETCH(QString, line);

    Console c(true, true);
    QVERIFY(c.unitShown());
    c.say(typed);
    QCOMPARE(c.logCount(line), 1);
    QCOMPARE(c.busyShows.shown, 0);
    c.say(QStringLiteral("storage 5"));
    QVERIFY(c.answered(1));
    QCOMPARE(c.messageAnswers(), 1);
    QCOMPARE(c.consoleEvents(), QStringList{QStringLiteral("storage 5")});
    QCOMPARE(c.h.window->worker()->modelInfo().model, 951);
}

void TestConsoleWindow::tabWordsTwice_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("shownLine");
    QTest::addColumn<QString>("hiddenLine");
    QTest::addColumn<QString>("shownBox");
    QTest::addColumn<QString>("hiddenBox");
    QTest::newRow("screencontrols") << "ScreenControls" << "Screen Controls" << 3
                                    << "Send Message - \"screencontrols\": Screen controls are now available.\n"
                                    << "Send Message - \"screencontrols\": Screen controls are no longer available.\n"
                                    << "Screen controls are now available!" << "Screen controls are no longer available!";
    QTest::newRow("capturelogs") << "capturelogs" << "Logs" << -1
                                 << "Send Message - \"capturelogs\": Logs capturing is now available.\n"
                                 << "Send Message - \"capturelogs\": Logs capturing is no longer available.\n"
                                 << "Logs capturing is now available!" << "Logs capturing is no longer available!";
}

// The first word puts its hidden tab back, the second removes it, each with its line
// and box.
void TestConsoleWindow::tabWordsTwice()
{
    QFETCH(QString, word);
    QFETCH(QString, title);
    QFETCH(int, index);
    QFETCH(QString, shownLine);
    QFETCH(QString, hiddenLine);
    QFETCH(QString, shownBox);
    QFETCH(QString, hiddenBox);

    Console c;
    QTabWidget* tabs = c.ui()->pyloOptionsTabs;
    auto find = [&] {
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == title)
                return i;
        return -2;
    };
    QCOMPARE(find(), -2);
    c.say(word);
    QCOMPARE(find(), index < 0 ? tabs->count() - 1 : index);
    QCOMPARE(c.logCount(shownLine), 1);
    c.say(word);
    QCOMPARE(find(), -2);
    QCOMPARE(c.logCount(hiddenLine), 1);
    QCOMPARE(c.h.answerer.boxes.size(), 2);
    for (const DialogAnswerer::Box& box : c.h.answerer.boxes) {
        QCOMPARE(box.kind, QStringLiteral("information"));
        QCOMPARE(box.title, QStringLiteral("Manager Configuration"));
    }
    QCOMPARE(c.h.answerer.boxes.at(0).text, shownBox);
    QCOMPARE(c.h.answerer.boxes.at(1).text, hiddenBox);
    QCOMPARE(c.busyShows.shown, 0);
}

// The two switches turn on and off again; the version line carries the resource.
void TestConsoleWindow::flagAndVersionWords()
{
    Console c;
    QVERIFY(c.unitShown());
    static const struct {
        const char* typed;
        const char* on;
        const char* off;
    } switches[] = {
        {"selectfrequencies", "Send Message - \"selectfrequencies\": Now turned on!\n",
         "Send Message - \"selectfrequencies\": Now turned off!\n"},
        {"FrequenciesAlwaysCheckable", "Send Message - \"frequenciesalwayscheckable\": Now turned on!\n",
         "Send Message - \"frequenciesalwayscheckable\": Now turned off!\n"},
    };
    for (const auto& word : switches) {
        c.say(QString::fromLatin1(word.typed));
        QCOMPARE(c.logCount(QString::fromLatin1(word.on)), 1);
        c.say(QString::fromLatin1(word.typed));
        QCOMPARE(c.logCount(QString::fromLatin1(word.off)), 1);
    }
    QFile resource(QStringLiteral(":/myresources/VERSION_VIREO"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    c.say(QStringLiteral("softwareversion"));
    QVERIFY(c.h.statusLog().contains(
        QStringLiteral("Send Message - \"softwareversion\": %1").arg(QString::fromUtf8(resource.readAll()).trimmed())));
    QCOMPARE(c.busyShows.shown, 0);
    QCOMPARE(c.h.answerer.boxes.size(), 0);
}

void TestConsoleWindow::modelInfoOverride_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("model");  // 0: the unit's own stays
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("revision");
    QTest::newRow("capitals, 725,3") << "MODELINFOOVERRIDE=725,3" << "Model=725 and HW-Rev=3" << 725 << 72500000u << 3;
    QTest::newRow("blanks, low 8 bits") << " modelInfoOverride = 952 , 258" << "Model=952 and HW-Rev=2" << 952 << 95200000u
                                        << 2;
    QTest::newRow("largest serial") << "modelinfooverride=42949,1" << "Model=42949 and HW-Rev=1" << 42949
                                    << 4294900000u << 1;
    QTest::newRow("serial past 32 bits") << "modelinfooverride=42950,1" << "Model=0 and HW-Rev=0" << 0 << 0u << 0;
    QTest::newRow("model not a number") << "modelinfooverride=x,3" << "Model=0 and HW-Rev=0" << 0 << 0u << 0;
    QTest::newRow("revision not a number") << "modelinfooverride=725,x" << "Model=725 and HW-Rev=0" << 0 << 0u << 0;
}

// Both numbers read: the worker uses the record from then on and the display follows at
// once; a number that does not read changes nothing. Nothing goes to the unit.
void TestConsoleWindow::modelInfoOverride()
{
    QFETCH(QString, typed);
    QFETCH(QString, line);
    QFETCH(int, model);
    QFETCH(quint32, serial);
    QFETCH(int, revision);

    Console c;
    QVERIFY(c.unitShown());
    const QString serialShown = c.ui()->serialNumLabel->text();
    c.say(typed);
    QCOMPARE(c.logCount(QStringLiteral("Send Message - \"modelinfooverride\": Model info override enabled with %1!\n").arg(line)), 1);
    QCOMPARE(c.busyShows.shown, 0);
    // Passes of the worker go by: a line for the unit is answered after them.
    c.say(QStringLiteral("storage 5"));
    QVERIFY(c.answered(1));
    const PyloModelInfo info = c.h.window->worker()->modelInfo();
    if (model == 0) {
        QCOMPARE(info.model, 951);
        QCOMPARE(info.serial, SecondGenTx);
        QCOMPARE(c.ui()->serialNumLabel->text(), serialShown);
    } else {
        QCOMPARE(info.model, model);
        QCOMPARE(info.serial, serial);
        QCOMPARE(info.revision, revision);
        QVERIFY(c.ui()->serialNumLabel->text() != serialShown);
    }
}

// "off" in any case gives the unit's own identity back.
void TestConsoleWindow::overrideOff()
{
    Console c;
    QVERIFY(c.unitShown());
    c.say(QStringLiteral("modelinfooverride=725,3"));
    QCOMPARE(c.h.window->worker()->modelInfo().model, 725);
    QVERIFY(!c.ui()->serialNumLabel->text().startsWith(QLatin1String("95100005")));
    c.say(QStringLiteral("ModelInfoOverride= OFF "));
    QCOMPARE(c.logCount(QStringLiteral("Send Message - \"modelinfooverride\": Model info override has been turned off!\n")), 1);
    QVERIFY(c.h.waitFor([&] { return c.h.window->worker()->modelInfo().model == 951; }, 60000));
    QVERIFY(c.unitShown());
    QCOMPARE(c.busyShows.shown, 0);
}

// With no unit the worker refuses at once: the busy dialog closes with the warning.
void TestConsoleWindow::noUnitClosesTheBusyDialog()
{
    Console c(false, true);
    c.say(QStringLiteral("storage 5"));
    QCOMPARE(c.busyShows.shown, 1);
    QVERIFY(c.answered(1));
    QVERIFY(c.h.waitFor([&] { return !c.h.answerer.boxes.isEmpty(); }));
    QCOMPARE(c.h.answerer.boxes.size(), 1);
    QCOMPARE(c.h.answerer.boxes.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(c.h.answerer.boxes.at(0).title, QStringLiteral("Device Send Message"));
    QCOMPARE(c.h.answerer.boxes.at(0).text, NotConfirmed);
    QVERIFY(!c.busy->isVisible());
    QCOMPARE(c.consoleEvents(), QStringList{QStringLiteral("storage 5")});
}

void TestConsoleWindow::traceLogFile_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("file");
    QTest::newRow("no extension") << "trace" << "trace.txt";
    QTest::newRow("capitals") << "LOG.TXT" << "LOG.TXT";
    QTest::newRow("mixed case") << "run.Txt" << "run.Txt";
}

// The chosen name gets ".txt" unless it has it in any case; an existing file keeps its
// content and trace lines go to its end.
void TestConsoleWindow::traceLogFile()
{
    QFETCH(QString, typed);
    QFETCH(QString, file);

    WindowHarness h;
    h.start();
    const QString folder = h.scope.path() + QStringLiteral("/traces");
    const QString expected = folder + QLatin1Char('/') + file;
    writeFile(expected, "old line\n");
    h.answerer.onDialog = pick(folder + QLatin1Char('/') + typed);
    h.window->form()->traceLogFileBrowseBtn->click();
    QCOMPARE(h.window->form()->traceLogFilenameLineEdit->text(), expected);
    h.window->receiveAppLogOutput(QStringLiteral("new line"));
    QCOMPARE(readFile(expected), QByteArray("old line\nnew line\n"));
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{file});
    QCOMPARE(h.answerer.boxes.size(), 0);
}

QTEST_MAIN(TestConsoleWindow)
#include "tst_consolewindow.moc"
