// The worker's upgrade batch on the simulated unit: the order of the components, the
// restarts and reconnects between them, the bootloader wait and the answers.

#include "dfustandin.h"
#include "pyloids.h"
#include "workerharness.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 5;  // a controller and nothing else to upgrade
constexpr quint32 Corvid4kTx = 2521u * 100000u + 42;  // controller and video processor
constexpr quint32 OtherCorvid4kTx = 2521u * 100000u + 77;
constexpr quint32 Corvid4kRx = 2522u * 100000u + 5;
constexpr int BatchReconnectTries = 9;

QByteArray pattern(int size, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char(i * seed + 3));
    return bytes;
}

int firstIndex(const QList<int>& commands, int command, int from = 0)
{
    return commands.indexOf(command, from);
}

struct Batch {
    WorkerHarness h;
    SimUnit* unit = nullptr;
    QByteArray controller = pattern(3000, 11);
    QByteArray videoProcessor = pattern(2048, 7);

    bool start(quint32 serial, int restartDelayMs = 300)
    {
        unit = h.bus.addController(serial);
        unit->setRestartOnUpgradeEnd(true, restartDelayMs);
        h.start();
        return h.waitFor([&] { return h.recorder->indexOf("connectionChange true 1") >= 0; })
            && h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::ControllerVersion; });
    }
    bool finished(const QString& line, int timeoutMs = 20000)
    {
        return h.waitFor([&] { return h.recorder->indexOf(line) >= 0; }, timeoutMs);
    }
};

// A second unit, off the bus until the test plugs it in, whose frames up to the batch's
// answer for `bit` are counted in the worker's thread as the answer goes out. What the
// worker's signals fill outlives the test's frame, as the worker may still run after it.
struct Stranger {
    struct Seen {
        std::atomic<int> framesAtAnswer{-1};
        QStringList log;
    };
    SimUnit* unit;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    Stranger(Batch& b, quint32 serial, quint64 bit)
        : unit(b.h.bus.addController(serial))
    {
        unit->unplug();
        QObject::connect(b.h.worker.get(), &PyloCommsThread::upgradeFinished, b.h.worker.get(),
                         [seen = seen, unit = unit, bit](bool, int id) {
                             if (quint64(id) == bit && seen->framesAtAnswer < 0)
                                 seen->framesAtAnswer = unit->commands().size();
                         }, Qt::DirectConnection);
        QObject::connect(b.h.worker.get(), &PyloCommsThread::sendDebugOutput, b.h.recorder.get(),
                         [seen = seen](const QString& line) { seen->log << line; });
    }
    // Each try of the reconnect opens it, asks its serial and lets it go.
    static QList<int> looksAtItsSerial(int tries)
    {
        QList<int> commands;
        for (int i = 0; i < tries; ++i)
            commands << CmdPassThroughOff << CmdIdentity;
        return commands;
    }
    bool answered() const { return seen->framesAtAnswer >= 0; }
    QList<int> framesBeforeTheAnswer() const { return unit->commands().mid(0, seen->framesAtAnswer); }
    bool named(const QString& text) const
    {
        const QStringList& log = seen->log;
        return std::any_of(log.begin(), log.end(), [&](const QString& line) { return line.contains(text); });
    }
};

} // namespace

class TestUpgradeBatch : public QObject
{
    Q_OBJECT

private slots:
    void controllerImageAlone();
    void restartBetweenComponents();
    void cancelBeforeTheBatchBegins();
    void restartThatNeverComesBack();
    void bootloaderThatNeverAppears();
    void failedVideoProcessorStillStamps();
    void controllerThroughItsBootloader();
    void anotherUnitAnswersAfterTheRestart_data();
    void anotherUnitAnswersAfterTheRestart();
    void unitWhoseSerialIsNotKnown_data();
    void unitWhoseSerialIsNotKnown();
};

void TestUpgradeBatch::controllerImageAlone()
{
    Batch b;
    QVERIFY(b.start(SecondGenTx));
    b.unit->clearLogs();
    b.h.worker->requestXmegaUpgrade(&b.controller);
    QVERIFY(b.finished("upgradeFinished true Xmega"));
    QVERIFY(b.h.waitForCommand(b.unit, 21));
    const QList<int> commands = b.unit->commands();
    const int begin = firstIndex(commands, 20);
    const int start = firstIndex(commands, 17);
    const int end = firstIndex(commands, 19);
    const int restart = firstIndex(commands, 21);
    QVERIFY(begin >= 0 && begin < start && start < end && end < restart);
    const QList<int> pieces = commands.mid(start + 1, end - start - 1);
    QCOMPARE(pieces.size(), (3000 + 56) / 57);
    QCOMPARE(pieces.count(18), pieces.size());
    QCOMPARE(commands.count(20), 1);  // no reconnect inside the batch
    QCOMPARE(b.unit->receivedImage(ImageComponent::Controller), b.controller);
    QVERIFY(b.h.worker->readSharedStamp() > 0);
    QCOMPARE(b.h.recorder->count("upgradeFinished true Xmega"), 1);
}

void TestUpgradeBatch::restartBetweenComponents()
{
    Batch b;
    QVERIFY(b.start(Corvid4kTx));
    b.h.recorder->clear();
    b.unit->clearLogs();
    // Both requests in one go, as the window makes them.
    b.h.worker->requestFpgaUpgrade(&b.videoProcessor);
    b.h.worker->requestXmegaUpgrade(&b.controller);
    QVERIFY(b.finished("upgradeFinished true Fpga", 30000));
    // The batch's own end restarts the unit once more, and that restart is reported:
    // wait until the unit is back so nothing of it is still on its way.
    QVERIFY(b.h.waitForCommand(b.unit, 21, 2));
    QVERIFY(b.finished("connectionChange true 1"));
    const QStringList lines = b.h.recorder->lines();
    const int videoDone = lines.indexOf("upgradeFinished true Fpga");
    QCOMPARE(linesOf(lines, "upgradeFinished"), (QStringList{"upgradeFinished true Xmega", "upgradeFinished true Fpga"}));
    QCOMPARE(linesOf(lines.mid(0, videoDone), "connectionChange"), QStringList());  // the restart between is quiet
    QVERIFY(lines.indexOf("connectionChange false 1") > videoDone);

    const QList<int> commands = b.unit->commands();
    const int firstRestart = firstIndex(commands, 21);
    const int secondBegin = firstIndex(commands, 20, firstRestart);
    const int videoStart = firstIndex(commands, 33);
    QVERIFY(firstIndex(commands, 19) < firstRestart);
    QVERIFY(firstRestart < secondBegin && secondBegin < videoStart);
    QCOMPARE(b.unit->receivedImage(ImageComponent::VideoProcessor), b.videoProcessor);
}

// A cancel that reaches the worker before its batch begins still gets an answer, so
// the window is never left with its cancel notice up.
void TestUpgradeBatch::cancelBeforeTheBatchBegins()
{
    Batch b;
    QVERIFY(b.start(Corvid4kTx));
    b.h.worker->requestFpgaUpgrade(&b.videoProcessor);
    b.h.worker->requestXmegaUpgrade(&b.controller);
    b.h.worker->clearUpgradeRequests();
    const auto answers = [&] { return b.h.recorder->linesOf("upgradeFinished"); };
    QVERIFY(b.h.waitFor([&] { return !answers().isEmpty(); }));
    const QString answer = answers().first();
    // The batch may have picked the controller image up first; it does not stop halfway.
    QVERIFY2(answer == "upgradeFinished false Xmega" || answer == "upgradeFinished true Xmega", qPrintable(answer));
    QVERIFY(!b.unit->commands().contains(33));  // the video processor never started

    // One answer ended it: the next batch brings exactly its own.
    b.h.worker->requestXmegaUpgrade(&b.controller);
    QVERIFY(b.h.waitFor([&] { return answers().size() >= 2; }, 20000));
    QCOMPARE(answers(), (QStringList{answer, "upgradeFinished true Xmega"}));
}

void TestUpgradeBatch::restartThatNeverComesBack()
{
    Batch b;
    QVERIFY(b.start(Corvid4kTx, -1));
    b.h.recorder->clear();
    b.h.worker->requestFpgaUpgrade(&b.videoProcessor);
    b.h.worker->requestXmegaUpgrade(&b.controller);
    QVERIFY(b.finished("upgradeFinished false ReconnectFailed", 30000));
    const QStringList lines = b.h.recorder->lines();
    QVERIFY(lines.indexOf("upgradeFinished true Xmega") < lines.indexOf("upgradeFinished false ReconnectFailed"));
    QVERIFY(lines.indexOf("connectionChange false 1") > lines.indexOf("upgradeFinished false ReconnectFailed"));
    // The video processor is dropped, not answered.
    QCOMPARE(linesOf(lines, "upgradeFinished"),
             (QStringList{"upgradeFinished true Xmega", "upgradeFinished false ReconnectFailed"}));
    QCOMPARE(b.h.worker->pendingUpgrades(), 0u);
}

void TestUpgradeBatch::bootloaderThatNeverAppears()
{
    Batch b;
    QVERIFY(b.start(SecondGenTx));
    b.h.recorder->clear();
    // The bus listings as the wait starts and as it gives up, taken in the worker's
    // thread when each signal goes out.
    std::atomic<int> listedAtStart{-1};
    std::atomic<int> listedAtEnd{-1};
    QObject::connect(b.h.worker.get(), &PyloCommsThread::upgradeProgess, b.h.worker.get(),
                     [&](qlonglong done, qlonglong, int) {
                         if (done == -1)
                             listedAtStart = b.h.bus.deviceListings();
                     }, Qt::DirectConnection);
    QObject::connect(b.h.worker.get(), &PyloCommsThread::upgradeFinished, b.h.worker.get(),
                     [&](bool, int) { listedAtEnd = b.h.bus.deviceListings(); }, Qt::DirectConnection);
    b.h.worker->requestXmegaDfuUpgrade(&b.controller);
    QVERIFY(b.finished("upgradeProgess -1 3000 XmegaDfu"));
    QVERIFY(b.finished("upgradeFinished false XmegaDfu", 30000));
    // 90 one-second looks at the bus. Load only adds time to the wait, so its length
    // is bounded from below, and the looks are counted.
    const QStringList lines = b.h.recorder->lines();
    const qint64 waited = b.h.recorder->timeOf(lines.indexOf("upgradeFinished false XmegaDfu"))
        - b.h.recorder->timeOf(lines.indexOf("upgradeProgess -1 3000 XmegaDfu"));
    QVERIFY2(waited >= 89000, qPrintable(QString::number(waited)));
    QCOMPARE(listedAtEnd - listedAtStart, 90);
    QCOMPARE(linesOf(lines.mid(0, lines.indexOf("upgradeFinished false XmegaDfu")), "connectionChange"), QStringList());
}

void TestUpgradeBatch::failedVideoProcessorStillStamps()
{
    Batch b;
    QVERIFY(b.start(Corvid4kTx));
    CommandRule refuse;
    refuse.kind = CommandRule::Status;
    refuse.status = 1;
    b.unit->script(33, refuse);
    QCOMPARE(b.h.worker->readSharedStamp(), 0u);
    b.h.worker->requestFpgaUpgrade(&b.videoProcessor);
    QVERIFY(b.finished("upgradeFinished false Fpga"));
    QVERIFY(b.h.worker->readSharedStamp() > 0);
    QTest::qWait(200);
    QVERIFY(!b.unit->commands().contains(21));  // a broken batch does not end the upgrade mode
}

void TestUpgradeBatch::controllerThroughItsBootloader()
{
    DfuStandIn tool;
    Batch b;
    QVERIFY(b.start(SecondGenTx));
    b.h.recorder->clear();
    // The address of the unit's bootloader as the tool starts on it.
    std::atomic<int> bootloader{0};
    QObject::connect(b.h.worker.get(), &PyloCommsThread::upgradeProgess, b.h.worker.get(),
                     [&](qlonglong done, qlonglong, int id) {
                         if (id == int(UpgradeRequestBits::XmegaDfu) && done == 0)
                             bootloader = b.unit->address();
                     }, Qt::DirectConnection);
    // The user holds the reset button while powering the unit up as the worker starts
    // waiting for it.
    b.h.reenumerateWithTheDfuSteps(b.unit);
    b.h.worker->requestXmegaDfuUpgrade(&b.controller);
    QVERIFY(b.finished("upgradeFinished true XmegaDfu", 60000));

    // The tool is told which bootloader to flash: the unit's, by bus and address.
    const QStringList calls = tool.calls();
    const QString target = QStringLiteral("atxmega128a4u:1,%1").arg(bootloader.load());
    QCOMPARE(calls.at(0), target + QStringLiteral(" erase"));
    QVERIFY(calls.at(1).startsWith(target + QStringLiteral(" flash --suppress-bootloader-mem ")));
    QCOMPARE(calls.at(2), target + QStringLiteral(" start"));
    QCOMPARE(tool.flashed(), b.controller);
    const QStringList lines = b.h.recorder->lines();
    QCOMPARE(linesOf(lines, "upgradeProgess"),
             (QStringList{"upgradeProgess -1 3000 XmegaDfu", "upgradeProgess 0 3000 XmegaDfu",
                          "upgradeProgess 3000 3000 XmegaDfu"}));
    QCOMPARE(linesOf(lines, "connectionChange"), QStringList());
    // Back on the controller: the batch ends as any other.
    QVERIFY(b.h.waitForCommand(b.unit, 21));
    QVERIFY(b.h.worker->readSharedStamp() > 0);
    // The image file handed to the tool is gone.
    const QString flashedPath = calls.at(1).section(' ', 3);
    QVERIFY(!QFile::exists(flashedPath));
}

// The unit does not come back after its controller image, and another is plugged in
// while the worker tries: the batch ends there, and the other unit gets nothing of it.
void TestUpgradeBatch::anotherUnitAnswersAfterTheRestart_data()
{
    QTest::addColumn<quint32>("other");
    QTest::newRow("same model") << OtherCorvid4kTx;
    QTest::newRow("another model") << Corvid4kRx;
}

void TestUpgradeBatch::anotherUnitAnswersAfterTheRestart()
{
    QFETCH(quint32, other);
    Batch b;
    Stranger stranger(b, other, UpgradeRequestBits::ReconnectFailed);
    QVERIFY(b.start(Corvid4kTx, -1));
    b.h.recorder->clear();
    // Plugged in while the unit is away, before the first try; the tries stand still meanwhile.
    b.unit->onNextRestart([&] { b.h.clock.hold(); });
    b.h.worker->requestFpgaUpgrade(&b.videoProcessor);
    b.h.worker->requestXmegaUpgrade(&b.controller);
    QVERIFY(b.h.waitFor([&] { return !b.unit->isPlugged(); }));
    stranger.unit->plug();
    b.h.clock.release();

    QVERIFY(b.h.waitFor([&] { return b.h.recorder->linesOf("upgradeFinished").size() >= 2; }, 60000));
    const QStringList lines = b.h.recorder->lines();
    const int failed = lines.indexOf("upgradeFinished false ReconnectFailed");
    QCOMPARE(linesOf(lines, "upgradeFinished"),
             (QStringList{"upgradeFinished true Xmega", "upgradeFinished false ReconnectFailed"}));
    QCOMPARE(linesOf(lines.mid(0, failed), "connectionChange"), QStringList());
    QVERIFY(lines.indexOf("connectionChange false 1") > failed);
    QCOMPARE(b.h.worker->pendingUpgrades(), 0u);
    // Every try, the eighth and ninth too, looked for the unit's serial and let the other go.
    QVERIFY(b.h.waitFor([&] { return stranger.answered(); }));
    QCOMPARE(stranger.framesBeforeTheAnswer(), Stranger::looksAtItsSerial(BatchReconnectTries));
    QVERIFY(stranger.unit->receivedImage(ImageComponent::VideoProcessor).isEmpty());
    QVERIFY(!b.h.bus.calls().contains(QStringLiteral("0 reset")));
    QVERIFY(b.h.waitFor([&] { return stranger.named(QString::number(other)); }));
}

// A batch that began on a unit whose serial the worker never read (its identity went
// unanswered) reconnects only to a controller alone on the bus, and from then on holds
// to the serial that one gives.
void TestUpgradeBatch::unitWhoseSerialIsNotKnown_data()
{
    QTest::addColumn<QString>("scene");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("strangerLooks");  // reconnect tries that asked the other unit's serial
    QTest::addColumn<bool>("videoToTheUnit");

    QTest::newRow("back alone: the batch goes on")
        << "alone" << QStringList{"upgradeFinished true Xmega", "upgradeFinished true Fpga"} << 0 << true;
    QTest::newRow("back with another controller on the bus: neither is taken")
        << "crowded" << QStringList{"upgradeFinished true Xmega", "upgradeFinished false ReconnectFailed"} << 0
        << false;
    QTest::newRow("another alone after the next restart: held to the first one's serial")
        << "held"
        << QStringList{"upgradeFinished true Xmega", "upgradeFinished true Fpga", "upgradeFinished false ReconnectFailed"}
        << BatchReconnectTries << true;
}

void TestUpgradeBatch::unitWhoseSerialIsNotKnown()
{
    QFETCH(QString, scene);
    QFETCH(QStringList, answers);
    QFETCH(int, strangerLooks);
    QFETCH(bool, videoToTheUnit);

    Batch b;
    Stranger stranger(b, OtherCorvid4kTx, scene == "alone" ? UpgradeRequestBits::Fpga : UpgradeRequestBits::ReconnectFailed);
    b.unit = b.h.bus.addController(Corvid4kTx);
    b.unit->setRestartOnUpgradeEnd(true, 300);
    CommandRule silent;
    silent.kind = CommandRule::Silence;
    silent.times = 1;
    b.unit->script(CmdIdentity, silent);
    b.h.start();
    QVERIFY(b.h.waitFor([&] { return b.h.recorder->indexOf("connectionChange true 1") >= 0; }));
    QVERIFY(b.h.waitForCommand(b.unit, CmdIdentity));

    if (scene == "crowded") {
        b.unit->onNextRestart([&] { b.h.clock.hold(); });
    } else if (scene == "held") {
        // While the video processor image starts, the unit is set to stay away after its
        // next restart and the other one is plugged in.
        b.unit->onFrame(CmdVideoProcessorImageStart, 1, [&] { b.h.clock.hold(); });
    }
    QByteArray usbDriver = pattern(300, 5);
    if (scene == "held")
        b.h.worker->requestFx3Upgrade(&usbDriver);
    b.h.worker->requestFpgaUpgrade(&b.videoProcessor);
    b.h.worker->requestXmegaUpgrade(&b.controller);
    if (scene == "crowded") {
        QVERIFY(b.h.waitFor([&] { return !b.unit->isPlugged(); }));
        stranger.unit->plug();
        b.h.clock.release();
    } else if (scene == "held") {
        QVERIFY(b.h.waitForCommand(b.unit, CmdVideoProcessorImageStart));
        b.unit->setRestartOnUpgradeEnd(true, -1);
        stranger.unit->plug();
        b.h.clock.release();
    }

    QVERIFY(b.h.waitFor([&] { return b.h.recorder->linesOf("upgradeFinished").size() >= answers.size(); }, 60000));
    QCOMPARE(b.h.recorder->linesOf("upgradeFinished"), answers);
    QCOMPARE(b.unit->receivedImage(ImageComponent::VideoProcessor).isEmpty(), !videoToTheUnit);
    QVERIFY(b.h.waitFor([&] { return stranger.answered(); }));
    QCOMPARE(stranger.framesBeforeTheAnswer(), Stranger::looksAtItsSerial(strangerLooks));
    QVERIFY(stranger.unit->receivedImage(ImageComponent::UsbDriver).isEmpty());
    if (scene == "crowded")
        QVERIFY(b.h.waitFor([&] { return stranger.named("none was taken"); }));
}

QTEST_MAIN(TestUpgradeBatch)
#include "tst_upgradebatch.moc"
