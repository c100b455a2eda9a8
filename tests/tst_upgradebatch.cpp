// The worker's upgrade batch on the simulated unit: the order of the components, the
// restarts and reconnects between them, the bootloader wait and the answers.

#include "dfustandin.h"
#include "workerharness.h"

#include <QtTest>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 5;  // a controller and nothing else to upgrade
constexpr quint32 Corvid4kTx = 2521u * 100000u + 42;  // controller and video processor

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
    // The user holds the reset button while powering the unit up as the worker starts
    // waiting for it.
    b.h.reenumerateWithTheDfuSteps(b.unit);
    b.h.worker->requestXmegaDfuUpgrade(&b.controller);
    QVERIFY(b.finished("upgradeFinished true XmegaDfu", 60000));

    const QStringList calls = tool.calls();
    QCOMPARE(calls.at(0), QStringLiteral("atxmega128a4u erase"));
    QVERIFY(calls.at(1).startsWith("atxmega128a4u flash --suppress-bootloader-mem "));
    QCOMPARE(calls.at(2), QStringLiteral("atxmega128a4u start"));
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

QTEST_MAIN(TestUpgradeBatch)
#include "tst_upgradebatch.moc"
