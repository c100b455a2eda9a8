// The two wired registration exchanges, run by the worker on two simulated units
// that are both opened on their own handles, as the pairing run opens them.

#include "pyloids.h"
#include "pylomodels.h"
#include "workerharness.h"

#include <QtTest>

#include <atomic>

using namespace sim;

namespace {

constexpr quint32 LibraryTxSerial = 1856u * 100000u + 11;
constexpr quint32 LibraryRxSerial = 1857u * 100000u + 12;
constexpr quint32 ApiTxSerial = 986u * 100000u + 21;
constexpr quint32 ApiRxSerial = 987u * 100000u + 22;

const QString Succeeded = QStringLiteral("Wired Pairing: TX - RX Pairing Succeeded\n");
const QString Failed = QStringLiteral("Wired Pairing: TX - RX Pairing Failed\n");

// Scripted answers of command 116: a status, or one of these.
constexpr int LostPoll = -1;   // no answer at all
constexpr int EmptyPoll = -2;  // an answer without a status byte

QByteArray pattern(int size, int seed)
{
    QByteArray out;
    for (int i = 0; i < size; ++i)
        out.append(char((seed + i * 7) & 0xFF));
    return out;
}

QByteArray controllerPayload(const QByteArray& frame)
{
    return frame.mid(5, frame.size() - 7);
}

// Payloads of the controller frames of `command` the unit received.
QList<QByteArray> controllerPayloads(SimUnit* unit, int command)
{
    QList<QByteArray> out;
    for (const QByteArray& frame : unit->frames()) {
        if (quint8(frame.at(2)) == command)
            out << controllerPayload(frame);
    }
    return out;
}

// The data bytes of the radio API frames of `id` with `operation` (1 set, 2 get).
QList<QByteArray> apiData(SimUnit* unit, int id, int operation)
{
    QList<QByteArray> out;
    for (const QByteArray& frame : unit->radioFrames()) {
        if (quint8(frame.at(2)) != RadioApi)
            continue;
        const QByteArray payload = frame.mid(4, frame.size() - 5);
        if (payload.size() < 3 || quint8(payload.at(0)) != operation
            || (quint8(payload.at(1)) | (quint8(payload.at(2)) << 8)) != id)
            continue;
        out << payload.mid(3);
    }
    return out;
}

QByteArray requestBytes(SimUnit* unit, int id)
{
    QByteArray out;
    for (const QByteArray& data : apiData(unit, id, 2))
        out.append(data);
    return out;
}

RadioRule apiAnswer(int id, const QByteArray& value, int times = 1)
{
    RadioRule rule;
    rule.kind = RadioRule::Payload;
    rule.apiId = id;
    rule.payload = QByteArray(1, char(2)) + char(id & 0xFF) + char(id >> 8) + value;
    rule.times = times;
    return rule;
}

RadioRule apiNak(int id, int times)
{
    RadioRule rule;
    rule.kind = RadioRule::Nak;
    rule.apiId = id;
    rule.times = times;
    return rule;
}

void scriptStatuses(SimUnit* unit, const QList<int>& statuses)
{
    for (int status : statuses)
        unit->scriptRadio(RadioApi, apiAnswer(RadioApiId::WiredRegistrationStatusGet, QByteArray(1, char(status))));
}

void scriptPolls(SimUnit* unit, const QList<int>& answers)
{
    for (int answer : answers) {
        CommandRule rule;
        rule.times = 1;
        if (answer == LostPoll) {
            rule.kind = CommandRule::Silence;
        } else if (answer == EmptyPoll) {
            rule.kind = CommandRule::Data;
        } else {
            rule.kind = CommandRule::Status;
            rule.status = quint8(answer);
        }
        unit->script(CmdWiredPairPoll, rule);
    }
}

QString debugName(quint32 serial)
{
    QString name;
    modelNameForCode(int(serial / 100000u), name);
    return QLatin1Char('"') + name + QLatin1Char('"');
}

// The developer log, caught while a test runs; `onLine` may act on a line in the
// thread that wrote it.
struct DebugLog {
    static QMutex mutex;
    static QStringList lines;
    static std::function<void(const QString&)> onLine;
    static QtMessageHandler previous;

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        std::function<void(const QString&)> hook;
        {
            QMutexLocker lock(&mutex);
            lines << text;
            hook = onLine;
        }
        if (hook)
            hook(text);
        if (previous && type != QtDebugMsg)
            previous(type, context, text);
    }
    static QStringList take()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }
    static void reset(const std::function<void(const QString&)>& hook = {})
    {
        QMutexLocker lock(&mutex);
        lines.clear();
        onLine = hook;
    }
};
QMutex DebugLog::mutex;
QStringList DebugLog::lines;
std::function<void(const QString&)> DebugLog::onLine;
QtMessageHandler DebugLog::previous = nullptr;

// A worker beside a transmitter and a receiver, with no controller link of its
// own: the exchange reaches both units only through the handles it is given.
struct Couple {
    explicit Couple(quint32 txSerial, quint32 rxSerial, double speedup = 20.0)
        : h(speedup)
        , tx(h.bus.addController(txSerial))
        , rx(h.bus.addController(rxSerial))
    {
        QObject::connect(h.worker.get(), &PyloCommsThread::sendDebugOutput, h.worker.get(),
                         [this](const QString& line) {
                             QMutexLocker lock(&logMutex);
                             statusLog << line;
                         },
                         Qt::DirectConnection);
    }

    using Exchange = int (PyloCommsThread::*)(ConnectedDevice, ConnectedDevice);

    // Opens both units on the worker's thread and runs `exchange` on them.
    void start(Exchange exchange)
    {
        PyloCommsThread* w = h.worker.get();
        h.startRoutine([this, w, exchange] {
            std::vector<UsbDevice*> devices;
            h.bus.getDeviceList(devices);
            ConnectedDevice units[2];
            const quint32 serials[2] = {tx->state().serial, rx->state().serial};
            for (int i = 0; i < 2; ++i) {
                if (int(devices.size()) != 2 || h.bus.open(devices[size_t(i)], &units[i].handle) != 0
                    || h.bus.claimInterface(units[i].handle, 1) != 0)
                    return WorkerHarness::RoutineNotRun;
                units[i].serial = serials[i];
                units[i].model = int(serials[i] / 100000u);
            }
            const int result = (w->*exchange)(units[0], units[1]);
            endedAtMs.store(h.clock.steadyMs());
            for (ConnectedDevice& unit : units) {
                h.bus.releaseInterface(unit.handle, 1);
                h.bus.close(unit.handle);
            }
            return result;
        }, false);
    }

    int run(Exchange exchange)
    {
        start(exchange);
        if (!h.waitForRoutine(60000))
            return WorkerHarness::RoutineNotRun - 1;
        return h.routineResult();
    }

    QStringList log()
    {
        QMutexLocker lock(&logMutex);
        return statusLog;
    }

    WorkerHarness h;
    SimUnit* tx;
    SimUnit* rx;
    QMutex logMutex;
    QStringList statusLog;
    std::atomic<qint64> endedAtMs{-1};
};

} // namespace

class TestRegistration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { DebugLog::previous = qInstallMessageHandler(&DebugLog::handle); }
    void cleanupTestCase() { qInstallMessageHandler(DebugLog::previous); }
    void init() { DebugLog::reset(); }

    void controllerExchangePassesInfoBothWays();
    void controllerExchangePolls_data();
    void controllerExchangePolls();
    void apiExchangeFollowsTheStatuses_data();
    void apiExchangeFollowsTheStatuses();
    void apiExchangeStopsAtAFailedStart();
    void cancelWhileStatusReadsFailEndsBeforeTheThirdTry();
    void apiExchangeHasNoLimitButAStop();
    void stopEndsThePauseAfterPairing();
};

void TestRegistration::controllerExchangePassesInfoBothWays()
{
    Couple c(LibraryTxSerial, LibraryRxSerial);
    // Registration info of the largest size, and a short one.
    const QByteArray rxInfo = pattern(97, 3);
    const QByteArray txInfo = pattern(40, 101);
    CommandRule info;
    info.kind = CommandRule::Data;
    info.data = rxInfo;
    c.rx->script(CmdWiredPairGetData, info);
    info.data = txInfo;
    c.tx->script(CmdWiredPairGetData, info);
    scriptPolls(c.tx, {0, 0, 4});
    scriptPolls(c.rx, {4});

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByController), 0);

    // The receiver's info reaches the transmitter first, then the other way round.
    QCOMPARE(c.rx->commands(), (QList<int>{114, 115, 116}));
    QCOMPARE(c.tx->commands(), (QList<int>{115, 116, 116, 116, 114}));
    QCOMPARE(controllerPayloads(c.tx, CmdWiredPairSetData), QList<QByteArray>{rxInfo});
    QCOMPARE(controllerPayloads(c.rx, CmdWiredPairSetData), QList<QByteArray>{txInfo});
    QCOMPARE(c.log(), QStringList{Succeeded});
    QVERIFY(DebugLog::take().contains(debugName(LibraryRxSerial) + QStringLiteral("  Wired Registration Succeeded")));
}

void TestRegistration::controllerExchangePolls_data()
{
    QTest::addColumn<QList<int>>("txPolls");   // 116 answers of the first pass's target
    QTest::addColumn<int>("setStatus");        // 115 answer of the transmitter
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("statusLog");
    QTest::addColumn<int>("txPollCount");
    QTest::addColumn<QString>("debugText");    // a line the developer log must hold, for the transmitter

    const QList<int> running;  // every poll answers 0
    QTest::newRow("running ten times") << running << 0 << 1 << QStringList{Failed} << 10
                                       << " Wired Registration Failed";
    QTest::newRow("done at once") << QList<int>{4} << 0 << 0 << QStringList{Succeeded} << 1 << "";
    QTest::newRow("running, then done") << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 4} << 0 << 0
                                        << QStringList{Succeeded} << 10 << "";
    QTest::newRow("another status") << QList<int>{0, 7} << 0 << 1 << QStringList{Failed} << 2
                                    << " Wired Registration Failed";
    QTest::newRow("115 refused") << QList<int>{4} << 1 << 1 << QStringList{} << 0
                                 << " VQ_PLMX_API_CMD_WR_GET_INFO FAILED";
    QTest::newRow("lost poll tried again") << QList<int>{LostPoll, 4} << 0 << 0 << QStringList{Succeeded} << 2
                                           << " VQ_PLMX_API_CMD_WR_GET_INFO FAILED";
    // Lost and empty polls count too; out of polls a lost one ends quietly and an
    // empty one is a running answer.
    QList<int> lost, empty;
    for (int i = 0; i < 11; ++i) {
        lost << LostPoll;
        empty << EmptyPoll;
    }
    QTest::newRow("lost polls") << lost << 0 << 1 << QStringList{} << 11 << " VQ_PLMX_API_CMD_WR_GET_INFO FAILED";
    QTest::newRow("empty polls") << empty << 0 << 1 << QStringList{Failed} << 11 << " Wired Registration Failed";
}

void TestRegistration::controllerExchangePolls()
{
    QFETCH(QList<int>, txPolls);
    QFETCH(int, setStatus);
    QFETCH(int, result);
    QFETCH(QStringList, statusLog);
    QFETCH(int, txPollCount);
    QFETCH(QString, debugText);

    Couple c(LibraryTxSerial, LibraryRxSerial);
    CommandRule refused;
    refused.kind = CommandRule::Status;
    refused.status = quint8(setStatus);
    c.tx->script(CmdWiredPairSetData, refused);
    scriptPolls(c.tx, txPolls);
    scriptPolls(c.rx, {4});
    const qint64 startMs = c.h.clock.steadyMs();

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByController), result);

    QCOMPARE(c.tx->commands().count(CmdWiredPairPoll), txPollCount);
    QCOMPARE(c.log(), statusLog);
    // The second pass runs only after the first one is done.
    QCOMPARE(c.tx->commands().count(CmdWiredPairGetData), result == 0 ? 1 : 0);
    QCOMPARE(c.rx->commands().count(CmdWiredPairPoll), result == 0 ? 1 : 0);
    // 500 ms between polls of one pass.
    if (txPollCount > 1)
        QVERIFY(c.endedAtMs.load() - startMs >= (txPollCount - 1) * 500);
    const QStringList debug = DebugLog::take();
    if (!debugText.isEmpty())
        QVERIFY2(debug.contains(debugName(LibraryTxSerial) + QLatin1Char(' ') + debugText), qPrintable(debug.join('|')));
    // Model-name lines never reach the status log.
    for (const QString& line : c.log())
        QVERIFY(!line.startsWith(QLatin1Char('"')));
}

void TestRegistration::apiExchangeFollowsTheStatuses_data()
{
    QTest::addColumn<QList<int>>("rxStatuses");
    QTest::addColumn<QList<int>>("txStatuses");
    QTest::addColumn<int>("rxPacketNaks");     // failed 401 gets of the receiver first
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("statusLog");
    QTest::addColumn<int>("rxPolls");
    QTest::addColumn<int>("txPolls");
    QTest::addColumn<QByteArray>("rxPacketRequests");  // request bytes of the receiver's 401 gets
    QTest::addColumn<int>("txPacketSets");             // 402 sets on the transmitter, each the receiver's packet

    QTest::newRow("paired at once") << QList<int>{3} << QList<int>{} << 0 << 0 << QStringList{Succeeded} << 1
                                    << 0 << QByteArray() << 0;
    QTest::newRow("status 1 moves the polling back and forth")
        << QList<int>{1, 1, 3} << QList<int>{1, 12} << 0 << 0 << QStringList{Succeeded} << 3 << 2 << QByteArray()
        << 0;
    QTest::newRow("status 2: receiver's packet to the transmitter, transmitter next")
        << QList<int>{2} << QList<int>{3} << 0 << 0 << QStringList{Succeeded} << 1 << 1 << QByteArray(1, 0) << 1;
    QTest::newRow("status 2: a failed fetch repeated with request byte 1")
        << QList<int>{2} << QList<int>{3} << 1 << 0 << QStringList{Succeeded} << 1 << 1
        << QByteArray::fromHex("000001") << 1;
    QTest::newRow("status 2: three failed fetches")
        << QList<int>{2} << QList<int>{3} << 3 << 1 << QStringList{} << 1 << 0
        << QByteArray::fromHex("000001010101") << 0;
    QTest::newRow("status 6: the receiver's packet again, receiver next")
        << QList<int>{1, 3} << QList<int>{6} << 0 << 0 << QStringList{Succeeded} << 2 << 1 << QByteArray(1, 1) << 1;
    for (int failure : {0, 4, 5, 11})
        QTest::addRow("failure status %d", failure) << QList<int>{failure} << QList<int>{} << 0 << 1
                                                    << QStringList{Failed} << 1 << 0 << QByteArray() << 0;
}

void TestRegistration::apiExchangeFollowsTheStatuses()
{
    QFETCH(QList<int>, rxStatuses);
    QFETCH(QList<int>, txStatuses);
    QFETCH(int, rxPacketNaks);
    QFETCH(int, result);
    QFETCH(QStringList, statusLog);
    QFETCH(int, rxPolls);
    QFETCH(int, txPolls);
    QFETCH(QByteArray, rxPacketRequests);
    QFETCH(int, txPacketSets);

    Couple c(ApiTxSerial, ApiRxSerial);
    // Packets as long as the simulated radio answers in one IN transfer, each unit's its own.
    const QByteArray rxPacket = pattern(115, 5);
    const QByteArray txPacket = pattern(115, 77);
    scriptStatuses(c.rx, rxStatuses);
    scriptStatuses(c.tx, txStatuses);
    if (rxPacketNaks > 0)
        c.rx->scriptRadio(RadioApi, apiNak(RadioApiId::WiredRegistrationPacketGet, rxPacketNaks * 2));
    c.rx->scriptRadio(RadioApi, apiAnswer(RadioApiId::WiredRegistrationPacketGet, rxPacket, -1));
    c.tx->scriptRadio(RadioApi, apiAnswer(RadioApiId::WiredRegistrationPacketGet, txPacket, -1));

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByApi), result);

    QCOMPARE(c.log(), statusLog);
    QCOMPARE(apiData(c.rx, RadioApiId::WiredRegistrationStart, 1).size(), 1);
    QCOMPARE(apiData(c.tx, RadioApiId::WiredRegistrationStart, 1).size(), 1);
    QCOMPARE(apiData(c.rx, RadioApiId::WiredRegistrationStatusGet, 2).size(), rxPolls);
    QCOMPARE(apiData(c.tx, RadioApiId::WiredRegistrationStatusGet, 2).size(), txPolls);
    QCOMPARE(requestBytes(c.rx, RadioApiId::WiredRegistrationPacketGet), rxPacketRequests);
    // The transmitter's packet is never asked for here, and nothing is written to the receiver.
    QCOMPARE(apiData(c.tx, RadioApiId::WiredRegistrationPacketGet, 2).size(), 0);
    QCOMPARE(apiData(c.rx, RadioApiId::WiredRegistrationPacketSet, 1).size(), 0);
    QCOMPARE(apiData(c.tx, RadioApiId::WiredRegistrationPacketSet, 1),
             QList<QByteArray>() << QList<QByteArray>::fromVector(QVector<QByteArray>(txPacketSets, rxPacket)));
    // Every radio exchange on each unit's own controller is bracketed by 49 and 50.
    for (SimUnit* unit : {c.tx, c.rx}) {
        QCOMPARE(unit->commands().count(CmdPassThroughOn), unit->commands().count(CmdPassThroughOff));
        QVERIFY(!unit->state().passThrough);
    }
}

void TestRegistration::apiExchangeStopsAtAFailedStart()
{
    Couple c(ApiTxSerial, ApiRxSerial);
    c.rx->scriptRadio(RadioApi, apiNak(RadioApiId::WiredRegistrationStart, -1));

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByApi), 1);

    // The receiver is started first; the transmitter then hears nothing.
    QCOMPARE(apiData(c.rx, RadioApiId::WiredRegistrationStart, 1).size(), 2);
    QVERIFY(c.tx->commands().isEmpty());
    QCOMPARE(c.log(), QStringList());
    QVERIFY(DebugLog::take().contains(debugName(ApiRxSerial) + QStringLiteral("  VQ_PLMX_API_CMD_WR_START FAILED")));
}

void TestRegistration::cancelWhileStatusReadsFailEndsBeforeTheThirdTry()
{
    Couple c(ApiTxSerial, ApiRxSerial);
    c.rx->scriptRadio(RadioApi, apiNak(RadioApiId::WiredRegistrationStatusGet, -1));
    // The user cancels when the second status read has failed.
    const QString statusFailed = debugName(ApiRxSerial) + QStringLiteral("  VQ_PLMX_API_CMD_WR_GET_STATUS FAILED");
    PyloCommsThread* w = c.h.worker.get();
    std::atomic<int> failures{0};
    DebugLog::reset([&](const QString& line) {
        if (line == statusFailed && ++failures == 2)
            w->cancelWiredPairing();
    });

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByApi), 1);
    DebugLog::reset();

    // Two reads of two tries each; the third read never starts.
    QCOMPARE(apiData(c.rx, RadioApiId::WiredRegistrationStatusGet, 2).size(), 4);
    QVERIFY(apiData(c.tx, RadioApiId::WiredRegistrationStatusGet, 2).isEmpty());
    QCOMPARE(c.log(), QStringList());
}

void TestRegistration::apiExchangeHasNoLimitButAStop()
{
    Couple c(ApiTxSerial, ApiRxSerial);
    // Neither unit ever reaches a final status.
    c.rx->scriptRadio(RadioApi, apiAnswer(RadioApiId::WiredRegistrationStatusGet, QByteArray(1, char(1)), -1));
    c.tx->scriptRadio(RadioApi, apiAnswer(RadioApiId::WiredRegistrationStatusGet, QByteArray(1, char(7)), -1));
    c.start(&PyloCommsThread::wiredRegistrationByApi);

    QVERIFY(c.h.waitFor([&] { return apiData(c.tx, RadioApiId::WiredRegistrationStatusGet, 2).size() >= 40; }, 60000));
    QVERIFY(!c.h.waitForRoutine(0));
    c.h.worker->stopThread();
    QVERIFY(c.h.waitForRoutine());
    QCOMPARE(c.h.routineResult(), 1);
    QCOMPARE(c.log(), QStringList());
}

void TestRegistration::stopEndsThePauseAfterPairing()
{
    // Real time: the 3000 ms pause after pairing is not shortened by the clock.
    Couple c(ApiTxSerial, ApiRxSerial, 1.0);
    scriptStatuses(c.rx, {3});
    std::atomic<qint64> pairedAtMs{-1};
    PyloCommsThread* w = c.h.worker.get();
    QObject::connect(w, &PyloCommsThread::sendDebugOutput, w, [&, w](const QString&) {
        pairedAtMs.store(c.h.clock.steadyMs());
        w->stopThread();
    }, Qt::DirectConnection);

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByApi), 0);

    QVERIFY(pairedAtMs.load() >= 0);
    QVERIFY2(c.endedAtMs.load() - pairedAtMs.load() < 1500,
             qPrintable(QString::number(c.endedAtMs.load() - pairedAtMs.load())));
    QCOMPARE(c.log(), QStringList{Succeeded});
}

QTEST_GUILESS_MAIN(TestRegistration)
#include "tst_registration.moc"
