/*
 * Runs a comms worker on its own thread against a simulated USB bus and a scalable clock, and
 * turns the signals it emits into lines of text a test can compare. The constructor wires worker,
 * bus, clock and recorder together; start() then runs the worker's own task, or startRoutine() a
 * single routine in its place, and stop() ends the thread. Signals reach the recorder through the
 * test thread's event loop, so lines appear only while that loop turns, as it does in waitFor()
 * and at the end of stop(). Bit sets in those lines are spelled out by name from the tables below.
 */
#include "workerharness.h"

#include "sharedstamp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QUuid>

namespace {
QString hexBits(quint64 bits)
{
    return QStringLiteral("0x") + QString::number(bits, 16);
}

struct NamedBit {
    quint64 bit;
    const char* name;
};

// Takes value and label from the same token, so a printed name cannot differ from its enumerator.
#define BIT(space, name) {space::name, #name}
// Row order is the order in which names appear in a recorded line, so moving a row changes the
// text that tests compare.
const NamedBit SettingBitNames[] = {
    BIT(SettingRequestBits, Region),
    BIT(SettingRequestBits, OsdName),
    BIT(SettingRequestBits, Channels),
    BIT(SettingRequestBits, IrKey),
    BIT(SettingRequestBits, SendMessage),
    BIT(SettingRequestBits, FanMode),
    BIT(SettingRequestBits, StartRegistration),
    BIT(SettingRequestBits, ScanForTx),
    BIT(SettingRequestBits, SelectTx),
    BIT(SettingRequestBits, AudioPhase),
    BIT(SettingRequestBits, UserSignature),
    BIT(SettingRequestBits, HardwareRevision),
    BIT(SettingRequestBits, PresetsWrite),
    BIT(SettingRequestBits, PresetsRead),
    BIT(SettingRequestBits, PresetsReadBadMarker),
    BIT(SettingRequestBits, PresetsReadBadHeaderSum),
    BIT(SettingRequestBits, PresetsReadBadEntrySum),
    BIT(SettingRequestBits, LutOn),
    BIT(SettingRequestBits, LutOff),
    BIT(SettingRequestBits, SplitScreen),
    BIT(SettingRequestBits, LutUpload),
    BIT(SettingRequestBits, HighQualityMode),
    BIT(SettingRequestBits, BroadcastMode),
    BIT(SettingRequestBits, WiredPairing),
    BIT(SettingRequestBits, TraceLevel),
    BIT(SettingRequestBits, TraceMode),
    BIT(SettingRequestBits, UnpairAll),
    BIT(SettingRequestBits, PresetCheck),
    BIT(SettingRequestBits, TcpCommand),
    BIT(SettingRequestBits, BleDfuMode),
};

const NamedBit UpgradeBitNames[] = {
    BIT(UpgradeRequestBits, Xmega),
    BIT(UpgradeRequestBits, Fpga),
    BIT(UpgradeRequestBits, Fx3),
    BIT(UpgradeRequestBits, App),
    BIT(UpgradeRequestBits, Mac),
    BIT(UpgradeRequestBits, Storage),
    BIT(UpgradeRequestBits, XmegaDfu),
    BIT(UpgradeRequestBits, ReconnectFailed),
    BIT(UpgradeRequestBits, RadioRestart),
    BIT(UpgradeRequestBits, Dual),
    BIT(UpgradeRequestBits, Ble),
};

const NamedBit InfoBitNames[] = {
    BIT(DeviceInfoBits, Model),
    BIT(DeviceInfoBits, ControllerVersion),
    BIT(DeviceInfoBits, VideoProcessorVersion),
    BIT(DeviceInfoBits, UsbDriverVersion),
    BIT(DeviceInfoBits, RadioVersion),
    BIT(DeviceInfoBits, RadioInfo),
    BIT(DeviceInfoBits, Side),
    BIT(DeviceInfoBits, Region),
    BIT(DeviceInfoBits, OsdName),
    BIT(DeviceInfoBits, Channels),
    BIT(DeviceInfoBits, FanMode),
    BIT(DeviceInfoBits, AudioPhase),
    BIT(DeviceInfoBits, QualityMode),
    BIT(DeviceInfoBits, BroadcastMode),
    BIT(DeviceInfoBits, LibraryRadioVersion),
    BIT(DeviceInfoBits, BleVersion),
};
#undef BIT

// Takes the table by reference so that its length is deduced. With the bits of Region and OsdName
// set, the setting table gives "Region|OsdName"; an empty set gives "none" rather than an empty
// string.
template <size_t N>
QString namedBits(quint64 bits, const NamedBit (&names)[N])
{
    if (bits == 0)
        return QStringLiteral("none");
    QStringList parts;
    for (const NamedBit& named : names) {
        if (bits & named.bit)
            parts << QLatin1String(named.name);
        // Cleared whether or not it was set, so what is left after the loop is exactly the bits no
        // row names.
        bits &= ~named.bit;
    }
    // A bit without a name stays visible instead of vanishing from the set.
    if (bits)
        parts << hexBits(bits);
    return parts.join(QLatin1Char('|'));
}
} // namespace

QString settingBits(qlonglong bits)
{
    return namedBits(quint64(bits), SettingBitNames);
}

QString upgradeBits(qlonglong bits)
{
    return namedBits(quint64(bits), UpgradeBitNames);
}

QString deviceInfoBits(qlonglong bits)
{
    return namedBits(quint64(bits), InfoBitNames);
}

// Matches the whole signal name: either the line is the bare name, as with "threadStopped", or a
// space follows it. A plain prefix test would also accept a longer signal name that begins the
// same way.
QStringList linesOf(const QStringList& lines, const QString& signal)
{
    QStringList out;
    for (const QString& line : lines) {
        if (line == signal || line.startsWith(signal + QLatin1Char(' ')))
            out << line;
    }
    return out;
}

// The recorder stays in the thread that built it while the worker moves to another, so signals
// emitted there are queued and handled when the recorder's thread processes events.
SignalRecorder::SignalRecorder(PyloCommsThread* worker, Clock* clock)
    : m_clock(clock)
{
    connect(worker, &PyloCommsThread::connectionChange, this, [this](bool on, int mode) {
        add(QStringLiteral("connectionChange %1 %2").arg(on ? "true" : "false").arg(mode));
    });
    connect(worker, &PyloCommsThread::setFinished, this, [this](bool ok, qlonglong bits) {
        m_settingAnswers.append(quint64(bits));
        add(QStringLiteral("setFinished %1 %2").arg(ok ? "true" : "false", settingBits(bits)));
    });
    connect(worker, &PyloCommsThread::upgradeFinished, this, [this](bool ok, int bits) {
        add(QStringLiteral("upgradeFinished %1 %2").arg(ok ? "true" : "false", upgradeBits(bits)));
    });
    connect(worker, &PyloCommsThread::upgradeProgess, this,
            [this](qlonglong done, qlonglong total, int id) {
                add(QStringLiteral("upgradeProgess %1 %2 %3").arg(done).arg(total).arg(upgradeBits(id)));
            });
    connect(worker, &PyloCommsThread::deviceInfoChanged, this, [this](qlonglong bits) {
        m_infoAnswers.append(quint64(bits));
        add(QStringLiteral("deviceInfoChanged %1").arg(deviceInfoBits(bits)));
    });
    connect(worker, &PyloCommsThread::wiredPairingStatus, this, [this](int index, bool active, int code) {
        add(QStringLiteral("wiredPairingStatus %1 %2 %3").arg(index).arg(active ? "true" : "false").arg(code));
    });
    // The socket is left out, as a pointer differs from run to run. Bytes are written as spaced
    // hex: 0x01 0xff gives "01 ff".
    connect(worker, &PyloCommsThread::sendCmdResponse, this, [this](QTcpSocket*, QByteArray bytes) {
        add(QStringLiteral("sendCmdResponse %1").arg(QString::fromLatin1(bytes.toHex(' '))));
    });
    connect(worker, &PyloCommsThread::threadStopped, this, [this] { add(QStringLiteral("threadStopped")); });
}

QStringList SignalRecorder::linesOf(const QString& signal) const
{
    // The leading :: is needed because the member of the same name hides the free function.
    return ::linesOf(m_lines, signal);
}

// Lines and times grow together, so an index means the same entry in both. The time is the clock's
// when the line is added, which for a queued signal is its delivery and not its emission.
void SignalRecorder::add(const QString& line)
{
    m_lines.append(line);
    m_times.append(m_clock->steadyMs());
}

// The union of all answers since the last clear(): 0x1 followed by 0x4 gives 0x5.
quint64 SignalRecorder::infoBits() const
{
    quint64 bits = 0;
    for (quint64 answer : m_infoAnswers)
        bits |= answer;
    return bits;
}

// Gives 0 when no answer has come, which looks the same as a first answer with no bits set.
quint64 SignalRecorder::firstInfoBits() const
{
    return m_infoAnswers.value(0, 0);
}

// Signals still queued at this point are recorded afterwards; process events first if they must
// not show up.
void SignalRecorder::clear()
{
    m_lines.clear();
    m_times.clear();
    m_settingAnswers.clear();
    m_infoAnswers.clear();
}

// Each harness gets a random key of its own, so test programs running side by side do not share a
// stamp. The worker is handed pointers to the bus and clock held here.
WorkerHarness::WorkerHarness(double speedup)
    : clock(speedup)
    , bus(&clock)
    , sharedMemoryKey(QStringLiteral("FernwheelTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    PyloCommsEnvironment env;
    env.usb = &bus;
    env.clock = &clock;
    env.sharedMemoryKey = sharedMemoryKey;
    worker.reset(new PyloCommsThread(env));
    recorder.reset(new SignalRecorder(worker.get(), &clock));
}

WorkerHarness::~WorkerHarness()
{
    // A test that failed while holding the clock must not leave the worker asleep for good.
    clock.release();
    stop();
    QFile::remove(SharedStamp::pathFor(sharedMemoryKey));
}

void WorkerHarness::start()
{
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker.get(), &PyloCommsThread::threadTask);
    // Direct, so quit() runs in the emitting thread. A queued call would wait for the thread that
    // owns the QThread object, which stop() keeps blocked in wait().
    QObject::connect(worker.get(), &PyloCommsThread::threadStopped, &thread, &QThread::quit,
                     Qt::DirectConnection);
    worker->startThread();
    thread.start();
    m_started = true;
}

// Runs `routine` on the worker's thread in place of threadTask. With `openLink` the controller
// link must open and the identity be read first. If taskStart() or either of those steps fails,
// the routine is skipped and the result stays RoutineNotRun; taskEnd() is called only after a
// successful taskStart().
void WorkerHarness::startRoutine(const std::function<int()>& routine, bool openLink)
{
    PyloCommsThread* w = worker.get();
    w->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, w, [this, w, routine, openLink] {
        int result = RoutineNotRun;
        if (w->taskStart()) {
            if (!openLink)
                result = routine();
            else if (w->connectControllerLink(false)
                     && w->pylo_get_identity(w->deviceHandle, &w->deviceModel) == 0)
                result = routine();
            w->taskEnd();
        }
        // Stored before the done flag, so whoever sees the flag set also finds the final result.
        m_routineResult.store(result);
        m_routineDone.store(true);
    });
    QObject::connect(w, &PyloCommsThread::threadStopped, &thread, &QThread::quit,
                     Qt::DirectConnection);
    w->startThread();
    thread.start();
    m_started = true;
}

bool WorkerHarness::waitForRoutine(int realTimeoutMs)
{
    return waitFor([this] { return m_routineDone.load(); }, realTimeoutMs);
}

// True when the thread has ended or was not running. After a timeout m_started stays set, so a
// later call tries again.
bool WorkerHarness::stop(int realTimeoutMs)
{
    if (!m_started)
        return true;
    worker->stopThread();
    const bool done = thread.wait(unsigned(realTimeoutMs));
    m_started = !done;
    // Delivers what the worker emitted before it ended, so its last lines are in the recorder when
    // this returns.
    QCoreApplication::processEvents();
    return done;
}

// The limit is in real milliseconds, whatever the speed of the simulated clock. The condition is
// tested before the limit, so one that already holds succeeds at once, without any events being
// processed.
bool WorkerHarness::waitFor(const std::function<bool()>& done, int realTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > realTimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Drives the simulated unit from the worker's XmegaDfu progress: a negative `done` brings it back
// as the bootloader, 0 as the controller, and positive values change nothing. The connection is
// direct, so the unit is told before the worker's emit returns. `unit` must outlive the worker's
// signals.
void WorkerHarness::reenumerateWithTheDfuSteps(sim::SimUnit* unit)
{
    QObject::connect(worker.get(), &PyloCommsThread::upgradeProgess, worker.get(),
                     [unit](qlonglong done, qlonglong, int id) {
                         if (id != int(UpgradeRequestBits::XmegaDfu))
                             return;
                         if (done < 0)
                             unit->reenumerate(100, sim::Identity::DfuBootloader);
                         else if (done == 0)
                             unit->reenumerate(100, sim::Identity::Controller);
                     }, Qt::DirectConnection);
}

// Waits for at least `count` occurrences in the unit's command list; those already there when the
// call is made count too.
bool WorkerHarness::waitForCommand(sim::SimUnit* unit, int command, int count, int realTimeoutMs)
{
    return waitFor([&] { return unit->commands().count(command) >= count; }, realTimeoutMs);
}
