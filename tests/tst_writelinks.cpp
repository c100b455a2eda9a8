// Every write to a unit carries the link it was chosen on: the worker on the simulated
// bus, another unit in the place of the one a write was chosen for (or a unit plugged
// in after a write chosen with none), what that unit received and the answer.

#include "dfustandin.h"
#include "presetflash.h"
#include "pyloids.h"
#include "workerharness.h"

#include <QtTest>

#include <functional>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 3;   // radio reached through the pass-through
constexpr quint32 Corvid4kTx = 2521u * 100000u + 42;  // controller and video processor

// A sound application image: its end-of-file record alone.
const QByteArray AppImage = QByteArrayLiteral(":00000001FF\n");
const QByteArray Script = QByteArrayLiteral("1=10\n");
// A controller command: a client that cannot be served hears "Error Executing cmd".
const QByteArray TcpRequest = QByteArray::fromHex("111000");
const QByteArray TcpFailure = QByteArrayLiteral("Error Executing cmd\n");

QByteArray pattern(int size, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char(i * seed + 3));
    return bytes;
}

// The worker on the bus with two controllers or two radio modules, neither plugged in:
// a write is chosen with no unit, then on the first unit, which gives its place to
// the second.
struct SwapRig {
    explicit SwapRig(bool radioModules)
        : radio(radioModules)
    {
        first = radio ? h.bus.addRadioModule() : h.bus.addController(SecondGenTx);
        next = radio ? h.bus.addRadioModule() : h.bus.addController(SecondGenTx + 1);
        first->unplug();
        next->unplug();
        h.start();
    }

    PyloCommsThread* worker() const { return h.worker.get(); }
    int mode() const { return radio ? UsbCommsRadio : UsbCommsController; }

    // A few passes of the worker with no unit, then the link a write would be chosen on.
    bool linkWithNoUnit(quint32* link)
    {
        if (!h.waitFor([&] { return h.bus.deviceListings() >= 3; }))
            return false;
        *link = worker()->linkNumber();
        return true;
    }

    // `unit` plugged in, linked, all of it read that the worker reads, and quiet: what
    // it receives and what the worker answers count from here.
    bool plugAndSettle(SimUnit* unit)
    {
        h.recorder->clear();
        unit->plug();
        PyloCommsThread* w = worker();
        const bool linked = h.waitFor([&] {
            if (h.recorder->count(QStringLiteral("connectionChange true %1").arg(mode())) < 1 || !w->isConnected()
                || !w->radioVersionKnown() || w->side() == 0)
                return false;
            return radio || (w->modelInfo().serial == unit->state().serial
                             && (h.recorder->infoBits() & DeviceInfoBits::RadioInfo));
        });
        if (!linked)
            return false;
        // A read that failed is tried again on a later pass: quiet once two passes in a
        // row send nothing else.
        for (int tries = 0; tries < 50; ++tries) {
            unit->clearLogs();
            if (!passes(unit, 2))
                return false;
            if (received(unit).isEmpty()) {
                h.recorder->clear();
                return true;
            }
        }
        return false;
    }

    // The first unit goes, the worker sees it, and the next one takes its place.
    bool swap()
    {
        first->unplug();
        // Both modules answer the radio module's presence test: the loss is seen first.
        return h.waitFor([&] { return h.recorder->count(QStringLiteral("connectionChange false %1").arg(mode())) == 1; })
            && plugAndSettle(next);
    }

    // `count` more passes of the worker on `unit`'s link: its pings on a controller, the
    // listings of the bus for a radio module's presence.
    bool passes(SimUnit* unit, int count)
    {
        if (radio) {
            const int listings = h.bus.deviceListings();
            return h.waitFor([&] { return h.bus.deviceListings() >= listings + count; });
        }
        return h.waitForCommand(unit, CmdPing, unit->commands().count(CmdPing) + count);
    }

    // Every answer of any kind, in order.
    QStringList answers() const
    {
        QStringList out;
        for (const QString& line : h.recorder->lines()) {
            if (line.startsWith(QLatin1String("setFinished ")) || line.startsWith(QLatin1String("upgradeFinished "))
                || line.startsWith(QLatin1String("sendCmdResponse ")) || line.startsWith(QLatin1String("wiredPairingStatus ")))
                out << line;
        }
        return out;
    }

    // The first answer, then a few passes for anything that would follow it.
    bool answered(SimUnit* unit) { return h.waitFor([&] { return !answers().isEmpty(); }) && passes(unit, 2); }

    // What `unit` received since it settled, beyond the presence pings.
    static QStringList received(SimUnit* unit)
    {
        QStringList out;
        for (int command : unit->commands()) {
            if (command != CmdPing)
                out << QStringLiteral("controller %1").arg(command);
        }
        for (const QByteArray& frame : unit->radioFrames())
            out << QStringLiteral("radio %1").arg(QString::fromLatin1(frame.toHex(' ')));
        return out;
    }

    QString log() const { return h.recorder->lines().join('\n'); }

    PresetFlashImage presets;  // outlives the worker
    QByteArray controllerImage = pattern(3000, 11);
    QByteArray chipImage = pattern(2048, 7);
    QByteArray appImage = AppImage;
    QByteArray script = Script;
    WorkerHarness h;
    bool radio;
    SimUnit* first = nullptr;
    SimUnit* next = nullptr;
};

// A write with the arguments the window gives it, for `link`. Wired pairing has two
// writes: 1 the watch of the attached units, 2 the run.
void requestWrite(SwapRig& r, quint64 bit, int variant, quint32 link)
{
    using namespace SettingRequestBits;
    static const quint8 one = 1;
    static const quint8 channels[52] = {0x24, 0x28};
    static const quint8 signature[5] = {1, 2, 3, 4, 5};
    PyloCommsThread* w = r.worker();
    switch (bit) {
    case Region: w->requestRegion(&one, link); break;
    case OsdName: w->requestOsdName("CAM 2", link); break;
    case Channels: w->requestChannels(channels, link); break;
    case IrKey: w->requestIrKey(1, link); break;
    case SendMessage: w->requestSendMessage(QStringLiteral("help"), link); break;
    case FanMode: w->requestFanMode(&one, link); break;
    case StartRegistration: w->requestStartRegistration(link); break;
    case ScanForTx: w->requestScanForTx(link); break;
    case SelectTx: w->requestSelectTx(link); break;
    case AudioPhase: w->requestAudioPhase(&one, link); break;
    case UserSignature: w->requestUserSignature(signature, link); break;
    case HardwareRevision: w->requestHardwareRevision("B2", link); break;
    case PresetsWrite: w->requestPresetsWrite(&r.presets, link); break;
    case LutOn: w->requestLutOn(link); break;
    case LutOff: w->requestLutOff(link); break;
    case SplitScreen: w->requestSplitScreen(link); break;
    case LutUpload: w->requestLutUpload(&r.presets, link); break;
    case HighQualityMode: w->requestHighQualityMode(&one, link); break;
    case BroadcastMode: w->requestBroadcastMode(&one, link); break;
    case WiredPairing: w->requestWiredPairing(char(variant), link); break;
    case UnpairAll: w->requestUnpairAll(link); break;
    case TcpCommand: w->requestTcpCommand(nullptr, TcpRequest.constData(), quint16(TcpRequest.size()), link); break;
    case BleDfuMode: w->requestBleDfuMode(link); break;
    default: qFatal("no write for bit %llx", bit);
    }
}

void requestUpgrades(SwapRig& r, quint64 bits, quint32 link)
{
    using namespace UpgradeRequestBits;
    PyloCommsThread* w = r.worker();
    // In the window's order.
    if (bits & XmegaDfu)
        w->requestXmegaDfuUpgrade(&r.controllerImage, link);
    if (bits & Xmega)
        w->requestXmegaUpgrade(&r.controllerImage, link);
    if (bits & Fpga)
        w->requestFpgaUpgrade(&r.chipImage, link);
    if (bits & Fx3)
        w->requestFx3Upgrade(&r.chipImage, link);
    if (bits & App)
        w->requestAppUpgrade(&r.appImage, &r.script, link);
    if (bits & Mac)
        w->requestMacUpgrade(&r.chipImage, link);
    if (bits & Dual)
        w->requestDualUpgrade(QStringLiteral("radio.mrn"), &r.chipImage, link);
    if (bits & Storage)
        w->requestStorageUpgrade(&r.script, link);
}

struct WriteRow {
    const char* name;
    quint64 bit;
    int variant;
    bool radioSends;  // the direct radio link writes it (the rest need the controller)
};

// Every request that writes to a unit.
const WriteRow WriteRows[] = {
    {"region", SettingRequestBits::Region, 0, true},
    {"name", SettingRequestBits::OsdName, 0, false},
    {"channels", SettingRequestBits::Channels, 0, true},
    {"infrared key", SettingRequestBits::IrKey, 0, true},
    {"text command", SettingRequestBits::SendMessage, 0, true},
    {"fan mode", SettingRequestBits::FanMode, 0, false},
    {"pair mode", SettingRequestBits::StartRegistration, 0, true},
    {"scan for transmitters", SettingRequestBits::ScanForTx, 0, true},
    {"select transmitter", SettingRequestBits::SelectTx, 0, true},
    {"audio phase", SettingRequestBits::AudioPhase, 0, false},
    {"user signature", SettingRequestBits::UserSignature, 0, false},
    {"hardware revision", SettingRequestBits::HardwareRevision, 0, false},
    {"preset write", SettingRequestBits::PresetsWrite, 0, false},
    {"LUT on", SettingRequestBits::LutOn, 0, false},
    {"LUT off", SettingRequestBits::LutOff, 0, false},
    {"split screen", SettingRequestBits::SplitScreen, 0, false},
    {"LUT upload", SettingRequestBits::LutUpload, 0, false},
    {"quality mode", SettingRequestBits::HighQualityMode, 0, false},
    {"broadcast mode", SettingRequestBits::BroadcastMode, 0, false},
    {"wired pairing watch", SettingRequestBits::WiredPairing, 1, false},
    {"wired pairing run", SettingRequestBits::WiredPairing, 2, false},
    {"unpair all", SettingRequestBits::UnpairAll, 0, false},
    // Refused on the radio link whatever its link; its answer has a road of its own.
    {"TCP command", SettingRequestBits::TcpCommand, 0, true},
    {"BLE DFU mode", SettingRequestBits::BleDfuMode, 0, false},
};

struct UpgradeRow {
    const char* name;
    quint64 bits;
    bool radioTakes;  // the direct radio link's batch takes it
};

const UpgradeRow UpgradeRows[] = {
    {"controller", UpgradeRequestBits::Xmega, false},
    {"video processor", UpgradeRequestBits::Fpga, false},
    {"USB driver", UpgradeRequestBits::Fx3, false},
    {"radio application", UpgradeRequestBits::App, true},
    {"radio chip", UpgradeRequestBits::Mac, true},
    {"storage", UpgradeRequestBits::Storage, true},
    {"library radio", UpgradeRequestBits::Dual, false},
    {"controller bootloader route", UpgradeRequestBits::XmegaDfu, true},
    {"whole controller batch",
     UpgradeRequestBits::Xmega | UpgradeRequestBits::Fpga | UpgradeRequestBits::App | UpgradeRequestBits::Storage,
     false},
    {"whole radio batch", UpgradeRequestBits::App | UpgradeRequestBits::Mac | UpgradeRequestBits::Storage, true},
};

// The bits the failure answers in `answers` carry; empty when one is not a failure.
quint64 refusedBits(const QStringList& answers, const QString& signal, const QStringList& names)
{
    quint64 bits = 0;
    for (const QString& line : answers) {
        if (!line.startsWith(signal + QStringLiteral(" false ")))
            return 0;
        const QString name = line.section(QLatin1Char(' '), 2);
        for (const QString& part : name.split(QLatin1Char('|'))) {
            const int at = names.indexOf(part);
            if (at < 0)
                return 0;
            bits |= quint64(1) << at;
        }
    }
    return bits;
}

} // namespace

class TestWriteLinks : public QObject
{
    Q_OBJECT

private slots:
    // Apart by link, so that each stays well inside Qt Test's time for one function on a busy machine.
    void aWriteReachesOnlyItsControllerLink_data() { writeRows(false); }
    void aWriteReachesOnlyItsControllerLink() { aWriteReachesOnlyItsLink(false); }
    void aWriteReachesOnlyItsRadioLink_data() { writeRows(true); }
    void aWriteReachesOnlyItsRadioLink() { aWriteReachesOnlyItsLink(true); }
    void anUpgradeBatchReachesOnlyItsControllerLink_data() { upgradeRows(false); }
    void anUpgradeBatchReachesOnlyItsControllerLink() { anUpgradeBatchReachesOnlyItsLink(false); }
    void anUpgradeBatchReachesOnlyItsRadioLink_data() { upgradeRows(true); }
    void anUpgradeBatchReachesOnlyItsRadioLink() { anUpgradeBatchReachesOnlyItsLink(true); }
    void aBatchChosenOnItsLinkRunsAcrossItsRestarts();
    void aBootloaderUpgradeIsForThatBootloaderOnly();

private:
    static void writeRows(bool radio);
    void aWriteReachesOnlyItsLink(bool radio);
    static void upgradeRows(bool radio);
    void anUpgradeBatchReachesOnlyItsLink(bool radio);
    void expectWriteRefused(SwapRig& r, SimUnit* unit, quint64 bit, int variant, quint32 link);
    void expectBatchRefused(SwapRig& r, SimUnit* unit, quint64 bits, quint32 link);
};

// Every write on the controller link; on the direct radio link those it writes.
void TestWriteLinks::writeRows(bool radio)
{
    QTest::addColumn<quint64>("bit");
    QTest::addColumn<int>("variant");
    for (const WriteRow& w : WriteRows) {
        if (!radio || w.radioSends)
            QTest::newRow(w.name) << w.bit << w.variant;
    }
}

// The write, for `link`, is answered by its own failure and `unit` receives nothing.
void TestWriteLinks::expectWriteRefused(SwapRig& r, SimUnit* unit, quint64 bit, int variant, quint32 link)
{
    requestWrite(r, bit, variant, link);
    QVERIFY2(r.answered(unit), qPrintable(r.log()));
    // A TCP client hears on its socket; every other write through its own bit.
    const QString failure = bit == SettingRequestBits::TcpCommand
        ? QStringLiteral("sendCmdResponse ") + QString::fromLatin1(TcpFailure.toHex(' '))
        : QStringLiteral("setFinished false ") + settingBits(qlonglong(bit));
    QCOMPARE(r.answers(), QStringList{failure});
    QCOMPARE(SwapRig::received(unit), QStringList());
    // A refused watch or run of the wired pairing is over.
    int pairingMode = -1;
    r.worker()->wiredPairingMode(&pairingMode);
    QCOMPARE(pairingMode, 0);
    {
        QMutexLocker lock(r.worker()->sharedMutex());
        QCOMPARE(r.worker()->settingRequests, quint64(0));
    }
    QVERIFY(r.worker()->isConnected());
}

// Chosen with no unit linked, the write reaches none of those plugged in later; chosen
// on one unit, it does not reach the unit in its place.
void TestWriteLinks::aWriteReachesOnlyItsLink(bool radio)
{
    QFETCH(quint64, bit);
    QFETCH(int, variant);

    SwapRig r(radio);
    quint32 chosen = 0;
    QVERIFY(r.linkWithNoUnit(&chosen));
    QVERIFY(r.plugAndSettle(r.first));
    expectWriteRefused(r, r.first, bit, variant, chosen);
    if (QTest::currentTestFailed())
        return;

    chosen = r.worker()->linkNumber();
    QVERIFY(r.swap());
    expectWriteRefused(r, r.next, bit, variant, chosen);
}

// Every component and a whole batch on each link, where that link's batch takes them.
void TestWriteLinks::upgradeRows(bool radio)
{
    QTest::addColumn<quint64>("bits");
    for (const UpgradeRow& u : UpgradeRows) {
        if (!radio || u.radioTakes)
            QTest::newRow(u.name) << u.bits;
    }
}

// Nothing of the batch is sent, and every component is answered by its failure.
void TestWriteLinks::expectBatchRefused(SwapRig& r, SimUnit* unit, quint64 bits, quint32 link)
{
    requestUpgrades(r, bits, link);
    QVERIFY2(r.answered(unit), qPrintable(r.log()));
    // The components may reach the worker apart, each then refused on its own.
    QVERIFY(r.h.waitFor([&] {
        QStringList names;
        for (int i = 0; i < 32; ++i)
            names << upgradeBits(qlonglong(1) << i);
        return refusedBits(r.answers(), QStringLiteral("upgradeFinished"), names) == bits;
    }));
    QVERIFY(r.passes(unit, 2));
    QCOMPARE(SwapRig::received(unit), QStringList());
    QCOMPARE(r.h.recorder->linesOf("upgradeProgess"), QStringList());
    QCOMPARE(r.h.recorder->linesOf("connectionChange"), QStringList());
    QCOMPARE(r.worker()->pendingUpgrades(), 0u);
    QVERIFY(r.worker()->isConnected());
}

void TestWriteLinks::anUpgradeBatchReachesOnlyItsLink(bool radio)
{
    QFETCH(quint64, bits);

    SwapRig r(radio);
    quint32 chosen = 0;
    QVERIFY(r.linkWithNoUnit(&chosen));
    QVERIFY(r.plugAndSettle(r.first));
    expectBatchRefused(r, r.first, bits, chosen);
    if (QTest::currentTestFailed())
        return;

    chosen = r.worker()->linkNumber();
    QVERIFY(r.swap());
    expectBatchRefused(r, r.next, bits, chosen);
}

// Checked as the batch begins only: the unit's restarts between its components step
// the link number, and the batch goes on to its end.
void TestWriteLinks::aBatchChosenOnItsLinkRunsAcrossItsRestarts()
{
    WorkerHarness h;
    SimUnit* unit = h.bus.addController(Corvid4kTx);
    unit->setRestartOnUpgradeEnd(true, 300);
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::ControllerVersion; }));
    h.recorder->clear();

    const quint32 link = h.worker->linkNumber();
    QByteArray controller = pattern(3000, 11);
    QByteArray videoProcessor = pattern(2048, 7);
    h.worker->requestXmegaUpgrade(&controller, link);
    h.worker->requestFpgaUpgrade(&videoProcessor, link);
    QVERIFY(h.waitFor([&] { return h.recorder->linesOf("upgradeFinished").size() == 2; }));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"),
             (QStringList{"upgradeFinished true Xmega", "upgradeFinished true Fpga"}));
    QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), videoProcessor);
    QVERIFY(h.worker->linkNumber() != link);
}

// An upgrade chosen for a unit in its bootloader is carried out there, and is refused
// on the next unit found in its bootloader once the first has gone.
void TestWriteLinks::aBootloaderUpgradeIsForThatBootloaderOnly()
{
    DfuStandIn tool;
    WorkerHarness h;
    SimUnit* first = h.bus.addDfuBootloader();
    SimUnit* next = h.bus.addDfuBootloader();
    next->unplug();
    h.start();
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 3") == 1; }));

    QByteArray image = pattern(3000, 5);
    h.worker->requestXmegaDfuUpgrade(&image, h.worker->linkNumber());
    QVERIFY2(h.waitFor([&] { return h.recorder->count("upgradeFinished true XmegaDfu") == 1; }),
             qPrintable(h.recorder->lines().join('\n')));
    QCOMPARE(tool.flashed(), image);

    const quint32 chosen = h.worker->linkNumber();
    first->unplug();
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange false 3") == 1; }));
    next->plug();
    QVERIFY(h.waitFor([&] { return h.recorder->count("connectionChange true 3") == 2; }));
    h.recorder->clear();
    QByteArray other = pattern(3000, 9);
    h.worker->requestXmegaDfuUpgrade(&other, chosen);
    QVERIFY(h.waitFor([&] { return !h.recorder->linesOf("upgradeFinished").isEmpty(); }));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false XmegaDfu"});
    QCOMPARE(h.recorder->linesOf("upgradeProgess"), QStringList());
    QCOMPARE(tool.flashed(), image);
}

QTEST_GUILESS_MAIN(TestWriteLinks)
#include "tst_writelinks.moc"
