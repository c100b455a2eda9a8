// The worker end to end on the simulated bus, its answers arriving through queued
// signals as they reach the window.

#include "controllerframe.h"
#include "workerharness.h"

#include <QtTest>

using namespace sim;

namespace {

constexpr quint32 TxSerial = 2521u * 100000u + 7;  // a controller with video processor and BLE
constexpr quint32 SecondGenSerial = 951u * 100000u + 3;  // radio reached through the pass-through

CommandRule delayed(int ms)
{
    CommandRule rule;
    rule.kind = CommandRule::Data;
    rule.delayMs = ms;
    return rule;
}

CommandRule status(quint8 value)
{
    CommandRule rule;
    rule.kind = CommandRule::Status;
    rule.status = value;
    return rule;
}

} // namespace

class TestWorker : public QObject
{
    Q_OBJECT

private slots:
    void connectsAndReadsIdentityOnce();
    void successAndFailureInOnePassKeepTheOrder();
    void unplugAnswersEverythingPending();
    void bootloaderAloneIsReportedOnce();
    void usbInitialisationFailureStopsTheWorker();
    void stopDuringIdleWaitIsPrompt();
    void wakeDuringPassIsNotLost();
    void requestsWithoutUnitAreAnsweredAtOnce();
    void radioModuleLinkRefusesControllerRequestsAndReleasesItsInterface();
    void bleVersionGivenUpAfterFourFailures();
};

void TestWorker::connectsAndReadsIdentityOnce()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(TxSerial, 3);
    h.start();

    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 1") == 1; }));
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));
    const quint64 identified = DeviceInfoBits::Model | DeviceInfoBits::ControllerVersion
        | DeviceInfoBits::VideoProcessorVersion | DeviceInfoBits::BleVersion;
    QCOMPARE(h.recorder->firstInfoBits() & identified, identified);
    QCOMPARE(h.recorder->firstInfoBits() & DeviceInfoBits::UsbDriverVersion, quint64(0));
    const PyloModelInfo info = h.worker->modelInfo();
    QCOMPARE(info.serial, TxSerial);
    QCOMPARE(info.model, 2521);
    QCOMPARE(info.revision, 3);
    QCOMPARE(h.worker->controllerVersion(), quint16(1 | (6 << 8)));

    // Later passes ping but never ask again.
    QVERIFY(h.waitForCommand(unit, CmdPing, 6));
    QCOMPARE(unit->commands().count(CmdIdentity), 1);
    QCOMPARE(unit->commands().count(CmdControllerVersion), 1);
    QCOMPARE(unit->commands().count(CmdUsbDriverVersion), 0);
    QVERIFY(h.stop());
    QCOMPARE(h.recorder->lines().last(), QStringLiteral("threadStopped"));
    QVERIFY(h.bus.calls().contains("0 release 1"));
}

void TestWorker::successAndFailureInOnePassKeepTheOrder()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(TxSerial);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));

    // Hold the worker in its next ping so that all three requests land in one pass.
    unit->script(CmdPing, delayed(1500));
    const int pings = unit->commands().count(CmdPing);
    unit->script(CmdLutOn, status(1));
    QVERIFY(h.waitForCommand(unit, CmdPing, pings + 1));
    h.worker->requestUnpairAll();
    h.worker->requestLutOn();
    const quint8 fan = 2;
    h.worker->requestFanMode(&fan);
    const quint8 tcp[] = {0x13, 0x00};
    h.worker->requestTcpCommand(nullptr, tcp, sizeof tcp);

    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("setFinished false 0x8000000") >= 0; }));
    const int ok = h.recorder->indexOf("setFinished true 0x8000");
    QVERIFY(ok >= 0);
    QVERIFY(ok < h.recorder->indexOf("setFinished false 0x8000000"));
    QCOMPARE(unit->state().fanMode, quint8(2));

    // The failure dropped the unpair request, which came later in the order, but
    // not the TCP command, which has an answer of its own.
    const QString notRecognized = "sendCmdResponse " + QByteArray("Command Not Recognized").toHex(' ');
    QVERIFY(h.waitFor([&] { return h.recorder->count(notRecognized) == 1; }));
    QVERIFY(h.recorder->indexOf(notRecognized)
            > h.recorder->indexOf("setFinished false 0x8000000"));
    QVERIFY(h.waitForCommand(unit, CmdPing, pings + 3));
    QVERIFY(!unit->commands().contains(CmdUnpairAll));
    QVERIFY(!h.recorder->lines().join('\n').contains("0x2000000000"));
    QCOMPARE(h.worker->isConnected(), true);
}

void TestWorker::unplugAnswersEverythingPending()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(TxSerial);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));

    unit->script(CmdPing, delayed(1500));
    const int pings = unit->commands().count(CmdPing);
    QVERIFY(h.waitForCommand(unit, CmdPing, pings + 1));
    QByteArray image(100, 'x');
    h.worker->requestFpgaUpgrade(&image);
    const quint8 fan = 1;
    h.worker->requestFanMode(&fan);
    h.worker->requestLutOff();
    unit->unplug();

    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange false 0") == 1; }));
    const QStringList lines = h.recorder->lines();
    const int lost = lines.indexOf("connectionChange false 1");
    QVERIFY(lost >= 0);
    QCOMPARE(lines.count("upgradeFinished false 0x2"), 1);
    QCOMPARE(lines.count("setFinished false 0x10008000"), 1);
    QVERIFY(lines.indexOf("upgradeFinished false 0x2") > lost);
    QVERIFY(lines.indexOf("connectionChange false 0") > lines.indexOf("setFinished false 0x10008000"));
    QCOMPARE(h.worker->pendingUpgrades(), 0u);
    QCOMPARE(h.worker->isConnected(), false);
}

void TestWorker::bootloaderAloneIsReportedOnce()
{
    WorkerHarness h;
    h.bus.addDfuBootloader();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 3") == 1; }));
    // Many more passes go by; the mode is reported once and no handle stays open.
    QVERIFY(h.waitFor([&] { return h.clock.steadyMs() > 12000; }));
    QCOMPARE(h.recorder->count("connectionChange true 3"), 1);
    QCOMPARE(h.worker->usbCommsMode(), int(UsbCommsBootloader));
    QCOMPARE(h.worker->isConnected(), false);
    for (const QString& call : h.bus.calls()) {
        if (call.contains("claim"))
            QVERIFY2(call.endsWith("failed"), qPrintable(call));
    }
}

void TestWorker::usbInitialisationFailureStopsTheWorker()
{
    WorkerHarness h;
    h.bus.failInit(UsbErrorOther);
    QTest::ignoreMessage(QtDebugMsg, "Error initializing USB library");
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->lines().contains("threadStopped"); }));
    QVERIFY(h.thread.wait(5000));
    QCOMPARE(h.worker->isRunning(), false);
    QCOMPARE(h.recorder->lines(), QStringList{"threadStopped"});
}

void TestWorker::stopDuringIdleWaitIsPrompt()
{
    WorkerHarness h;
    h.start();
    QVERIFY(h.waitFor([&] { return h.clock.steadyMs() > 3000; }));
    const qint64 asked = h.clock.steadyMs();
    QVERIFY(h.stop());
    QVERIFY2(h.clock.steadyMs() - asked < 2000,
             qPrintable(QString::number(h.clock.steadyMs() - asked)));
}

void TestWorker::wakeDuringPassIsNotLost()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(SecondGenSerial);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }));

    // The fan request arrives while the worker is past its place in the order.
    CommandRule slow = status(0);
    slow.delayMs = 600;
    slow.times = 1;
    unit->script(CmdLutOn, slow);
    h.worker->requestLutOn();
    QVERIFY(h.waitForCommand(unit, CmdLutOn));
    const quint8 fan = 1;
    h.worker->requestFanMode(&fan);

    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("setFinished true 0x8000") >= 0; }));
    const qint64 lutDone = h.recorder->timeOf(h.recorder->indexOf("setFinished true 0x8000000"));
    const qint64 fanDone = h.recorder->timeOf(h.recorder->indexOf("setFinished true 0x8000"));
    QVERIFY(lutDone >= 0);
    // Served by the very next pass, not after another idle wait.
    QVERIFY2(fanDone - lutDone < 1500, qPrintable(QString::number(fanDone - lutDone)));
}

void TestWorker::requestsWithoutUnitAreAnsweredAtOnce()
{
    WorkerHarness h;
    h.start();
    QVERIFY(h.waitFor([&] { return h.clock.steadyMs() > 2500; }));
    const quint8 region = 10;
    h.worker->requestRegion(&region);
    QByteArray image(10, 'x');
    h.worker->requestXmegaUpgrade(&image);
    QVERIFY(h.waitFor([&] {
        return h.recorder->count("setFinished false 0x200") == 1
            && h.recorder->count("upgradeFinished false 0x1") == 1;
    }));
    QCOMPARE(h.recorder->count("connectionChange false 0"), 0);
}

void TestWorker::radioModuleLinkRefusesControllerRequestsAndReleasesItsInterface()
{
    WorkerHarness h;
    h.bus.addRadioModule();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 2") == 1; }));

    const quint8 fan = 1;
    h.worker->requestFanMode(&fan);
    h.worker->requestLutOn();
    QVERIFY(h.waitFor([&] {
        return h.recorder->count("setFinished false 0x8000") == 1
            && h.recorder->count("setFinished false 0x8000000") == 1;
    }));
    QVERIFY(h.stop());
    QVERIFY(h.bus.calls().contains("0 claim 0"));
    QVERIFY(h.bus.calls().contains("0 release 0"));
    QVERIFY(!h.bus.calls().contains("0 release 1"));
    QVERIFY(h.recorder->lines().contains("connectionChange false 2"));
}

void TestWorker::bleVersionGivenUpAfterFourFailures()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(TxSerial);
    CommandRule silent;
    silent.kind = CommandRule::Silence;
    unit->script(CmdBleVersion, silent);
    h.start();

    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::BleVersion; }));
    QCOMPARE(unit->commands().count(CmdBleVersion), 4);
    QCOMPARE(h.worker->bleVersion(), quint16(0));
    QVERIFY(h.waitForCommand(unit, CmdPing, unit->commands().count(CmdPing) + 2));
    QCOMPARE(unit->commands().count(CmdBleVersion), 4);
}

QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
