// Units that no serial tells apart: a controller in its DFU bootloader and a bare radio
// module. The worker on the simulated bus knows each by its device (bus and address)
// and by where it is plugged, never by being the first of its kind on the bus.

#include "dfustandin.h"
#include "pyloids.h"
#include "radioframe.h"
#include "workerharness.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace sim;

namespace {

constexpr quint32 Corvid4kTx = 2521u * 100000u + 42;
constexpr quint32 OtherCorvid4kTx = 2521u * 100000u + 77;

// The status log as the worker writes it, kept where the worker's signals reach it.
struct StatusLog {
    explicit StatusLog(WorkerHarness& h)
    {
        QObject::connect(h.worker.get(), &PyloCommsThread::sendDebugOutput, h.recorder.get(),
                         [lines = lines](const QString& line) { *lines << line; });
        QObject::connect(h.worker.get(), &PyloCommsThread::upgradeStepFailed, h.recorder.get(),
                         [causes = causes](int, const QString& cause) { *causes << cause; });
    }
    bool has(const QString& text) const
    {
        for (const QString& line : *lines) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
    QString all() const { return lines->join(QString()); }
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
    // The causes of the batch's failed steps, as the window writes them after the step's name.
    std::shared_ptr<QStringList> causes = std::make_shared<QStringList>();
};

// Runs `step` in the worker's thread as the worker reports upgrade progress `done` of
// `fileId` (-1 for the DFU bootloader directions, 0 as its tool starts), once.
void onProgress(WorkerHarness& h, int fileId, qlonglong done, std::function<void()> step)
{
    auto once = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(h.worker.get(), &PyloCommsThread::upgradeProgess, h.worker.get(),
                     [fileId, done, step = std::move(step), once](qlonglong at, qlonglong, int id) {
                         if (id == fileId && at == done && !once->exchange(true))
                             step();
                     }, Qt::DirectConnection);
}

// What `unit` had received as the batch answered, taken in the worker's thread: once the
// batch has ended the worker may link it afresh, which is no part of the batch.
struct HeardAtTheAnswer {
    HeardAtTheAnswer(WorkerHarness& h, SimUnit* unit)
    {
        QObject::connect(h.worker.get(), &PyloCommsThread::upgradeFinished, h.worker.get(),
                         [unit, heard = heard, mutex = mutex](bool, int) {
                             QMutexLocker lock(mutex.get());
                             *heard = unit->frames().size() + unit->radioFrames().size();
                         }, Qt::DirectConnection);
    }
    int frames() const
    {
        QMutexLocker lock(mutex.get());
        return *heard;
    }
    std::shared_ptr<int> heard = std::make_shared<int>(0);
    std::shared_ptr<QMutex> mutex = std::make_shared<QMutex>();
};

// The frames of a radio storage-cell write that `unit` received.
int cellWrites(SimUnit* unit)
{
    return unit->radioCommands().count(RadioStorageSet);
}

QByteArray fixture(const QString& name)
{
    QFile file(QStringLiteral(HEX_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// The fernwheel.usb debug lines, from any thread, while one is alive.
struct UsbDebugLines {
    UsbDebugLines()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.usb.debug=true"));
        passedOn = qInstallMessageHandler(keep);
    }
    ~UsbDebugLines()
    {
        qInstallMessageHandler(passedOn);
        QLoggingCategory::setFilterRules(QString());
    }
    static bool has(const QString& text)
    {
        QMutexLocker lock(&mutex);
        return std::any_of(lines.begin(), lines.end(), [&text](const QString& line) { return line.contains(text); });
    }
    static void keep(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtDebugMsg && context.category && qstrcmp(context.category, "fernwheel.usb") == 0) {
            QMutexLocker lock(&mutex);
            lines << text;
        } else if (passedOn) {
            passedOn(type, context, text);
        }
    }
    static inline QMutex mutex;
    static inline QStringList lines;
    static inline QtMessageHandler passedOn = nullptr;
};

// Plugs `unit` again on `port`.
void plugAt(SimUnit* unit, int port)
{
    unit->unplug();
    unit->moveToPort(port);
    unit->plug();
}

} // namespace

class TestUnitPlaces : public QObject
{
    Q_OBJECT

private slots:
    void controllerRouteFlashesOnlyItsUnitsBootloader_data();
    void controllerRouteFlashesOnlyItsUnitsBootloader();
    void withoutPortsOnlyALoneNewBootloaderIsFlashed_data();
    void withoutPortsOnlyALoneNewBootloaderIsFlashed();
    void bootloaderSwappedForAnotherIsANewLink_data();
    void bootloaderSwappedForAnotherIsANewLink();
    void radioBatchGoesOnOnlyWithItsModule_data();
    void radioBatchGoesOnOnlyWithItsModule();
    void radioLinkDropsWhenItsModuleLeaves_data();
    void radioLinkDropsWhenItsModuleLeaves();
    void aBootloaderElsewhereIsLeftAlone();
    void withoutPortsAUnitThatLeftAndCameBackIsNotTaken_data();
    void withoutPortsAUnitThatLeftAndCameBackIsNotTaken();
    void radioLinkBootloaderRouteTakesOnlyItsController_data();
    void radioLinkBootloaderRouteTakesOnlyItsController();
    void nothingNewIsTakenWhileTheUnitsOwnDeviceStays_data();
    void nothingNewIsTakenWhileTheUnitsOwnDeviceStays();
};

// Unit A is linked; another unit sits in its bootloader on the same bus. The image
// chosen for A goes only into the bootloader A becomes.
void TestUnitPlaces::controllerRouteFlashesOnlyItsUnitsBootloader_data()
{
    QTest::addColumn<bool>("unitEnters");
    // The bus lists units in the order they came: the other's first makes it the first
    // bootloader found.
    QTest::addColumn<bool>("otherFirst");
    QTest::newRow("the unit never enters its bootloader") << false << false;
    QTest::newRow("the unit enters its own beside the other") << true << false;
    QTest::newRow("the unit enters its own, the other's found first") << true << true;
}

void TestUnitPlaces::controllerRouteFlashesOnlyItsUnitsBootloader()
{
    QFETCH(bool, unitEnters);
    QFETCH(bool, otherFirst);
    DfuStandIn tool;
    WorkerHarness h;
    SimUnit* other = otherFirst ? h.bus.addDfuBootloader() : nullptr;
    SimUnit* unit = h.bus.addController(Corvid4kTx);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::ControllerVersion; }));
    if (!other)
        other = h.bus.addDfuBootloader();
    StatusLog log(h);
    // The address of the unit's own bootloader as the tool starts.
    auto ownAddress = std::make_shared<std::atomic<int>>(0);
    QObject::connect(h.worker.get(), &PyloCommsThread::upgradeProgess, h.worker.get(),
                     [unit, ownAddress](qlonglong done, qlonglong, int id) {
                         if (id == int(UpgradeRequestBits::XmegaDfu) && done == 0)
                             ownAddress->store(unit->address());
                     }, Qt::DirectConnection);
    if (unitEnters)
        h.reenumerateWithTheDfuSteps(unit);
    h.recorder->clear();
    QByteArray image(3000, 'c');
    h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());

    QVERIFY(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }));
    if (!unitEnters) {
        QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false ReconnectFailed"});
        QVERIFY(h.waitFor([&] { return h.recorder->indexOf("connectionChange false 1") >= 0; }));
        QVERIFY(h.recorder->indexOf("connectionChange false 1") > h.recorder->indexOf("upgradeFinished false ReconnectFailed"));
        QCOMPARE(tool.calls(), QStringList());
        QVERIFY2(log.has(QStringLiteral("is another unit's and was left alone")), qPrintable(log.all()));
        // The unit is still a controller on the bus: it is linked afresh.
        QVERIFY(h.waitFor([&] { return h.recorder->indexOf("connectionChange true 1") >= 0; }));
        return;
    }
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished true XmegaDfu"});
    const QStringList calls = tool.calls();
    QCOMPARE(calls.size(), 3);
    QVERIFY(ownAddress->load() != 0 && ownAddress->load() != other->address());
    const QString target = QStringLiteral("atxmega128a4u:1,%1").arg(ownAddress->load());
    QCOMPARE(calls.at(0), target + QStringLiteral(" erase"));
    QVERIFY(calls.at(1).startsWith(target + QStringLiteral(" flash ")));
    QCOMPARE(calls.at(2), target + QStringLiteral(" start"));
    QCOMPARE(tool.flashed(), image);
}

// Where the USB library cannot say where a device sits, a bootloader that appears after
// the unit was told to restart is the unit's only when it is the only one: with two,
// either could be another unit's, and neither is flashed.
void TestUnitPlaces::withoutPortsOnlyALoneNewBootloaderIsFlashed_data()
{
    QTest::addColumn<bool>("anotherAppears");
    QTest::newRow("the unit's appears alone") << false;
    QTest::newRow("another appears with it") << true;
}

void TestUnitPlaces::withoutPortsOnlyALoneNewBootloaderIsFlashed()
{
    QFETCH(bool, anotherAppears);
    UsbDebugLines debug;
    DfuStandIn tool;
    WorkerHarness h;
    h.bus.setPortsReported(false);
    // On the bus before: never the unit's, ports or not.
    SimUnit* before = h.bus.addDfuBootloader();
    SimUnit* unit = h.bus.addController(Corvid4kTx);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::ControllerVersion; }));
    StatusLog log(h);
    // As the unit leaves for its bootloader, which it enters 100 ms later, another unit's
    // bootloader is plugged in: both are there at the worker's first look, 1 s on.
    QObject::connect(h.worker.get(), &PyloCommsThread::upgradeProgess, h.worker.get(),
                     [&h, anotherAppears](qlonglong done, qlonglong, int id) {
                         if (anotherAppears && id == int(UpgradeRequestBits::XmegaDfu) && done < 0)
                             h.bus.addDfuBootloader();
                     }, Qt::DirectConnection);
    h.reenumerateWithTheDfuSteps(unit);
    h.recorder->clear();
    QByteArray image(3000, 'c');
    h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());

    QVERIFY(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }));
    if (anotherAppears) {
        QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false ReconnectFailed"});
        QCOMPARE(tool.calls(), QStringList());
        QVERIFY2(log.has(QStringLiteral("2 bootloaders appeared that could be the unit's")), qPrintable(log.all()));
        return;
    }
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished true XmegaDfu"});
    const QStringList calls = tool.calls();
    QVERIFY(!calls.isEmpty());
    QVERIFY2(!calls.at(0).startsWith(QStringLiteral("atxmega128a4u:1,%1 ").arg(before->address())), qPrintable(calls.at(0)));
    QCOMPARE(tool.flashed(), image);
    // Nothing but being new and alone told it: the debug log says so.
    QVERIFY(UsbDebugLines::has(QStringLiteral("as the unit: the only new controller bootloader on the bus since its own "
                                              "device left")));
}

// A unit in its bootloader is unplugged and another bootloader takes its place before
// the worker's next pass: what was chosen for the first is not written to the second.
void TestUnitPlaces::bootloaderSwappedForAnotherIsANewLink_data()
{
    QTest::addColumn<QString>("swap");
    QTest::newRow("on another port") << "otherPort";
    QTest::newRow("on the same port") << "samePort";
    // The same unit, unplugged and plugged again: another plug is another link.
    QTest::newRow("the same one plugged again") << "replug";
}

void TestUnitPlaces::bootloaderSwappedForAnotherIsANewLink()
{
    QFETCH(QString, swap);
    DfuStandIn tool;
    WorkerHarness h;
    SimUnit* first = h.bus.addDfuBootloader();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 3") == 1; }));
    const quint32 link = h.worker->linkNumber();

    // The worker waits between passes while the units change places.
    h.clock.hold();
    first->unplug();
    if (swap == "replug") {
        first->plug();
    } else {
        SimUnit* second = h.bus.addDfuBootloader();
        if (swap == "samePort")
            plugAt(second, first->port());
    }
    QByteArray image(3000, 'c');
    h.worker->requestXmegaDfuUpgrade(&image, link);
    h.clock.release();

    QVERIFY(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false XmegaDfu"});
    QCOMPARE(tool.calls(), QStringList());
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 3") == 2; }));
    QVERIFY(h.worker->linkNumber() != link);
    // The first link's loss is heard before the second link.
    const int lost = h.recorder->indexOf("connectionChange false 3");
    QVERIFY2(lost >= 0 && lost < h.recorder->lastIndexOf("connectionChange true 3"),
             qPrintable(h.recorder->lines().join('\n')));
}

// A storage script restarts module A, or A leaves USB to enter its bootloader for an
// application download; while A is away, module B is plugged in. The next write is A's
// alone.
void TestUnitPlaces::radioBatchGoesOnOnlyWithItsModule_data()
{
    QTest::addColumn<QString>("scene");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<bool>("application");
    QTest::newRow("A does not come back") << "gone" << false << false;
    QTest::newRow("A comes back beside B") << "both" << false << false;
    QTest::newRow("B in A's port, of the other side") << "otherSide" << false << false;
    QTest::newRow("A comes back alone") << "alone" << true << false;
    // A radio bootloader does not say its side: only its place tells it.
    QTest::newRow("application: A does not come back") << "gone" << false << true;
    QTest::newRow("application: A comes back beside B") << "both" << false << true;
    QTest::newRow("application: A comes back alone") << "alone" << true << true;
}

void TestUnitPlaces::radioBatchGoesOnOnlyWithItsModule()
{
    QFETCH(QString, scene);
    QFETCH(bool, goesOn);
    QFETCH(bool, application);
    // What the batch writes once A is back: the script's cell, or the image's records.
    const auto writes = [application](SimUnit* unit) {
        return application ? unit->radioCommands().count(RadioHexRecord) : cellWrites(unit);
    };
    WorkerHarness h;
    SimUnit* a = h.bus.addRadioModule();
    SimUnit* b = h.bus.addRadioModule();
    b->unplug();
    if (scene == "otherSide") {
        RadioState state = b->radioState();
        state.side = 2;
        b->setRadioState(state);
    }
    // A comes back by itself only when alone; otherwise the test brings it back.
    a->setRadioRestartDelay(scene == "alone" ? 3000 : -1);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioVersion; }));
    StatusLog log(h);
    h.recorder->clear();
    a->clearLogs();
    // What B has heard as the batch answers, taken in the worker's thread: once the batch
    // has ended, the worker may link B afresh and read it, which is no part of the batch.
    auto heardByB = std::make_shared<QList<int>>();
    auto heardMutex = std::make_shared<QMutex>();
    QObject::connect(h.worker.get(), &PyloCommsThread::upgradeFinished, h.worker.get(),
                     [b, heardByB, heardMutex](bool, int) {
                         QMutexLocker lock(heardMutex.get());
                         *heardByB = b->radioCommands();
                     }, Qt::DirectConnection);

    // B comes while A is away, before the worker's first look for it: the clock stands
    // still from A's leaving until B is there.
    if (scene != "alone")
        a->onNextRadioRestart([&] { h.clock.hold(); });
    QByteArray image = application ? fixture(QStringLiteral("radio-app.hex")) : QByteArray();
    QByteArray script(application ? "" : "miranorestart=1\n1=10\n");
    if (application)
        h.worker->requestAppUpgrade(&image, &script, h.worker->linkNumber());
    else
        h.worker->requestStorageUpgrade(&script, h.worker->linkNumber());
    if (scene != "alone") {
        QVERIFY(h.waitFor([&] { return !a->isPlugged(); }));
        if (scene == "otherSide") {
            plugAt(b, a->port());
        } else {
            b->plug();
            if (scene == "both")
                a->plug();
        }
        h.clock.release();
    }

    QVERIFY(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }));
    QCOMPARE(writes(b), 0);
    if (goesOn) {
        QCOMPARE(h.recorder->linesOf("upgradeFinished"),
                 QStringList{application ? "upgradeFinished true App" : "upgradeFinished true Storage"});
        QVERIFY(application ? writes(a) > 0 : writes(a) == 1);
        return;
    }
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false ReconnectFailed"});
    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("connectionChange false 2") >= 0; }));
    QCOMPARE(writes(a), 0);
    QVERIFY2(log.has(QStringLiteral("answered instead and was left alone"))
                 || log.has(QStringLiteral("as the only radio module on the bus; none was taken")),
             qPrintable(log.all()));
    // The batch ends where its module did not come back, and says so.
    QCOMPARE(log.causes->size(), 1);
    QVERIFY2(log.causes->first().contains(QStringLiteral("back after")), qPrintable(log.causes->first()));
    // What B had received by then, if anything, is the question of its side.
    QMutexLocker lock(heardMutex.get());
    for (int command : *heardByB)
        QCOMPARE(command, int(RadioSide));
}

// Module A is linked and leaves while module B is on the bus: A's link drops as any
// loss does, and B is linked afresh.
void TestUnitPlaces::radioLinkDropsWhenItsModuleLeaves_data()
{
    QTest::addColumn<bool>("bothFirst");
    QTest::newRow("B plugged first, then A leaves") << true;
    QTest::newRow("A swapped for B within one pass") << false;
}

void TestUnitPlaces::radioLinkDropsWhenItsModuleLeaves()
{
    QFETCH(bool, bothFirst);
    WorkerHarness h;
    SimUnit* a = h.bus.addRadioModule();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioVersion; }));
    const quint32 link = h.worker->linkNumber();
    SimUnit* b = h.bus.addRadioModule();
    if (bothFirst) {
        // A stays the link: B hears nothing while A is there.
        const int listings = h.bus.deviceListings();
        QVERIFY(h.waitFor([&] { return h.bus.deviceListings() > listings + 4; }));
        QCOMPARE(b->radioFrames().size(), 0);
        QCOMPARE(h.recorder->count("connectionChange false 2"), 0);
        a->unplug();
    } else {
        b->unplug();
        h.clock.hold();
        a->unplug();
        b->plug();
        h.clock.release();
    }
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange false 2") == 1; }));
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 2") == 2; }));
    QVERIFY(h.worker->linkNumber() != link);
    QVERIFY(h.waitFor([&] { return b->radioCommands().contains(RadioSide); }));
}

// The unit enters its bootloader on another port than it sat on: that bootloader is
// left alone, and the status log says where it appeared, not that it is another's.
void TestUnitPlaces::aBootloaderElsewhereIsLeftAlone()
{
    DfuStandIn tool;
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(Corvid4kTx);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::ControllerVersion; }));
    StatusLog log(h);
    const int elsewhere = unit->port() + 5;
    onProgress(h, UpgradeRequestBits::XmegaDfu, -1, [unit, elsewhere] {
        unit->unplug();
        unit->moveToPort(elsewhere);
        unit->setIdentity(Identity::DfuBootloader);
        unit->plug();
    });
    h.recorder->clear();
    QByteArray image(3000, 'c');
    h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());

    QVERIFY(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false ReconnectFailed"});
    QCOMPARE(tool.calls(), QStringList());
    QVERIFY2(log.has(QStringLiteral("a bootloader appeared at bus 1 port %1 ").arg(elsewhere)), qPrintable(log.all()));
    QVERIFY2(log.has(QStringLiteral("not where the unit was plugged")), qPrintable(log.all()));
    QVERIFY2(!log.has(QStringLiteral("another unit's")), qPrintable(log.all()));
}

// On a bus that reports no ports, another unit that was there as the unit restarted is
// power-cycled during the wait and comes back with a new address: it could be the unit,
// so it is not written to.
void TestUnitPlaces::withoutPortsAUnitThatLeftAndCameBackIsNotTaken_data()
{
    QTest::addColumn<bool>("radio");
    QTest::newRow("the controller's bootloader route: another's bootloader") << false;
    QTest::newRow("a storage script on the radio link: the module beside") << true;
}

void TestUnitPlaces::withoutPortsAUnitThatLeftAndCameBackIsNotTaken()
{
    QFETCH(bool, radio);
    DfuStandIn tool;
    WorkerHarness h;
    h.bus.setPortsReported(false);
    SimUnit* other = radio ? nullptr : h.bus.addDfuBootloader();
    SimUnit* unit = radio ? h.bus.addRadioModule() : h.bus.addController(Corvid4kTx);
    if (radio) {
        other = h.bus.addRadioModule();
        other->unplug();
        // Once the unit restarts it stays away.
        unit->setRadioRestartDelay(-1);
    }
    h.start();
    QVERIFY(h.waitFor([&] {
        return h.recorder->infoBits() & (radio ? DeviceInfoBits::RadioVersion : DeviceInfoBits::ControllerVersion);
    }));
    if (radio)
        other->plug();
    StatusLog log(h);
    HeardAtTheAnswer heard(h, other);
    h.recorder->clear();
    other->clearLogs();

    // The other unit goes and comes back before the worker's first look.
    const auto cycleTheOther = [&h, other] {
        other->unplug();
        other->plug();
        h.clock.release();
    };
    QByteArray image(3000, 'c');
    QByteArray script("miranorestart=1\n1=10\n");
    if (radio) {
        unit->onNextRadioRestart([&] { h.clock.hold(); });
        h.worker->requestStorageUpgrade(&script, h.worker->linkNumber());
        QVERIFY(h.waitFor([&] { return !unit->isPlugged(); }));
        cycleTheOther();
    } else {
        // The unit enters its bootloader as the other goes and comes back: either new
        // bootloader could be the unit's.
        auto asked = std::make_shared<std::atomic<bool>>(false);
        onProgress(h, UpgradeRequestBits::XmegaDfu, -1, [&h, asked] {
            h.clock.hold();
            asked->store(true);
        });
        h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());
        QVERIFY(h.waitFor([&] { return asked->load(); }));
        unit->unplug();
        unit->setIdentity(Identity::DfuBootloader);
        unit->plug();
        cycleTheOther();
    }

    QVERIFY(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false ReconnectFailed"});
    QCOMPARE(tool.calls(), QStringList());
    QCOMPARE(heard.frames(), 0);
    QVERIFY2(log.has(QStringLiteral("could be that unit's")), qPrintable(log.all()));
}

// A unit linked as a bare radio module has its controller's bootloader flashed. Only the
// controller that then comes back where that bootloader sat goes on as the unit; another
// unit's bootloader on the bus is no controller.
void TestUnitPlaces::radioLinkBootloaderRouteTakesOnlyItsController_data()
{
    QTest::addColumn<bool>("unitBack");
    QTest::newRow("the unit stays away, another controller is plugged elsewhere") << false;
    QTest::newRow("the unit comes back, another's bootloader beside it") << true;
}

void TestUnitPlaces::radioLinkBootloaderRouteTakesOnlyItsController()
{
    QFETCH(bool, unitBack);
    DfuStandIn tool;
    WorkerHarness h;
    SimUnit* unit = h.bus.addRadioModule();
    SimUnit* other = unitBack ? h.bus.addDfuBootloader() : h.bus.addController(OtherCorvid4kTx);
    if (!unitBack)
        other->unplug();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioVersion; }));
    StatusLog log(h);
    HeardAtTheAnswer heard(h, other);
    onProgress(h, UpgradeRequestBits::XmegaDfu, -1, [unit] { unit->reenumerate(100, Identity::DfuBootloader); });
    onProgress(h, UpgradeRequestBits::XmegaDfu, 0, [unit, other, unitBack] {
        if (unitBack) {
            unit->reenumerate(100, Identity::Controller);
        } else {
            unit->unplug();
            other->plug();
        }
    });
    h.recorder->clear();
    other->clearLogs();
    QByteArray image(3000, 'c');
    h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());

    // The batch ends with the controller link dropped, and a later pass links a controller
    // afresh: every answer of the batch has come by then.
    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("connectionChange true 1") >= 0; }));
    QCOMPARE(tool.flashed(), image);
    QCOMPARE(heard.frames(), 0);
    if (unitBack) {
        QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished true XmegaDfu"});
        QVERIFY(h.waitFor([&] { return unit->commands().contains(CmdIdentity); }));
        return;
    }
    QCOMPARE(h.recorder->linesOf("upgradeFinished"),
             (QStringList{"upgradeFinished true XmegaDfu", "upgradeFinished false ReconnectFailed"}));
    QVERIFY2(log.has(QStringLiteral("the controller at bus 1 port %1 ").arg(other->port())), qPrintable(log.all()));
    QVERIFY2(log.has(QStringLiteral("answered instead and was left alone")), qPrintable(log.all()));
    // What sat where the unit was is named as what it was: the bootloader that was flashed.
    QVERIFY2(log.has(QStringLiteral("the controller bootloader at bus 1 port %1 address ").arg(unit->port())),
             qPrintable(log.all()));
    QVERIFY2(log.has(QStringLiteral("did not come back as a controller")), qPrintable(log.all()));
}

// The unit is told to restart, or to enter its bootloader, and its own device stays on
// the bus; meanwhile another unit's device of the kind it would come back as appears.
// That one is another unit's: nothing is written to it, and the batch ends as a failed
// reconnect that names it. With a serial known, the old device is not the unit "back".
void TestUnitPlaces::nothingNewIsTakenWhileTheUnitsOwnDeviceStays_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("ports");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("said");
    const QStringList failed{"upgradeFinished false ReconnectFailed"};
    const QStringList flashedThenFailed{"upgradeFinished true XmegaDfu", "upgradeFinished false ReconnectFailed"};
    const QString appeared = QStringLiteral("appeared while it was there, is another unit's and was not ");
    QTest::newRow("no ports, the controller's bootloader wait")
        << "dfu" << false << failed
        << QStringList{"the unit did not enter its bootloader: the controller at bus 1 port ? address ",
                       "the bootloader at bus 1 port ? address %1 " + appeared + "flashed"};
    QTest::newRow("no ports, the radio link's bootloader wait")
        << "radioDfu" << false << failed
        << QStringList{"the unit did not enter its bootloader: the radio module at bus 1 port ? address ",
                       "the bootloader at bus 1 port ? address %1 " + appeared + "flashed"};
    QTest::newRow("no ports, after a flash from the radio link the bootloader stays")
        << "radioFlashed" << false << flashedThenFailed
        << QStringList{"the controller bootloader at bus 1 port ? address ", "did not start as a controller",
                       "the controller at bus 1 port ? address %1 " + appeared + "taken"};
    QTest::newRow("no ports, a bare module's restart")
        << "radioRestart" << false << failed
        << QStringList{"the radio module at bus 1 port ? address ", "did not restart",
                       "the radio module at bus 1 port ? address %1 " + appeared + "taken"};
    QTest::newRow("a controller that keeps its address after its restart command")
        << "restart" << true << QStringList{"upgradeFinished true Xmega", "upgradeFinished false ReconnectFailed"}
        << QStringList{"unit 252100042 did not restart: its controller is still at bus 1 port "};
    QTest::newRow("no ports, a controller that keeps its address after its restart command")
        << "restart" << false << QStringList{"upgradeFinished true Xmega", "upgradeFinished false ReconnectFailed"}
        << QStringList{"unit 252100042 did not restart: its controller is still at bus 1 port ? address "};
}

void TestUnitPlaces::nothingNewIsTakenWhileTheUnitsOwnDeviceStays()
{
    QFETCH(QString, road);
    QFETCH(bool, ports);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, said);
    DfuStandIn tool;
    WorkerHarness h;
    h.bus.setPortsReported(ports);
    const bool radioLink = road.startsWith(QLatin1String("radio"));
    SimUnit* unit = radioLink ? h.bus.addRadioModule() : h.bus.addController(Corvid4kTx);
    // The newcomer: never on the bus until the unit was told to go.
    SimUnit* newcomer = road == "radioFlashed" ? h.bus.addController(OtherCorvid4kTx)
        : road == "radioRestart"               ? h.bus.addRadioModule()
                                               : nullptr;
    if (newcomer)
        newcomer->unplug();
    h.start();
    QVERIFY(h.waitFor([&] {
        return h.recorder->infoBits() & (radioLink ? DeviceInfoBits::RadioVersion : DeviceInfoBits::ControllerVersion);
    }));
    StatusLog log(h);
    std::unique_ptr<HeardAtTheAnswer> heard;
    if (newcomer)
        heard = std::make_unique<HeardAtTheAnswer>(h, newcomer);
    h.recorder->clear();

    // The clock stands still from the moment the unit is told to go until the newcomer is
    // on the bus, so it is there at the worker's first look.
    auto told = std::make_shared<std::atomic<bool>>(false);
    const auto holdThere = [&h, told] {
        h.clock.hold();
        told->store(true);
    };
    QByteArray image(3000, 'c');
    QByteArray videoProcessor(2048, 'v');
    QByteArray script("miranorestart=1\n1=10\n");
    if (road == "dfu" || road == "radioDfu") {
        onProgress(h, UpgradeRequestBits::XmegaDfu, -1, holdThere);
        h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());
    } else if (road == "radioFlashed") {
        onProgress(h, UpgradeRequestBits::XmegaDfu, -1, [unit] { unit->reenumerate(100, Identity::DfuBootloader); });
        // The tool has flashed it; it stays a bootloader.
        onProgress(h, UpgradeRequestBits::XmegaDfu, image.size(), holdThere);
        h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());
    } else if (road == "radioRestart") {
        unit->setRadioIgnoresRestart(true);
        unit->onNextRadioRestart(holdThere);
        h.worker->requestStorageUpgrade(&script, h.worker->linkNumber());
    } else {
        // Nothing appears: the unit is all there is, at its old address.
        unit->setRestartOnUpgradeEnd(false);
        told->store(true);
        h.worker->requestFpgaUpgrade(&videoProcessor, h.worker->linkNumber());
        h.worker->requestXmegaUpgrade(&image, h.worker->linkNumber());
    }
    QVERIFY(h.waitFor([&] { return told->load(); }));
    if (newcomer)
        newcomer->plug();
    else if (road != "restart")
        newcomer = h.bus.addDfuBootloader();
    if (road != "restart")
        h.clock.release();

    QVERIFY(h.waitFor([&] { return h.recorder->linesOf("upgradeFinished").size() >= answers.size(); }, 60000));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), answers);
    if (road != "radioFlashed")
        QCOMPARE(tool.calls(), QStringList());
    if (heard)
        QCOMPARE(heard->frames(), 0);
    QVERIFY(unit->receivedImage(ImageComponent::VideoProcessor).isEmpty());
    for (const QString& text : said) {
        const QString expected = text.contains(QLatin1String("%1")) ? text.arg(newcomer->address()) : text;
        QVERIFY2(log.has(expected), qPrintable(expected + QStringLiteral(" not in:\n") + log.all()));
    }
}

QTEST_GUILESS_MAIN(TestUnitPlaces)
#include "tst_unitplaces.moc"
