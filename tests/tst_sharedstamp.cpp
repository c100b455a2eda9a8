// The stamp copies of the program share, when another copy holds its lock and never lets
// go, when that copy was killed holding it, and when what lies at its place is no stamp;
// the runtime folder it lies in, when the session names none; and the tests and benches
// that make stamps of their own, which leave none behind.

#include "clock.h"
#include "sharedstamp.h"
#include "workerharness.h"

#include <QtTest>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 5;

// Where a copy keeps the stamp of `key`.
QString stampPath(const QString& key)
{
    return SharedStamp::pathFor(key);
}

// The stamp's warnings, from whichever thread says them.
QMutex warningsMutex;
QStringList warnings;
QtMessageHandler passedOn = nullptr;

void keepWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("cross-copy stamp"))) {
        QMutexLocker lock(&warningsMutex);
        warnings.append(message);
    }
    passedOn(type, context, message);
}

int warningsEndingWith(const QString& end)
{
    QMutexLocker lock(&warningsMutex);
    return int(std::count_if(warnings.begin(), warnings.end(), [&](const QString& w) { return w.endsWith(end); }));
}

const QString ReadAsZero = QStringLiteral("; read as 0");
const QString NotWritten = QStringLiteral("; not written");

// Another copy, a process of its own, that takes the stamp's lock and keeps it until the
// test lets it go or kills it.
class LockHolder
{
public:
    explicit LockHolder(const QString& path)
    {
        const QByteArray file = QFile::encodeName(path);
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only calls that are safe after a fork of a threaded process.
            ::close(release[1]);
            const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            const char held = 'h';
            if (::write(ready[1], &held, 1) != 1)
                ::_exit(1);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char byte = 0;
        ssize_t got;
        while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        m_holding = m_pid > 0 && got == 1;
    }
    ~LockHolder()
    {
        if (m_release >= 0)
            ::close(m_release);
        reap();
    }
    bool holding() const { return m_holding; }
    // Killed while it holds the lock, as a copy of the program can be.
    void kill()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
        reap();
    }

private:
    void reap()
    {
        if (m_pid > 0)
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

// A controller that restarts at the end of an upgrade batch, for the harness's worker.
SimUnit* addRestartingController(WorkerHarness& h)
{
    SimUnit* unit = h.bus.addController(SecondGenTx);
    unit->setRestartOnUpgradeEnd(true, 300);
    return unit;
}

bool linked(WorkerHarness& h)
{
    return h.waitFor([&] { return h.recorder->indexOf("connectionChange true 1") >= 0; });
}

QByteArray image()
{
    QByteArray bytes;
    for (int i = 0; i < 600; ++i)
        bytes.append(char(i * 5 + 1));
    return bytes;
}

const char* const ChildMode = "FERNWHEEL_STAMP_CHILD";
// Only against a hang: no process here takes this long unless the code under test is stuck.
constexpr int GuardMs = 180 * 1000;

// A process of its own in a place of its own: home, settings, temporary and runtime
// folders, the settings of a start after the first (consent answered, an update check
// that fails at once instead of going out).
class ScratchPlace
{
public:
    ScratchPlace()
    {
        if (!m_dir.isValid())
            return;
        for (const char* folder : {"home", "config", "cache", "data", "tmp"})
            if (!QDir(m_dir.path()).mkdir(QLatin1String(folder)))
                return;
        // As a session gives it: the user's alone.
        if (::mkdir(QFile::encodeName(runtimeFolder()).constData(), 0700) != 0)
            return;
        QSettings manager(path("config/Vantrel/PyloManager.conf"), QSettings::IniFormat);
        manager.setValue(QStringLiteral("Settings/EnableAnalytics"), false);
        QSettings own(path("config/Vantrel/Vantrel Fernwheel.conf"), QSettings::IniFormat);
        own.setValue(QStringLiteral("Settings/UpdateIndexUrl"), QStringLiteral("http://127.0.0.1:1/index.json"));
        manager.sync();
        own.sync();
        m_valid = manager.status() == QSettings::NoError && own.status() == QSettings::NoError;
    }
    bool isValid() const { return m_valid; }
    QString path(const char* inside) const { return m_dir.path() + QLatin1Char('/') + QLatin1String(inside); }
    QString runtimeFolder() const { return path("runtime"); }
    // Where the toolkit keeps runtime files when the session names no folder.
    QString fallbackRuntimeFolder() const
    {
        const passwd* user = ::getpwuid(::geteuid());
        return path("tmp") + QStringLiteral("/runtime-")
            + (user ? QFile::decodeName(user->pw_name) : QString::number(::geteuid()));
    }
    // With the runtime folder above, or with none as in a session that names none.
    QProcessEnvironment environment(bool withRuntimeFolder) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path("home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (withRuntimeFolder)
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
        else
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        return env;
    }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

// What a process wrote to stderr, for a failure's message.
QByteArray errorsOf(QProcess& process)
{
    return "stderr:\n" + process.readAllStandardError().right(4000);
}

} // namespace

class TestSharedStamp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { passedOn = qInstallMessageHandler(keepWarning); }
    void cleanupTestCase() { qInstallMessageHandler(passedOn); }
    void init()
    {
        QMutexLocker lock(&warningsMutex);
        warnings.clear();
    }
    void lockThatIsNeverGivenBack();
    void holderKilledWhileItHeldTheLock();
    void placeThatIsNoStamp_data();
    void placeThatIsNoStamp();
    void runtimeFolderWarnedOnce_data();
    void runtimeFolderWarnedOnce();
    void ownKeysLeaveNoStampBehind_data();
    void ownKeysLeaveNoStampBehind();
};

// The connect pass and the batch's end each give up on the stamp after a second, say so
// and go on: the unit is linked and the batch ends as it would.
void TestSharedStamp::lockThatIsNeverGivenBack()
{
    WorkerHarness h;
    SimUnit* unit = addRestartingController(h);
    LockHolder holder(stampPath(h.sharedMemoryKey));
    QVERIFY(holder.holding());

    h.start();
    QVERIFY(linked(h));
    QCOMPARE(warningsEndingWith(ReadAsZero), 1);

    QByteArray controller = image();
    h.worker->requestXmegaUpgrade(&controller);
    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("upgradeFinished true Xmega") >= 0; }));
    QVERIFY(h.waitForCommand(unit, 21));  // the batch's end, after its stamp
    QVERIFY(h.waitFor([&] { return warningsEndingWith(NotWritten) == 1; }));
    QCOMPARE(h.worker->readSharedStamp(), 0u);
}

// The kill gives the lock back: the next start links its unit, and what one worker
// stamps another with the same key reads.
void TestSharedStamp::holderKilledWhileItHeldTheLock()
{
    WorkerHarness h;
    addRestartingController(h);
    {
        LockHolder holder(stampPath(h.sharedMemoryKey));
        QVERIFY(holder.holding());
        h.worker->writeSharedStamp(1);  // not had: the holder's lock is the stamp's
        QCOMPARE(warningsEndingWith(NotWritten), 1);
        holder.kill();
    }

    h.start();
    QVERIFY(linked(h));
    QByteArray controller = image();
    h.worker->requestXmegaUpgrade(&controller);
    QVERIFY(h.waitFor([&] { return h.recorder->indexOf("upgradeFinished true Xmega") >= 0; }));
    QVERIFY(h.waitFor([&] { return h.worker->readSharedStamp() != 0; }));

    PyloCommsEnvironment env;
    env.usb = &h.bus;
    env.clock = &h.clock;
    env.sharedMemoryKey = h.sharedMemoryKey;
    PyloCommsThread other(env);
    QCOMPARE(other.readSharedStamp(), h.worker->readSharedStamp());
    other.writeSharedStamp(1800000000);
    QCOMPARE(h.worker->readSharedStamp(), 1800000000u);
    QCOMPARE(warningsEndingWith(NotWritten), 1);
    QCOMPARE(warningsEndingWith(ReadAsZero), 0);
}

// Nothing at the stamp's place but a regular file of the user's own, under no other name,
// is read or written, and no kind of file there holds a start up. What is no stamp is never
// opened: a FIFO's reader would see a writer come and go, a device would act on the open.
void TestSharedStamp::placeThatIsNoStamp_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link to a file of the user's") << QStringLiteral("link");
    QTest::newRow("a second name of a file of the user's") << QStringLiteral("hard link");
    QTest::newRow("a FIFO with a reader") << QStringLiteral("fifo");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("a device") << QStringLiteral("device");
    QTest::newRow("another user's file") << QStringLiteral("foreign");
}

void TestSharedStamp::placeThatIsNoStamp()
{
    QFETCH(QString, kind);

    const QString key = QStringLiteral("FernwheelStampTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString path = stampPath(key);
    const QByteArray file = QFile::encodeName(path);
    // Another file of the user's, beside the stamp so that a hard link can reach it.
    const QString otherFile = path + QStringLiteral("-other");
    const QByteArray otherBytes("\x01\x02\x03\x04", 4);
    int fifoReader = -1;
    const auto removeFiles = qScopeGuard([&] {
        if (fifoReader >= 0)
            ::close(fifoReader);
        if (!QFile::remove(path))
            QDir().rmdir(path);
        QFile::remove(otherFile);
    });
    if (kind == QLatin1String("link") || kind == QLatin1String("hard link")) {
        QFile other(otherFile);
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write(otherBytes);
        other.close();
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(otherFile, path));
        else
            QCOMPARE(::link(QFile::encodeName(otherFile).constData(), file.constData()), 0);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(file.constData(), 0600), 0);
        fifoReader = ::open(file.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fifoReader >= 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("device")) {
        // The null device's numbers: harmless to open, and only a privileged user makes one.
        if (::mknod(file.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP(qPrintable(QStringLiteral("no device can be made here: ") + qt_error_string(errno)));
    } else {
        if (::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        QFile foreign(path);
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.close();
        QCOMPARE(::chown(file.constData(), 65534, 65534), 0);
    }

    FastClock clock;
    SimBus bus(&clock);
    PyloCommsEnvironment env;
    env.usb = &bus;
    env.clock = &clock;
    env.sharedMemoryKey = key;
    PyloCommsThread worker(env);
    const int saidAtStart = warningsEndingWith(ReadAsZero);
    worker.writeSharedStamp(1800000000);
    const quint32 read = worker.readSharedStamp();
    PyloCommsThread other(env);
    const quint32 readByAnother = other.readSharedStamp();

    if (QFile::exists(otherFile)) {
        QFile after(otherFile);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll().toHex(' '), otherBytes.toHex(' '));
    }
    if (fifoReader >= 0) {
        // A reader hears of a hang-up once a writer that came after it has gone: no event
        // at all, so no writer ever had it open.
        pollfd reader{fifoReader, POLLIN, 0};
        QCOMPARE(::poll(&reader, 1, 0), 0);
    }
    QCOMPARE(saidAtStart, 1);
    QCOMPARE(read, 0u);
    QCOMPARE(readByAnother, 0u);
}

void TestSharedStamp::runtimeFolderWarnedOnce_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("stampName");
    QTest::newRow("the program's start") << QStringLiteral(FERNWHEEL_PROGRAM) << QStringLiteral("PyloManagerSharedMem");
    QTest::newRow("two stamps in one process") << QCoreApplication::applicationFilePath()
                                               << QStringLiteral("FernwheelStampChild-second");
}

// Without XDG_RUNTIME_DIR the toolkit takes a folder of its own and warns each time it is
// asked for one: said once in a process, and the stamps lie in that folder.
void TestSharedStamp::runtimeFolderWarnedOnce()
{
    QFETCH(QString, program);
    QFETCH(QString, stampName);

    ScratchPlace place;
    QVERIFY(place.isValid());
    QProcessEnvironment env = place.environment(false);
    const bool child = program == QCoreApplication::applicationFilePath();
    if (child)
        env.insert(QLatin1String(ChildMode), QStringLiteral("1"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, QStringList());
    QVERIFY2(process.waitForStarted(GuardMs), qPrintable(process.errorString()));
    const QString stamp = place.fallbackRuntimeFolder() + QLatin1Char('/') + stampName;
    if (!child) {
        // The window makes its worker's stamp as it starts: every ask has come by then.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stamp) || process.state() == QProcess::NotRunning, GuardMs);
        if (!QFile::exists(stamp))
            QFAIL(errorsOf(process).constData());
        process.terminate();  // it writes every line before it ends
    }
    QVERIFY(process.waitForFinished(GuardMs));
    const QByteArray said = process.readAllStandardError();
    QVERIFY2(said.count("XDG_RUNTIME_DIR not set") == 1, said.constData());
    if (child) {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(QFile::exists(stamp));
    }
}

void TestSharedStamp::ownKeysLeaveNoStampBehind_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("a worker test") << QStringLiteral(TST_WORKER_PROGRAM) << QStringList{"idlePassListsTheBusOnce"};
    QTest::newRow("the link library's entry tests")
        << QStringLiteral(TST_LINKENTRY_PROGRAM) << QStringList{"versionTextSplitIntoNumbers"};
    QTest::newRow("a libusb test") << QStringLiteral(UMOCKDEV_RUNNER)
                                   << QStringList{TST_LIBUSB_PROGRAM, "workerIdentifiesTheUnit"};
    QTest::newRow("the upgrade bench") << QStringLiteral(BENCH_UPGRADE_PROGRAM) << QStringList{"1"};
    QTest::newRow("the start-up bench's phases") << QStringLiteral(BENCH_STARTUP_PROGRAM)
                                                 << QStringList{"child", "phases", "1"};
    QTest::newRow("the start-up bench's look dump") << QStringLiteral(BENCH_STARTUP_PROGRAM)
                                                    << QStringList{"child", "dump", "."};
    QTest::newRow("the idle bench") << QStringLiteral(BENCH_IDLE_PROGRAM) << QStringList{"child", "none", "0", "0"};
}

// A test or bench that makes stamp keys of its own removes their files by its end: a day
// of runs leaves the user's runtime folder as it found it.
void TestSharedStamp::ownKeysLeaveNoStampBehind()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    ScratchPlace place;
    QVERIFY(place.isValid());
    QProcessEnvironment env = place.environment(true);
    // What is looked for here is the files left, not memory.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(place.path("tmp"));
    process.start(program, arguments);
    QVERIFY2(process.waitForStarted(GuardMs), qPrintable(process.errorString()));
    QVERIFY(process.waitForFinished(GuardMs));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        QFAIL(errorsOf(process).constData());
    const QStringList left =
        QDir(place.runtimeFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("left in the runtime folder: ") + left.join(QStringLiteral(", "))));
}

// Two stamps in one process, as a test with several workers makes them.
int runChild()
{
    SharedStamp first(QStringLiteral("FernwheelStampChild-first"), Clock::system());
    SharedStamp second(QStringLiteral("FernwheelStampChild-second"), Clock::system());
    return 0;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(ChildMode))
        return runChild();
    QCoreApplication app(argc, argv);
    TestSharedStamp test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sharedstamp.moc"
