// The controller link's passes end to end: what the worker reads from each kind of
// unit, and how it serves and answers settings and TCP requests.

#include "controllerframe.h"
#include "linklibrary.h"
#include "radioframe.h"
#include "reallibrary.h"
#include "workerharness.h"

#include <QtTest>

#include <cstring>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 5;  // storage cells through the pass-through
constexpr quint32 ApiTx = 986u * 100000u + 5;        // radio API ids, broadcast mode
constexpr quint32 ApiTx1994 = 1994u * 100000u + 5;
constexpr quint32 LibraryRx = 2522u * 100000u + 5;   // the link library
constexpr quint32 LibraryTx = 2521u * 100000u + 5;
constexpr quint32 FanUnit725 = 725u * 100000u + 3;  // the controller has a fan; its radio says TX

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

CommandRule silence()
{
    CommandRule rule;
    rule.kind = CommandRule::Silence;
    return rule;
}

// A library unit's chip: its side, version, region (api 87) and display name (346).
void prepareChip(SimUnit* unit, int side, int region = 13)
{
    unit->chip().setSide(side);
    unit->chip().setMrnVersion(QByteArray::fromHex("04010900"));
    unit->chip().setValue(87, QByteArray(1, char(region)));
    unit->chip().setValue(346, QByteArrayLiteral("CAM 1"));
}

// Holds the worker in a slow ping so that requests made now land in one pass.
bool holdInPing(WorkerHarness& h, SimUnit* unit)
{
    CommandRule slowPing;
    slowPing.kind = CommandRule::Data;
    slowPing.delayMs = 1500;
    unit->script(CmdPing, slowPing);
    const int pings = unit->commands().count(CmdPing);
    return h.waitForCommand(unit, CmdPing, pings + 1);
}

bool identified(WorkerHarness& h)
{
    return h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; });
}

// Whether a device information line names `item`.
bool names(const QString& line, const char* item)
{
    return line.section(QLatin1Char(' '), 1).split(QLatin1Char('|')).contains(QLatin1String(item));
}

} // namespace

class TestControllerPass : public QObject
{
    Q_OBJECT

private slots:
    void secondGenerationInformation();
    void radioApiInformation_data();
    void radioApiInformation();
    void libraryInformation();
    void windowModelSkipsIdentity();
    void unansweredFanReadLeavesTheAudioPhaseRead();
    void regionOnRadioApiTransmitter();
    void pairingEntryKeepsTheRegionByte_data();
    void pairingEntryKeepsTheRegionByte();
    void refusalDropsTheOtherRequests();
    void traceRequestsNeedALibraryModel();
    void tcpCommands_data();
    void tcpCommands();
    void requestsOnTheRadioModuleLink();
};

void TestControllerPass::secondGenerationInformation()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    h.start();
    QVERIFY(identified(h));

    QCOMPARE(h.recorder->firstInfoBits(),
             quint64(DeviceInfoBits::Model | DeviceInfoBits::ControllerVersion | DeviceInfoBits::RadioVersion
                     | DeviceInfoBits::RadioInfo | DeviceInfoBits::Side | DeviceInfoBits::Region
                     | DeviceInfoBits::OsdName | DeviceInfoBits::Channels | DeviceInfoBits::QualityMode));
    // Version, trace switch-off, side, channel list, region, name, quality, information block.
    QCOMPARE(unit->radioCommands(),
             (QList<int>{RadioVersion, RadioApi, RadioSide, RadioStorageGet, RadioStorageGet,
                         RadioMemoryRead, RadioStorageGet, RadioMemoryRead}));
    QCOMPARE(unit->radioApiIds(), QList<int>{361});
    const QList<int> commands = unit->commands();
    QCOMPARE(commands.mid(0, 5),
             (QList<int>{CmdPassThroughOff, CmdPing, CmdPing, CmdIdentity, CmdControllerVersion}));
    QCOMPARE(commands.count(CmdPassThroughOn), 8);
    QCOMPARE(h.worker->radioInfo().left(3), hex("03 34 01"));
    quint8 region = 0;
    h.worker->regionCode(&region);
    QCOMPARE(region, quint8(10));
    char name[30];
    h.worker->osdName(name);
    QCOMPARE(QByteArray(name), QByteArray("PYLO TX"));
}

void TestControllerPass::radioApiInformation_data()
{
    QTest::addColumn<quint32>("identity");
    QTest::newRow("986") << ApiTx;
    // Its window shows the broadcast button, so the worker reads the mode there too.
    QTest::newRow("1994") << ApiTx1994;
}

void TestControllerPass::radioApiInformation()
{
    QFETCH(quint32, identity);
    WorkerHarness h;
    QList<ConnectedDevice> pairing;
    h.worker->setPairingDevices(&pairing);
    SimUnit* unit = h.bus.addController(identity);
    RadioState radio = unit->radioState();
    radio.api[89] = QByteArray(1, char(1));
    unit->setRadioState(radio);
    QSignalSpy log(h.worker.get(), &PyloCommsThread::sendDebugOutput);
    h.start();
    QVERIFY(identified(h));

    // No side query: the model says it.
    QVERIFY(!unit->radioCommands().contains(RadioSide));
    QList<int> operations;
    QCOMPARE(unit->radioApiIds(&operations), (QList<int>{361, 93, 363, 87, 346, 89, 76}));
    QCOMPARE(operations, (QList<int>{1, 2, 2, 2, 2, 2, 2}));
    // Side from the model, channels and name on a TX, the broadcast and quality modes; no BLE.
    QCOMPARE(deviceInfoBits(qlonglong(h.recorder->firstInfoBits())),
             deviceInfoBits(DeviceInfoBits::Model | DeviceInfoBits::ControllerVersion
                            | DeviceInfoBits::VideoProcessorVersion | DeviceInfoBits::RadioVersion
                            | DeviceInfoBits::RadioInfo | DeviceInfoBits::Side | DeviceInfoBits::Region
                            | DeviceInfoBits::OsdName | DeviceInfoBits::Channels | DeviceInfoBits::QualityMode
                            | DeviceInfoBits::BroadcastMode));
    quint8 broadcast = 0;
    h.worker->broadcastMode(&broadcast);
    QCOMPARE(broadcast, quint8(1));
    quint8 list[52];
    quint8 count = 0;
    h.worker->channelList(list, &count);
    QCOMPARE(count, quint8(2));
    // The video processor at 2.2.0 has a preset area: its LUT size was asked.
    QVERIFY(unit->commands().contains(CmdPresetLutSize));

    QVERIFY(h.stop());
    QCOMPARE(pairing.size(), 0);  // emptied when the link ended
    bool added = false;
    for (const QList<QVariant>& call : log)
        added |= call.first().toString() == "Wired Pairing: Device Added\n";
    QVERIFY(added);
}

void TestControllerPass::libraryInformation()
{
    WorkerHarness h;
    RealLibrary real(h);
    SimUnit* unit = h.bus.addController(LibraryRx);
    prepareChip(unit, 2);
    h.start();
    QVERIFY(identified(h));

    // Version, trace level, side, region and name, from the unit's own chip.
    const QList<int> asked = unit->chip().commandsReceived();
    QCOMPARE(asked, (QList<int>{1002, 1007, 122, 87, 346}));
    QCOMPARE(unit->chip().value(1007), hex("03"));
    // Each library call sits inside its own pass-through bracket; the radio frame is the library's.
    QCOMPARE(unit->commands().count(CmdPassThroughOn), 5);
    QVERIFY(unit->radioFrames().isEmpty());
    // The library's radio version instead of the pass-through one; no channels, and no
    // broadcast or quality mode on a library unit.
    QCOMPARE(deviceInfoBits(qlonglong(h.recorder->firstInfoBits())),
             deviceInfoBits(DeviceInfoBits::Model | DeviceInfoBits::ControllerVersion
                            | DeviceInfoBits::VideoProcessorVersion | DeviceInfoBits::RadioInfo
                            | DeviceInfoBits::Side | DeviceInfoBits::Region | DeviceInfoBits::OsdName
                            | DeviceInfoBits::LibraryRadioVersion | DeviceInfoBits::BleVersion));
    QCOMPARE(h.worker->radioInfo(), hex("04 01 09 04 01 09 FF"));
    char name[30];
    h.worker->osdName(name);
    QCOMPARE(QByteArray(name), QByteArray("CAM 1"));
    QCOMPARE(h.worker->side(), 2);
    QVERIFY(unit->commands().contains(CmdPresetLutSize));
}

void TestControllerPass::windowModelSkipsIdentity()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    PyloModelInfo info;
    info.model = 725;
    info.serial = 725u * 100000u;
    h.worker->setModelInfo(&info, true);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Region; }));
    QVERIFY(!unit->commands().contains(CmdIdentity));
    QVERIFY(!unit->commands().contains(CmdFanMode));
    QVERIFY(!unit->radioCommands().contains(RadioVersion));
    QVERIFY(unit->radioCommands().contains(RadioSide));
    QCOMPARE(h.worker->modelInfo().model, 725);
    QVERIFY(!h.worker->firstGenQuestion());

    // Ending the window's model makes the next pass read the identity.
    h.worker->setModelInfo(nullptr, false);
    QVERIFY(h.waitForCommand(unit, CmdIdentity));
    QVERIFY(h.waitFor([&] { return h.worker->modelInfo().model == 951; }));
}

// A setting the unit does not answer is read again on the next pass; the settings
// after it are read all the same. The audio phase is only kept from the window while
// the fan read fails, and is reported with the fan mode once that is answered.
void TestControllerPass::unansweredFanReadLeavesTheAudioPhaseRead()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(FanUnit725);
    ControllerState state = unit->state();
    state.fanMode = 1;
    state.audioPhase = 2;
    unit->setState(state);
    CommandRule unanswered = silence();
    unanswered.times = 3;
    unit->script(CmdFanMode, unanswered);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::FanMode; }));

    // The first pass learns the side; the second reads the audio phase though its fan
    // read failed again. It is read once.
    const QList<int> commands = unit->commands();
    QCOMPARE(commands.count(CmdAudioPhase), 1);
    const int audioRead = commands.indexOf(CmdAudioPhase);
    QCOMPARE(commands.mid(0, audioRead).count(CmdFanMode), 2);
    QCOMPARE(h.worker->settingValue(SettingRequestBits::AudioPhase), quint8(2));
    QCOMPARE(h.worker->settingValue(SettingRequestBits::FanMode), quint8(1));

    const QStringList notices = h.recorder->linesOf("deviceInfoChanged");
    int fanReported = -1;
    for (int i = 0; i < notices.size() && fanReported < 0; ++i) {
        if (names(notices.at(i), "FanMode"))
            fanReported = i;
        else
            QVERIFY2(!names(notices.at(i), "AudioPhase"), qPrintable(notices.join('\n')));
    }
    QVERIFY2(fanReported >= 0 && names(notices.at(fanReported), "AudioPhase"), qPrintable(notices.join('\n')));
}

void TestControllerPass::regionOnRadioApiTransmitter()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(ApiTx);
    RadioState radio = unit->radioState();
    radio.api[93] = QByteArray(1, char(1));  // 20 MHz: the region change resets it
    unit->setRadioState(radio);
    h.start();
    QVERIFY(identified(h));

    QMutex mutex;
    QList<int> commandsAtAnswer;
    QList<int> apiAtAnswer;
    QObject::connect(h.worker.get(), &PyloCommsThread::setFinished, h.worker.get(),
                     [&](bool ok, qlonglong bits) {
                         if (ok && quint64(bits) == SettingRequestBits::Region) {
                             QMutexLocker lock(&mutex);
                             commandsAtAnswer = unit->commands();
                             apiAtAnswer = unit->radioApiIds();
                         }
                     }, Qt::DirectConnection);
    unit->clearLogs();
    const quint8 region = 15;
    h.worker->requestRegion(&region);
    QVERIFY(h.waitFor([&] { return h.recorder->count("setFinished true Region") == 1; }));
    QVERIFY(h.waitForCommand(unit, CmdVideoProcessorRestart));

    QList<int> operations;
    QList<int> ids = unit->radioApiIds(&operations);
    const int first = ids.indexOf(88);
    QVERIFY(first >= 0);
    QCOMPARE(ids.mid(first, 4), (QList<int>{88, 358, 103, 359}));
    QCOMPARE(operations.mid(first, 4), (QList<int>{1, 1, 1, 1}));
    const RadioState after = unit->radioState();
    // Each write reads back under its read id.
    QCOMPARE(after.api.value(87), hex("0F"));
    QCOMPARE(after.api.value(358), hex("5A"));
    QCOMPARE(after.api.value(93), hex("00"));
    QCOMPARE(after.api.value(363), hex("FF FF"));
    {
        QMutexLocker lock(&mutex);
        // Answered before the apply command went out.
        QVERIFY(!commandsAtAnswer.contains(CmdVideoProcessorRestart));
        QVERIFY(apiAtAnswer.contains(359));
    }
    // The device list is emptied after the answer and the apply.
    QVERIFY(h.waitFor([&] {
        return h.recorder->lastIndexOf("wiredPairingStatus -1 false 0") > h.recorder->indexOf("setFinished true Region");
    }));
}

void TestControllerPass::pairingEntryKeepsTheRegionByte_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("region");

    QTest::newRow("radio API model, region 200") << ApiTx << 200;
    QTest::newRow("library model, region 255") << LibraryTx << 255;
}

void TestControllerPass::pairingEntryKeepsTheRegionByte()
{
    QFETCH(quint32, serial);
    QFETCH(int, region);

    QList<ConnectedDevice> pairing;  // outlives the worker, which empties it at the end
    WorkerHarness h;
    RealLibrary real(h);
    h.worker->setPairingDevices(&pairing);
    SimUnit* unit = h.bus.addController(serial);
    prepareChip(unit, 1, region);
    RadioState radio = unit->radioState();
    radio.api[87] = QByteArray(1, char(region));
    unit->setRadioState(radio);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->count("wiredPairingStatus -1 false 0") >= 1
                                   && (h.recorder->infoBits() & DeviceInfoBits::Region); }));
    QMutexLocker lock(h.worker->sharedMutex());
    QCOMPARE(pairing.size(), 1);
    QCOMPARE(pairing.first().serial, serial);
    QCOMPARE(pairing.first().region, region);
}

void TestControllerPass::refusalDropsTheOtherRequests()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    h.start();
    QVERIFY(identified(h));

    unit->script(CmdFanMode, silence());
    const int pings = unit->commands().count(CmdPing);
    QVERIFY(holdInPing(h, unit));
    const quint8 fan = 2, phase = 1;
    h.worker->requestAudioPhase(&phase);
    h.worker->requestFanMode(&fan);
    h.worker->requestLutOff();

    QVERIFY(h.waitFor([&] { return h.recorder->count("setFinished false FanMode") == 1; }));
    QVERIFY(h.waitForCommand(unit, CmdPing, pings + 4));
    {
        QMutexLocker lock(h.worker->sharedMutex());
        QCOMPARE(h.worker->settingRequests, quint64(0));
    }
    // Only the fan answers; the audio phase and the LUT were dropped with the mask.
    QCOMPARE(h.recorder->linesOf("setFinished"), QStringList{"setFinished false FanMode"});
    QVERIFY(!unit->commands().contains(CmdLutOff));
    QCOMPARE(unit->state().audioPhase, quint8(0));
}

void TestControllerPass::traceRequestsNeedALibraryModel()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    QSignalSpy log(h.worker.get(), &PyloCommsThread::sendDebugOutput);
    h.start();
    QVERIFY(identified(h));
    QVERIFY(holdInPing(h, unit));
    h.worker->requestTraceLevel(2);
    h.worker->requestTraceMode(true);
    QVERIFY(h.waitFor([&] { return h.recorder->count("setFinished false TraceLevel") == 1; }));
    // The failure dropped the mode request; nothing asks for tracing again.
    QVERIFY(h.waitForCommand(unit, CmdPing, unit->commands().count(CmdPing) + 2));
    QCOMPARE(h.recorder->count("setFinished false TraceMode"), 0);
    QVERIFY(h.stop());
    QStringList lines;
    for (const QList<QVariant>& call : log)
        lines << call.first().toString();
    QVERIFY(lines.contains("Setting Status - Set Trace Level in Vantrel device\n"));
}

void TestControllerPass::tcpCommands_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("response");

    QTest::newRow("0x10 1") << hex("10 01") << hex("10 01 00");
    QTest::newRow("0x10 2 answers empty") << hex("10 02") << QByteArray();
    QTest::newRow("0x11 controller version") << hex("11 10 00") << hex("11 10 00 01 06");
    QTest::newRow("0x11 refused") << hex("11 FE 00") << QByteArray("Error Executing cmd\n");
    QTest::newRow("0x12 read id 87") << hex("12 57 00") << hex("12 57 00 0D");
    QTest::newRow("0x12 read of an empty answer") << hex("12 2C 01") << hex("12 2C 01 00");
    QTest::newRow("0x12 write id 88") << hex("12 58 80 0A") << hex("12 58 00 00");
    QTest::newRow("0x12 failing read") << hex("12 10 00") << QByteArray("Error Executing cmd");
    QTest::newRow("unknown class") << hex("42") << QByteArray("Command Not Recognized");
}

void TestControllerPass::tcpCommands()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, response);

    WorkerHarness h;
    RealLibrary real(h);
    SimUnit* unit = h.bus.addController(LibraryTx);
    prepareChip(unit, 1);
    unit->chip().setValue(300, QByteArray());
    unit->script(0xFE, silence());
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; }));
    h.worker->requestTcpCommand(nullptr, request.constData(), quint16(request.size()));
    const QString expected = "sendCmdResponse " + response.toHex(' ');
    QVERIFY2(h.waitFor([&] { return !h.recorder->linesOf("sendCmdResponse").isEmpty(); }),
             qPrintable(h.recorder->lines().join('\n')));
    QCOMPARE(h.recorder->linesOf("sendCmdResponse").first().trimmed(), expected.trimmed());
}

void TestControllerPass::requestsOnTheRadioModuleLink()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addRadioModule();
    RadioState radio = unit->radioState();
    radio.side = 2;
    unit->setRadioState(radio);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Region; }));

    const quint8 region = 13;
    h.worker->requestRegion(&region);
    QVERIFY(h.waitFor([&] { return h.recorder->count("setFinished true Region") == 1; }));
    QCOMPARE(unit->radioState().storage.value(1), hex("0D"));

    quint8 list[52] = {};
    list[0] = 0x33;
    h.worker->requestChannels(list);
    QVERIFY(h.waitFor([&] { return h.recorder->count("setFinished true Channels") == 1; }));
    QCOMPARE(unit->radioState().storage.value(0x76).left(1), hex("33"));

    h.worker->requestIrKey(5);
    h.worker->requestStartRegistration();
    h.worker->requestSelectTx();
    const quint8 fan = 1, quality = 1;
    h.worker->requestFanMode(&fan);
    h.worker->requestHighQualityMode(&quality);
    h.worker->requestOsdName("RX");
    QVERIFY(h.waitFor([&] {
        return h.recorder->count("setFinished true IrKey") == 1 && h.recorder->count("setFinished true StartRegistration") == 1
            && h.recorder->count("setFinished true SelectTx") == 1 && h.recorder->count("setFinished false FanMode") == 1
            && h.recorder->count("setFinished false HighQualityMode") == 1 && h.recorder->count("setFinished false OsdName") == 1;
    }));
    QCOMPARE(unit->radioState().irKeys, (QList<int>{5, 8, 8}));
    QCOMPARE(unit->radioState().pairModeCount, 1);
}

QTEST_GUILESS_MAIN(TestControllerPass)
#include "tst_controllerpass.moc"
