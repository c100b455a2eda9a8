// Every upgrade routine against a unit that fails on each of its frames in turn:
// it vanishes, refuses, stays silent or answers garbage. Each case must end in one
// answer (a success only where the unit holds the whole image), within the
// routine's own time-outs, with nothing left pending, and a worker that serves the
// same upgrade on the re-plugged unit afterwards.

#include "dfustandin.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "mrnbuilder.h"
#include "pyloids.h"
#include "radioframe.h"
#include "workerharness.h"

#include <QtTest>

#include <atomic>

using namespace sim;

namespace {

enum Family { ControllerImage, VideoProcessor, UsbDriver, DfuRoute, RadioApp, StorageScript, RadioChip, LibraryRadio };
enum Fault { Unplug, Refuse, Silence, Garbage };
enum Level { ControllerFrames, RadioFrames };

const char* familyName(Family f)
{
    static const char* names[] = {"controller image", "video processor", "USB driver", "DFU route",
                                  "radio application", "storage script", "radio chip image", "library radio"};
    return names[f];
}

// How the status log names each family's step in a failure line.
const char* stepName(Family f)
{
    static const char* names[] = {"Controller", "Video processor", "USB driver", "Controller bootloader",
                                  "Radio 1", "Storage", "Radio 2", "Radio"};
    return names[f];
}

const char* faultName(Fault f)
{
    static const char* names[] = {"unplugs at", "refuses", "silent on", "garbage on"};
    return names[f];
}

// Speeds the routines' long time-outs (90 s erase) up; every wait is on this clock.
constexpr double Speedup = 200.0;
// The link library's reader and relay threads keep pace with the unit in real time.
constexpr double LibrarySpeedup = 20.0;
constexpr quint32 ImageModelSerial = 2521u * 100000u + 42;  // controller, video processor, USB driver, library radio
constexpr quint32 RadioModelSerial = 951u * 100000u + 5;    // radio behind the pass-through
constexpr int StorageCell = 127;
constexpr quint32 AppBase = 0x08010000;

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * seed + 3) % 0xFF);  // never 0xFF: nothing is trimmed
    return bytes;
}

QByteArray hexRecord(int type, quint16 address, const QByteArray& data)
{
    QByteArray bytes;
    bytes.append(char(data.size())).append(char(address >> 8)).append(char(address & 0xFF)).append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    bytes.append(char(quint8(0x100 - sum)));
    return ':' + bytes.toHex().toUpper() + '\n';
}

// A radio application of two records at the application area.
const QByteArray AppData = pattern(32, 5);
QByteArray appHex()
{
    return hexRecord(4, 0, QByteArray::fromHex("0801")) + hexRecord(0, 0, AppData.left(16))
        + hexRecord(0, 16, AppData.mid(16)) + hexRecord(5, 0, QByteArray::fromHex("08010000"))
        + hexRecord(1, 0, QByteArray());
}

// A radio chip image: three parts of a 33-byte header and its data.
QByteArray chipPart(int part, int length)
{
    QByteArray header(33, '\0');
    for (int i = 0; i < header.size(); ++i)
        header[i] = char(0x40 + 0x20 * part + i);
    for (int i = 0; i < 4; ++i)
        header[25 + i] = char((length >> (8 * i)) & 0xFF);
    QByteArray data(length, '\0');
    for (int i = 0; i < length; ++i)
        data[i] = char((part << 6) | (i % 61));
    return header + data;
}
constexpr int ChipLengths[3] = {40, 50, 60};

CommandRule commandFault(Fault fault)
{
    CommandRule rule;
    switch (fault) {
    case Unplug: rule.kind = CommandRule::Unplug; break;
    case Refuse: rule.kind = CommandRule::Status; rule.status = 1; break;
    case Silence: rule.kind = CommandRule::Silence; break;
    case Garbage: rule.kind = CommandRule::RawIn; rule.data = QByteArray::fromHex("a55a00ff7e0102030405"); break;
    }
    return rule;
}

const QByteArray MrnVersion = QByteArray::fromHex("05020100");

RadioRule radioFault(Fault fault)
{
    RadioRule rule;
    switch (fault) {
    case Unplug: rule.kind = RadioRule::Unplug; break;
    case Refuse: rule.kind = RadioRule::Nak; break;
    case Silence: rule.kind = RadioRule::Silence; break;
    case Garbage: rule.kind = RadioRule::Garbage; rule.payload = QByteArray::fromHex("5a5a00ff7e0102030405"); break;
    }
    return rule;
}

// One family's upgrade through the worker's own loop, as the window asks for it.
struct Upgrade {
    explicit Upgrade(Family f)
        : family(f)
        , h(f == LibraryRadio ? LibrarySpeedup : Speedup)
    {
        const bool radio = f == RadioApp || f == StorageScript || f == RadioChip;
        unit = h.bus.addController(radio ? RadioModelSerial : ImageModelSerial);
        unit->setRestartOnUpgradeEnd(true, 300);
        switch (f) {
        case ControllerImage: image = pattern(3 * 57 - 20, 11); break;
        case VideoProcessor: image = pattern(2 * 57 + 9, 7); break;
        case UsbDriver: image = pattern(2 * 57 + 30, 13); break;
        case DfuRoute: image = pattern(300, 3); break;
        case RadioApp: image = appHex(); script = "upgradeapp=\n127=4\n"; break;
        case StorageScript: script = "127=4\n118=2\n"; break;
        case RadioChip: image = chipPart(1, ChipLengths[0]) + chipPart(2, ChipLengths[1]) + chipPart(3, ChipLengths[2]); break;
        case LibraryRadio: {
            image = MrnBuilder().setVersion(MrnVersion)
                        .addSection(MrnBuilder::Application, MrnBuilder::Transmitter, MrnBuilder::image(2048))
                        .build();
            mrnPath = folder.filePath(QStringLiteral("radio.mrn"));
            QFile out(mrnPath);
            if (!out.open(QIODevice::WriteOnly) || out.write(image) != image.size())
                qFatal("radio.mrn not written");
            // The real link library, on the simulated bus and the test clock.
            unit->chip().setSide(1);
            setUsbTransport(&h.bus);
            bindLinkLibrary(h.clock.library());
            commsThreadInstance = h.worker.get();
            break;
        }
        }
        if (f == RadioChip) {
            RadioUpgradeState s = unit->radioUpgrade();
            s.blockSizes = {33, 64};
            unit->setRadioUpgrade(s);
        }
        // The frames of the routine end at its answer; counted in the worker's thread. The
        // recorder's copy of the answer is posted before this runs, so an answer counts
        // as heard once this has counted it too.
        QObject::connect(h.worker.get(), &PyloCommsThread::upgradeFinished, h.worker.get(), [this](bool, int id) {
            if (quint64(id) == bit()) {
                framesAtAnswer.store(unit->commands().size());
                radioFramesAtAnswer.store(unit->radioFrames().size());
                // The worker's next library call puts the relay back.
                linkBaudAtAnswer.store(unit->linkBaud());
                chipBaudAtAnswer.store(unit->chip().chipBaud());
                answersTaken.fetch_add(1);
            }
        }, Qt::DirectConnection);
        // Kept as it goes out, before the answer it explains.
        QObject::connect(h.worker.get(), &PyloCommsThread::upgradeStepFailed, h.worker.get(),
                         [this](int id, const QString& line) {
                             QMutexLocker lock(&stepLinesMutex);
                             stepLines.insert(id, line);
                         }, Qt::DirectConnection);
    }

    // The failure lines of this family's step so far.
    QStringList failureLines() const
    {
        QMutexLocker lock(&stepLinesMutex);
        return stepLines.values(int(bit()));
    }

    ~Upgrade()
    {
        if (family != LibraryRadio)
            return;
        h.stop();
        commsThreadInstance = nullptr;
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }

    bool start()
    {
        h.start();
        return h.waitFor([&] { return h.recorder->count("connectionChange true 1") == 1; })
            && h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Model; });
    }

    quint64 bit() const
    {
        switch (family) {
        case ControllerImage: return UpgradeRequestBits::Xmega;
        case VideoProcessor: return UpgradeRequestBits::Fpga;
        case UsbDriver: return UpgradeRequestBits::Fx3;
        case DfuRoute: return UpgradeRequestBits::XmegaDfu;
        case RadioApp: return UpgradeRequestBits::App;
        case StorageScript: return UpgradeRequestBits::Storage;
        case RadioChip: return UpgradeRequestBits::Mac;
        case LibraryRadio: return UpgradeRequestBits::Dual;
        }
        return 0;
    }
    QString answer(bool ok) const
    {
        return QStringLiteral("upgradeFinished %1 %2").arg(ok ? "true" : "false", upgradeBits(qlonglong(bit())));
    }
    int answers() const { return h.recorder->count(answer(true)) + h.recorder->count(answer(false)); }

    void request()
    {
        requestedAt = h.clock.steadyMs();
        PyloCommsThread* w = h.worker.get();
        switch (family) {
        case ControllerImage: w->requestXmegaUpgrade(&image); break;
        case VideoProcessor: w->requestFpgaUpgrade(&image); break;
        case UsbDriver: w->requestFx3Upgrade(&image); break;
        case DfuRoute: w->requestXmegaDfuUpgrade(&image); break;
        case RadioApp: w->requestAppUpgrade(&image, &script); break;
        case StorageScript: w->requestStorageUpgrade(&script); break;
        case RadioChip: w->requestMacUpgrade(&image); break;
        case LibraryRadio: w->requestDualUpgrade(mrnPath, &image); break;
        }
    }

    // Started on the unit, which is to fault at `frame` of `level`, and the upgrade asked for.
    bool requestAgainstFault(Level level, int frame, Fault fault)
    {
        if (family == DfuRoute)
            serveDfu();
        if (!start())
            return false;
        unit->clearLogs();
        forget();
        if (level == RadioFrames)
            unit->faultAtRadioFrame(frame, radioFault(fault));
        else
            unit->faultAtFrame(frame, commandFault(fault), CmdUpgradeBegin);
        request();
        return true;
    }

    // Waits for the next answer to the request; false when none comes.
    bool answered(int before, int realTimeoutMs = 60000)
    {
        return h.waitFor([&] { return answers() > before && answersTaken.load() > before; }, realTimeoutMs);
    }

    // The last answer and the clock time it took.
    bool lastOk() const
    {
        const QStringList lines = h.recorder->lines();
        for (int i = lines.size() - 1; i >= 0; --i) {
            if (lines.at(i) == answer(true))
                return true;
            if (lines.at(i) == answer(false))
                return false;
        }
        return false;
    }
    qint64 answerTook() const
    {
        const int i = qMax(h.recorder->lastIndexOf(answer(true)), h.recorder->lastIndexOf(answer(false)));
        return h.recorder->timeOf(i) - requestedAt - toolTook.load();
    }

    // What the unit holds: the whole image (a checked end where the unit has one).
    bool arrivedWhole(bool checked) const
    {
        switch (family) {
        case ControllerImage:
        case VideoProcessor:
        case UsbDriver: {
            const ImageComponent c = family == ControllerImage ? ImageComponent::Controller
                : family == VideoProcessor ? ImageComponent::VideoProcessor
                                           : ImageComponent::UsbDriver;
            return unit->receivedImage(c) == image && (!checked || unit->goodImageEnds(c) > goodEndsBefore);
        }
        case DfuRoute:
            return tool && tool->flashed() == image;
        case RadioApp: {
            const RadioUpgradeState s = unit->radioUpgrade();
            return s.memoryAt(AppBase, AppData.size()) == AppData && s.applicationsWritten > appsBefore
                && unit->radioState().storage.value(StorageCell) == QByteArray(1, char(4));
        }
        case StorageScript: {
            const RadioState r = unit->radioState();
            return r.storage.value(StorageCell) == QByteArray(1, char(4))
                && r.storage.value(118) == QByteArray(1, char(2));
        }
        case RadioChip: {
            const RadioUpgradeState s = unit->radioUpgrade();
            return s.chipComplete && s.chipOverrun == 0;
        }
        case LibraryRadio:
            return unit->chip().mrnVersion() == MrnVersion;
        }
        return false;
    }

    // Forgets what the unit holds, so the next run shows its own.
    void forget()
    {
        RadioState r = unit->radioState();
        r.storage.remove(StorageCell);
        r.storage.remove(118);
        unit->setRadioState(r);
        RadioUpgradeState s = unit->radioUpgrade();
        s.memory.clear();
        s.chipComplete = false;
        appsBefore = s.applicationsWritten;
        unit->setRadioUpgrade(s);
        unit->chip().setMrnVersion(QByteArray::fromHex("01000000"));
        goodEndsBefore = family == VideoProcessor ? unit->goodImageEnds(ImageComponent::VideoProcessor)
            : family == UsbDriver                 ? unit->goodImageEnds(ImageComponent::UsbDriver)
                                                  : unit->goodImageEnds(ImageComponent::Controller);
    }

    // The DFU route: the user brings the unit up in its bootloader as the worker
    // starts waiting for it, and back as the controller once the tool flashed it.
    // Done in the worker's thread, as the signals go out, so no wait can run out first.
    void serveDfu()
    {
        tool.reset(new DfuStandIn);
        QObject::connect(h.worker.get(), &PyloCommsThread::upgradeProgess, h.worker.get(),
                         [this](qlonglong done, qlonglong total, int id) {
                             if (id != int(UpgradeRequestBits::XmegaDfu))
                                 return;
                             if (done < 0) {
                                 unit->reenumerate(100, Identity::DfuBootloader);
                             } else if (done == 0) {
                                 toolStartedAt.store(h.clock.steadyMs());
                             } else if (done == total) {
                                 toolTook.fetch_add(h.clock.steadyMs() - toolStartedAt.load());
                                 unit->reenumerate(100, Identity::Controller);
                             }
                         }, Qt::DirectConnection);
    }

    // Back to an idle worker on the unit, plugged in again if it left: the loop's
    // presence checks run again and the last news is a connection.
    bool settle()
    {
        if (!unit->isPlugged())
            unit->plug();
        const int pings = unit->commands().count(CmdPing);
        return h.waitFor([&] {
            return unit->commands().count(CmdPing) >= pings + 2 && h.worker->isConnected()
                && h.recorder->lastIndexOf("connectionChange true 1") >= h.recorder->lastIndexOf("connectionChange false 1");
        }, 30000);
    }

    Family family;
    // Written from the worker's thread: declared before the harness, so that they
    // outlive the worker it stops.
    std::atomic<int> framesAtAnswer{-1};
    // The DFU tool runs in real time, which the fast clock stretches; it is left out.
    std::atomic<qint64> toolStartedAt{0};
    std::atomic<qint64> toolTook{0};
    std::atomic<int> radioFramesAtAnswer{-1};
    std::atomic<int> linkBaudAtAnswer{0};
    std::atomic<int> chipBaudAtAnswer{0};
    // Answers whose figures above are taken.
    std::atomic<int> answersTaken{0};
    mutable QMutex stepLinesMutex;
    QMultiHash<int, QString> stepLines;
    WorkerHarness h;
    SimUnit* unit;
    std::unique_ptr<DfuStandIn> tool;
    QTemporaryDir folder;
    QString mrnPath;
    QByteArray image;
    QByteArray script;
    qint64 requestedAt = 0;
    int appsBefore = 0;
    int goodEndsBefore = 0;
};

// A failure says which step failed and why, in words: the step's name first, then a
// cause of its own, never the bare result of a routine or its name.
bool namesItsStep(const Upgrade& u, QString* why)
{
    const QStringList lines = u.failureLines();
    const QString prefix = QLatin1String(stepName(u.family)) + QStringLiteral(": ");
    *why = lines.join(QLatin1Char('\n'));
    return lines.size() == 1 && lines.first().startsWith(prefix) && lines.first().size() > prefix.size()
        && !lines.first().startsWith(prefix + QStringLiteral("failed (result"))
        && !lines.first().contains(QLatin1String("pylo_"));
}

// Frames each routine exchanges, from the batch's begin command to its answer; the
// clean runs check them. The DFU route's count runs to the reconnect's begin.
int framesOf(Family family, Level level)
{
    if (level == RadioFrames) {
        switch (family) {
        case RadioApp: return 11;
        case StorageScript: return 2;
        case RadioChip: return 4;
        default: return 0;
        }
    }
    switch (family) {
    case ControllerImage: return 6;
    case VideoProcessor: return 6;
    case UsbDriver: return 6;
    case DfuRoute: return 4;
    case RadioApp: return 6;
    case StorageScript: return 3;
    case RadioChip: return 3;
    case LibraryRadio: return 7;
    }
    return 0;
}

// The longest a routine may take when one frame goes unanswered, on the test clock:
// its own longest time-out, met at most twice (a reconnect, a retry), and the pauses
// around it. A routine that hangs waits past any of these.
qint64 boundOf(Family family)
{
    qint64 longest = 10000;
    switch (family) {
    case ControllerImage: longest = 8000; break;
    case VideoProcessor: longest = 90000; break;
    case UsbDriver: longest = 60000; break;
    case DfuRoute: longest = 90000; break;
    default: longest = 300000; break;  // the radio's long waits
    }
    return 2 * longest + 60000;
}

// FAULTMATRIX_GROUP picks part of the table ("controller": the controller's own
// images, "radio": the radio's, "library": the library radio), so the parts can run
// side by side; unset, all.
QList<Family> allFamilies()
{
    const QByteArray group = qgetenv("FAULTMATRIX_GROUP");
    if (group == "controller")
        return {ControllerImage, VideoProcessor, UsbDriver, DfuRoute};
    if (group == "radio")
        return {RadioApp, StorageScript, RadioChip};
    if (group == "library")
        return {LibraryRadio};
    return {ControllerImage, VideoProcessor, UsbDriver, DfuRoute, RadioApp, StorageScript, RadioChip, LibraryRadio};
}

// Rows where the relay's last rate change back to the base rate (controller frame
// 6) is lost: the relay stays at the quick rate while the chip restarts at the base
// rate, so that upgrade cannot reach the chip and fails. The next one starts by
// putting the relay back and goes through.
bool losesLastRateFrame(Family family, Level level, int frame)
{
    return family == LibraryRadio && level == ControllerFrames && frame == 6;
}

// What the user does next, after a lost last rate frame: each must reach the chip.
enum Operation { ReadValue, WriteValue, Replug, TraceLevel, TraceCapture };

const char* operationName(Operation o)
{
    static const char* names[] = {"reads a value", "writes a value", "replugs: version and side",
                                  "sets the trace level", "captures traces"};
    return names[o];
}

constexpr int ChipValueId = 300;  // any radio API id the simulated chip keeps

} // namespace

Q_DECLARE_METATYPE(Family)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Level)
Q_DECLARE_METATYPE(Operation)

class TestFaultMatrixUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void cleanRuns_data();
    void cleanRuns();
    void faultOnEachFrame_data();
    void faultOnEachFrame();
    void failureLineOfEachFamily_data();
    void failureLineOfEachFamily();
    void lostRateFrameThenOperation_data();
    void lostRateFrameThenOperation();
};

void TestFaultMatrixUpgrade::cleanRuns_data()
{
    QTest::addColumn<Family>("family");
    for (Family f : allFamilies())
        QTest::newRow(familyName(f)) << f;
}

void TestFaultMatrixUpgrade::cleanRuns()
{
    QFETCH(Family, family);
    Upgrade u(family);
    if (family == DfuRoute)
        u.serveDfu();
    QVERIFY(u.start());
    u.unit->clearLogs();
    u.forget();
    u.request();
    QVERIFY(u.answered(0));
    QVERIFY(u.lastOk());
    QVERIFY(u.arrivedWhole(true));
    QVERIFY(u.h.waitFor([&] { return u.h.worker->pendingUpgrades() == 0; }));

    const QList<int> commands = u.unit->commands();
    const int begin = commands.indexOf(CmdUpgradeBegin);
    QVERIFY(begin >= 0);
    int frames = u.framesAtAnswer.load() - begin;
    if (family == DfuRoute) {
        // The answer comes before the reconnect, whose begin ends the route.
        QVERIFY(u.h.waitForCommand(u.unit, CmdUpgradeBegin, 2));
        frames = u.unit->commands().indexOf(CmdUpgradeBegin, begin + 1) - begin + 1;
    }
    QStringList seen;
    for (int c : u.unit->commands().mid(begin, frames))
        seen << QString::number(c);
    QVERIFY2(frames == framesOf(family, ControllerFrames), qPrintable(seen.join(' ')));
    QCOMPARE(u.radioFramesAtAnswer.load(), framesOf(family, RadioFrames));
}

void TestFaultMatrixUpgrade::faultOnEachFrame_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<Level>("level");
    QTest::addColumn<int>("frame");
    QTest::addColumn<Fault>("fault");

    for (Family f : allFamilies()) {
        for (Level level : {ControllerFrames, RadioFrames}) {
            for (int n = 1; n <= framesOf(f, level); ++n) {
                for (Fault fault : {Unplug, Refuse, Silence, Garbage}) {
                    QTest::addRow("%s, %s %s frame %d", familyName(f), faultName(fault),
                                  level == RadioFrames ? "radio" : "controller", n)
                        << f << level << n << fault;
                }
            }
        }
    }
}

void TestFaultMatrixUpgrade::faultOnEachFrame()
{
    QFETCH(Family, family);
    QFETCH(Level, level);
    QFETCH(int, frame);
    QFETCH(Fault, fault);

    Upgrade u(family);
    QVERIFY(u.requestAgainstFault(level, frame, fault));
    QVERIFY2(u.answered(0), qPrintable(u.h.recorder->lines().join('\n')));
    const bool ok = u.lastOk();
    if (ok)
        QVERIFY2(u.arrivedWhole(false), "a success the unit does not hold");
    QString lines;
    if (!ok)
        QVERIFY2(namesItsStep(u, &lines), qPrintable(lines));
    if (losesLastRateFrame(family, level, frame)) {
        QVERIFY2(!ok, "a success with the relay and the chip at different rates");
        QVERIFY(!u.arrivedWhole(false));
        QCOMPARE(u.linkBaudAtAnswer.load(), SimChip::kQuickBaud);
        QCOMPARE(u.chipBaudAtAnswer.load(), SimChip::kBaseBaud);
    }
    QVERIFY2(u.answerTook() <= boundOf(family), qPrintable(QString::number(u.answerTook())));
    QVERIFY(u.h.waitFor([&] { return u.h.worker->pendingUpgrades() == 0; }));

    // The unit comes back and the same upgrade goes through.
    u.unit->faultAtFrame(0, CommandRule());
    u.unit->faultAtRadioFrame(0, RadioRule());
    QVERIFY2(u.settle(), qPrintable(u.h.recorder->lines().join('\n')));
    u.forget();
    const int answersBefore = u.answers();
    QCOMPARE(answersBefore, 1);
    u.request();
    QVERIFY2(u.answered(answersBefore), qPrintable(u.h.recorder->lines().join('\n')));
    QVERIFY2(u.lastOk(), qPrintable(u.h.recorder->lines().join('\n')));
    QVERIFY(u.arrivedWhole(true));
    QVERIFY(u.h.waitFor([&] { return u.h.worker->pendingUpgrades() == 0; }));
    QCOMPARE(u.answers(), 2);
}

void TestFaultMatrixUpgrade::failureLineOfEachFamily_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<Level>("level");
    QTest::addColumn<int>("frame");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("line");

    const struct {
        Family family;
        Level level;
        int frame;
        Fault fault;
        const char* line;
    } rows[] = {
        {ControllerImage, ControllerFrames, 3, Silence, "Controller: piece at 0x000000 not answered"},
        {VideoProcessor, ControllerFrames, 2, Refuse, "Video processor: erase refused (status 0x01)"},
        {UsbDriver, ControllerFrames, 2, Silence, "USB driver: start not answered"},
        {RadioApp, ControllerFrames, 2, Silence, "Radio 1: pass-through on not answered"},
        {RadioApp, RadioFrames, 4, Silence, "Radio 1: bootloader version not answered"},
        {RadioApp, RadioFrames, 5, Silence, "Radio 1: firmware update start not answered"},
        {RadioApp, RadioFrames, 9, Refuse, "Radio 1: application end not answered"},
        {StorageScript, ControllerFrames, 2, Silence, "Storage: pass-through on not answered"},
        {StorageScript, RadioFrames, 1, Unplug, "Storage: pass-through off lost: the unit is gone"},
        {RadioChip, RadioFrames, 3, Silence, "Radio 2: bootloader start not answered"},
        {RadioChip, RadioFrames, 4, Unplug, "Radio 2: pass-through off lost: the unit is gone"},
        {LibraryRadio, ControllerFrames, 2, Silence, "Radio: upgrade start not answered"},
        {LibraryRadio, ControllerFrames, 5, Silence, "Radio: library upgrade failed (result 3)"},
    };
    for (const auto& row : rows) {
        if (allFamilies().contains(row.family)) {
            QTest::addRow("%s, %s %s frame %d", familyName(row.family), faultName(row.fault),
                          row.level == RadioFrames ? "radio" : "controller", row.frame)
                << row.family << row.level << row.frame << row.fault << QString::fromLatin1(row.line);
        }
    }
}

// What the status log says of a failure of each family, word for word.
void TestFaultMatrixUpgrade::failureLineOfEachFamily()
{
    QFETCH(Family, family);
    QFETCH(Level, level);
    QFETCH(int, frame);
    QFETCH(Fault, fault);
    QFETCH(QString, line);

    Upgrade u(family);
    QVERIFY(u.requestAgainstFault(level, frame, fault));
    QVERIFY2(u.answered(0), qPrintable(u.h.recorder->lines().join('\n')));
    QVERIFY(!u.lastOk());
    QCOMPARE(u.failureLines(), QStringList{line});
}

void TestFaultMatrixUpgrade::lostRateFrameThenOperation_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Operation>("operation");
    if (!allFamilies().contains(LibraryRadio))
        QSKIP("the library radio is not in this group");
    const int frame = 6;
    QVERIFY(losesLastRateFrame(LibraryRadio, ControllerFrames, frame));
    for (Fault fault : {Unplug, Refuse, Silence, Garbage}) {
        for (Operation operation : {ReadValue, WriteValue, Replug, TraceLevel, TraceCapture}) {
            QTest::addRow("%s controller frame %d, then %s", faultName(fault), frame,
                          operationName(operation))
                << fault << operation;
        }
    }
}

// The upgrade itself is the next operation of faultOnEachFrame; here every other
// kind of library call comes first, without an upgrade and on the same link.
void TestFaultMatrixUpgrade::lostRateFrameThenOperation()
{
    QFETCH(Fault, fault);
    QFETCH(Operation, operation);

    Upgrade u(LibraryRadio);
    QVERIFY(u.start());
    u.unit->clearLogs();
    u.forget();
    u.unit->faultAtFrame(6, commandFault(fault), CmdUpgradeBegin);
    u.request();
    QVERIFY2(u.answered(0), qPrintable(u.h.recorder->lines().join('\n')));
    QVERIFY(!u.lastOk());
    QCOMPARE(u.linkBaudAtAnswer.load(), SimChip::kQuickBaud);
    QCOMPARE(u.chipBaudAtAnswer.load(), SimChip::kBaseBaud);
    QVERIFY(u.h.waitFor([&] { return u.h.worker->pendingUpgrades() == 0; }));
    u.unit->faultAtFrame(0, CommandRule());
    QVERIFY2(u.settle(), qPrintable(u.h.recorder->lines().join('\n')));

    PyloCommsThread* worker = u.h.worker.get();
    SignalRecorder* recorder = u.h.recorder.get();
    const auto tcp = [&](const QByteArray& request) {
        const int before = recorder->linesOf("sendCmdResponse").size();
        worker->requestTcpCommand(nullptr, request.constData(), quint16(request.size()));
        return u.h.waitFor([&] { return recorder->linesOf("sendCmdResponse").size() > before; })
            ? recorder->linesOf("sendCmdResponse").last()
            : QString();
    };
    const auto setting = [&](const char* bit) {
        const QString ok = QStringLiteral("setFinished true %1").arg(QLatin1String(bit));
        const QString failed = QStringLiteral("setFinished false %1").arg(QLatin1String(bit));
        const int before = recorder->count(ok) + recorder->count(failed);
        return u.h.waitFor([&] { return recorder->count(ok) + recorder->count(failed) > before; })
            && recorder->lastIndexOf(ok) > recorder->lastIndexOf(failed);
    };

    switch (operation) {
    case ReadValue:
        u.unit->chip().setValue(ChipValueId, QByteArray::fromHex("0a0b"));
        QCOMPARE(tcp(QByteArray::fromHex("122c01")), QStringLiteral("sendCmdResponse 12 2c 01 0a 0b"));
        break;
    case WriteValue:
        QCOMPARE(tcp(QByteArray::fromHex("122c81070809")), QStringLiteral("sendCmdResponse 12 2c 01 00"));
        QCOMPARE(u.unit->chip().value(ChipValueId), QByteArray::fromHex("070809"));
        break;
    case Replug: {
        u.unit->unplug();
        QVERIFY(u.h.waitFor([&] { return !worker->isConnected(); }));
        const int from = recorder->lines().size();
        u.unit->plug();
        const auto readAgain = [&] {
            const QStringList lines = recorder->lines().mid(from);
            for (const QString& line : lines) {
                if (line.startsWith(QLatin1String("deviceInfoChanged")) && line.contains(QLatin1String("LibraryRadioVersion")))
                    return true;
            }
            return false;
        };
        QVERIFY2(u.h.waitFor(readAgain), qPrintable(recorder->lines().mid(from).join('\n')));
        QVERIFY(u.h.waitFor([&] {
            QMutexLocker lock(&worker->mutex);
            return worker->sideValue == 1;
        }));
        QMutexLocker lock(&worker->mutex);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(worker->radioVer), 3),
                 u.unit->chip().mrnVersion().left(3));
        break;
    }
    case TraceLevel:
        worker->requestTraceLevel(2);
        QVERIFY(setting("TraceLevel"));
        QCOMPARE(u.unit->chip().value(RadioApiId::TraceLevelSet), QByteArray(1, char(2)));
        break;
    case TraceCapture: {
        std::atomic<int> lines{0};
        QObject::connect(worker, &PyloCommsThread::sendAppLogOutput, worker,
                         [&lines](const QString&) { lines.fetch_add(1); }, Qt::DirectConnection);
        worker->requestTraceMode(true);
        QVERIFY(setting("TraceMode"));
        QVERIFY(ostraPersistentHandle);
        u.unit->chip().emitTrace(7, {QByteArray::fromHex("fffe")});
        QVERIFY2(u.h.waitFor([&] { return lines.load() > 0; }), "a trace capture that shows no line");
        worker->requestTraceMode(false);
        QVERIFY(setting("TraceMode"));
        break;
    }
    }
}

QTEST_GUILESS_MAIN(TestFaultMatrixUpgrade)
#include "tst_faultmatrix_upgrade.moc"
