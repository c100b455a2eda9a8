// The worker end to end on the simulated bus, its answers arriving through queued
// signals as they reach the window.

#include "controllerframe.h"
#include "dfustandin.h"
#include "forwardingtransport.h"
#include "ownstampkey.h"
#include "radioframe.h"
#include "workerharness.h"

#include <QtTest>

#include <atomic>

using namespace sim;

namespace {

constexpr quint32 TxSerial = 2521u * 100000u + 7;  // a controller with video processor and BLE
constexpr quint32 SecondGenSerial = 951u * 100000u + 3;  // radio reached through the pass-through
constexpr quint32 FirstGenTxSerial = 720u * 100000u + 9;  // the first generation: the user may pick the model
constexpr quint32 ApiTxSerial = 986u * 100000u + 21;  // radio API ids through the controller

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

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

// Counts the bus listings.
class ListCounter final : public ForwardingTransport
{
public:
    using ForwardingTransport::ForwardingTransport;
    int getDeviceList(std::vector<UsbDevice*>& devices) override
    {
        ++lists;
        return ForwardingTransport::getDeviceList(devices);
    }
    std::atomic<int> lists{0};
};

// Counts the timed waits: with nothing on the bus the idle wait is the only one.
class WaitCounter final : public Clock
{
public:
    explicit WaitCounter(Clock* inner) : m_inner(inner) {}
    qint64 steadyMs() const override { return m_inner->steadyMs(); }
    qint64 utcSeconds() const override { return m_inner->utcSeconds(); }
    void sleepMs(qint64 ms) override { m_inner->sleepMs(ms); }
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override
    {
        ++waits;
        return m_inner->wait(condition, mutex, ms);
    }
    std::atomic<int> waits{0};

private:
    Clock* m_inner;
};

// Asks for the setting `bit` as the window does; false for a bit no setter makes. A
// one-byte setting of the worker's rows needs no case here: the window asks for it by
// its row (requestSettingValue), and so does this.
bool requestSetting(PyloCommsThread* w, quint64 bit)
{
    using namespace SettingRequestBits;
    static const quint8 one = 1;
    static const quint8 channels[52] = {};
    static const quint8 signature[5] = {1, 2, 3, 4, 5};
    static const quint8 statusQuery[] = {0x10, 0x01};
    switch (bit) {
    case Region: w->requestRegion(&one); break;
    case OsdName: w->requestOsdName("CAM 2"); break;
    case Channels: w->requestChannels(channels); break;
    case IrKey: w->requestIrKey(1); break;
    case SendMessage: w->requestSendMessage(QStringLiteral("hello")); break;
    case FanMode: w->requestFanMode(&one); break;
    case StartRegistration: w->requestStartRegistration(); break;
    case ScanForTx: w->requestScanForTx(); break;
    case SelectTx: w->requestSelectTx(); break;
    case AudioPhase: w->requestAudioPhase(&one); break;
    case UserSignature: w->requestUserSignature(signature); break;
    case HardwareRevision: w->requestHardwareRevision("B2"); break;
    case PresetsWrite: w->requestPresetsWrite(nullptr); break;
    case PresetsRead: w->requestPresetsRead(); break;
    case LutOn: w->requestLutOn(); break;
    case LutOff: w->requestLutOff(); break;
    case SplitScreen: w->requestSplitScreen(); break;
    case LutUpload: w->requestLutUpload(nullptr); break;
    case HighQualityMode: w->requestHighQualityMode(&one); break;
    case BroadcastMode: w->requestBroadcastMode(&one); break;
    // The end of pairing: a watch or a run would stay pending until the window ends it.
    case WiredPairing: w->requestWiredPairing(0); break;
    case TraceLevel: w->requestTraceLevel(2); break;
    case TraceMode: w->requestTraceMode(false); break;
    case UnpairAll: w->requestUnpairAll(); break;
    case TcpCommand: w->requestTcpCommand(nullptr, statusQuery, sizeof statusQuery); break;
    case BleDfuMode: w->requestBleDfuMode(); break;
    default:
        for (const auto& row : PyloCommsThread::settingRows()) {
            if (row.bit == bit && row.members.requested) {
                w->requestSettingValue(bit, one, PyloCommsThread::AnyLink);
                return true;
            }
        }
        return false;
    }
    return true;
}

// The same for an upgrade; the images are no unit's, so most routines fail.
bool requestUpgrade(PyloCommsThread* w, quint64 bit, QByteArray* image, QByteArray* script)
{
    using namespace UpgradeRequestBits;
    switch (bit) {
    case Xmega: w->requestXmegaUpgrade(image); break;
    case Fpga: w->requestFpgaUpgrade(image); break;
    case Fx3: w->requestFx3Upgrade(image); break;
    case App: w->requestAppUpgrade(image, script); break;
    case Mac: w->requestMacUpgrade(image); break;
    case Storage: w->requestStorageUpgrade(script); break;
    case XmegaDfu: w->requestXmegaDfuUpgrade(image); break;
    case Dual: w->requestDualUpgrade(QStringLiteral("radio.mrn"), image); break;
    default: return false;
    }
    return true;
}

// The request bits the worker has answered since the last clear, by any of its answers.
class AnswerLog : public QObject
{
public:
    explicit AnswerLog(PyloCommsThread* worker)
    {
        using namespace SettingRequestBits;
        connect(worker, &PyloCommsThread::setFinished, this, [this](bool, qlonglong bits) {
            settings |= quint64(bits);
            // A preset read that finds a bad area answers with what is wrong with it.
            if (bits & (PresetsReadBadMarker | PresetsReadBadHeaderSum | PresetsReadBadEntrySum))
                settings |= PresetsRead;
        });
        connect(worker, &PyloCommsThread::wiredPairingStatus, this, [this] { settings |= WiredPairing; });
        connect(worker, &PyloCommsThread::sendCmdResponse, this, [this] { settings |= TcpCommand; });
        connect(worker, &PyloCommsThread::upgradeFinished, this, [this](bool ok, int bits) {
            upgrades |= quint32(bits);
            if (ok)
                servedUpgrades |= quint32(bits);
        });
        // A failure with a cause came from the component's own step; a refusal has none.
        connect(worker, &PyloCommsThread::upgradeStepFailed, this,
                [this](int bits, const QString&) { servedUpgrades |= quint32(bits); });
    }
    void clear() { settings = upgrades = servedUpgrades = 0; }

    quint64 settings = 0;
    quint64 upgrades = 0;
    quint64 servedUpgrades = 0;  // answered by a step that ran
};

// A worker on one kind of link ("none", "bootloader", "radio" or "controller").
struct LinkedWorker {
    LinkedWorker(const QString& kind, quint32 serial)
        : link(kind)
    {
        if (link == "bootloader")
            h.bus.addDfuBootloader();
        else if (link == "radio")
            h.bus.addRadioModule();
        else if (link == "controller")
            h.bus.addController(serial);
        answers.reset(new AnswerLog(h.worker.get()));
        h.start();
    }

    bool up() const
    {
        const PyloCommsThread* w = h.worker.get();
        if (link == "bootloader")
            return w->usbCommsMode() == UsbCommsBootloader;
        if (link == "radio")
            return w->isConnected() && w->usbCommsMode() == UsbCommsRadio;
        if (link == "controller")
            return w->isConnected() && w->usbCommsMode() == UsbCommsController;
        // With nothing on the bus every pass is a connect pass.
        return true;
    }

    quint64 pending(quint64 PyloCommsThread::*mask) const
    {
        QMutexLocker lock(h.worker->sharedMutex());
        return h.worker.get()->*mask;
    }

    QString notAnswered(const QString& bits) const
    {
        const QStringList lines = h.recorder->lines();
        return QStringLiteral("%1 not answered on %2:\n%3")
            .arg(bits, link, lines.mid(qMax(0, lines.size() - 40)).join('\n'));
    }

    // Each of the first `count` bits of `mask` in turn: asked for by `request`, which
    // is false for a bit no setter makes, then answered, by a step that ran where
    // `mustRun` says so (in `ran`). The bits no setter makes are then set together, as
    // stray bits would be, and each is answered too.
    void sweep(int count, quint64 PyloCommsThread::*mask, const std::function<bool(quint64)>& request,
               quint64 AnswerLog::*answered, QString (*names)(qlonglong),
               const std::function<bool(quint64)>& mustRun = nullptr, quint64 AnswerLog::*ran = nullptr)
    {
        const AnswerLog& log = *answers;
        quint64 strays = 0;
        for (int i = 0; i < count; ++i) {
            const quint64 bit = quint64(1) << i;
            QVERIFY(h.waitFor([&] { return up(); }));
            answers->clear();
            if (!request(bit)) {
                strays |= bit;
                continue;
            }
            QVERIFY2(h.waitFor([&] { return log.*answered & bit; }), qPrintable(notAnswered(names(qlonglong(bit)))));
            QVERIFY2(!(pending(mask) & bit), qPrintable(names(qlonglong(bit))));
            if (mustRun && mustRun(bit))
                QVERIFY2(log.*ran & bit, qPrintable(names(qlonglong(bit)) + QStringLiteral(" refused, not run")));
        }
        QVERIFY(h.waitFor([&] { return up(); }));
        answers->clear();
        {
            QMutexLocker lock(h.worker->sharedMutex());
            h.worker.get()->*mask |= strays;
        }
        QVERIFY2(h.waitFor([&] { return (log.*answered & strays) == strays; }),
                 qPrintable(notAnswered(names(qlonglong(strays & ~(log.*answered))))));
        QCOMPARE(pending(mask), quint64(0));
    }

    QString link;
    WorkerHarness h;
    std::unique_ptr<AnswerLog> answers;
};

} // namespace

class TestWorker : public QObject
{
    Q_OBJECT

private slots:
    void connectsAndReadsIdentityOnce();
    void successAndFailureInOnePassKeepTheOrder();
    void unplugAnswersEverythingPending();
    void aLostLinkTakesWhatWasKnownOfItsUnit();
    void aSettingChosenOnOneLinkIsRefusedOnTheNext();
    void bootloaderAloneIsReportedOnce();
    void usbInitialisationFailureStopsTheWorker();
    void stopDuringIdleWaitIsPrompt();
    void idlePassListsTheBusOnce();
    void wakeDuringPassIsNotLost();
    void requestsWithoutUnitAreAnsweredAtOnce();
    void radioModuleLinkRefusesControllerRequestsAndReleasesItsInterface();
    void bleVersionGivenUpAfterFourFailures();
    void withdrawnWindowModelBringsBackTheIdentity();
    void bootloaderModeAnswersEveryOtherUpgrade_data();
    void bootloaderModeAnswersEveryOtherUpgrade();
    void unservedTcpCommandsAnswerTheirClient_data();
    void unservedTcpCommandsAnswerTheirClient();
    void emptyRegionAnswerOnTheRadioLinkIsNoRegion();
    void bootloaderRouteOnTheRadioLinkEndsReportingNoLink();
    void bootloaderRouteAskedAsTheRadioLinkOpens();
    void everySettingIsAnsweredOnEveryLink_data() { linkKinds(); }
    void everySettingIsAnsweredOnEveryLink();
    void everyUpgradeIsAnsweredOnEveryLink_data() { linkKinds(); }
    void everyUpgradeIsAnsweredOnEveryLink();
    void everyRequestBitHasOneRow();

private:
    static void linkKinds();
};

void TestWorker::connectsAndReadsIdentityOnce()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(TxSerial, 3);
    h.start();

    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 1") == 1; }));
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));
    // The model's components (it has no USB driver) and the library radio version, which is
    // reported on every attempt; this one fails, so the first pass ends there.
    QCOMPARE(deviceInfoBits(qlonglong(h.recorder->firstInfoBits())),
             deviceInfoBits(DeviceInfoBits::Model | DeviceInfoBits::ControllerVersion
                            | DeviceInfoBits::VideoProcessorVersion | DeviceInfoBits::LibraryRadioVersion
                            | DeviceInfoBits::BleVersion));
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

    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("setFinished false LutOn") >= 0; }));
    const int ok = h.recorder->indexOf("setFinished true FanMode");
    QVERIFY(ok >= 0);
    QVERIFY(ok < h.recorder->indexOf("setFinished false LutOn"));
    QCOMPARE(unit->state().fanMode, quint8(2));

    // The failure dropped the unpair request, which came later in the order, but
    // not the TCP command, which has an answer of its own.
    const QString notRecognized = "sendCmdResponse " + QByteArray("Command Not Recognized").toHex(' ');
    QVERIFY(h.waitFor([&] { return h.recorder->count(notRecognized) == 1; }));
    QVERIFY(h.recorder->indexOf(notRecognized)
            > h.recorder->indexOf("setFinished false LutOn"));
    QVERIFY(h.waitForCommand(unit, CmdPing, pings + 3));
    QVERIFY(!unit->commands().contains(CmdUnpairAll));
    QCOMPARE(h.recorder->linesOf("setFinished"),
             (QStringList{"setFinished true FanMode", "setFinished false LutOn"}));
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
    QCOMPARE(lines.count("upgradeFinished false Fpga"), 1);
    QCOMPARE(lines.count("setFinished false FanMode|LutOff"), 1);
    QVERIFY(lines.indexOf("upgradeFinished false Fpga") > lost);
    QVERIFY(lines.indexOf("connectionChange false 0") > lines.indexOf("setFinished false FanMode|LutOff"));
    QCOMPARE(h.worker->pendingUpgrades(), 0u);
    QCOMPARE(h.worker->isConnected(), false);
}

// The next unit never shows as the last one; the lost one is still looked for first.
void TestWorker::aLostLinkTakesWhatWasKnownOfItsUnit()
{
    // What the worker says of the unit when the loss reaches the window; kept apart
    // from the harness, which reports a loss again as it stops.
    QMutex lock;
    QStringList atLoss;
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(SecondGenSerial);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }));
    QCOMPARE(h.worker->modelInfo().serial, SecondGenSerial);
    QVERIFY(h.worker->controllerVersion() != 0);
    QVERIFY(h.worker->radioInfo() != QByteArray(7, 0));
    QObject::connect(h.worker.get(), &PyloCommsThread::connectionChange, h.worker.get(), [&](bool on, int) {
        if (on)
            return;
        const PyloModelInfo model = h.worker->modelInfo();
        const QString known = QStringLiteral("model %1 serial %2 revision %3 controller %4 video %5 usb %6 ble %7 radio %8")
                                  .arg(model.model)
                                  .arg(model.serial)
                                  .arg(model.revision)
                                  .arg(h.worker->controllerVersion())
                                  .arg(QString::fromLatin1(h.worker->videoProcessorVersion().toHex()))
                                  .arg(QString::fromLatin1(h.worker->usbDriverVersion().toHex()))
                                  .arg(h.worker->bleVersion())
                                  .arg(QString::fromLatin1(h.worker->radioInfo().toHex()));
        QMutexLocker locked(&lock);
        // The worker looks for the lost unit only so long: the clock waits for it to come back.
        if (atLoss.isEmpty())
            h.clock.hold();
        atLoss << known;
    }, Qt::DirectConnection);

    // Another unit is on the bus when the first comes back: the first is taken again.
    SimUnit* other = h.bus.addController(SecondGenSerial + 1);
    unit->unplug();
    QVERIFY(h.waitFor([&] {
        QMutexLocker locked(&lock);
        return !atLoss.isEmpty();
    }));
    unit->plug();
    h.clock.release();
    QVERIFY(h.waitFor([&] { return h.worker->modelInfo().serial == SecondGenSerial; }));
    {
        QMutexLocker locked(&lock);
        QCOMPARE(atLoss.value(0), QStringLiteral("model 0 serial 0 revision 0 controller 0 video 000000 usb 000000 "
                                                 "ble 0 radio 00000000000000"));
    }
    QCOMPARE(other->commands().count(CmdPing), 0);
}

// A setting chosen on one link is refused on the next, whichever unit that is.
void TestWorker::aSettingChosenOnOneLinkIsRefusedOnTheNext()
{
    WorkerHarness h;
    SimUnit* first = h.bus.addController(SecondGenSerial);
    SimUnit* next = h.bus.addController(SecondGenSerial + 1);
    next->unplug();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }));
    const quint32 firstLink = h.worker->linkNumber();

    first->unplug();
    next->plug();
    QVERIFY(h.waitFor([&] { return h.worker->modelInfo().serial == SecondGenSerial + 1; }));
    QVERIFY(h.worker->linkNumber() != firstLink);
    const quint8 fan = 2;
    h.worker->requestFanMode(&fan, firstLink);
    QVERIFY(h.waitFor([&] { return h.recorder->count("setFinished false FanMode") == 1; }));
    QVERIFY(!next->commands().contains(CmdFanMode));
    QCOMPARE(next->state().fanMode, quint8(0));

    // Asked for the link it is on, the same request is carried out.
    h.worker->requestFanMode(&fan, h.worker->linkNumber());
    QVERIFY(h.waitFor([&] { return h.recorder->count("setFinished true FanMode") == 1; }));
    QCOMPARE(next->state().fanMode, quint8(2));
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
    QTest::ignoreMessage(QtWarningMsg, "Error initializing USB library");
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
    // With the clock standing still the idle wait can only end by the stop's wake-up.
    h.clock.hold();
    QVERIFY(h.stop());
    h.clock.release();
}

void TestWorker::idlePassListsTheBusOnce()
{
    FastClock fast(50.0);
    SimBus bus(&fast);
    ListCounter usb(&bus);
    WaitCounter clock(&fast);
    const sim::OwnStampKey stampKey(QStringLiteral("FernwheelTest-"));
    PyloCommsEnvironment env;
    env.usb = &usb;
    env.clock = &clock;
    env.sharedMemoryKey = stampKey.key();
    PyloCommsThread worker(env);
    QThread thread;
    worker.moveToThread(&thread);
    connect(&thread, &QThread::started, &worker, &PyloCommsThread::threadTask);
    connect(&worker, &PyloCommsThread::threadStopped, &thread, &QThread::quit, Qt::DirectConnection);
    worker.startThread();
    thread.start();

    // Every pass begins with its wait, so passes never outnumber waits.
    QVERIFY(WorkerHarness::waitFor([&] { return clock.waits >= 8; }));
    worker.stopThread();
    QVERIFY(thread.wait(60000));
    QVERIFY2(usb.lists <= clock.waits, qPrintable(QStringLiteral("%1 listings in %2 passes").arg(usb.lists).arg(clock.waits)));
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

    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("setFinished true FanMode") >= 0; }));
    const qint64 lutDone = h.recorder->timeOf(h.recorder->indexOf("setFinished true LutOn"));
    const qint64 fanDone = h.recorder->timeOf(h.recorder->indexOf("setFinished true FanMode"));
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
        return h.recorder->count("setFinished false Region") == 1
            && h.recorder->count("upgradeFinished false Xmega") == 1;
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
        return h.recorder->count("setFinished false FanMode") == 1
            && h.recorder->count("setFinished false LutOn") == 1;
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

void TestWorker::withdrawnWindowModelBringsBackTheIdentity()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(FirstGenTxSerial);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));
    QCOMPARE(h.worker->modelInfo().model, 720);
    QVERIFY(h.waitForCommand(unit, CmdPing, unit->commands().count(CmdPing) + 1));

    // The user answers the first-generation question with "Other": the cleared
    // record, then the window's model withdrawn.
    PyloModelInfo cleared;
    cleared.model = -1;
    cleared.serial = quint32(-100000);
    h.worker->setModelInfo(&cleared, true);
    QCOMPARE(h.worker->modelInfo().model, -1);
    h.recorder->clear();
    h.worker->setModelInfo(nullptr, false);

    QVERIFY(h.waitForCommand(unit, CmdIdentity, 2));
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));
    const PyloModelInfo info = h.worker->modelInfo();
    QCOMPARE(info.model, 720);
    QCOMPARE(info.serial, FirstGenTxSerial);
    // Once is enough: later passes do not ask again.
    QVERIFY(h.waitForCommand(unit, CmdPing, unit->commands().count(CmdPing) + 2));
    QCOMPARE(unit->commands().count(CmdIdentity), 2);
}

void TestWorker::bootloaderModeAnswersEveryOtherUpgrade_data()
{
    QTest::addColumn<quint64>("bits");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("controller image") << quint64(UpgradeRequestBits::Xmega)
                                      << QStringList{"upgradeFinished false Xmega"};
    QTest::newRow("video processor") << quint64(UpgradeRequestBits::Fpga)
                                     << QStringList{"upgradeFinished false Fpga"};
    QTest::newRow("USB driver and second radio")
        << quint64(UpgradeRequestBits::Fx3 | UpgradeRequestBits::Dual)
        << QStringList{"upgradeFinished false Fx3", "upgradeFinished false Dual"};
    QTest::newRow("radio application, chip and storage")
        << quint64(UpgradeRequestBits::App | UpgradeRequestBits::Mac | UpgradeRequestBits::Storage)
        << QStringList{"upgradeFinished false App", "upgradeFinished false Mac", "upgradeFinished false Storage"};
}

void TestWorker::bootloaderModeAnswersEveryOtherUpgrade()
{
    QFETCH(quint64, bits);
    QFETCH(QStringList, answers);

    WorkerHarness h;
    h.bus.addDfuBootloader();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 3") == 1; }));

    QByteArray image(100, 'x');
    QByteArray script("1=10\n");
    PyloCommsThread* w = h.worker.get();
    if (bits & UpgradeRequestBits::Xmega)
        w->requestXmegaUpgrade(&image);
    if (bits & UpgradeRequestBits::Fpga)
        w->requestFpgaUpgrade(&image);
    if (bits & UpgradeRequestBits::Fx3)
        w->requestFx3Upgrade(&image);
    if (bits & UpgradeRequestBits::Dual)
        w->requestDualUpgrade(QStringLiteral("radio.mrn"), &image);
    if (bits & UpgradeRequestBits::App)
        w->requestAppUpgrade(&image, &script);
    if (bits & UpgradeRequestBits::Mac)
        w->requestMacUpgrade(&image);
    if (bits & UpgradeRequestBits::Storage)
        w->requestStorageUpgrade(&script);

    QVERIFY2(h.waitFor([&] { return h.recorder->linesOf("upgradeFinished").size() >= answers.size(); }),
             qPrintable(h.recorder->lines().join('\n')));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), answers);
    QCOMPARE(w->pendingUpgrades(), 0u);
    QCOMPARE(h.recorder->linesOf("upgradeProgess"), QStringList());
    QCOMPARE(w->usbCommsMode(), int(UsbCommsBootloader));
}

void TestWorker::unservedTcpCommandsAnswerTheirClient_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("response");

    QTest::newRow("no unit: controller command") << "none" << hex("11 10 00") << QByteArray("Error Executing cmd\n");
    QTest::newRow("no unit: status class keeps its answer") << "none" << hex("10 01") << hex("10 01 00");
    QTest::newRow("radio module: library command") << "radio" << hex("12 57 00") << QByteArray("Error Executing cmd");
    QTest::newRow("bootloader: unknown class") << "bootloader" << hex("42") << QByteArray("Command Not Recognized");
    QTest::newRow("lost link: controller command") << "lost" << hex("11 10 00") << QByteArray("Error Executing cmd\n");
}

void TestWorker::unservedTcpCommandsAnswerTheirClient()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, response);

    std::atomic<bool> pinged{false};
    WorkerHarness h;
    SimUnit* unit = nullptr;
    if (link == "radio")
        h.bus.addRadioModule();
    else if (link == "bootloader")
        h.bus.addDfuBootloader();
    else if (link == "lost")
        unit = h.bus.addController(TxSerial);
    h.start();
    if (link == "radio")
        QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 2") == 1; }));
    else if (link == "bootloader")
        QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 3") == 1; }));
    else if (link == "lost") {
        QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));
        // The worker stands in its next ping, whose answer waits on the stopped clock:
        // the request is pending there, and the unit vanishes before it can be carried.
        // Every ping answers late, so whichever one the hook meets waits.
        CommandRule late;
        late.kind = CommandRule::Late;
        late.delayMs = 500;
        unit->script(CmdPing, late);
        unit->onFrame(CmdPing, 1, [&] {
            h.clock.hold();
            pinged = true;
        });
        QVERIFY(h.waitFor([&] { return pinged.load(); }));
    }
    h.worker->requestTcpCommand(nullptr, request.constData(), quint16(request.size()));
    if (link == "lost") {
        unit->unplug();
        h.clock.release();
    }

    QVERIFY2(h.waitFor([&] { return !h.recorder->linesOf("sendCmdResponse").isEmpty(); }),
             qPrintable(h.recorder->lines().join('\n')));
    QCOMPARE(h.recorder->linesOf("sendCmdResponse"),
             QStringList{("sendCmdResponse " + response.toHex(' ')).trimmed()});
    // The window's settings answers never carry it.
    for (quint64 bits : h.recorder->settingAnswers())
        QVERIFY2(!(bits & SettingRequestBits::TcpCommand), qPrintable(settingBits(qlonglong(bits))));
}

void TestWorker::emptyRegionAnswerOnTheRadioLinkIsNoRegion()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addRadioModule();
    RadioRule empty;
    empty.kind = RadioRule::Payload;
    empty.cell = 1;
    empty.times = 1;
    unit->scriptRadio(RadioStorageGet, empty);
    h.start();

    // Read in the same pass as the information block.
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }));
    int regionReads = 0;
    for (const QByteArray& frame : unit->radioFrames())
        regionReads += frame.startsWith(hex("AA BB D2 02 01 00"));
    QCOMPARE(regionReads, 1);
    QVERIFY(!(h.recorder->infoBits() & DeviceInfoBits::Region));
    quint8 known = 1;
    h.worker->regionKnown(&known);
    QCOMPARE(known, quint8(0));
}

void TestWorker::bootloaderRouteOnTheRadioLinkEndsReportingNoLink()
{
    DfuStandIn tool;
    WorkerHarness h;
    SimUnit* unit = h.bus.addRadioModule();
    std::atomic<int> modeAtReport{-1};
    QObject::connect(h.worker.get(), &PyloCommsThread::connectionChange, h.worker.get(),
                     [&](bool on, int mode) {
                         if (!on && mode == UsbCommsNone)
                             modeAtReport.store(h.worker->usbCommsMode());
                     }, Qt::DirectConnection);
    h.reenumerateWithTheDfuSteps(unit);
    h.start();
    // Asked once the radio link's own pass has read the unit: one asked while the link
    // opens is the connect pass's (the test below).
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioVersion; }));
    QCOMPARE(h.recorder->count("connectionChange true 2"), 1);

    QByteArray image(3000, 'c');
    h.worker->requestXmegaDfuUpgrade(&image);
    QVERIFY2(h.waitFor([&] { return h.recorder->count("connectionChange true 1") == 1; }),
             qPrintable(h.recorder->lines().join('\n')));
    QCOMPARE(h.recorder->linesOf("upgradeProgess"),
             (QStringList{"upgradeProgess -1 3000 XmegaDfu", "upgradeProgess 0 3000 XmegaDfu",
                          "upgradeProgess 3000 3000 XmegaDfu"}));

    // The controller link is reported lost, then no link at all, then found afresh.
    const QStringList lines = h.recorder->lines();
    const int done = lines.indexOf("upgradeFinished true XmegaDfu");
    const int controllerLost = lines.indexOf("connectionChange false 1");
    const int nothing = lines.indexOf("connectionChange false 0");
    const int found = lines.indexOf("connectionChange true 1");
    QVERIFY2(done >= 0 && done < controllerLost && controllerLost < nothing && nothing < found,
             qPrintable(lines.join('\n')));
    QCOMPARE(lines.count("connectionChange false 0"), 1);
    QCOMPARE(modeAtReport.load(), int(UsbCommsNone));
    QCOMPARE(tool.flashed(), image);
}

// Asked before the radio link opens: the radio link's own pass serves it as it serves one
// asked later, with the link given up for the wait and the unit's bootloader flashed.
void TestWorker::bootloaderRouteAskedAsTheRadioLinkOpens()
{
    DfuStandIn tool;
    WorkerHarness h;
    SimUnit* unit = h.bus.addRadioModule();
    h.reenumerateWithTheDfuSteps(unit);
    QByteArray image(3000, 'c');
    h.worker->requestXmegaDfuUpgrade(&image);
    h.start();

    QVERIFY2(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }),
             qPrintable(h.recorder->lines().join('\n')));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished true XmegaDfu"});
    QVERIFY2(h.waitFor([&] { return h.recorder->count("connectionChange true 1") == 1; }),
             qPrintable(h.recorder->lines().join('\n')));
    QCOMPARE(h.recorder->linesOf("upgradeProgess"),
             (QStringList{"upgradeProgess -1 3000 XmegaDfu", "upgradeProgess 0 3000 XmegaDfu",
                          "upgradeProgess 3000 3000 XmegaDfu"}));
    QCOMPARE(h.recorder->linesOf("connectionChange"),
             (QStringList{"connectionChange true 2", "connectionChange false 1", "connectionChange false 0",
                          "connectionChange true 1"}));
    const QStringList lines = h.recorder->lines();
    QVERIFY2(lines.indexOf("upgradeFinished true XmegaDfu") < lines.indexOf("connectionChange false 1"),
             qPrintable(lines.join('\n')));
    QCOMPARE(tool.flashed(), image);
}

void TestWorker::linkKinds()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<quint32>("serial");

    QTest::newRow("no unit") << "none" << 0u;
    QTest::newRow("bootloader") << "bootloader" << 0u;
    QTest::newRow("radio module") << "radio" << 0u;
    QTest::newRow("controller, radio through it") << "controller" << SecondGenSerial;
    QTest::newRow("controller, radio API") << "controller" << ApiTxSerial;
    QTest::newRow("controller, link library") << "controller" << TxSerial;
}

// Every bit of the settings mask, named or not.
void TestWorker::everySettingIsAnsweredOnEveryLink()
{
    QFETCH(QString, link);
    QFETCH(quint32, serial);
    LinkedWorker l(link, serial);
    PyloCommsThread* w = l.h.worker.get();
    l.sweep(64, &PyloCommsThread::settingRequests, [w](quint64 bit) { return requestSetting(w, bit); },
            &AnswerLog::settings, settingBits);
}

// Every bit an upgrade answer can carry (the low 32), named or not.
void TestWorker::everyUpgradeIsAnsweredOnEveryLink()
{
    QFETCH(QString, link);
    QFETCH(quint32, serial);
    // The bootloader route ends at once: there is no tool to run.
    DfuStandIn tool(DfuStandIn::Missing);
    LinkedWorker l(link, serial);
    PyloCommsThread* w = l.h.worker.get();
    QByteArray image(100, 'x');
    QByteArray script("1=10\n");
    // On a live link every component runs its step (the radio link's refusal of the
    // controller's own components is that step); the bootloader takes only its own.
    const auto mustRun = [&](quint64 bit) {
        return link == "controller" || link == "radio" || (link == "bootloader" && bit == UpgradeRequestBits::XmegaDfu);
    };
    l.sweep(32, &PyloCommsThread::upgradeRequests,
            [&](quint64 bit) { return requestUpgrade(w, bit, &image, &script); }, &AnswerLog::upgrades, upgradeBits,
            mustRun, &AnswerLog::servedUpgrades);
}

// The passes serve what the settings table holds: a bit a setter makes with no row, or
// with two, would be refused or served twice; a row of an answer-only bit serves nothing.
void TestWorker::everyRequestBitHasOneRow()
{
    WorkerHarness h;
    for (int i = 0; i < 64; ++i) {
        const quint64 bit = quint64(1) << i;
        int rows = 0;
        for (const auto& row : PyloCommsThread::settingRows())
            rows += row.bit == bit ? 1 : 0;
        const bool requested = requestSetting(h.worker.get(), bit);
        QVERIFY2(rows == (requested ? 1 : 0), qPrintable(QStringLiteral("bit %1: %2 rows").arg(i).arg(rows)));
    }
}

QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
