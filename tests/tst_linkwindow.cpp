// The window with the real link library on a library-model simulated unit: chip traces
// in the Logs tab, the Radio upgrade from a package, and closing with the library busy.

#include "firmwarepackage.h"
#include "formindexes.h"
#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "mrnbuilder.h"
#include "pyloids.h"
#include "pylotypes.h"
#include "simchip.h"
#include "tracexml.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

using namespace sim;

namespace {

constexpr quint32 LibraryTx = 2521u * 100000u + 5;
const QString NoDefinitionsLine = QStringLiteral(
    "Setting Status - No trace definition files found: trace lines cannot be decoded without them.\n");

// Names of this process's threads, leaving out Qt's shared pool, which comes and goes
// on its own.
QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromLatin1(comm.readAll().trimmed());
        if (name != QLatin1String("Thread (pooled)"))
            names.append(name);
    }
    return names;
}

QByteArray makePackage(const QString& version, const QByteArray& mrn)
{
    const QByteArray json = R"({"packagetype":"upgrade","packageversion":"3.0.0","2521":{"@-Z":{"miranodual":{"version":")"
        + version.toUtf8() + R"(","filename":"miranodual.bin"}}}})";
    QByteArray out;
    if (!buildFirmwarePackage(QStringLiteral("mulbero"),
                              {{1, QStringLiteral("packageinfo.json"), json}, {2, QStringLiteral("miranodual.bin"), mrn}},
                              out, 1, 1))
        qFatal("package not built");
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The window on a library-model transmitter with the real library bound to its clock.
struct LinkWindow
{
    // Library waits on `libraryClock`, the harness's own clock unless given.
    explicit LinkWindow(Clock* libraryClock = nullptr)
    {
        setUsbTransport(&h.bus);
        ostraEventManager().setAbortLatch(false);
        ostraDeviceType.store(0);
        bindLinkLibrary(libraryClock ? libraryClock : h.clock.library());
        unit = h.bus.addController(LibraryTx);
        unit->chip().setSide(1);
        unit->chip().setMrnVersion(QByteArray::fromHex("04010900"));
    }
    ~LinkWindow()
    {
        h.window.reset();
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }
    Ui_updatesdialog* ui() { return h.window->form(); }
    bool radioVersionShown(const QString& version)
    {
        return h.waitFor([&] {
            QTableWidgetItem* item = ui()->tableWidget->item(UpgradeTable::RadioRow, 1);
            return item && item->text() == version;
        }, 60000);
    }
    // Closing the window ends the worker, the library's connection and its reader at once.
    bool closesPromptly(const QStringList& before)
    {
        QElapsedTimer timer;
        timer.start();
        h.window.reset();
        const qint64 took = timer.elapsed();
        bool ok = true;
        // Far below the library's and the worker's long waits, and well above what a
        // sanitizer build on a busy machine needs.
        if (took >= 10000) {
            qWarning("the window took %lld ms to close", took);
            ok = false;
        }
        if (ostraPersistentHandle) {
            qWarning("the library connection is still open");
            ok = false;
        }
        // Nothing new is running, and the worker's own thread is gone too.
        const QStringList after = threadNames();
        QStringList left = after;
        for (const QString& name : before)
            left.removeOne(name);
        if (!left.isEmpty() || after.size() >= before.size()) {
            qWarning("threads before %s, after %s", qPrintable(before.join(',')), qPrintable(after.join(',')));
            ok = false;
        }
        return ok;
    }

    WindowHarness h;
    SimUnit* unit = nullptr;
};

} // namespace

class TestLinkWindow : public QObject
{
    Q_OBJECT

private slots:
    void traceModeFillsTheLogsTab();
    void traceModeFollowsTheChip_data();
    void traceModeFollowsTheChip();
    void radioUpgradeFromPackage_data();
    void radioUpgradeFromPackage();
    void silentChipVersionIsShownAsNotRead();
};

// Trace definitions chosen in the Logs tab, tracing started there: the chip's APP trace
// and MAC record are shown formatted; closing with the connection open is prompt.
void TestLinkWindow::traceModeFillsTheLogsTab()
{
    LinkWindow w;
    const QString appFile = w.h.scope.path() + QStringLiteral("/app.xml");
    const QString macFile = w.h.scope.path() + QStringLiteral("/mac.xml");
    QVERIFY(writeFile(appFile, tracexml::definitionFile({{3, "level=%d"}, {4, "other"}})));
    QVERIFY(writeFile(macFile, tracexml::definitionFile({{7, "mac v=%d"}, {8, "next"}})));
    QStringList chosen{appFile, macFile};
    w.h.answerer.onDialog = [&chosen](QDialog* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (!files || chosen.isEmpty()) {
            dialog->reject();
            return;
        }
        files->selectFile(chosen.takeFirst());
        dialog->accept();  // QFileDialog::accept, which takes the selection
    };

    w.h.start();
    QVERIFY(w.radioVersionShown(QStringLiteral("4.1.9")));
    Ui_updatesdialog* ui = w.ui();
    ui->appTraceFileBrowseBtn->click();
    ui->macTraceFileBrowseBtn->click();
    QCOMPARE(chosen, QStringList());
    QCOMPARE(ui->appTraceFilenameLineEdit->text(), appFile);
    QCOMPARE(ui->macTraceFilenameLineEdit->text(), macFile);
    ui->traceLogPrintCheckBox->setChecked(true);
    ui->appTraceLogEnableCheckBox->setChecked(true);
    ui->macTraceLogEnableCheckBox->setChecked(true);
    const QStringList before = threadNames();

    ui->traceLogStartBtn->click();
    QVERIFY(w.h.waitFor([&] { return w.h.statusLog().contains("Trace Mode Set succeeded.\n"); }, 60000));
    QVERIFY(ostraPersistentHandle);
    QVERIFY(w.h.answerer.boxes.isEmpty());
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Stop Tracing"));
    QVERIFY(!w.h.statusLog().contains(NoDefinitionsLine));

    w.unit->chip().emitTrace(3, {QByteArray("\x05", 1)});
    // A MAC record is complete when the next one starts.
    w.unit->chip().emitMacRecord(tracexml::macRecord(7, {QByteArray("\xFF\xFE", 2)}));
    w.unit->chip().emitMacRecord(tracexml::macRecord(8, {}));
    const auto shown = [&] { return ui->logTextBrowser->toPlainText().split('\n', Qt::SkipEmptyParts); };
    QVERIFY2(w.h.waitFor([&] { return shown().size() == 2; }), qPrintable(ui->logTextBrowser->toPlainText()));
    const QStringList lines = shown();
    const QRegularExpression app(QStringLiteral("^\\[\\d+\\.\\d+\\] TX APP: level=5$"));
    const QRegularExpression mac(QStringLiteral("^\\[\\d+\\.\\d+\\] TX MAC: mac v=-2$"));
    QVERIFY2(lines.filter(app).size() == 1 && lines.filter(mac).size() == 1, qPrintable(lines.join('\n')));

    QVERIFY(w.closesPromptly(before));
}

// Tracing started and stopped in the Logs tab with no trace definition chosen: the user
// is told the lines cannot be decoded, and a chip that does not take the trace level
// fails the start or the stop it came with.
void TestLinkWindow::traceModeFollowsTheChip_data()
{
    QTest::addColumn<QString>("fails");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("cause");
    const QString silent = QStringLiteral("Trace mode: chip trace level write not answered\n");
    const QString refused = QStringLiteral("Trace mode: chip trace level write refused\n");
    QTest::newRow("chip answers") << QString() << int(ChipRule::Nack) << QString();
    QTest::newRow("start, chip silent") << "start" << int(ChipRule::Silence) << silent;
    QTest::newRow("start, chip refuses") << "start" << int(ChipRule::Nack) << refused;
    QTest::newRow("stop, chip silent") << "stop" << int(ChipRule::Silence) << silent;
    QTest::newRow("stop, chip refuses") << "stop" << int(ChipRule::Nack) << refused;
}

void TestLinkWindow::traceModeFollowsTheChip()
{
    QFETCH(QString, fails);
    QFETCH(int, kind);
    QFETCH(QString, cause);

    // The information pass ahead of each request reads the chip through the library,
    // a long pass in the sanitizer build on a busy machine.
    constexpr int AnswerCapMs = 180000;
    LinkWindow w;
    ChipRule rule;
    rule.kind = ChipRule::Kind(kind);
    rule.command = RadioApiId::TraceLevelSet;
    rule.times = -1;
    w.h.start();
    int answers = 0;
    QObject probe;
    connect(w.h.window->worker(), &PyloCommsThread::setFinished, &probe, [&](bool, qlonglong id) {
        if (quint64(id) == SettingRequestBits::TraceMode)
            ++answers;
    });
    QVERIFY(w.radioVersionShown(QStringLiteral("4.1.9")));
    Ui_updatesdialog* ui = w.ui();
    const QString succeeded = QStringLiteral("Trace Mode Set succeeded.\n");
    const QString failed = QStringLiteral("Failed to apply Trace Mode setting.\n");
    const QString sent = QStringLiteral("Setting Status - Set Trace Mode in Vantrel device\n");
    // The failure line, then its step and cause.
    const auto causeFollows = [&] {
        const QString log = w.h.statusLog();
        return log.count(cause) == 1 && log.indexOf(cause) > log.indexOf(failed);
    };
    // Two requests answered one after the other: a trace request the window made before
    // them was served in the first one's pass, and its answer came before the second's.
    const auto settled = [&] {
        const QString lutOn = QStringLiteral("LUT ON request succeeded.\n");
        for (int i = 0; i < 2; ++i) {
            const int before = w.h.statusLog().count(lutOn);
            w.h.window->worker()->requestLutOn(w.h.window->worker()->linkNumber());
            if (!w.h.waitFor([&] { return w.h.statusLog().count(lutOn) > before; }, AnswerCapMs))
                return false;
        }
        return true;
    };

    if (fails == QLatin1String("start"))
        w.unit->chip().addRule(rule);
    ui->traceLogStartBtn->click();
    QVERIFY(w.h.waitFor([&] { return answers == 1; }, AnswerCapMs));
    if (fails == QLatin1String("start")) {
        // The failed start left nothing open: the window asks for nothing more.
        QVERIFY(!ostraPersistentHandle);
        QVERIFY(!w.unit->state().sessionRelay);
        QCOMPARE(w.h.statusLog().count(succeeded), 0);
        QCOMPARE(w.h.statusLog().count(failed), 1);
        QVERIFY2(causeFollows(), qPrintable(w.h.statusLog()));
        QCOMPARE(w.h.statusLog().count(NoDefinitionsLine), 0);
        QCOMPARE(w.h.answerer.boxes.size(), 1);
        QCOMPARE(w.h.answerer.boxes.first().text, QStringLiteral("Error - Failed to apply Trace Mode setting!"));
        QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Start Tracing"));
        QVERIFY(settled());
        QCOMPARE(answers, 1);
        QCOMPARE(w.h.statusLog().count(sent), 1);
        return;
    }
    QCOMPARE(w.h.statusLog().count(succeeded), 1);
    QCOMPARE(w.h.statusLog().count(NoDefinitionsLine), 1);
    QVERIFY(ostraPersistentHandle);
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Stop Tracing"));

    if (fails == QLatin1String("stop"))
        w.unit->chip().addRule(rule);
    ui->traceLogStartBtn->click();
    QVERIFY(w.h.waitFor([&] { return answers >= 2; }, AnswerCapMs));
    QVERIFY(!ostraPersistentHandle);
    QCOMPARE(ui->traceLogStartBtn->text(), QStringLiteral("Start Tracing"));
    QCOMPARE(w.h.statusLog().count(NoDefinitionsLine), 1);
    if (fails.isEmpty()) {
        QCOMPARE(w.h.statusLog().count(succeeded), 2);
        QVERIFY(w.h.answerer.boxes.isEmpty());
        return;
    }
    QCOMPARE(answers, 2);
    QCOMPARE(w.h.statusLog().count(succeeded), 1);
    QCOMPARE(w.h.statusLog().count(failed), 1);
    QVERIFY2(causeFollows(), qPrintable(w.h.statusLog()));
    QCOMPARE(w.h.answerer.boxes.size(), 1);
    QCOMPARE(w.h.answerer.boxes.first().text, QStringLiteral("Error - Failed to apply Trace Mode setting!"));
    QVERIFY(!w.unit->state().sessionRelay);
    // The start's line and the stop's, and no request after the failed stop.
    QVERIFY(settled());
    QCOMPARE(answers, 2);
    QCOMPARE(w.h.statusLog().count(sent), 2);
}

void TestLinkWindow::radioUpgradeFromPackage_data()
{
    QTest::addColumn<bool>("closeMidway");
    QTest::newRow("to the end") << false;
    QTest::newRow("window closed midway") << true;
}

// The Radio row's upgrade goes through the library to the chip, with the status dialog
// following it and the new version on screen afterwards.
void TestLinkWindow::radioUpgradeFromPackage()
{
    QFETCH(bool, closeMidway);

    const QByteArray mrn = MrnBuilder()
                               .setVersion(QByteArray::fromHex("05020100"))
                               .addSection(MrnBuilder::Application, MrnBuilder::Transmitter, MrnBuilder::image(8192))
                               .build();
    // Closed midway, the library's waits run in real time, so a close that sat them out would show.
    LinkWindow w(closeMidway ? Clock::system() : nullptr);
    w.unit->setRestartOnUpgradeEnd(true, 1000);
    w.h.start();
    QVERIFY(w.radioVersionShown(QStringLiteral("4.1.9")));
    QVERIFY(w.h.window->loadFirmwarePackage(makePackage(QStringLiteral("5.2.1.0"), mrn), false));
    w.h.answerer.boxes.clear();
    Ui_updatesdialog* ui = w.ui();
    QWidget* cell = ui->tableWidget->cellWidget(UpgradeTable::RadioRow, 3);
    QVERIFY(cell && cell->findChild<QCheckBox*>());
    cell->findChild<QCheckBox*>()->setChecked(true);

    QProgressDialog* dialog = w.h.window->findChildren<QProgressDialog*>().first();
    QStringList labels;
    QList<int> ids;
    // Queued after the window's own slot, so it sees the label that answer set.
    QObject probe;
    connect(w.h.window->worker(), &PyloCommsThread::upgradeProgess, &probe,
            [&](qlonglong, qlonglong, int id) {
                ids.append(id);
                labels.append(dialog->labelText());
            },
            Qt::QueuedConnection);
    const QStringList before = threadNames();
    ui->upgradeBtn->click();
    QVERIFY(dialog->isVisible());

    const QRegularExpression radioLabel(QStringLiteral("^Upgrading Radio component \\(\\d+ / %1\\)\n").arg(mrn.size()));
    if (closeMidway) {
        QVERIFY(w.h.waitFor([&] { return !labels.filter(radioLabel).isEmpty(); }, 60000));
        // The chip stops answering, so the library is in the middle of a wait when the window closes.
        w.unit->chip().addRule({ChipRule::Silence, -1, 1, 0, {}, -1, 0});
        w.unit->chip().clearPacketLog();
        QVERIFY(w.h.waitFor([&] { return !w.unit->chip().packetLog().isEmpty(); }));
        QVERIFY(w.closesPromptly(before));
        return;
    }
    QVERIFY2(w.h.waitFor([&] { return !w.h.answerer.boxes.isEmpty(); }, 120000), qPrintable(w.h.statusLog()));
    QCOMPARE(w.h.answerer.boxes.first().kind, QStringLiteral("information"));
    QCOMPARE(w.h.answerer.boxes.first().text, QStringLiteral("Firmware upgrade completed successfully."));
    QVERIFY(!dialog->isVisible());
    QVERIFY(!ids.isEmpty());
    for (int id : ids)
        QCOMPARE(id, 0x200);
    QVERIFY2(!labels.filter(radioLabel).isEmpty(), qPrintable(labels.join('|')));
    QCOMPARE(w.unit->chip().mrnVersion(), QByteArray::fromHex("05020100"));
    QVERIFY(w.h.statusLog().contains("Upgrade Status - Radio firmware upgrade completed successfully.\n"));
    QCOMPARE(ui->tableWidget->cellWidget(UpgradeTable::RadioRow, 4)->findChild<QProgressBar*>()->value(), 100);
    QVERIFY(w.radioVersionShown(QStringLiteral("5.2.1")));
}

// The library radio's version goes out on every attempt too; a chip that never
// answers leaves the Radio row as versions not read yet are shown.
void TestLinkWindow::silentChipVersionIsShownAsNotRead()
{
    LinkWindow w;
    w.unit->chip().addRule({ChipRule::Silence, -1, 1, 0, {}, -1, 0});
    w.h.start();
    int attempts = 0;
    QObject context;
    QObject::connect(w.h.window->worker(), &PyloCommsThread::deviceInfoChanged, &context, [&](qlonglong bits) {
        if (quint64(bits) & DeviceInfoBits::LibraryRadioVersion)
            ++attempts;
    });
    // Queued after the window's own connection: the window has shown each of these.
    QVERIFY(w.h.waitFor([&] { return attempts >= 2; }));
    QCOMPARE(w.ui()->tableWidget->item(UpgradeTable::RadioRow, UpgradeTable::CurrentVersionColumn)->text(),
             QStringLiteral("...retrieving..."));
    QVERIFY(!w.ui()->tableWidget->isRowHidden(UpgradeTable::RadioRow));
}

QTEST_MAIN(TestLinkWindow)
#include "tst_linkwindow.moc"
