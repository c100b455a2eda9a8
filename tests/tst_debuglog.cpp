// The debug log's areas as a user turns them on: the USB layer, the upgrade batch and
// firmware packages each say what happened to them, and say nothing by default.

#include "appsettings.h"
#include "firmwarepackage.h"
#include "pyloids.h"
#include "windowharness.h"
#include "workerharness.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

using namespace sim;

namespace {

// The log is expected to split the serial into model and unit: 2521 * 100000 + 42 is 252100042,
// which must be logged as model 2521.
constexpr quint32 UnitTx = 2521u * 100000u + 42;    // controller and video processor
constexpr quint32 LockedTx = 2521u * 100000u + 77;  // held by another program
constexpr int WaitCapMs = 180000;

// These must match the logging categories letter for letter. With a misspelt name the
// default-rules row would still pass, since a category that never occurs has no lines.
const QStringList Areas{QStringLiteral("fernwheel.usb"), QStringLiteral("fernwheel.upgrade"),
                        QStringLiteral("fernwheel.package")};

// Byte i is i * seed + 3 cut to eight bits, so seed 11 gives 3, 14, 25 and so on. Different seeds
// keep the two images distinguishable.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char(i * seed + 3));
    return bytes;
}

// The address is read at the moment of the call and changes when the unit comes back from a
// restart, so take the text while the plug it describes is current.
QString placeOf(const SimUnit* unit)
{
    return QStringLiteral("bus 1 port %1 address %2").arg(unit->port()).arg(unit->address());
}

// Every message, from any thread, with its category; only debug lines stay off the terminal.
struct Message {
    QString category;
    QtMsgType type;
    QString text;
};
// Guards `messages`, which the worker's thread and the test's thread both reach through
// keepMessage.
QMutex messagesMutex;
QList<Message> messages;
QtMessageHandler passedOn = nullptr;

// The category is copied into a QString because the context is only lent for the call; a null
// category is kept as an empty one. The lock covers just the append, so no thread waits for
// another's terminal output.
void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    {
        QMutexLocker lock(&messagesMutex);
        messages.append({QLatin1String(context.category ? context.category : ""), type, text});
    }
    // `passedOn` is still null if a message arrives between the handler's installation and the
    // assignment in initTestCase.
    if (type != QtDebugMsg && passedOn)
        passedOn(type, context, text);
}

QStringList debugLines(const QString& category)
{
    QMutexLocker lock(&messagesMutex);
    QStringList lines;
    for (const Message& m : qAsConst(messages)) {
        if (m.type == QtDebugMsg && m.category == category)
            lines << m.text;
    }
    return lines;
}

// Takes all types and categories, so the passphrase check also covers warnings and lines outside
// the three areas.
QStringList everyLine()
{
    QMutexLocker lock(&messagesMutex);
    QStringList lines;
    for (const Message& m : qAsConst(messages))
        lines << m.text;
    return lines;
}

int countStarting(const QStringList& lines, const QString& start)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); }));
}

} // namespace

class TestDebugLog : public QObject
{
    Q_OBJECT

private slots:
    // Installing returns the handler that was active before, which keepMessage forwards to and
    // cleanupTestCase puts back.
    void initTestCase() { passedOn = qInstallMessageHandler(keepMessage); }
    void cleanupTestCase() { qInstallMessageHandler(passedOn); }
    void eachAreaLogsItsOwnEvents_data();
    void eachAreaLogsItsOwnEvents();
};

void TestDebugLog::eachAreaLogsItsOwnEvents_data()
{
    QTest::addColumn<QString>("rules");  // as QT_LOGGING_RULES takes them
    QTest::addColumn<bool>("logged");
    // With no rules each category keeps its own default, which has to leave debug lines off.
    QTest::newRow("default rules") << QString() << false;
    QTest::newRow("every area") << QStringLiteral("fernwheel.*.debug=true") << true;
    QTest::newRow("three areas by name")
        << QStringLiteral("fernwheel.usb.debug=true;fernwheel.upgrade.debug=true;fernwheel.package.debug=true") << true;
}

// A connect beside a unit another program holds, a batch of two components with the
// unit's restarts, a batch the unit refuses, the unit unplugged, and two packages the
// window refuses.
void TestDebugLog::eachAreaLogsItsOwnEvents()
{
    QFETCH(QString, rules);
    QFETCH(bool, logged);

    // Filter rules are read one per line, so the semicolons of the environment variable's form
    // become line breaks.
    QLoggingCategory::setFilterRules(QString(rules).replace(QLatin1Char(';'), QLatin1Char('\n')));
    // A failing QVERIFY returns from the function at once; the guard resets the rules on that path
    // too, so the next row starts from the defaults.
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    {
        QMutexLocker lock(&messagesMutex);
        messages.clear();
    }

    // Held by pointer so that the worker and its bus can be destroyed before the window harness is
    // created.
    auto h = std::make_unique<WorkerHarness>();
    SimUnit* locked = h->bus.addController(LockedTx);
    locked->failOpen(UsbErrorAccess);
    SimUnit* unit = h->bus.addController(UnitTx);
    // Two finished components mean two restarts, hence three plugs of this unit in the log.
    unit->setRestartOnUpgradeEnd(true, 300);
    h->start();
    QVERIFY(h->waitFor([&] { return h->recorder->indexOf("connectionChange true 1") >= 0; }, WaitCapMs));
    QVERIFY(h->waitFor([&] { return h->recorder->infoBits() & DeviceInfoBits::ControllerVersion; }, WaitCapMs));
    const QString lockedAt = placeOf(locked);
    const QString firstAt = placeOf(unit);
    // The port survives a restart while the address does not, so the reconnect pattern below
    // relies on the port.
    const int unitPort = unit->port();

    QByteArray controller = pattern(3000, 11);
    QByteArray videoProcessor = pattern(2048, 7);
    // Drops the first connect's lines, so the wait for a reconnect cannot match them.
    h->recorder->clear();
    // Requested before the controller, yet the expected log has the controller first: the batch
    // sets its own order. Waiting for Fpga therefore waits for the last component.
    h->worker->requestFpgaUpgrade(&videoProcessor);
    h->worker->requestXmegaUpgrade(&controller);
    QVERIFY(h->waitFor([&] { return h->recorder->indexOf("upgradeFinished true Fpga") >= 0; }, WaitCapMs));
    // The batch ends with a restart, reported: the unit is linked again after it.
    QVERIFY(h->waitFor([&] {
        const QStringList lines = h->recorder->lines();
        const int lost = lines.indexOf("connectionChange false 1");
        // The check on `lost` comes first because a negative start makes indexOf count from the
        // list's end.
        return lost >= 0 && lines.indexOf("connectionChange true 1", lost) > lost;
    }, WaitCapMs));

    CommandRule refuse;
    refuse.kind = CommandRule::Status;
    refuse.status = 1;
    // Refusing the image start makes the batch fail at the erase, so no restart follows and the
    // unit keeps its third address.
    unit->script(CmdVideoProcessorImageStart, refuse);
    // Also removes the "connectionChange false 1" left by the restart; otherwise the wait after
    // the unplug would succeed immediately.
    h->recorder->clear();
    h->worker->requestFpgaUpgrade(&videoProcessor);
    QVERIFY(h->waitFor([&] { return h->recorder->indexOf("upgradeFinished false Fpga") >= 0; }, WaitCapMs));

    const QString lastAt = placeOf(unit);
    unit->unplug();
    QVERIFY(h->waitFor([&] { return h->recorder->indexOf("connectionChange false 1") >= 0; }, WaitCapMs));
    // The idle loop lists the bus again and again with the other unit still refusing.
    const int listed = h->bus.deviceListings();
    QVERIFY(h->waitFor([&] { return h->bus.deviceListings() >= listed + 5; }, WaitCapMs));
    QVERIFY(h->stop());
    h.reset();

    WindowHarness w;
    w.start();
    const QByteArray notAPackage("this is not a package at all");
    // A well-formed package holding only xmega.bin gets past unpacking and fails on the missing
    // information, a later stage than `notAPackage` reaches.
    QByteArray noInformation;
    QVERIFY(buildFirmwarePackage(QStringLiteral("mulbero"), {{2, QStringLiteral("xmega.bin"), QByteArray(300, 'Z')}},
                                 noInformation, 1, 1));
    QVERIFY(!w.window->loadFirmwarePackage(notAPackage, true));
    QVERIFY(!w.window->loadFirmwarePackage(noInformation, true));
    // The user's messages stay as they were.
    QCOMPARE(w.answerer.boxes.size(), 2);
    QCOMPARE(w.answerer.boxes.at(0).text, QStringLiteral("Error - Failed to extract firmware file!"));
    QCOMPARE(w.answerer.boxes.at(1).text, QStringLiteral("Error - failed to get info on extracted firmware file!"));

    // No passphrase in any line, whatever the rules.
    const QStringList all = everyLine();
    for (const QString& passphrase : loadPackagePassphrases()) {
        for (const QString& line : all)
            QVERIFY2(!line.contains(passphrase), qPrintable(line));
    }

    if (!logged) {
        for (const QString& area : Areas)
            QVERIFY2(debugLines(area).isEmpty(), qPrintable(area + ": " + debugLines(area).join(" | ")));
        return;
    }

    const QString serial = QString::number(UnitTx);
    const QStringList usb = debugLines(QStringLiteral("fernwheel.usb"));
    const QString usbText = usb.join(QLatin1Char('\n'));
    // Each unit is found once per plug, however often the bus is listed: the unit held
    // elsewhere and the unit in its three plugs (at first and after each restart).
    QStringList found;
    for (const QString& line : usb) {
        if (line.startsWith(QLatin1String("found ")))
            found << line;
    }
    QCOMPARE(found.size(), 4);
    // Zero removed means all four lines differ, so every plug of the unit was logged with its own
    // address.
    QCOMPARE(found.removeDuplicates(), 0);
    QVERIFY2(found.contains("found controller at " + lockedAt), qPrintable(usbText));
    QVERIFY2(found.contains("found controller at " + firstAt), qPrintable(usbText));
    // The -3 is how the UsbErrorAccess set on the locked unit shows up in the log.
    QCOMPARE(usb.count("refused controller at " + lockedAt + ": open or claim gave USB result -3"), 1);
    QCOMPARE(countStarting(usb, QStringLiteral("refused ")), 1);
    QVERIFY2(usb.contains("opened controller at " + firstAt), qPrintable(usbText));
    QVERIFY2(usb.contains("linked unit: serial " + serial + ", model 2521, revision 1"), qPrintable(usbText));
    // The reconnects inside the batch look for the unit by its serial.
    const QRegularExpression reopened(QStringLiteral("^opened controller at bus 1 port %1 address \\d+, serial %2$")
                                          .arg(unitPort)
                                          .arg(serial));
    QVERIFY2(!usb.filter(reopened).isEmpty(), qPrintable(usbText));
    QVERIFY2(!usb.filter(QRegularExpression(QStringLiteral("^link dropped: controller at .* \\(mode 1\\), quiet for a restart$")))
                  .isEmpty(),
             qPrintable(usbText));
    // `lastAt` singles out the unplug, since the drop at the batch's final restart carries an
    // earlier address.
    QCOMPARE(usb.count("link dropped: controller at " + lastAt + " (mode 1), reported"), 1);

    QStringList upgrade = debugLines(QStringLiteral("fernwheel.upgrade"));
    // How many tries a reconnect takes depends on timing, so "back on try 3 of 9" becomes "back on
    // try N of 9"; the limit is still compared.
    upgrade.replaceInStrings(QRegularExpression(QStringLiteral("back on try \\d+ of")), QStringLiteral("back on try N of"));
    // Compares the whole list, so an extra, missing or reordered line fails. Only the controller
    // logs a reconnect, because the restart after the last component falls outside the batch.
    QCOMPARE(upgrade, (QStringList{
                          "batch begins on the controller link: Controller, Video processor",
                          "Controller: start, 3000 bytes",
                          "Controller: done",
                          "Controller: reconnecting to unit " + serial + " after its restart, up to 9 tries",
                          "Controller: unit back on try N of 9",
                          "Video processor: start, 2048 bytes",
                          "Video processor: done",
                          "batch ended: every component done",
                          "batch begins on the controller link: Video processor",
                          "Video processor: start, 2048 bytes",
                          "failed: Video processor: erase refused (status 0x01)",
                          "batch ended early",
                      }));

    QCOMPARE(debugLines(QStringLiteral("fernwheel.package")),
             (QStringList{
                 QStringLiteral("refused a package of %1 bytes: not a firmware package (passphrases tried: 1)")
                     .arg(notAPackage.size()),
                 QStringLiteral("refused a package of %1 bytes: no packageinfo.json").arg(noInformation.size()),
             }));
}

// The window harness needs a full GUI application, unlike a test that drives the worker alone.
QTEST_MAIN(TestDebugLog)
#include "tst_debuglog.moc"
