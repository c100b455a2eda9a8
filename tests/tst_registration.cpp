// The two wired registration exchanges, run by the worker on two simulated units
// that are both opened on their own handles, as the pairing run opens them.

#include "pyloids.h"
#include "pylomodels.h"
#include "workerharness.h"

#include <QLoggingCategory>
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

RadioRule apiNak(int id, int times)
{
    RadioRule rule;
    rule.kind = RadioRule::Nak;
    rule.apiId = id;
    rule.times = times;
    return rule;
}

// What the unit's radio answers to 403 (the last one repeating) and 401.
void setRegistration(SimUnit* unit, const QList<int>& statuses, const QByteArray& packet = {})
{
    RadioState state = unit->radioState();
    state.registrationStatuses.clear();
    for (int status : statuses)
        state.registrationStatuses << quint8(status);
    if (!packet.isEmpty())
        state.registrationPackets = {packet};
    unit->setRadioState(state);
}

// Answers of command 116 in order, then "done": a status, or a lost or empty poll.
void setPolls(SimUnit* unit, const QList<int>& answers)
{
    ControllerState state = unit->state();
    state.registrationStatuses.clear();
    unit->setState(state);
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

// Clock times at which the unit's radio received the frames of API `id` with `operation`.
QList<qint64> apiTimes(SimUnit* unit, int id, int operation)
{
    QList<qint64> out;
    const QList<QByteArray> frames = unit->radioFrames();
    const QList<qint64> times = unit->radioFrameTimes();
    for (int i = 0; i < frames.size() && i < times.size(); ++i) {
        const QByteArray payload = frames[i].mid(4, frames[i].size() - 5);
        if (quint8(frames[i].at(2)) == RadioApi && payload.size() >= 3 && quint8(payload.at(0)) == operation
            && (quint8(payload.at(1)) | (quint8(payload.at(2)) << 8)) == id)
            out << times[i];
    }
    return out;
}

// Which unit was asked for its status, in time order: "R" or "T" per read.
QString pollOrder(SimUnit* tx, SimUnit* rx)
{
    QMultiMap<qint64, QChar> reads;
    for (qint64 t : apiTimes(rx, RadioApiId::WiredRegistrationStatusGet, 2))
        reads.insert(t, QLatin1Char('R'));
    for (qint64 t : apiTimes(tx, RadioApiId::WiredRegistrationStatusGet, 2))
        reads.insert(t, QLatin1Char('T'));
    QString out;
    for (QChar c : reads)
        out += c;
    return out;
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
            h.bus.freeDeviceList(devices);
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
    void initTestCase()
    {
        DebugLog::previous = qInstallMessageHandler(&DebugLog::handle);
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    }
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
    ControllerState state = c.rx->state();
    state.registrationInfo = rxInfo;
    state.registrationStatuses = {4};
    c.rx->setState(state);
    state = c.tx->state();
    state.registrationInfo = txInfo;
    state.registrationStatuses = {0, 0, 4};
    c.tx->setState(state);

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByController), 0);

    // The receiver's info reaches the transmitter first, then the other way round.
    QCOMPARE(c.rx->commands(), (QList<int>{114, 115, 116}));
    QCOMPARE(c.tx->commands(), (QList<int>{115, 116, 116, 116, 114}));
    QCOMPARE(c.tx->state().registrationInfoReceived, QList<QByteArray>{rxInfo});
    QCOMPARE(c.rx->state().registrationInfoReceived, QList<QByteArray>{txInfo});
    QCOMPARE(c.log(), QStringList{Succeeded});
    QVERIFY(DebugLog::take().contains(debugName(LibraryRxSerial) + QStringLiteral("  Wired Registration Succeeded")));
}

void TestRegistration::controllerExchangePolls_data()
{
    QTest::addColumn<QList<int>>("txPolls");   // 116 answers of the first pass's target, then 4
    QTest::addColumn<int>("acceptStatus");     // its 115 answer
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("statusLog");
    QTest::addColumn<int>("txPollCount");
    QTest::addColumn<QString>("debugText");    // a line the developer log holds, naming the transmitter

    QList<int> running, lost, empty;
    for (int i = 0; i < 11; ++i) {
        running << 0;
        lost << LostPoll;
        empty << EmptyPoll;
    }
    QTest::newRow("running ten times") << running << 0 << 1 << QStringList{Failed} << 10
                                       << " Wired Registration Failed";
    QTest::newRow("done at once") << QList<int>{4} << 0 << 0 << QStringList{Succeeded} << 1 << "";
    QTest::newRow("running nine times, then done") << running.mid(0, 9) << 0 << 0 << QStringList{Succeeded} << 10
                                                   << "";
    QTest::newRow("another status") << QList<int>{0, 7} << 0 << 1 << QStringList{Failed} << 2
                                    << " Wired Registration Failed";
    QTest::newRow("115 refused") << QList<int>{} << 1 << 1 << QStringList{} << 0
                                 << " VQ_PLMX_API_CMD_WR_GET_INFO FAILED";
    QTest::newRow("lost poll tried again") << QList<int>{LostPoll} << 0 << 0 << QStringList{Succeeded} << 2
                                           << " VQ_PLMX_API_CMD_WR_GET_INFO FAILED";
    // Lost and empty polls count too; out of polls a lost one ends quietly and an
    // empty one is a running answer.
    QTest::newRow("lost polls") << lost << 0 << 1 << QStringList{} << 11 << " VQ_PLMX_API_CMD_WR_GET_INFO FAILED";
    QTest::newRow("empty polls") << empty << 0 << 1 << QStringList{Failed} << 11 << " Wired Registration Failed";
}

void TestRegistration::controllerExchangePolls()
{
    QFETCH(QList<int>, txPolls);
    QFETCH(int, acceptStatus);
    QFETCH(int, result);
    QFETCH(QStringList, statusLog);
    QFETCH(int, txPollCount);
    QFETCH(QString, debugText);

    Couple c(LibraryTxSerial, LibraryRxSerial);
    ControllerState state = c.tx->state();
    state.registrationAcceptStatus = quint8(acceptStatus);
    c.tx->setState(state);
    setPolls(c.tx, txPolls);

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByController), result);

    QCOMPARE(c.tx->commands().count(CmdWiredPairPoll), txPollCount);
    QCOMPARE(c.log(), statusLog);
    // The second pass runs only after the first one is done.
    QCOMPARE(c.tx->commands().count(CmdWiredPairGetData), result == 0 ? 1 : 0);
    QCOMPARE(c.rx->commands().count(CmdWiredPairPoll), result == 0 ? 1 : 0);
    // 500 ms between polls of one pass.
    QList<qint64> polls;
    for (int i = 0; i < c.tx->commands().size(); ++i) {
        if (c.tx->commands().at(i) == CmdWiredPairPoll)
            polls << c.tx->frameTimes().at(i);
    }
    for (int i = 1; i < polls.size(); ++i)
        QVERIFY(polls[i] - polls[i - 1] >= 500);
    const QStringList debug = DebugLog::take();
    if (!debugText.isEmpty())
        QVERIFY2(debug.contains(debugName(LibraryTxSerial) + QLatin1Char(' ') + debugText), qPrintable(debug.join('|')));
    // Model-name lines never reach the status log.
    for (const QString& line : c.log())
        QVERIFY(!line.startsWith(QLatin1Char('"')));
}

void TestRegistration::apiExchangeFollowsTheStatuses_data()
{
    QTest::addColumn<QList<int>>("rxStatuses");  // 403 answers, the last one repeating
    QTest::addColumn<QList<int>>("txStatuses");
    QTest::addColumn<int>("rxPacketNaks");       // failed 401 gets of the receiver first
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("statusLog");
    QTest::addColumn<QString>("polls");                // units asked for their status, in order
    QTest::addColumn<QByteArray>("rxPacketRequests");  // request bytes of every 401 the receiver got
    QTest::addColumn<int>("txPacketSets");             // 402 sets on the transmitter, each the receiver's packet

    QTest::newRow("paired at once") << QList<int>{3} << QList<int>{0} << 0 << 0 << QStringList{Succeeded} << "R"
                                    << QByteArray() << 0;
    QTest::newRow("status 1 moves the polling back and forth")
        << QList<int>{1, 1, 3} << QList<int>{1, 12} << 0 << 0 << QStringList{Succeeded} << "RTRTR" << QByteArray()
        << 0;
    QTest::newRow("status 2: receiver's packet to the transmitter, transmitter next")
        << QList<int>{2} << QList<int>{3} << 0 << 0 << QStringList{Succeeded} << "RT" << QByteArray(1, 0) << 1;
    QTest::newRow("status 2: a failed fetch repeated with request byte 1")
        << QList<int>{2} << QList<int>{3} << 1 << 0 << QStringList{Succeeded} << "RT"
        << QByteArray::fromHex("000001") << 1;
    QTest::newRow("status 2: three failed fetches")
        << QList<int>{2} << QList<int>{3} << 3 << 1 << QStringList{} << "R"
        << QByteArray::fromHex("000001010101") << 0;
    QTest::newRow("status 6: the receiver's packet again, receiver next")
        << QList<int>{1, 3} << QList<int>{6} << 0 << 0 << QStringList{Succeeded} << "RTR" << QByteArray(1, 1) << 1;
    for (int failure : {0, 4, 5, 11})
        QTest::addRow("failure status %d", failure) << QList<int>{failure} << QList<int>{3} << 0 << 1
                                                    << QStringList{Failed} << "R" << QByteArray() << 0;
}

void TestRegistration::apiExchangeFollowsTheStatuses()
{
    QFETCH(QList<int>, rxStatuses);
    QFETCH(QList<int>, txStatuses);
    QFETCH(int, rxPacketNaks);
    QFETCH(int, result);
    QFETCH(QStringList, statusLog);
    QFETCH(QString, polls);
    QFETCH(QByteArray, rxPacketRequests);
    QFETCH(int, txPacketSets);

    Couple c(ApiTxSerial, ApiRxSerial);
    // Packets as long as the simulated radio answers in one IN transfer, each unit's its own.
    const QByteArray rxPacket = pattern(115, 5);
    const QByteArray txPacket = pattern(115, 77);
    setRegistration(c.rx, rxStatuses, rxPacket);
    setRegistration(c.tx, txStatuses, txPacket);
    if (rxPacketNaks > 0)
        c.rx->scriptRadio(RadioApi, apiNak(RadioApiId::WiredRegistrationPacketGet, rxPacketNaks * 2));

    QCOMPARE(c.run(&PyloCommsThread::wiredRegistrationByApi), result);

    QCOMPARE(c.log(), statusLog);
    QCOMPARE(pollOrder(c.tx, c.rx), polls);
    QCOMPARE(requestBytes(c.rx, RadioApiId::WiredRegistrationPacketGet), rxPacketRequests);
    // The transmitter's packet is never asked for here, and nothing is written to the receiver.
    QVERIFY(c.tx->radioState().packetRequests.isEmpty());
    QVERIFY(c.rx->radioState().packetsReceived.isEmpty());
    QCOMPARE(c.tx->radioState().packetsReceived,
             QList<QByteArray>::fromVector(QVector<QByteArray>(txPacketSets, rxPacket)));

    // Receiver started first, each start followed by 1000 ms, each status read by 100 ms.
    const QList<qint64> rxStart = apiTimes(c.rx, RadioApiId::WiredRegistrationStart, 1);
    const QList<qint64> txStart = apiTimes(c.tx, RadioApiId::WiredRegistrationStart, 1);
    QCOMPARE(rxStart.size(), 1);
    QCOMPARE(txStart.size(), 1);
    QVERIFY(txStart[0] - rxStart[0] >= 1000);
    QList<qint64> reads = apiTimes(c.rx, RadioApiId::WiredRegistrationStatusGet, 2)
        + apiTimes(c.tx, RadioApiId::WiredRegistrationStatusGet, 2);
    std::sort(reads.begin(), reads.end());
    QVERIFY(reads.first() - txStart[0] >= 1000);
    for (int i = 1; i < reads.size(); ++i)
        QVERIFY(reads[i] - reads[i - 1] >= 100);
    // 3000 ms after pairing, 1000 ms after a failure status.
    if (statusLog == QStringList{Succeeded})
        QVERIFY(c.endedAtMs.load() - reads.last() >= 3100);
    if (statusLog == QStringList{Failed})
        QVERIFY(c.endedAtMs.load() - reads.last() >= 1100);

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
    QCOMPARE(apiTimes(c.rx, RadioApiId::WiredRegistrationStart, 1).size(), 2);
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
    QCOMPARE(apiTimes(c.rx, RadioApiId::WiredRegistrationStatusGet, 2).size(), 4);
    QVERIFY(apiTimes(c.tx, RadioApiId::WiredRegistrationStatusGet, 2).isEmpty());
    QCOMPARE(c.log(), QStringList());
}

void TestRegistration::apiExchangeHasNoLimitButAStop()
{
    Couple c(ApiTxSerial, ApiRxSerial);
    // Neither unit ever reaches a final status.
    setRegistration(c.rx, {1});
    setRegistration(c.tx, {7});
    c.start(&PyloCommsThread::wiredRegistrationByApi);

    QVERIFY(c.h.waitFor([&] { return c.tx->radioState().statusReads >= 40; }, 60000));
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
    setRegistration(c.rx, {3});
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
