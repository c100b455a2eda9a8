// The radio routines on the simulated unit, driven from the test thread: what goes
// on the wire, the pass-through bracket, retries, drains and restarts.

#include "controllerframe.h"
#include "radioframe.h"
#include "workerharness.h"

#include <QtTest>

using namespace sim;

namespace {

// Spaces are dropped before decoding, so frames can be written as spaced byte pairs: "02 57" gives
// the two bytes 0x02 and 0x57.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A count in times limits the rule to that many commands, as when sideQueryRetries loses two side
// queries and expects the third to be answered.
RadioRule radioRule(RadioRule::Kind kind, int times = -1)
{
    RadioRule rule;
    rule.kind = kind;
    rule.times = times;
    return rule;
}

// The counterpart of radioRule for controller commands such as the two halves of the pass-through
// bracket, which the unit logs apart from radio commands.
CommandRule silence(int times = -1)
{
    CommandRule rule;
    rule.kind = CommandRule::Silence;
    rule.times = times;
    return rule;
}

// The harness's worker is never started here, so the tests call its routines straight from their
// own thread and see results at once. One of the two open methods has to run first, or unit stays
// null.
struct RadioLink {
    WorkerHarness h;
    // Initialised from h, so h must stay declared above it. The harness keeps ownership; this
    // pointer is good only as long as h lives.
    PyloCommsThread* w = h.worker.get();
    SimUnit* unit = nullptr;

    // A bare radio module (mode 2).
    bool openModule()
    {
        // No log is cleared on this path, so the single frame that framesOnTheWire expects also
        // means that connecting sends no radio frame of its own.
        unit = h.bus.addRadioModule();
        return w->connectRadioLink(false);
    }
    // A second-generation controller (mode 1).
    bool openController(quint32 serial = 951u * 100000u + 1)
    {
        unit = h.bus.addController(serial);
        const bool ok = w->connectControllerLink(false);
        // Drops what connecting put in the logs, so that tests can compare the whole command list
        // and not just its tail.
        unit->clearLogs();
        return ok;
    }
};

} // namespace

class TestRadioLink : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs the slot with the _data suffix first to fill a table, then runs the test of the
    // same name once for each row.
    void framesOnTheWire_data();
    void framesOnTheWire();
    void passThroughBracket();
    void failed49LeavesTheRadioAlone();
    void failed50IsTheResult();
    void sideQueryRetries_data();
    void sideQueryRetries();
    void answersAreBoundedByCapacityAndLength();
    void drainEndsWhileTracesStream();
    void restartOnTheControllerLinkDoesNotReconnect();
    void restartOfTheBareModuleReconnects_data();
    void restartOfTheBareModuleReconnects();
    void restartThatClosedItsHandleSendsNo50();
    void scanLogsKeysThatFailed();
    void settingFailureNamesItsStep_data();
    void settingFailureNamesItsStep();
};

// Each frame is AA BB, the command, the payload length, the payload and an XOR of all bytes before
// it. For "side", AA^BB is 11 and 11^7A is 6B. Numbers go low byte first: API 88 is sent as 58 00,
// followed by its value 0A, which makes four payload bytes.
void TestRadioLink::framesOnTheWire_data()
{
    QTest::addColumn<QString>("routine");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("side") << "side" << hex("AA BB 7A 00 6B");
    QTest::newRow("version") << "version" << hex("AA BB E2 00 F3");
    QTest::newRow("pair") << "pair" << hex("AA BB 2A 00 3B");
    QTest::newRow("infrared key 8") << "key" << hex("AA BB 20 07 FF 00 00 00 08 00 08 C9");
    QTest::newRow("API 88 set") << "api" << hex("AA BB 03 04 01 58 00 0A 45");
    QTest::newRow("storage cell 1 read") << "cell" << hex("AA BB D2 02 01 00 C0");
}

void TestRadioLink::framesOnTheWire()
{
    QFETCH(QString, routine);
    QFETCH(QByteArray, frame);

    RadioLink link;
    QVERIFY(link.openModule());
    int side = 0;
    quint8 buffer[8] = {};
    int length = sizeof buffer;
    const quint8 region = 10;
    // A start value no routine is expected to return, so a row whose routine name matches no
    // branch fails at the result check.
    int rc = -99;
    if (routine == "side")
        rc = link.w->pylo_get_side(&side);
    else if (routine == "version")
        rc = link.w->pylo_get_version(link.w->deviceHandle, buffer, &length);
    else if (routine == "pair")
        rc = link.w->pylo_start_pairing();
    else if (routine == "key")
        rc = link.w->pylo_send_ir_key(8);
    else if (routine == "api")
        rc = link.w->pylo_api_set(link.w->deviceHandle, 88, &region, 1);
    else if (routine == "cell")
        rc = link.w->pylo_storage_get(1, buffer, &length);
    QCOMPARE(rc, 0);
    // Exactly one frame: a repeated or extra command fails here even if the first frame is right.
    QCOMPARE(link.unit->radioFrames().size(), 1);
    QCOMPARE(link.unit->radioFrames().first().toHex(' '), frame.toHex(' '));
}

// Radio commands on a controller link are enclosed by a command that opens the pass-through and
// one that closes it. The unit keeps both kinds in separate lists, so this checks what was sent in
// each, not how the two interleave.
void TestRadioLink::passThroughBracket()
{
    RadioLink link;
    QVERIFY(link.openController());
    quint8 list[28] = {};
    int length = sizeof list;
    QCOMPARE(link.w->pylo_storage_get_via_controller(0x7F, list, &length), 0);
    QCOMPARE(length, 28);
    // The extra parentheses are needed because braces do not stop the preprocessor from splitting
    // macro arguments at the comma. The one-element lists elsewhere do without them.
    QCOMPARE(link.unit->commands(), (QList<int>{CmdPassThroughOn, CmdPassThroughOff}));
    QCOMPARE(link.unit->radioCommands(), QList<int>{RadioStorageGet});
}

// If the opening command gets no answer, the routine gives up with the timeout. It sends neither
// the radio command nor the closing one, and does not try the opening again.
void TestRadioLink::failed49LeavesTheRadioAlone()
{
    RadioLink link;
    QVERIFY(link.openController());
    link.unit->script(CmdPassThroughOn, silence());
    const quint8 quality = 1;
    QCOMPARE(link.w->pylo_storage_set_via_controller(0x7C, &quality, 1), int(UsbErrorTimeout));
    QCOMPARE(link.unit->commands(), QList<int>{CmdPassThroughOn});
    QVERIFY(link.unit->radioFrames().isEmpty());
}

// The failure comes after the radio command has succeeded, so an error from a bracketed write does
// not prove that the cell is unchanged.
void TestRadioLink::failed50IsTheResult()
{
    RadioLink link;
    QVERIFY(link.openController());
    link.unit->script(CmdPassThroughOff, silence(1));
    const quint8 quality = 1;
    QCOMPARE(link.w->pylo_storage_set_via_controller(0x7C, &quality, 1), int(UsbErrorTimeout));
    // The radio did take the value; the caller still hears of the broken bracket.
    QCOMPARE(link.unit->radioState().storage.value(0x7C), QByteArray(1, char(1)));
}

// lost counts the queries left unanswered and tries the queries expected on the wire. Two lost
// means success on the third; five lost uses up the attempts and gives 1, with no sixth query.
void TestRadioLink::sideQueryRetries_data()
{
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("tries");

    QTest::newRow("first answer") << 0 << 0 << 1;
    QTest::newRow("third try") << 2 << 0 << 3;
    QTest::newRow("five lost") << 5 << 1 << 5;
}

void TestRadioLink::sideQueryRetries()
{
    QFETCH(int, lost);
    QFETCH(int, result);
    QFETCH(int, tries);

    RadioLink link;
    QVERIFY(link.openModule());
    // Reads the whole state, changes one field and writes it back, so the other simulated values
    // stay as they were.
    RadioState state = link.unit->radioState();
    state.side = 2;
    link.unit->setRadioState(state);
    if (lost)
        link.unit->scriptRadio(RadioSide, radioRule(RadioRule::Silence, lost));
    int side = 0;
    QCOMPARE(link.w->pylo_get_side(&side), result);
    QCOMPARE(link.unit->radioCommands().count(RadioSide), tries);
    // The output is checked only on success; the test sets no rule for what side holds after a
    // failure.
    if (result == 0)
        QCOMPARE(side, 2);
}

void TestRadioLink::answersAreBoundedByCapacityAndLength()
{
    RadioLink link;
    QVERIFY(link.openModule());

    // A 28-byte cell read into one byte.
    quint8 small[2] = {0xEE, 0xEE};
    // length goes in as the capacity of the buffer and comes back as the number of bytes
    // delivered. Here it claims one byte although the array has two, which leaves the second as a
    // guard.
    int length = 1;
    QCOMPARE(link.w->pylo_storage_get(0x7F, small, &length), 0);
    QCOMPARE(length, 1);
    // The guard byte must keep its 0xEE; a copy of the full cell, or of one byte too many, would
    // overwrite it.
    QCOMPARE(small[1], quint8(0xEE));

    // An API answer shorter than its echo bytes is an empty value.
    RadioRule shortAnswer = radioRule(RadioRule::Payload, 1);
    // 0x57 is 87, the API number asked for below. A set frame carries two bytes for the number, 58
    // 00 for 88, so this answer stops one byte early.
    shortAnswer.payload = hex("02 57");
    link.unit->scriptRadio(RadioApi, shortAnswer);
    quint8 value[4] = {};
    length = sizeof value;
    QCOMPARE(link.w->pylo_api_get(link.w->deviceHandle, 87, nullptr, 0, value, &length), 0);
    QCOMPARE(length, 0);

    // A length byte that claims more than arrives is no answer.
    link.unit->scriptRadio(RadioVersion, radioRule(RadioRule::OverLong, 1));
    quint8 version[3] = {};
    length = 3;
    // One malformed answer is enough for a failed result, unlike the side query, which gets
    // through two lost ones.
    QCOMPARE(link.w->pylo_get_version(link.w->deviceHandle, version, &length), 1);
}

// With traces arriving all the time, a drain that waited for the line to fall silent would never
// return. The limit is measured on the harness clock.
void TestRadioLink::drainEndsWhileTracesStream()
{
    RadioLink link;
    QVERIFY(link.openModule());
    link.unit->setTraceStream(true);
    const qint64 start = link.h.clock.steadyMs();
    QCOMPARE(link.w->pylo_clear_cmd(), 0);
    QVERIFY(link.h.clock.steadyMs() - start < 60000);
    // Answers still get through the traces.
    quint8 version[3] = {};
    int length = 3;
    QCOMPARE(link.w->pylo_get_version(link.w->deviceHandle, version, &length), 0);
    // Looks at the content as well as the result, so that trace bytes taken for an answer would be
    // noticed.
    QCOMPARE(version[1], quint8(52));
}

void TestRadioLink::restartOnTheControllerLinkDoesNotReconnect()
{
    RadioLink link;
    QVERIFY(link.openController());
    // Kept for comparison: the same pointer afterwards shows that the link was not closed and
    // reopened.
    UsbDeviceHandle* handle = link.w->deviceHandle;
    QCOMPARE(link.w->pylo_mirano_system_restart_via_controller(handle, true), 0);
    QCOMPARE(link.w->deviceHandle, handle);
    QCOMPARE(link.unit->radioState().restartCount, 1);
    QCOMPARE(link.unit->commands(), (QList<int>{CmdPassThroughOn, CmdPassThroughOff}));
}

void TestRadioLink::restartOfTheBareModuleReconnects_data()
{
    QTest::addColumn<int>("backAfterMs");
    QTest::addColumn<int>("result");

    QTest::newRow("back in time") << 3000 << 0;
    QTest::newRow("never back") << -1 << 1;
}

void TestRadioLink::restartOfTheBareModuleReconnects()
{
    QFETCH(int, backAfterMs);
    QFETCH(int, result);

    RadioLink link;
    QVERIFY(link.openModule());
    // Must be set before the restart is requested. 3000 brings the module back after three
    // seconds, and -1 keeps it away for good.
    link.unit->setRadioRestartDelay(backAfterMs);
    QSignalSpy progress(link.w, &PyloCommsThread::upgradeProgess);
    QCOMPARE(link.w->pylo_mirano_system_restart(link.w->deviceHandle, true), result);
    // A module that does not return leaves the worker disconnected, not holding the old handle.
    QCOMPARE(link.w->isConnected(), result == 0);
    // Progress is reported once in both rows, and its third argument carries the restart bit, so a
    // failed reconnect still announces the restart.
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.first().at(2).toInt(), int(UpgradeRequestBits::RadioRestart));
}

void TestRadioLink::restartThatClosedItsHandleSendsNo50()
{
    // A restart that finds no controller link drops the link it was given; the
    // bracket must not write to that handle afterwards.
    RadioLink link;
    // Adds the unit by hand because openController passes false to the connect call, and this case
    // depends on passing true.
    link.unit = link.h.bus.addController(951u * 100000u + 1);
    QVERIFY(link.w->connectControllerLink(true));  // quiet: the mode says no controller link
    link.unit->clearLogs();
    UsbDeviceHandle* handle = link.w->deviceHandle;
    QCOMPARE(link.w->pylo_mirano_system_restart_via_controller(handle, false), 1);
    QCOMPARE(link.w->isConnected(), false);
    // The opening command was sent, but the closing one is left out because the handle it would
    // use is gone.
    QCOMPARE(link.unit->commands(), QList<int>{CmdPassThroughOn});
}

// The first key command goes unanswered, yet the scan carries on through the rest and returns 0.
// The loss shows only as one debug line naming key 11.
void TestRadioLink::scanLogsKeysThatFailed()
{
    RadioLink link;
    QVERIFY(link.openModule());
    RadioRule lost = radioRule(RadioRule::Silence, 1);
    link.unit->scriptRadio(RadioIrKey, lost);
    QSignalSpy log(link.w, &PyloCommsThread::sendDebugOutput);
    QCOMPARE(link.w->pylo_scan_for_tx(), 0);
    QCOMPARE(link.unit->radioState().irKeys, (QList<int>{11, 2, 8, 8, 11, 30}));
    QCOMPARE(log.count(), 1);
    QVERIFY(log.first().first().toString().contains("11"));
}

void TestRadioLink::settingFailureNamesItsStep_data()
{
    QTest::addColumn<quint64>("bit");
    QTest::addColumn<int>("refused");  // the radio command the module refuses, or -1
    QTest::addColumn<QString>("line");

    using namespace SettingRequestBits;
    QTest::newRow("region") << quint64(Region) << int(RadioStorageSet)
                            << "Region: storage cell 0x01 write not confirmed";
    QTest::newRow("infrared key") << quint64(IrKey) << int(RadioIrKey)
                                  << "Infrared key: radio command 0x20 not confirmed";
    QTest::newRow("pair mode") << quint64(StartRegistration) << int(RadioPairMode)
                               << "Pair mode: radio command 0x2a not confirmed";
    // These rows script no refusal: the setting fails on a bare module because of the link type,
    // not because of an answer.
    QTest::newRow("fan mode") << quint64(FanMode) << -1 << "Fan mode: needs the controller link";
    QTest::newRow("audio phase") << quint64(AudioPhase) << -1 << "Audio phase: needs the controller link";
}

// On the bare module a failed setting says which step failed just before its answer.
void TestRadioLink::settingFailureNamesItsStep()
{
    QFETCH(quint64, bit);
    QFETCH(int, refused);
    QFETCH(QString, line);

    // Uses the harness directly, because this test needs the worker running and reached through
    // its request methods, not through direct calls.
    WorkerHarness h;
    PyloCommsThread* w = h.worker.get();
    SimUnit* unit = h.bus.addRadioModule();
    if (refused >= 0)
        unit->scriptRadio(quint8(refused), radioRule(RadioRule::Nak));
    QStringList failures;
    // With this as context the lambda runs in the test object's thread, so failures needs no lock.
    // It is connected before the start so no early signal is missed.
    connect(w, &PyloCommsThread::settingStepFailed, this,
            [&](qlonglong failed, const QString& failure) { failures << QString::number(failed, 16) + ' ' + failure; });
    h.start();
    // Requests wait until the radio link is up, so a failure comes from the step under test and
    // not from a missing connection.
    QVERIFY(h.waitFor([&] { return w->isConnected() && w->usbCommsMode() == UsbCommsRadio; }));

    const quint8 one = 1;
    using namespace SettingRequestBits;
    switch (bit) {
    case Region: w->requestRegion(&one); break;
    case IrKey: w->requestIrKey(1); break;
    case StartRegistration: w->requestStartRegistration(); break;
    case FanMode: w->requestFanMode(&one); break;
    case AudioPhase: w->requestAudioPhase(&one); break;
    }
    const QString answer = QStringLiteral("setFinished false ") + settingBits(qlonglong(bit));
    QVERIFY(h.waitFor([&] { return h.recorder->count(answer) == 1; }));
    // Compares the full list, so a second failure line for the same request would also fail. The
    // bit is written in hex on both sides.
    QCOMPARE(failures, QStringList{QString::number(bit, 16) + ' ' + line});
}

// The tests need an application object for signals and events but no display.
QTEST_GUILESS_MAIN(TestRadioLink)
#include "tst_radiolink.moc"
