// Wired pairing in the worker: the set check, the scan of the attached controllers,
// the watch and its end, and the pairing run with its retries and clean-up commands.

#include "linklibrary.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "radioframe.h"
#include "reallibrary.h"
#include "wiredpairing.h"
#include "workerharness.h"

#include <QtTest>

#include <atomic>

using namespace sim;

// Runs the worker's wired pairing against simulated controllers and compares the report lines, the
// bus calls and the commands that each unit or chip received. The set check is tested alone on
// hand-made lists, with a callback that answers the side. The worker tests build a harness and a
// shared pairing list and attach units. They then either start the worker and send it mode
// requests, or run a routine that calls the scan or one pairing pass directly. The worker changes
// the list, so live reads take its shared mutex, and routines copy the list into a Seen before
// their end empties it.
Q_DECLARE_METATYPE(QList<ConnectedDevice>)

namespace {

// The two ids go to the direct calls of the scan; the tests that start the worker normally leave
// the search to it.
constexpr quint16 Vendor = 0x03EB;
constexpr quint16 Product = 0x2FDE;

// The serial is the one value that carries the model to a simulated unit, so it is built from it:
// model 986 with n 1 gives 98600001. Keep n below 100000, or the serial runs into those of the
// next model.
quint32 serialOf(int model, int n) { return quint32(model) * 100000u + quint32(n); }

// A listed unit for the headless check; its side comes from `sides`.
ConnectedDevice unit(int model, quint32 serial, int region = 10, QList<int> version = {3, 52, 0})
{
    ConnectedDevice d;
    d.model = model;
    d.serial = serial;
    d.region = region;
    // value() gives 0 past the end, so a version list with fewer than three parts is padded
    // instead of asserting.
    for (int i = 0; i < 3; ++i)
        d.radioVersion[i] = quint8(version.value(i));
    return d;
}

// List order is kept, so comparing the result also tests where each unit stands in the list.
QList<quint32> serials(const QList<ConnectedDevice>& list)
{
    QList<quint32> out;
    for (const ConnectedDevice& d : list)
        out << d.serial;
    return out;
}

// The worker's pairing lines and reports, in the order the window would get them.
class PairingLog : public QObject
{
public:
    // Both connections use this object as context. Signals from the worker's thread are therefore
    // queued and handled in the test's thread, in the order they were emitted. The lines need no
    // lock, but they grow only while the test processes events, so a test has to wait for a line
    // before it looks at it.
    explicit PairingLog(PyloCommsThread* worker)
    {
        // Other debug output is dropped here, so tests can compare neighbouring lines exactly.
        // Marks that a test sends itself must begin with the same words to get through.
        connect(worker, &PyloCommsThread::sendDebugOutput, this, [this](const QString& line) {
            if (line.startsWith(QLatin1String("Wired Pairing")))
                lines << line;
        });
        // A status becomes index, active flag and code: -1, false and 2 are logged as "-1 false
        // 2". Index -1 is used for the whole set, other indexes are places in the pairing list.
        connect(worker, &PyloCommsThread::wiredPairingStatus, this, [this](int index, bool active, int code) {
            lines << QStringLiteral("%1 %2 %3").arg(index).arg(active ? "true" : "false").arg(code);
        });
    }
    // Matches whole lines, so the line break that ends the worker's own messages has to be part of
    // the text asked for.
    int count(const QString& line) const { return lines.count(line); }
    // The lines before the routine's end released everything.
    QStringList beforeEnd() const { return lines.mid(0, lines.indexOf(EndMark)); }
    QStringList lines;
    // Sent through the worker's debug signal, so it lands behind everything the routine reported.
    // Until it has arrived, beforeEnd() returns all lines, because indexOf() gives -1 and mid(0,
    // -1) takes the whole list; wait for the mark first.
    static constexpr const char* EndMark = "Wired Pairing test: routine done";
};

// What a routine left behind, taken before its end drops the link and empties the list.
struct Seen {
    QList<ConnectedDevice> list;
    // Each entry starts with the unit's place in the order it was added to the bus, so "1 close"
    // is about the second unit.
    QStringList calls;
    // The bus logs an unsuccessful call with " failed" behind it. Adding both forms counts
    // attempts, while calls.count() alone counts the calls that succeeded.
    int count(const QString& call) const
    {
        return calls.count(call) + calls.count(call + QStringLiteral(" failed"));
    }
};

// Has to be the last look inside a routine, before it returns. It runs where the worker changes
// the list, so it copies without the mutex.
void takeSeen(WorkerHarness& h, const QList<ConnectedDevice>& list, Seen& seen)
{
    seen.list = list;
    seen.calls = h.bus.calls();
    // Emitted after both copies, so a test that has received the mark can read them.
    emit h.worker->sendDebugOutput(QString::fromLatin1(PairingLog::EndMark));
}

// A clock for the library alone on which waits never run down: one ends only when
// its event comes or it is aborted. Once thawed, every wait has run out.
class FrozenClock final : public Clock
{
public:
    // Time stands at 0 until the thaw and then jumps to 2^40 ms, past the end of any ordinary wait
    // that was reckoned from 0.
    qint64 steadyMs() const override { return m_thawed.load() ? ThawedMs : 0; }
    qint64 utcSeconds() const override { return Clock::system()->utcSeconds(); }
    void sleepMs(qint64) override {}
    // True means that the time has not run out, so the caller looks at its condition again and
    // waits on. The real wait is cut into slices of 10 ms so that a thaw is noticed even when
    // nobody wakes the condition.
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64) override
    {
        if (m_thawed.load())
            return false;
        condition.wait(&mutex, 10);
        return true;
    }
    // Called from the test's thread while the library waits in another, hence the atomic flag.
    void thaw() { m_thawed.store(true); }

private:
    static constexpr qint64 ThawedMs = qint64(1) << 40;
    std::atomic<bool> m_thawed{false};
};

// A library unit whose chip answers its side, region (api 87) and version.
SimUnit* libraryUnit(WorkerHarness& h, int model, int n, int side, int region = 10,
                     const QByteArray& version = QByteArray::fromHex("04010900"))
{
    SimUnit* u = h.bus.addController(serialOf(model, n));
    u->chip().setSide(side);
    // The region is answered as a single byte, so region 14 becomes 0x0E and values above 255 do
    // not fit.
    u->chip().setValue(87, QByteArray(1, char(region)));
    // The bytes 04 01 09 are listed as version 4.1.9.
    u->chip().setMrnVersion(version);
    // The chip has to share the harness clock, because tests subtract its command times from the
    // frame times of its unit.
    u->chip().setClock(&h.clock);
    return u;
}

// The counterpart of libraryUnit() for units whose region and version come from the radio API. The
// default version 3.52.1 lies above the lowest that the set check accepts, 3.51.3.
SimUnit* apiUnit(WorkerHarness& h, int model, int n, int region = 10, QList<int> version = {3, 52, 1})
{
    SimUnit* u = h.bus.addController(serialOf(model, n));
    // The state is copied, changed and set back whole, so the fields not named here keep their
    // values.
    RadioState radio = u->radioState();
    radio.api[87] = QByteArray(1, char(region));
    for (int i = 0; i < 3; ++i)
        radio.version[i] = quint8(version.value(i));
    u->setRadioState(radio);
    return u;
}

// Calls on the bus, whether they succeeded or not.
int callCount(WorkerHarness& h, const QString& call)
{
    // Reads the bus log as it stands now, unlike Seen::count(), which works on the copy taken
    // inside a routine. Failed calls count too, which lets a test wait for a claim that is
    // refused.
    int n = 0;
    for (const QString& line : h.bus.calls()) {
        if (line == call || line == call + QStringLiteral(" failed"))
            ++n;
    }
    return n;
}

// The copy is made before the lock goes out of scope, so the caller can look at it while the
// worker goes on changing the list.
QList<ConnectedDevice> listed(WorkerHarness& h, QList<ConnectedDevice>& list)
{
    QMutexLocker lock(h.worker->sharedMutex());
    return list;
}

} // namespace

// Qt Test runs the slots in the order declared, and each _data() slot supplies the rows for the
// slot of the same name. Every test builds its own harness, units and list, so none depends on
// what another left behind.
class TestWiredPairing : public QObject
{
    Q_OBJECT

private slots:
    void rangeTable();
    void setCheck_data();
    void setCheck();
    void transmitterMovesToTheFront();

    void watchListsAndDropsUnits();
    void lostLinkReleasesExtraUnits();
    void oneRunPerRequest_data();
    void oneRunPerRequest();
    void modeEndsWithTheLink_data();
    void modeEndsWithTheLink();
    void scanSkipsUnitsItCannotRead_data();
    void scanSkipsUnitsItCannotRead();
    void replugReplacesTheEntry();
    void libraryUnitOnItsOwnHandle_data();
    void libraryUnitOnItsOwnHandle();
    void extraUnitsReachTheirOwnChips_data();
    void extraUnitsReachTheirOwnChips();
    void stopEndsAnExtraUnitsLibraryWait();

    void receiverPairsOnItsThirdAttempt_data();
    void receiverPairsOnItsThirdAttempt();
    void thirdFailureEndsTheRun();
    void libraryRunPassesTheTransmitterCode_data();
    void libraryRunPassesTheTransmitterCode();
    void cancelEndsTheRun();
    void stopEndsTheLongPause();
};

void TestWiredPairing::rangeTable()
{
    // Rows as the ranges are sold; a few cells that matter to the check.
    QCOMPARE(wiredPairingRangeTable[0][15], 1807);
    QCOMPARE(wiredPairingRangeTable[1][9], 1967);
    // Row 1 has a model in cell 9 and 0 in cell 10, so code that walks a row has to expect cells
    // without a model.
    QCOMPARE(wiredPairingRangeTable[1][10], 0);
    QCOMPARE(wiredPairingRangeTable[3][3], 1954);
    QCOMPARE(wiredPairingRangeTable[15][8], 2222);
    QCOMPARE(wiredPairingRangeRow(2139), 4);
    QCOMPARE(wiredPairingRangeRow(2238), 15);
    QCOMPARE(wiredPairingRangeRow(1857), 12);
    // A model found in no row gives row 0, which is also a real row with models in it. The result
    // alone does not tell a miss from a hit.
    QCOMPARE(wiredPairingRangeRow(4242), 0);
}

void TestWiredPairing::setCheck_data()
{
    QTest::addColumn<QList<ConnectedDevice>>("devices");
    QTest::addColumn<QList<int>>("transmitters");  // indexes the side callback calls transmitters
    // The codes: 0 passes, 1 is more than five units, 2 a second transmitter, 3 a receiver outside
    // the transmitter's range, 4 a differing region and 5 a radio version that is too old.
    QTest::addColumn<int>("code");
    // The serial expected in front after the check, which may reorder the list. It is not compared
    // when the list is empty.
    QTest::addColumn<quint32>("first");

    const quint32 tx = serialOf(986, 1);
    const ConnectedDevice apiTx = unit(986, tx);
    const ConnectedDevice apiRx = unit(987, serialOf(987, 2));

    // One transmitter and five receivers make six, one above the limit; the next row cuts the same
    // list to five and passes.
    QList<ConnectedDevice> six{apiTx};
    for (int i = 0; i < 5; ++i)
        six << unit(987, serialOf(987, 10 + i));
    QTest::newRow("six units") << six << QList<int>{0} << 1 << tx;
    QTest::newRow("five units") << six.mid(0, 5) << QList<int>{0} << 0 << tx;
    // The transmitters sit at 1 and 2. The first one found, model 996, is expected in front even
    // though the check fails.
    QTest::newRow("two transmitters")
        << QList<ConnectedDevice>{apiRx, unit(996, serialOf(996, 3)), apiTx} << QList<int>{1, 2} << 2
        << serialOf(996, 3);

    // A 2139 transmitter sits in row 4; row 3's receivers go with every range.
    const QList<int> accepted{2101, 2102, 2112, 2122, 2202, 2212, 2222, 2139, 2239, 953, 954, 1953, 1954};
    // Version 0.0.0 would give code 5 on a radio-API unit, so the rows that pass with this
    // transmitter also show that its version is not tested.
    const ConnectedDevice libTx = unit(2139, serialOf(2139, 1), 10, {0, 0, 0});
    for (int model : accepted) {
        QTest::newRow(qPrintable(QStringLiteral("2139 with %1").arg(model)))
            << QList<ConnectedDevice>{libTx, unit(model, serialOf(model, 2), 10, {3, 52, 0})}
            << QList<int>{0} << 0 << libTx.serial;
    }
    // The unit that does not fit stands last, behind a 2102 that does, so a check that stopped at
    // the first good receiver would fail these rows.
    for (int model : {2111, 2522, 986, 1856}) {
        QTest::newRow(qPrintable(QStringLiteral("2139 with %1").arg(model)))
            << QList<ConnectedDevice>{libTx, unit(2102, serialOf(2102, 3)), unit(model, serialOf(model, 2))}
            << QList<int>{0} << 3 << libTx.serial;
    }

    QTest::newRow("radio-API receiver in another region")
        << QList<ConnectedDevice>{apiTx, unit(997, serialOf(997, 2), 11)} << QList<int>{0} << 4 << tx;
    // The same difference as in the row before, 10 against 11, passes here: the region is compared
    // for radio-API receivers and not for library ones.
    QTest::newRow("library receiver in another region")
        << QList<ConnectedDevice>{libTx, unit(2102, serialOf(2102, 2), 11, {0, 0, 0})} << QList<int>{0} << 0
        << libTx.serial;

    // The parts are compared from the left, and 3.51.3 is the lowest version that passes. So
    // 3.50.9 fails although 9 is more than 3, 2.99.99 fails on its first part, and 4.0.0 passes on
    // it.
    const QList<QPair<QList<int>, int>> versions{
        {{3, 51, 2}, 5}, {{3, 51, 3}, 0}, {{3, 50, 9}, 5}, {{4, 0, 0}, 0}, {{3, 52, 0}, 0}, {{2, 99, 99}, 5}};
    // Each version is tried once on the receiver and once on the transmitter. The other unit keeps
    // 3.52.0, which passes, so the code can come only from the version under test.
    for (const auto& v : versions) {
        const QString name = QStringLiteral("%1.%2.%3").arg(v.first[0]).arg(v.first[1]).arg(v.first[2]);
        QTest::newRow(qPrintable(QStringLiteral("receiver radio ") + name))
            << QList<ConnectedDevice>{apiTx, unit(987, serialOf(987, 2), 10, v.first)} << QList<int>{0}
            << v.second << tx;
        QTest::newRow(qPrintable(QStringLiteral("transmitter radio ") + name))
            << QList<ConnectedDevice>{unit(986, tx, 10, v.first), apiRx} << QList<int>{0} << v.second << tx;
    }
    QTest::newRow("library units' radio never tested")
        << QList<ConnectedDevice>{libTx, unit(2102, serialOf(2102, 2), 10, {1, 0, 0})} << QList<int>{0} << 0
        << libTx.serial;

    QTest::newRow("one unit") << QList<ConnectedDevice>{apiTx} << QList<int>{0} << 0 << tx;
    QTest::newRow("one unit, old radio")
        << QList<ConnectedDevice>{unit(986, tx, 10, {3, 51, 2})} << QList<int>{0} << 5 << tx;
    // A unit alone has no partner to be compared with, so even a model found in no row passes.
    QTest::newRow("one receiver, outside every row")
        << QList<ConnectedDevice>{unit(4242, serialOf(4242, 1))} << QList<int>{} << 0 << serialOf(4242, 1);
    // With no transmitter the regions are compared with that of entry 0, here 10 against 12, and
    // the order stays as it was. Whether entry 0 is selected is left open in this case.
    QTest::newRow("no transmitter: entry 0 stands in")
        << QList<ConnectedDevice>{apiRx, unit(997, serialOf(997, 3), 12)} << QList<int>{} << 4 << apiRx.serial;
    QTest::newRow("empty list") << QList<ConnectedDevice>{} << QList<int>{} << 0 << 0u;
}

// The check gets the fetched copy of the row's list and changes it in place, so everything after
// the call looks at the reordered list.
void TestWiredPairing::setCheck()
{
    QFETCH(QList<ConnectedDevice>, devices);
    QFETCH(QList<int>, transmitters);
    QFETCH(int, code);
    QFETCH(quint32, first);

    // Sides are looked up by serial because an index would name another unit once the check has
    // swapped entries.
    QSet<quint32> txSerials;
    for (int i : transmitters)
        txSerials.insert(devices.at(i).serial);
    int asked = 0;
    QCOMPARE(wiredPairingCheck(devices, [&](const ConnectedDevice& d) {
                 ++asked;
                 return txSerials.contains(d.serial) ? SideTx : SideRx;
             }),
             code);
    if (!devices.isEmpty())
        QCOMPARE(devices.first().serial, first);
    // Too many units: nothing else is looked at.
    if (code == 1)
        QCOMPARE(asked, 0);
    if (!transmitters.isEmpty() && code != 1)
        QVERIFY(devices.first().selected);
    // Units behind the first must stay unselected in every row, whatever the code.
    for (int i = 1; i < devices.size(); ++i)
        QVERIFY(!devices.at(i).selected);
}

void TestWiredPairing::transmitterMovesToTheFront()
{
    QList<ConnectedDevice> devices{unit(987, 1), unit(997, 2), unit(986, 3), unit(957, 4)};
    // The swap happens although the set fails with 3, so a caller finds the transmitter in front
    // in either case.
    QCOMPARE(wiredPairingCheck(devices, [](const ConnectedDevice& d) { return sideOfModel(d.model); }), 3);
    // Swapped with entry 0, the others keep their places.
    QCOMPARE(serials(devices), (QList<quint32>{3, 2, 1, 4}));
    QVERIFY(devices.first().selected);
}

// Follows a watch from its request to its end: units come one at a time, one leaves, and the end
// releases what is left. Each step waits for its line before the next begins, which fixes the
// order of the list and of the log.
void TestWiredPairing::watchListsAndDropsUnits()
{
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    SimUnit* main = apiUnit(h, 986, 1);
    SimUnit* rx1 = apiUnit(h, 987, 2, 10, {3, 51, 3});
    SimUnit* tx2 = apiUnit(h, 996, 3, 10);
    // Both receive their places on the bus, 1 and 2, before the worker starts, but are taken off
    // so that the main unit is alone at first.
    rx1->unplug();
    tx2->unplug();
    h.start();
    // The information pass lists the main unit.
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Added\n") == 1; }));

    // Mode 1 watches for units, 2 makes the pairing run and 0 ends pairing.
    h.worker->requestWiredPairing(1);
    rx1->plug();
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Added\n") == 2; }));
    tx2->plug();
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Added\n") == 3; }));
    QList<ConnectedDevice> now = listed(h, pairing);
    QCOMPARE(serials(now), (QList<quint32>{serialOf(986, 1), serialOf(987, 2), serialOf(996, 3)}));
    // The main unit's entry shares the worker's own handle, while each extra unit has one of its
    // own. That is why dropping an entry must not release the main unit.
    QCOMPARE(now.at(0).handle, h.worker->deviceHandle);
    QVERIFY(now.at(1).handle && now.at(2).handle && now.at(1).handle != now.at(2).handle);
    QVERIFY(now.at(0).selected);
    QCOMPARE(now.at(1).model, 987);
    QCOMPARE(now.at(1).region, 10);
    QCOMPARE(QList<int>({now.at(1).radioVersion[0], now.at(1).radioVersion[1], now.at(1).radioVersion[2]}),
             (QList<int>{3, 51, 3}));
    // A second transmitter: the check's code, then the whole-set report, which comes
    // after the line that counted.
    const int added = log.lines.lastIndexOf("Wired Pairing: Device Added\n");
    // Lines arrive one by one, so the report behind the last "Device Added" may still be on its
    // way when that line is seen.
    QVERIFY(h.waitFor([&] { return log.lines.size() > added + 1; }));
    // The slice starts one line before the third "Device Added", where the check's code 2 for two
    // transmitters stands.
    QCOMPARE(log.lines.mid(added - 1, 3),
             (QStringList{"-1 false 2", "Wired Pairing: Device Added\n", "-1 false 0"}));

    tx2->unplug();
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Removed\n") == 1; }));
    QVERIFY(h.waitFor([&] { return log.lines.last() == "-1 false 0"; }));
    const int removed = log.lines.indexOf("Wired Pairing: Device Removed\n");
    QCOMPARE(log.lines.mid(removed, 2), (QStringList{"Wired Pairing: Device Removed\n", "-1 false 0"}));
    QCOMPARE(serials(listed(h, pairing)), (QList<quint32>{serialOf(986, 1), serialOf(987, 2)}));
    QCOMPARE(callCount(h, "2 release 1"), 1);

    // The end releases the extra unit and keeps the main one.
    const int pings = main->commands().count(CmdPing);
    h.worker->requestWiredPairing(0);
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Removed\n") == 2; }));
    QVERIFY(h.waitFor([&] { return log.lines.last() == "-1 false 0"; }));
    QCOMPARE(serials(listed(h, pairing)), (QList<quint32>{serialOf(986, 1)}));
    QCOMPARE(callCount(h, "1 detach 1"), 1);
    QCOMPARE(callCount(h, "1 release 1"), 1);
    QCOMPARE(callCount(h, "0 release 1"), 0);
    QVERIFY(h.waitForCommand(main, CmdPing, pings + 2));
    {
        // The request bit is shared with the worker, so it is read under the mutex. It has to be
        // clear once pairing has ended.
        QMutexLocker lock(h.worker->sharedMutex());
        QCOMPARE(h.worker->settingRequests & SettingRequestBits::WiredPairing, quint64(0));
    }
    // Released units are left alone after the end.
    const int rxFrames = rx1->commands().size();
    // Two pings more than were waited for above give the worker further passes in which it could
    // have touched the released unit.
    QVERIFY(h.waitForCommand(main, CmdPing, pings + 4));
    QCOMPARE(rx1->commands().size(), rxFrames);
}

// Unplugging the main unit must also clean up the extra one, which is still attached: it is
// reported as removed and let go.
void TestWiredPairing::lostLinkReleasesExtraUnits()
{
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    SimUnit* main = apiUnit(h, 986, 1);
    apiUnit(h, 987, 2);
    h.start();
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Added\n") == 1; }));
    h.worker->requestWiredPairing(1);
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Added\n") == 2; }));
    main->unplug();
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Removed\n") == 1; }));
    // Once any line has followed "Device Removed", the pair of lines compared next is complete.
    QVERIFY(h.waitFor([&] { return log.lines.last() != "Wired Pairing: Device Removed\n"; }));
    QCOMPARE(log.lines.mid(log.lines.indexOf("Wired Pairing: Device Removed\n"), 2),
             (QStringList{"Wired Pairing: Device Removed\n", "-1 false 0"}));
    // Released as the end of pairing releases it.
    QCOMPARE(callCount(h, "1 detach 1"), 1);
}

void TestWiredPairing::oneRunPerRequest_data()
{
    QTest::addColumn<bool>("linkLost");
    QTest::newRow("the window asks to watch again") << false;
    QTest::newRow("the link is lost first") << true;
}

// The run's last report is answered by the window's next request. Until that comes,
// however many passes go by, the run is not made again; yet the request stays
// pending, so a link lost meanwhile still fails it.
void TestWiredPairing::oneRunPerRequest()
{
    QFETCH(bool, linkLost);
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    SimUnit* main = apiUnit(h, 986, 1);
    SimUnit* rx = apiUnit(h, 987, 2);
    rx->unplug();
    h.start();
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Added\n") == 1; }));
    h.worker->requestWiredPairing(1);
    rx->plug();
    QVERIFY(h.waitFor([&] { return log.count("Wired Pairing: Device Added\n") == 2; }));
    {
        // Ticks the receiver as the window would; the worker reads the same entry, so the change
        // needs the mutex.
        QMutexLocker lock(h.worker->sharedMutex());
        pairing[1].selected = true;
    }
    h.worker->requestWiredPairing(2);
    QVERIFY(h.waitFor([&] { return log.lines.contains("0 false 0"); }, 60000));

    // Three more pings of the main unit mean that passes went by after the run's last report. A
    // second run would show in the counts below.
    const int pings = main->commands().count(CmdPing);
    QVERIFY(h.waitForCommand(main, CmdPing, pings + 3));
    QCOMPARE(rx->radioState().registrationStarts, 1);
    QCOMPARE(log.lines.count("1 true 0"), 1);
    QCOMPARE(log.lines.count("0 false 0"), 1);
    // Still read as the run's mode, for the report the window has yet to take.
    int mode = -1;
    // The mode has to stay at 2 until the window's next request, or the window would read the last
    // report against the wrong mode.
    h.worker->wiredPairingMode(&mode);
    QCOMPARE(mode, 2);

    if (linkLost) {
        main->unplug();
        // The request was still pending, so losing the link must produce an answer that carries
        // the pairing bit.
        QVERIFY(h.waitFor([&] {
            for (quint64 bits : h.recorder->settingAnswers()) {
                if (bits & SettingRequestBits::WiredPairing)
                    return true;
            }
            return false;
        }));
        QCOMPARE(rx->radioState().registrationStarts, 1);
        return;
    }
    // The window's answer: watching again, and a later press pairs again.
    const int rxPings = rx->commands().count(CmdPing);
    h.worker->requestWiredPairing(1);
    QVERIFY(h.waitForCommand(rx, CmdPing, rxPings + 2));
    QCOMPARE(rx->radioState().registrationStarts, 1);
    // The receiver is not ticked again: its selection has lasted from the first run, and the
    // second raises the count of registrations to 2.
    h.worker->requestWiredPairing(2);
    QVERIFY(h.waitFor([&] { return log.lines.count("0 false 0") == 2; }, 60000));
    QCOMPARE(rx->radioState().registrationStarts, 2);
}

void TestWiredPairing::modeEndsWithTheLink_data()
{
    QTest::addColumn<bool>("linked");
    QTest::newRow("link lost in a watch") << true;
    QTest::newRow("no unit attached") << false;
}

// The window reads its reports and answers against the mode: a request that failed
// must not leave a watch behind for the next unit.
void TestWiredPairing::modeEndsWithTheLink()
{
    // Covers both ways a watch request can fail: the link goes while the watch runs, or there was
    // no unit from the start.
    QFETCH(bool, linked);
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    h.worker->setPairingDevices(&pairing);
    SimUnit* main = linked ? apiUnit(h, 986, 1) : nullptr;
    QObject receiver;
    int modeAtAnswer = -1;
    // The mode is read at the moment the failure is delivered, so it must have been put back to 0
    // before the answer was sent. The start value -1 means that no answer has come yet.
    QObject::connect(h.worker.get(), &PyloCommsThread::setFinished, &receiver, [&](bool ok, qlonglong bits) {
        if (!ok && (quint64(bits) & SettingRequestBits::WiredPairing))
            h.worker->wiredPairingMode(&modeAtAnswer);
    });
    h.start();
    if (linked) {
        QVERIFY(h.waitFor([&] { return !listed(h, pairing).isEmpty(); }));
        h.worker->requestWiredPairing(1);
        // The scan tries the main unit again and is refused its claim.
        QVERIFY(h.waitFor([&] { return callCount(h, "0 claim 1") >= 2; }));
        main->unplug();
    } else {
        // With nothing on the bus the request can only fail, and that must end the mode just as a
        // lost link does.
        h.worker->requestWiredPairing(1);
    }
    QVERIFY(h.waitFor([&] { return modeAtAnswer != -1; }));
    QCOMPARE(modeAtAnswer, 0);
    QMutexLocker lock(h.worker->sharedMutex());
    QCOMPARE(h.worker->settingRequests & SettingRequestBits::WiredPairing, quint64(0));
}

void TestWiredPairing::scanSkipsUnitsItCannotRead_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("fault");  // 0 none, 1 identity, 2 region, 3 version

    QTest::newRow("region not read") << 987 << 2;
    QTest::newRow("identity not read") << 987 << 1;
    QTest::newRow("radio version not read") << 987 << 3;
    QTest::newRow("no radio-API or library model") << 951 << 0;
}

void TestWiredPairing::scanSkipsUnitsItCannotRead()
{
    QFETCH(int, model);
    QFETCH(int, fault);

    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    apiUnit(h, 986, 1);
    // The faulty unit is added before the good one, so listing the good one shows that the scan
    // went on after the failure.
    SimUnit* bad = apiUnit(h, model, 2);
    SimUnit* good = apiUnit(h, 987, 3);
    if (fault == 1) {
        // Silence makes the identity query run out unanswered, while the other faults are
        // refusals.
        CommandRule silent;
        silent.kind = CommandRule::Silence;
        bad->script(CmdIdentity, silent);
    } else if (fault >= 2) {
        RadioRule nak;
        nak.kind = RadioRule::Nak;
        // For the region fault only api 87 is refused. Other radio calls still work, so the
        // failure is pinned to that one value.
        if (fault == 2)
            nak.apiId = 87;
        bad->scriptRadio(fault == 2 ? RadioApi : RadioVersion, nak);
    }
    Seen seen;
    h.startRoutine([&] {
        // Drops the calls made while the main unit was being opened, so the counts below belong to
        // the scan.
        h.bus.clearCalls();
        h.worker->addPairingDevices(Vendor, Product);
        takeSeen(h, pairing, seen);
        return 0;
    });
    QVERIFY(h.waitForRoutine());
    QTRY_VERIFY_WITH_TIMEOUT(log.lines.contains(PairingLog::EndMark), 60000);
    // The others are listed as if it were not there.
    QCOMPARE(serials(seen.list), (QList<quint32>{serialOf(987, 3)}));
    QCOMPARE(log.beforeEnd(), (QStringList{"Wired Pairing: Device Added\n", "-1 false 0"}));
    QCOMPARE(seen.calls.count("1 release 1"), 1);
    QCOMPARE(seen.calls.count("1 close"), 1);
    // A skipped unit must be given back completely, with its claim released while the handle is
    // still open.
    QVERIFY(seen.calls.indexOf("1 release 1") < seen.calls.indexOf("1 close"));
    QCOMPARE(seen.count("1 detach 1"), 0);
    QVERIFY(!good->state().passThrough);
    QVERIFY(!bad->state().passThrough);
}

// The unit leaves and returns between two scans, so the second scan finds a known serial under a
// new enumeration. It has to replace the old entry instead of keeping a dead handle or listing the
// unit twice.
void TestWiredPairing::replugReplacesTheEntry()
{
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    SimUnit* main = apiUnit(h, 986, 1);
    SimUnit* rx = apiUnit(h, 987, 2);
    UsbDeviceHandle* first = nullptr;
    UsbDeviceHandle* second = nullptr;
    int closesBefore = 0;
    Seen seen;
    h.startRoutine([&] {
        h.worker->addPairingDevices(Vendor, Product);
        // value() does not assert on an empty list, so a failed scan shows up in the checks on the
        // test's side and not as a crash inside the routine.
        first = pairing.value(0).handle;
        rx->unplug();
        rx->plug();
        // Scans may close handles for other reasons, so the test counts from here and expects
        // exactly one more.
        closesBefore = Seen{{}, h.bus.calls()}.count("1 close");
        h.worker->addPairingDevices(Vendor, Product);
        second = pairing.value(0).handle;
        // Shows that dropping the old entry did not close the main unit's handle by mistake.
        const int rc = h.worker->pylo_ping(h.worker->deviceHandle);
        takeSeen(h, pairing, seen);
        return rc;
    });
    QVERIFY(h.waitForRoutine());
    QCOMPARE(h.routineResult(), 0);  // the main unit's handle still works
    QTRY_VERIFY_WITH_TIMEOUT(log.lines.contains(PairingLog::EndMark), 60000);
    QCOMPARE(serials(seen.list), (QList<quint32>{serialOf(987, 2)}));
    QVERIFY(first && second && first != second);
    // The old enumeration's handle was closed, and only that one.
    QCOMPARE(seen.count("1 close"), closesBefore + 1);
    QCOMPARE(seen.count("0 release 1"), 0);
    // The replacement is reported as one removal between two additions.
    QCOMPARE(log.beforeEnd().count("Wired Pairing: Device Removed\n"), 1);
    QCOMPARE(log.beforeEnd().count("Wired Pairing: Device Added\n"), 2);
    QVERIFY(main->isPlugged());
}

void TestWiredPairing::libraryUnitOnItsOwnHandle_data()
{
    QTest::addColumn<int>("versionBytes");  // of the chip's version answer; whole, it has three
    QTest::addColumn<bool>("listed");

    QTest::newRow("whole version") << 3 << true;
    // Too short to be a version: the library reads none, so there is nothing to list.
    QTest::newRow("version answer of two bytes") << 2 << false;
}

// Checks that the scan talks to a second library unit over that unit's own handle while the
// library's persistent connection to the main unit stays open. The order of commands and their
// times are compared exactly.
void TestWiredPairing::libraryUnitOnItsOwnHandle()
{
    QFETCH(int, versionBytes);
    QFETCH(bool, listed);

    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    RealLibrary real(h);
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    SimUnit* main = libraryUnit(h, 2521, 1, 1);
    SimUnit* lib = libraryUnit(h, 2522, 2, 2, 14, QByteArray::fromHex("04010900"));
    // The version query, 1002, is answered with two bytes instead of three, so the version cannot
    // be read.
    if (versionBytes < 3)
        lib->chip().addRule({ChipRule::ShortAnswer, 1002, 1, versionBytes, {}, -1, 0});
    Seen seen;
    bool openDuringScan = false;
    h.startRoutine([&] {
        // The persistent connection is open, as it is while the main unit's traces run.
        if (h.worker->setLibrarySession(h.worker->deviceHandle, true) != 0)
            return 1;
        // Opening the session talks to the main unit. Its log is cleared afterwards, so whatever
        // turns up there later was caused by the scan.
        main->clearLogs();
        h.worker->addPairingDevices(Vendor, Product);
        takeSeen(h, pairing, seen);
        openDuringScan = linklib::persistentOpen();
        h.worker->setLibrarySession(h.worker->deviceHandle, false);
        return 0;
    });
    QVERIFY(h.waitForRoutine());
    QCOMPARE(h.routineResult(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.lines.contains(PairingLog::EndMark), 60000);
    QVERIFY(openDuringScan);
    // Region, version and, once listed, side: each asked of the unit's own chip.
    const QList<int> asked = lib->chip().commandsReceived();
    // In the short-version row the side, 122, is not asked: the unit is dropped once its version
    // cannot be read.
    QCOMPARE(asked, listed ? (QList<int>{87, 1002, 122}) : (QList<int>{87, 1002}));
    QCOMPARE(main->chip().commandsReceived(), QList<int>{});
    // Every library call in its own bracket on the unit's own handle; the main unit's
    // connection carries none of them.
    QList<int> brackets{CmdPassThroughOff, CmdIdentity};
    for (int i = 0; i < asked.size(); ++i)
        brackets << CmdPassThroughOn << CmdPassThroughOff;
    QCOMPARE(lib->commands(), brackets);
    QVERIFY(!main->commands().contains(CmdPassThroughOn));
    QVERIFY(!main->commands().contains(CmdPassThroughOff));
    // Each call is followed by its pause before the bracket closes.
    const QList<qint64> times = lib->frameTimes();
    const QList<qint64> askedAt = lib->chip().commandTimes();
    for (int call = 0; call < asked.size(); ++call) {
        // Two commands come before the first bracket and each bracket takes two, so query 1 has
        // its "on" at 4 and its "off" at 5.
        const int on = 2 + 2 * call;
        QVERIFY(times.at(on) <= askedAt.at(call));
        QVERIFY(times.at(on + 1) - askedAt.at(call) >= 1500);
    }

    if (!listed) {
        QVERIFY(seen.list.isEmpty());
        QCOMPARE(log.beforeEnd(), QStringList{});
        // A unit that was refused leaves no report, but its claim and handle must still be given
        // back.
        QCOMPARE(seen.calls.count("1 release 1"), 1);
        QCOMPARE(seen.calls.count("1 close"), 1);
        return;
    }
    QCOMPARE(seen.list.size(), 1);
    const ConnectedDevice entry = seen.list.first();
    QCOMPARE(entry.model, 2522);
    QCOMPARE(entry.region, 14);
    QCOMPARE(QList<int>({entry.radioVersion[0], entry.radioVersion[1], entry.radioVersion[2]}),
             (QList<int>{4, 1, 9}));
    QCOMPARE(log.beforeEnd(), (QStringList{"Wired Pairing: Device Added\n", "-1 false 0"}));
}

void TestWiredPairing::extraUnitsReachTheirOwnChips_data()
{
    QTest::addColumn<bool>("transmitterFirst");
    QTest::newRow("receiver attached first") << false;
    QTest::newRow("transmitter attached first") << true;
}

// Adds a transmitter and a receiver of the library kind next to a main unit of the same kind. All
// three answer with different values, so a query sent to the wrong chip shows up as a wrong
// region, version or side.
void TestWiredPairing::extraUnitsReachTheirOwnChips()
{
    QFETCH(bool, transmitterFirst);

    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    RealLibrary real(h);
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    // The main unit's chip: another side, region and version than either extra unit.
    SimUnit* main = libraryUnit(h, 2522, 1, 2, 10, QByteArray::fromHex("03020100"));
    SimUnit* rx = nullptr;
    SimUnit* tx = nullptr;
    if (transmitterFirst)
        tx = libraryUnit(h, 2139, 3, 1, 11, QByteArray::fromHex("05020100"));
    rx = libraryUnit(h, 2102, 2, 2, 14, QByteArray::fromHex("04010900"));
    if (!transmitterFirst)
        tx = libraryUnit(h, 2139, 3, 1, 11, QByteArray::fromHex("05020100"));

    Seen seen;
    QList<int> mainCommands;
    QList<int> mainChipDuringScan;
    int sideWord = -1;
    int mainSide = 0;
    bool openDuringScan = false;
    h.startRoutine([&] {
        // The persistent connection, open as it is while the main unit's traces are captured.
        if (h.worker->setLibrarySession(h.worker->deviceHandle, true) != 0)
            return 1;
        // Sets the library's stored side to the main unit's, 2, before the scan. The value read
        // after the scan can then show whether an extra unit's answer replaced it.
        if (h.worker->pylo_library_get_device_type(h.worker->deviceHandle, &mainSide) != 0)
            return 2;
        // Clears every log after the main unit's own query, so its chip should show nothing at all
        // for the scan.
        for (SimUnit* u : h.bus.units()) {
            u->clearLogs();
            u->chip().clearPacketLog();
        }
        h.worker->addPairingDevices(Vendor, Product);
        takeSeen(h, pairing, seen);
        openDuringScan = ostraPersistentHandle != nullptr;
        mainCommands = main->commands();
        mainChipDuringScan = main->chip().commandsReceived();
        sideWord = ostraDeviceType.load();
        // Afterwards it still serves the main unit.
        mainSide = 0;
        const int rc = h.worker->pylo_library_get_device_type(h.worker->deviceHandle, &mainSide);
        h.worker->setLibrarySession(h.worker->deviceHandle, false);
        return rc == 0 ? 0 : 3;
    });
    QVERIFY(h.waitForRoutine());
    QCOMPARE(h.routineResult(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.lines.contains(PairingLog::EndMark), 60000);
    QVERIFY(openDuringScan);
    QVERIFY(!ostraPersistentHandle);

    // None of the extra units' queries reached the main unit or its chip.
    QCOMPARE(mainChipDuringScan, QList<int>{});
    QVERIFY(!mainCommands.contains(CmdPassThroughOn));
    // The single 122 is the query made after the scan; it also shows that the persistent
    // connection still works.
    QCOMPARE(main->chip().commandsReceived(), QList<int>{122});
    QCOMPARE(mainSide, 2);
    QCOMPARE(sideWord, 2);

    // Each chip got its own unit's region, version and side queries; the unit listed
    // first is asked its side again when the second is added.
    const QList<int> once{87, 1002, 122};
    const QList<int> twice{87, 1002, 122, 122};
    QCOMPARE(tx->chip().commandsReceived(), transmitterFirst ? twice : once);
    QCOMPARE(rx->chip().commandsReceived(), transmitterFirst ? once : twice);
    // Each inside its own bracket on that unit's handle, and 1500 ms before it closes.
    for (SimUnit* u : {rx, tx}) {
        const QList<int> commands = u->commands();
        const QList<qint64> times = u->frameTimes();
        const QList<qint64> asked = u->chip().commandTimes();
        QCOMPARE(commands.count(CmdPassThroughOn), asked.size());
        // "call" moves on only at an "on" command, so it pairs the n-th bracket with the n-th
        // question that the chip received.
        for (int call = 0, i = 0; i < commands.size(); ++i) {
            if (commands.at(i) != CmdPassThroughOn)
                continue;
            QVERIFY(i + 1 < commands.size());
            QCOMPARE(commands.at(i + 1), int(CmdPassThroughOff));
            QVERIFY(times.at(i) <= asked.at(call));
            QVERIFY(times.at(i + 1) - asked.at(call) >= 1500);
            ++call;
        }
    }

    // Listed with their own values; the set passes, the transmitter in front.
    QCOMPARE(serials(seen.list), (QList<quint32>{serialOf(2139, 3), serialOf(2102, 2)}));
    const ConnectedDevice first = seen.list.at(0);
    const ConnectedDevice second = seen.list.at(1);
    QCOMPARE(first.region, 11);
    QCOMPARE(QList<int>({first.radioVersion[0], first.radioVersion[1], first.radioVersion[2]}),
             (QList<int>{5, 2, 1}));
    QVERIFY(first.selected);
    QCOMPARE(second.region, 14);
    QCOMPARE(QList<int>({second.radioVersion[0], second.radioVersion[1], second.radioVersion[2]}),
             (QList<int>{4, 1, 9}));
    // Regions 11 and 14 differ, yet both reports carry 0, because library receivers are not held
    // to the transmitter's region.
    QCOMPARE(log.beforeEnd(), (QStringList{"Wired Pairing: Device Added\n", "-1 false 0",
                                           "Wired Pairing: Device Added\n", "-1 false 0"}));
}

// The library waits for an answer that does not come, on a clock that does not run down. Stopping
// the worker must abort that wait, since no timeout can end it.
void TestWiredPairing::stopEndsAnExtraUnitsLibraryWait()
{
    // Declared first so that it is destroyed last: the harness and the library may still use the
    // clock while they shut down.
    FrozenClock frozen;
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    RealLibrary real(h);
    ostraSetClock(&frozen);
    h.worker->setPairingDevices(&pairing);
    libraryUnit(h, 2522, 1, 2);
    SimUnit* extra = libraryUnit(h, 2139, 2, 1);
    extra->chip().addRule({ChipRule::Silence, 87, 1, 0, {}, -1, 0});
    int session = -1;
    h.startRoutine([&] {
        session = h.worker->setLibrarySession(h.worker->deviceHandle, true);
        h.worker->addPairingDevices(Vendor, Product);
        h.worker->setLibrarySession(h.worker->deviceHandle, false);
        return 0;
    });
    // The extra unit's chip has the question and never answers it.
    QVERIFY(h.waitFor([&] { return extra->chip().commandsReceived().contains(87); }));
    // The result is kept instead of being verified at once. A failed check would leave the test
    // while the library still waits; thawing first lets that wait run out.
    const bool stopped = h.stop(20000);
    if (!stopped)
        frozen.thaw();
    QVERIFY(stopped);
    QVERIFY(h.waitForRoutine());
    QCOMPARE(session, 0);
    QVERIFY(!ostraPersistentHandle);
    // The routine has ended, so the list can be read here without the mutex.
    QVERIFY(pairing.isEmpty());
}

namespace {

// Lists the attached units with the real scan, ticks every receiver and runs one
// pairing pass; the reports of the run alone come back.
struct RunSetup {
    // References to the test's own objects: a RunSetup must not outlive them, and it must itself
    // live until the routine has ended, because the routine captures it.
    WorkerHarness& h;
    QList<ConnectedDevice>& pairing;
    PairingLog& log;
    Seen seen;

    void start()
    {
        // The order matters: the scan fills the list, the logs are cleared so that later counts
        // cover the run alone, and the entries are ticked before the pass reads them.
        h.startRoutine([this] {
            h.worker->addPairingDevices(Vendor, Product);
            for (SimUnit* u : h.bus.units())
                u->clearLogs();
            {
                QMutexLocker lock(h.worker->sharedMutex());
                for (ConnectedDevice& d : pairing)
                    d.selected = true;
            }
            // Starts with the words the log lets through, so it can mark where the scan's reports
            // end and the run's begin.
            emit h.worker->sendDebugOutput(QStringLiteral("Wired Pairing test: run"));
            h.worker->wiredPairingStep(2);
            takeSeen(h, pairing, seen);
            return 0;
        });
    }
    // Cuts the log between the two marks and drops the worker's text lines, which leaves the
    // status reports. Call it after finish(), when both marks have arrived.
    QStringList reports()
    {
        QStringList out;
        const QStringList lines = log.beforeEnd();
        for (const QString& line : lines.mid(lines.indexOf("Wired Pairing test: run") + 1)) {
            if (!line.startsWith(QLatin1String("Wired Pairing")))
                out << line;
        }
        return out;
    }
    bool finish(int realTimeoutMs = 60000)
    {
        // The end of the routine is not enough: its last lines are still queued to the test's
        // thread, so the mark is awaited as well.
        return h.waitForRoutine(realTimeoutMs)
            && h.waitFor([&] { return log.lines.contains(PairingLog::EndMark); });
    }
};

// Scripts the radio API's registration results, one for each attempt: {0, 0, 3} fails twice and
// then pairs. With the single entry {5}, all three attempts are expected to fail.
void scriptRegistration(SimUnit* u, const QList<quint8>& statuses)
{
    RadioState radio = u->radioState();
    radio.registrationStatuses = statuses;
    u->setRadioState(radio);
}

// Scripts the answers to the polls of library receivers. Here {5} fails the first attempt alone
// and the second one pairs, so a test that needs repeated failures lists 5 several times.
void scriptPolls(SimUnit* u, const QList<quint8>& statuses)
{
    ControllerState state = u->state();
    state.registrationStatuses = statuses;
    u->setState(state);
}

} // namespace

void TestWiredPairing::receiverPairsOnItsThirdAttempt_data()
{
    QTest::addColumn<int>("transmitter");
    // Chooses which of two commands the transmitter must apply the pairing with; the test expects
    // the other one not to be sent to it at all.
    QTest::addColumn<bool>("radioRestart");

    QTest::newRow("986 applies with 39") << 986 << false;
    QTest::newRow("1996 applies with 39") << 1996 << false;
    for (int model : {968, 939, 998, 1906, 1806})
        QTest::newRow(qPrintable(QStringLiteral("%1 restarts its radio").arg(model))) << model << true;
}

void TestWiredPairing::receiverPairsOnItsThirdAttempt()
{
    QFETCH(int, transmitter);
    QFETCH(bool, radioRestart);

    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    apiUnit(h, 987, 1);  // the main unit, itself not in the run
    SimUnit* tx = apiUnit(h, transmitter, 2);
    SimUnit* rx1 = apiUnit(h, 987, 3);
    SimUnit* rx2 = apiUnit(h, 997, 4);
    scriptRegistration(rx1, {0, 0, 3});  // failed, failed, paired
    RunSetup run{h, pairing, log, {}};
    run.start();
    QVERIFY(run.finish());
    QCOMPARE(serials(run.seen.list).value(0), serialOf(transmitter, 2));
    // Indexes are places in the list, where 0 is the transmitter. An attempt begins with "true",
    // so receiver 1 has three such lines before its success, receiver 2 has one, and "0 false 0"
    // closes the run.
    QCOMPARE(run.reports(), (QStringList{"1 true 0", "1 true 0", "1 true 0", "1 false 0", "2 true 0",
                                         "2 false 0", "0 false 0"}));
    // Before every attempt 112, after it both units apply.
    QCOMPARE(rx1->commands().count(CmdWiredPairRx), 3);
    QCOMPARE(rx1->commands().count(CmdVideoProcessorRestart), 3);
    QCOMPARE(rx2->commands().count(CmdWiredPairRx), 1);
    QCOMPARE(rx2->commands().count(CmdVideoProcessorRestart), 1);
    // The transmitter applies after every attempt of either receiver: 3 + 1 = 4.
    QCOMPARE(tx->commands().count(CmdVideoProcessorRestart), radioRestart ? 0 : 4);
    QCOMPARE(tx->radioCommands().count(RadioRestart), radioRestart ? 4 : 0);
    QVERIFY(!tx->state().passThrough);
    // The end of a fully paired run.
    QCOMPARE(tx->commands().count(CmdWiredPairEnd), 1);
    // The end command must come last, after all receivers are done, and in this kind of run it
    // goes to the transmitter alone.
    QCOMPARE(tx->commands().last(), int(CmdWiredPairEnd));
    QCOMPARE(rx1->commands().count(CmdWiredPairEnd), 0);
}

void TestWiredPairing::thirdFailureEndsTheRun()
{
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    apiUnit(h, 987, 1);
    SimUnit* tx = apiUnit(h, 986, 2);
    SimUnit* rx1 = apiUnit(h, 987, 3);
    SimUnit* rx2 = apiUnit(h, 997, 4);
    scriptRegistration(rx1, {5});
    RunSetup run{h, pairing, log, {}};
    run.start();
    QVERIFY(run.finish());
    // Code 6 reports the failure and takes the place of a fourth attempt; the closing "0 false 0"
    // is missing because the run did not complete.
    QCOMPARE(run.reports(), (QStringList{"1 true 0", "1 true 0", "1 true 0", "1 false 6"}));
    QCOMPARE(rx1->commands().count(CmdWiredPairRx), 3);
    QCOMPARE(rx1->commands().count(CmdVideoProcessorRestart), 3);
    QCOMPARE(tx->commands().count(CmdVideoProcessorRestart), 3);
    // The later receiver is not tried and the run's end is not sent.
    QVERIFY(rx2->commands().isEmpty());
    QCOMPARE(tx->commands().count(CmdWiredPairEnd), 0);
}

void TestWiredPairing::libraryRunPassesTheTransmitterCode_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("passed");

    QTest::newRow("six bytes") << QByteArray::fromHex("c0de01020304") << QByteArray::fromHex("c0de01020304");
    QTest::newRow("first six of more") << QByteArray::fromHex("0102030405060708")
                                       << QByteArray::fromHex("010203040506");
    // An answer shorter than six bytes is not passed on in part.
    QTest::newRow("short answer") << QByteArray::fromHex("c0de") << QByteArray(6, '\0');
}

// Two receivers need three attempts between them, yet the transmitter is asked for its code once.
// Each receiver gets that code near the end of the run, followed by the end command.
void TestWiredPairing::libraryRunPassesTheTransmitterCode()
{
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, passed);

    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    RealLibrary real(h);
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    apiUnit(h, 987, 1);
    SimUnit* tx = libraryUnit(h, 2139, 2, 1);
    SimUnit* rx1 = libraryUnit(h, 2102, 3, 2);
    SimUnit* rx2 = libraryUnit(h, 2112, 4, 2);
    ControllerState state = tx->state();
    state.pairingCode = code;
    tx->setState(state);
    scriptPolls(rx1, {5});  // the first attempt fails, the second pairs
    RunSetup run{h, pairing, log, {}};
    run.start();
    QVERIFY(run.finish(40000));
    QCOMPARE(run.reports(), (QStringList{"1 true 0", "1 true 0", "1 false 0", "2 true 0", "2 false 0", "0 false 0"}));
    QCOMPARE(tx->commands().count(CmdWiredPairLibraryTx), 1);
    for (SimUnit* rx : {rx1, rx2}) {
        // The first receiver made two attempts but has one code in its list, so the code is not
        // sent again with each attempt.
        QCOMPARE(rx->state().pairingCodesReceived, QList<QByteArray>{passed});
        QVERIFY(!rx->commands().contains(CmdWiredPairRx));
        QVERIFY(!rx->commands().contains(CmdVideoProcessorRestart));
        QCOMPARE(rx->commands().mid(rx->commands().size() - 2),
                 (QList<int>{CmdWiredPairLibraryRx, CmdWiredPairEnd}));
    }
    QVERIFY(!tx->commands().contains(CmdVideoProcessorRestart));
    // The failed attempt: 118 to both, then 15 s before the next attempt starts.
    const QList<int> txCommands = tx->commands();
    const int cleanUp = txCommands.indexOf(CmdWiredPairEnd);
    // Searches from the clean-up onwards; the first attempt has sent the same command before it.
    const int retry = txCommands.indexOf(CmdWiredPairGetData, cleanUp);
    // indexOf() gives -1 when a command was not sent, so this has to hold before the indexes are
    // used on the frame times.
    QVERIFY(cleanUp > 0 && retry > cleanUp);
    QVERIFY(tx->frameTimes().at(retry) - tx->frameTimes().at(cleanUp) >= 15000);
    // One clean-up after the failed attempt and one at the end of the run, for the receiver and
    // the transmitter alike.
    QCOMPARE(rx1->commands().count(CmdWiredPairEnd), 2);
    QCOMPARE(txCommands.count(CmdWiredPairEnd), 2);
    QCOMPARE(txCommands.last(), int(CmdWiredPairEnd));
}

void TestWiredPairing::cancelEndsTheRun()
{
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    RealLibrary real(h);
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    apiUnit(h, 987, 1);
    SimUnit* tx = libraryUnit(h, 2139, 2, 1);
    SimUnit* rx1 = libraryUnit(h, 2102, 3, 2);
    SimUnit* rx2 = libraryUnit(h, 2112, 4, 2);
    // Enough failures for all three attempts, so without the cancel the run would go on to a
    // second one.
    scriptPolls(rx1, {5, 5, 5});
    RunSetup run{h, pairing, log, {}};
    run.start();
    // The first failed attempt's clean-up, then its long pause.
    QVERIFY(h.waitForCommand(rx1, CmdWiredPairEnd, 1, 20000));
    // The clean-up has been seen, so the run is on its way into the pause before the next attempt;
    // the cancel has to take effect there.
    h.worker->cancelWiredPairing();
    QVERIFY(run.finish());
    QCOMPARE(serials(run.seen.list).size(), 3);
    // A cancelled run ends with the same code 6 as a third failure, here after a single attempt.
    QCOMPARE(run.reports(), (QStringList{"1 true 0", "1 false 6"}));
    QCOMPARE(tx->commands().count(CmdWiredPairEnd), 1);
    QCOMPARE(rx1->commands().count(CmdWiredPairEnd), 1);
    // A second attempt would send this command again, so a count of 1 shows that none was started.
    QCOMPARE(rx1->commands().count(CmdWiredPairSetData), 1);
    QVERIFY(rx2->commands().isEmpty());
}

void TestWiredPairing::stopEndsTheLongPause()
{
    QList<ConnectedDevice> pairing;
    WorkerHarness h;
    RealLibrary real(h);
    PairingLog log(h.worker.get());
    h.worker->setPairingDevices(&pairing);
    apiUnit(h, 987, 1);
    libraryUnit(h, 2139, 2, 1);
    SimUnit* rx = libraryUnit(h, 2102, 3, 2);
    // As in the cancel test, the failures would last for all attempts, so only the stop can end
    // the run early.
    scriptPolls(rx, {5, 5, 5});
    RunSetup run{h, pairing, log, {}};
    run.start();
    QVERIFY(h.waitForCommand(rx, CmdWiredPairEnd, 1, 20000));
    const qint64 stopAt = h.clock.steadyMs();
    QVERIFY(h.stop());
    // The pause takes 15 s on the harness clock, so less than 10 s between the two readings means
    // that it was cut short and not waited out.
    QVERIFY(h.clock.steadyMs() - stopAt < 10000);
    // Stopping the worker does not deliver its last lines; they still have to be taken from the
    // queue before the reports are read.
    QVERIFY(run.finish());
    QCOMPARE(run.reports(), (QStringList{"1 true 0", "1 false 6"}));
    QCOMPARE(rx->commands().count(CmdWiredPairEnd), 1);
    QCOMPARE(rx->commands().count(CmdWiredPairSetData), 1);
}

// Gives the tests a core application without a display, which supplies the event handling that the
// queued signals need.
QTEST_GUILESS_MAIN(TestWiredPairing)
#include "tst_wiredpairing.moc"
