// The worker's controller commands while chip tracing holds the library's
// persistent connection open, on a bus whose IN reads complete in submission
// order: what the unit executed and what the worker reported.

#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "presetareabytes.h"
#include "presetflash.h"
#include "pylocommsthread.h"
#include "pyloids.h"
#include "countingtransport.h"
#include "simbus.h"
#include "simchip.h"
#include "workerharness.h"

#include <QtTest>

#include <atomic>

using namespace sim;
using presetbytes::areaHeader;
using presetbytes::entryBytes;

namespace {

constexpr quint32 HighLibrary = 1856u * 100000u + 5;  // library model, presets in the high window
constexpr quint32 AreaBase = 0x1000000;
constexpr quint32 AreaEnd = 0x2000000;
constexpr quint32 AreaTable = 0x1FF0000;
constexpr quint32 AreaHeaderAt = 0x1FFFF00;
constexpr int Lut17Bytes = 17 * 17 * 17 * 4;

QByteArray lutData(int seed)
{
    QByteArray d(Lut17Bytes, '\0');
    for (int i = 0; i < d.size(); ++i)
        d[i] = char((i * 7 + seed * 31 + (i >> 8)) & 0x7F);
    return d;
}

// The worker on the simulated bus with the real library bound to it.
struct TraceRig {
    PresetFlashImage image;  // outlives the worker
    WorkerHarness h;
    SimUnit* unit;
    QStringList log;
    QStringList appLines;
    QStringList stepFailures;
    // The library's own transfers, counted on their way to the bus.
    std::unique_ptr<CountingTransport> library;
    // While set, the library's persistent connection does not open.
    std::atomic<bool> opensFail{false};

    TraceRig()
    {
        setUsbTransport(&h.bus);
        // The library clock: at the fast clock's speed-up a 1 s answer time-out is
        // 20 real ms, and a reader thread starved that long would turn an answer the
        // unit already sent into a failure.
        bindLinkLibrary(h.clock.library());
        auto open = linkLibrary().setPersistentHandle;
        linkLibrary().setPersistentHandle = [this, open](UsbDeviceHandle* handle, bool on, const char* app,
                                                          const char* mac) {
            return on && opensFail.load() ? -1 : open(handle, on, app, mac);
        };
        commsThreadInstance = h.worker.get();
        unit = h.bus.addController(HighLibrary);
        unit->chip().setSide(1);
        h.worker->setPresetImage(&image);
        QObject::connect(h.worker.get(), &PyloCommsThread::sendDebugOutput, h.recorder.get(),
                         [this](const QString& line) { log << line; });
        QObject::connect(h.worker.get(), &PyloCommsThread::sendAppLogOutput, h.recorder.get(),
                         [this](const QString& line) { appLines << line; });
        QObject::connect(h.worker.get(), &PyloCommsThread::settingStepFailed, h.recorder.get(),
                         [this](qlonglong, const QString& failure) { stepFailures << failure; });
    }
    ~TraceRig()
    {
        h.stop();
        commsThreadInstance = nullptr;
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }
    // From now on the library's reads and writes are counted; the worker's are not.
    CountingTransport* countLibraryTransfers()
    {
        library.reset(new CountingTransport(&h.bus));
        setUsbTransport(library.get());
        return library.get();
    }
    bool answered(const QString& line, int count = 1)
    {
        return h.waitFor([&] { return h.recorder->count(line) >= count; });
    }
    // Through the first information pass, then with tracing on.
    bool startTracing()
    {
        h.start();
        if (!h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }))
            return false;
        h.worker->requestTraceMode(true);
        return answered(QStringLiteral("setFinished true TraceMode")) && ostraPersistentHandle;
    }
    void fillArea(const QByteArray& data)
    {
        image.base = AreaBase;
        image.end = AreaEnd;
        image.header = areaHeader(AreaBase, AreaEnd);
        image.entryTable = entryBytes(0, data, 0);
        image.entries.clear();
        image.presets.clear();
        PresetFlashEntry entry;
        parseEntry(entry, image.entryTable);
        image.entries.append(entry);
        Preset3DLUTStruct preset;
        preset.data = data + QByteArray(PresetDataCapacity - data.size(), '\0');
        image.presets.append(preset);
        image.next = AreaBase + ((quint32(data.size()) & ~0xFFu) + 256);
    }
};

} // namespace

class TestTraceSession : public QObject
{
    Q_OBJECT

private slots:
    void roads_data();
    void roads();
    void traceLevelWriteDecides_data();
    void traceLevelWriteDecides();
    void failedTraceRequestSaysWhy_data();
    void failedTraceRequestSaysWhy();
    void silentChipKeepsTheLoopServing();
    void unpluggedWhileTracingComesBack();
    void failedReopenEndsTracing_data();
    void failedReopenEndsTracing();
};

void TestTraceSession::roads_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("settings: fan mode and user signature") << "settings";
    QTest::newRow("LUT on and off, five times") << "lut switches";
    QTest::newRow("LUT upload") << "lut upload";
    QTest::newRow("preset write") << "preset write";
    QTest::newRow("preset read") << "preset read";
    QTest::newRow("console controller word") << "console";
    QTest::newRow("TCP class 0x11") << "tcp";
}

void TestTraceSession::roads()
{
    QFETCH(QString, road);

    TraceRig rig;
    if (road == "preset read") {
        const QByteArray data = lutData(4);
        rig.unit->loadFlash(AreaHeaderAt, areaHeader(AreaBase, AreaEnd));
        rig.unit->loadFlash(AreaTable, entryBytes(0, data, 0));
        rig.unit->loadFlash(AreaBase, data);
    }
    QVERIFY(rig.startTracing());

    if (road == "settings") {
        const quint8 mode = 1;
        const quint8 signature[5] = {1, 2, 3, 4, 5};
        rig.h.worker->requestFanMode(&mode);
        rig.h.worker->requestUserSignature(signature);
        QVERIFY(rig.answered(QStringLiteral("setFinished true FanMode")));
        QVERIFY(rig.answered(QStringLiteral("setFinished true UserSignature")));
        QCOMPARE(rig.unit->state().fanMode, mode);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(rig.unit->state().userSignature), 5),
                 QByteArray(reinterpret_cast<const char*>(signature), 5));
    } else if (road == "lut switches") {
        for (int i = 1; i <= 5; ++i) {
            rig.h.worker->requestLutOn();
            QVERIFY(rig.answered(QStringLiteral("setFinished true LutOn"), i));
            QVERIFY(rig.unit->state().lutOn);
            rig.h.worker->requestLutOff();
            QVERIFY(rig.answered(QStringLiteral("setFinished true LutOff"), i));
            QVERIFY(!rig.unit->state().lutOn);
        }
        QCOMPARE(rig.h.recorder->lines().filter(QStringLiteral("setFinished false")), QStringList());
    } else if (road == "lut upload") {
        const QByteArray packed = lutData(5);
        std::copy(packed.constBegin(), packed.constEnd(),
                  reinterpret_cast<char*>(rig.image.uploadBuffer->packedLut));
        rig.image.uploadBuffer->length = quint32(packed.size());
        rig.h.worker->requestLutUpload(&rig.image);
        QVERIFY(rig.answered(QStringLiteral("setFinished true LutUpload")));
        QByteArray sent;
        int ends = 0;
        rig.unit->withPresetFlash([&](PresetFlash& flash) {
            for (const QByteArray& piece : flash.lutPieces)
                sent += piece;
            ends = flash.lutUploadEnds;
        });
        QCOMPARE(ends, 1);
        QCOMPARE(sent.size(), packed.size());
    } else if (road == "preset write") {
        const QByteArray data = lutData(3);
        rig.fillArea(data);
        rig.h.worker->requestPresetsWrite(&rig.image);
        QVERIFY(rig.answered(QStringLiteral("setFinished true PresetsWrite")));
        QCOMPARE(rig.unit->flash(AreaHeaderAt, 256), areaHeader(AreaBase, AreaEnd));
        QCOMPARE(rig.unit->flash(AreaTable, 64), entryBytes(0, data, 0));
        QCOMPARE(rig.unit->flash(AreaBase, data.size()), data);
    } else if (road == "preset read") {
        rig.h.worker->requestPresetsRead();
        QVERIFY(rig.answered(QStringLiteral("setFinished true PresetsRead")));
        QMutexLocker lock(rig.h.worker->sharedMutex());
        QCOMPARE(rig.image.entryTable.left(64), entryBytes(0, lutData(4), 0));
        QCOMPARE(rig.image.data.left(Lut17Bytes), lutData(4));
    } else if (road == "console") {
        QVERIFY(rig.h.worker->requestSendMessage(QStringLiteral("apicmd 0=05")));
        QVERIFY(rig.answered(QStringLiteral("setFinished true SendMessage")));
        QCOMPARE(rig.unit->state().consoleData, QByteArray::fromHex("05"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.log.contains(QStringLiteral("Send Message - \"apicmd 0=05\": successful response\n")), 60000);
    } else if (road == "tcp") {
        ControllerState state = rig.unit->state();
        state.consoleData = QByteArray::fromHex("ab01");
        rig.unit->setState(state);
        const QByteArray request = QByteArray::fromHex("111b00");
        rig.h.worker->requestTcpCommand(nullptr, request.constData(), quint16(request.size()));
        QVERIFY(rig.h.waitFor([&] { return !rig.h.recorder->linesOf("sendCmdResponse").isEmpty(); }));
        QCOMPARE(rig.h.recorder->linesOf("sendCmdResponse").first(),
                 QStringLiteral("sendCmdResponse 11 1b 00 ab 01"));
    }
    // The session is still the one tracing started; nothing closed it on the way.
    QVERIFY(ostraPersistentHandle);
}

// Tracing on and off each stand or fall with the chip's answer to the trace level;
// a failed start leaves no session open and the information pass running.
void TestTraceSession::traceLevelWriteDecides_data()
{
    QTest::addColumn<bool>("starting");
    QTest::addColumn<int>("kind");
    QTest::newRow("start, chip silent") << true << int(ChipRule::Silence);
    QTest::newRow("start, chip refuses") << true << int(ChipRule::Nack);
    QTest::newRow("stop, chip silent") << false << int(ChipRule::Silence);
    QTest::newRow("stop, chip refuses") << false << int(ChipRule::Nack);
}

void TestTraceSession::traceLevelWriteDecides()
{
    QFETCH(bool, starting);
    QFETCH(int, kind);

    TraceRig rig;
    ChipRule rule;
    rule.kind = ChipRule::Kind(kind);
    rule.command = RadioApiId::TraceLevelSet;
    rule.times = -1;
    if (starting) {
        rig.h.start();
        QVERIFY(rig.h.waitFor([&] { return rig.h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }));
        rig.unit->chip().addRule(rule);
        rig.h.worker->requestTraceMode(true);
    } else {
        QVERIFY(rig.startTracing());
        rig.unit->chip().addRule(rule);
        rig.h.worker->requestTraceMode(false);
    }
    QVERIFY(rig.answered(QStringLiteral("setFinished false TraceMode")));
    QCOMPARE(rig.h.recorder->count(QStringLiteral("setFinished true TraceMode")), starting ? 0 : 1);
    QVERIFY(rig.unit->chip().requests().filter(QRegularExpression(QStringLiteral("^write 1007 "))).size()
            >= (starting ? 1 : 2));
    QVERIFY(!ostraPersistentHandle);
    {
        QMutexLocker lock(rig.h.worker->sharedMutex());
        QVERIFY(!rig.h.worker->traceSessionWanted);
    }
    // No session holds the information pass: the controller is pinged again.
    QVERIFY(rig.h.waitForCommand(rig.unit, CmdPing, rig.unit->commands().count(CmdPing) + 2));
}

// A trace start or stop the chip does not take, or a session that does not open: the
// failure names its step and cause, and nothing is left open on the unit for a later
// request to close.
void TestTraceSession::failedTraceRequestSaysWhy_data()
{
    QTest::addColumn<bool>("starting");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("cause");
    const QString silent = QStringLiteral("Trace mode: chip trace level write not answered");
    const QString refused = QStringLiteral("Trace mode: chip trace level write refused");
    QTest::newRow("start, chip silent") << true << "silent" << silent;
    QTest::newRow("start, chip refuses") << true << "refuses" << refused;
    QTest::newRow("start, session does not open")
        << true << "no open" << QStringLiteral("Trace mode: trace session did not open (result -1)");
    QTest::newRow("stop, chip silent") << false << "silent" << silent;
    QTest::newRow("stop, chip refuses") << false << "refuses" << refused;
}

void TestTraceSession::failedTraceRequestSaysWhy()
{
    QFETCH(bool, starting);
    QFETCH(QString, fault);
    QFETCH(QString, cause);

    TraceRig rig;
    if (starting) {
        rig.h.start();
        QVERIFY(rig.h.waitFor([&] { return rig.h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }));
    } else {
        QVERIFY(rig.startTracing());
    }
    if (fault == QLatin1String("no open")) {
        rig.opensFail.store(true);
    } else {
        ChipRule rule;
        rule.kind = fault == QLatin1String("silent") ? ChipRule::Silence : ChipRule::Nack;
        rule.command = RadioApiId::TraceLevelSet;
        rule.times = -1;
        rig.unit->chip().addRule(rule);
    }
    rig.h.worker->requestTraceMode(starting);

    QVERIFY(rig.answered(QStringLiteral("setFinished false TraceMode")));
    QCOMPARE(rig.stepFailures, QStringList{cause});
    QCOMPARE(rig.log.count(QStringLiteral("Setting Status - Set Trace Mode in Vantrel device\n")), starting ? 1 : 2);
    // The controller hears the end of every session it was told began.
    QVERIFY(!ostraPersistentHandle);
    QVERIFY(!rig.unit->state().sessionRelay);
    QCOMPARE(rig.unit->commands().count(CmdLibrarySessionClose), rig.unit->commands().count(CmdLibrarySessionOpen));
    {
        QMutexLocker lock(rig.h.worker->sharedMutex());
        QVERIFY(!rig.h.worker->traceSessionWanted);
    }
    QVERIFY(rig.h.waitForCommand(rig.unit, CmdPing, rig.unit->commands().count(CmdPing) + 2));
    QCOMPARE(rig.h.recorder->count(QStringLiteral("setFinished false TraceMode")), 1);
}

// A chip that stops answering: tracing can be neither stopped nor started again, and
// the loop goes on serving requests on the controller, each within its own time-out.
void TestTraceSession::silentChipKeepsTheLoopServing()
{
    TraceRig rig;
    QVERIFY(rig.startTracing());
    ChipRule silence;
    silence.kind = ChipRule::Silence;
    silence.times = -1;
    rig.unit->chip().addRule(silence);
    const auto lutSwitches = [&](int from) {
        for (int i = from; i < from + 3; ++i) {
            rig.h.worker->requestLutOn();
            if (!rig.answered(QStringLiteral("setFinished true LutOn"), i) || !rig.unit->state().lutOn)
                return false;
            rig.h.worker->requestLutOff();
            if (!rig.answered(QStringLiteral("setFinished true LutOff"), i))
                return false;
        }
        return true;
    };
    QVERIFY(lutSwitches(1));
    rig.h.worker->requestTraceMode(false);
    QVERIFY(rig.answered(QStringLiteral("setFinished false TraceMode")));
    rig.h.worker->requestTraceMode(true);
    QVERIFY(rig.answered(QStringLiteral("setFinished false TraceMode"), 2));
    QVERIFY(!ostraPersistentHandle);
    QVERIFY(lutSwitches(4));
    QCOMPARE(rig.h.recorder->lines().filter(QStringLiteral("setFinished false ")),
             (QStringList{QStringLiteral("setFinished false TraceMode"), QStringLiteral("setFinished false TraceMode")}));
}

// Unplugged while tracing: the library's reader reads the gone unit once and ends,
// the worker drops the link, and on the replug the session opens again by itself, so
// traces and a setting work without the user asking for anything.
void TestTraceSession::unpluggedWhileTracingComesBack()
{
    TraceRig rig;
    CountingTransport* library = rig.countLibraryTransfers();
    QVERIFY(rig.startTracing());
    const auto goneReads = [&] { return library->inReads(nullptr, UsbErrorNoDevice); };

    const qint64 unplugged = rig.h.clock.steadyMs();
    rig.unit->unplug();
    // The bus is found empty a pass after the link is dropped. A reader that kept
    // reading the gone unit would pass the bound long before.
    QVERIFY(rig.h.waitFor([&] {
        return rig.h.recorder->count(QStringLiteral("connectionChange false 0")) == 1 || goneReads() > 1000;
    }));
    const qint64 away = rig.h.clock.steadyMs() - unplugged;
    QVERIFY2(goneReads() <= 1, qPrintable(QStringLiteral("%1 reads of the gone unit in %2 clock ms")
                                              .arg(goneReads()).arg(away)));
    QCOMPARE(rig.h.recorder->count(QStringLiteral("connectionChange false 1")), 1);
    QVERIFY(!ostraPersistentHandle);
    // The side word of trace lines went with the link.
    QCOMPARE(ostraDeviceType.load(), 0);

    // Back, answering as the other side: what was learnt of it before is not used.
    rig.unit->chip().setSide(2);
    rig.unit->clearLogs();
    rig.unit->plug();
    QVERIFY(rig.h.waitForCommand(rig.unit, CmdLibrarySessionOpen));
    QVERIFY(rig.h.waitFor([] { return ostraPersistentHandle != nullptr; }));
    QCOMPARE(rig.h.recorder->count(QStringLiteral("setFinished true TraceMode")), 1);

    rig.unit->chip().emitTrace(3, {QByteArray("\x05", 1)});
    QVERIFY(rig.h.waitFor([&] { return !rig.appLines.isEmpty(); }));
    QVERIFY2(rig.appLines.constFirst().contains(QLatin1String(" RX APP: ")), qPrintable(rig.appLines.constFirst()));
    const quint8 mode = 2;
    rig.h.worker->requestFanMode(&mode);
    QVERIFY(rig.answered(QStringLiteral("setFinished true FanMode")));
    QCOMPARE(rig.unit->state().fanMode, mode);
    QVERIFY(ostraPersistentHandle);
    QVERIFY(goneReads() <= 1);
}

// Replugged while tracing, and the session cannot be had again: the status log says
// why, the trace request is answered as failed, nothing is left open on the unit, and
// the worker goes back to its information pass instead of trying again at every pass.
void TestTraceSession::failedReopenEndsTracing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("line");
    const QString notTaken =
        QStringLiteral("Setting Status - Tracing stopped: Vantrel device did not take the trace level.\n");
    QTest::newRow("chip refuses the trace level") << "refuses" << notTaken;
    QTest::newRow("chip silent on the trace level") << "silent" << notTaken;
    QTest::newRow("library connection does not open")
        << "no open" << QStringLiteral("Setting Status - Tracing stopped: the trace session did not open again.\n");
}

void TestTraceSession::failedReopenEndsTracing()
{
    QFETCH(QString, fault);
    QFETCH(QString, line);

    TraceRig rig;
    QVERIFY(rig.startTracing());
    rig.unit->unplug();
    QVERIFY(rig.h.waitFor([&] { return rig.h.recorder->count(QStringLiteral("connectionChange false 0")) == 1; }));
    QVERIFY(!ostraPersistentHandle);
    if (fault == QLatin1String("no open")) {
        rig.opensFail.store(true);
    } else {
        ChipRule rule;
        rule.kind = fault == QLatin1String("refuses") ? ChipRule::Nack : ChipRule::Silence;
        rule.command = RadioApiId::TraceLevelSet;
        rule.times = -1;
        rig.unit->chip().addRule(rule);
    }
    rig.unit->clearLogs();
    rig.unit->plug();

    QVERIFY(rig.answered(QStringLiteral("setFinished false TraceMode")));
    QCOMPARE(rig.log.count(line), 1);
    QCOMPARE(rig.h.recorder->count(QStringLiteral("setFinished true TraceMode")), 1);
    QVERIFY(!ostraPersistentHandle);
    {
        QMutexLocker lock(rig.h.worker->sharedMutex());
        QVERIFY(!rig.h.worker->traceSessionWanted);
    }
    // The information pass runs again, and no pass asks for the session once more.
    const int opens = rig.unit->commands().count(CmdLibrarySessionOpen);
    QCOMPARE(opens, fault == QLatin1String("no open") ? 1 : 0);
    QVERIFY(rig.h.waitForCommand(rig.unit, CmdPing, rig.unit->commands().count(CmdPing) + 3));
    QCOMPARE(rig.unit->commands().count(CmdLibrarySessionOpen), opens);
    QCOMPARE(rig.unit->commands().count(CmdLibrarySessionClose), opens);
    QVERIFY(!rig.unit->state().sessionRelay);
    QVERIFY(!ostraPersistentHandle);
    QCOMPARE(rig.log.count(line), 1);
    QCOMPARE(rig.h.recorder->count(QStringLiteral("setFinished false TraceMode")), 1);
}

QTEST_MAIN(TestTraceSession)
#include "tst_tracesession.moc"
