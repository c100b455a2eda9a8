// The program's debug output: lines from any thread reach stderr whole and in order, in
// batches, all of them by the time the process has ended or died of a signal that ends it;
// debug lines only when asked for. A stderr that nobody reads stops no thread but the writer:
// lines past the buffer are dropped and counted, and exit waits for it a bounded time and
// counts what it gave up; a reader that goes away ends nothing.

#include "applog.h"
#include "logoutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int ThreadLines = 20000;  // enough to pass the buffer's size more than once
const char* const ChildMode = "FERNWHEEL_LOGOUTPUT_CHILD";

// Three threads' lines together stay under the buffer's bound: none may be dropped.
constexpr int SignalLines = 10000;
// Fewer for the row of each other signal, yet more than stderr's pipe holds.
constexpr int OtherSignalLines = 1000;
// Three threads' lines together are more than stderr's pipe and the buffer hold.
constexpr int StallLines = 60000;
// A file that takes only this many bytes, as a disk that fills up, and lines past it.
constexpr int FileLimit = 64 * 1024;
constexpr int FileLines = 3000;
// Only against a hang: no test waits for this long unless the code under test is stuck.
constexpr int GuardMs = 120 * 1000;

struct FatalEnd
{
    const char* name;
    int signal;
};
const FatalEnd FatalEnds[] = {
    {"abort", SIGABRT}, {"SIGTERM", SIGTERM}, {"SIGSEGV", SIGSEGV},
    {"SIGBUS", SIGBUS}, {"SIGFPE", SIGFPE},   {"SIGILL", SIGILL},
};
// The ends a terminal and its user make: Ctrl-C, Ctrl-\, the terminal closed.
const FatalEnd TerminalEnds[] = {{"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"SIGHUP", SIGHUP}};
// Every other signal whose default action ends the process, sent from outside.
const FatalEnd OtherEnds[] = {
    {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2},     {"SIGALRM", SIGALRM},   {"SIGVTALRM", SIGVTALRM},
    {"SIGPROF", SIGPROF},     {"SIGIO", SIGIO},         {"SIGPWR", SIGPWR},     {"SIGSTKFLT", SIGSTKFLT},
    {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},     {"SIGSYS", SIGSYS},     {"SIGTRAP", SIGTRAP},
    {"SIGRTMIN", SIGRTMIN},   {"SIGRTMIN+1", SIGRTMIN + 1}, {"SIGRTMAX", SIGRTMAX},
};

// The signal a child mode ends by, 0 for none.
int endingSignal(const QByteArray& mode)
{
    for (const FatalEnd& end : FatalEnds)
        if (mode == end.name)
            return end.signal;
    for (const FatalEnd& end : TerminalEnds)
        if (mode == end.name)
            return end.signal;
    for (const FatalEnd& end : OtherEnds)
        if (mode == end.name)
            return end.signal;
    return 0;
}

// The lines each thread of a child logs before its signal ends it.
int linesBeforeTheEnd(const QByteArray& mode)
{
    for (const FatalEnd& end : OtherEnds)
        if (mode == end.name)
            return OtherSignalLines;
    return SignalLines;
}

volatile std::sig_atomic_t g_handled = 0;  // by the child's own handler

void logLines(int thread, int count)
{
    for (int i = 0; i < count; ++i)
        qCDebug(lcTrace).noquote() << QStringLiteral("thread %1 line %2").arg(thread).arg(i);
}

// Two threads log, and the main thread, standing for the window, logs beside them.
void logOnThreads(int count)
{
    std::thread first(logLines, 0, count);
    std::thread second(logLines, 1, count);
    logLines(2, count);
    first.join();
    second.join();
}

// The child's stdout and stdin are the test's signals, apart from the log on stderr.
void tellParent(const char* text)
{
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
}

void waitForParent()
{
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

// The ends that stderr's reader makes, each run by a child of its own.
int runEndingChild(const QByteArray& mode)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (mode == "stalled") {
        logOnThreads(StallLines);
        tellParent("done\n");
        waitForParent();  // until the test reads stderr again
        qCDebug(lcTrace) << "the last line";
        return 0;
    }
    if (mode == "stalled exit") {
        logOnThreads(StallLines);
        tellParent("done\n");
        return 0;
    }
    if (mode == "file fills") {
        logOnThreads(FileLines);
        return 0;
    }
    if (mode.startsWith("slow reader ")) {
        logOnThreads(StallLines);
        tellParent("done\n");
        waitForParent();  // until the test takes from stderr, slowly
        if (const int signal = endingSignal(mode.mid(12))) {
            ::kill(::getpid(), signal);
            for (;;)
                ::pause();
        }
        return 0;
    }
    if (mode == "reader closes") {
        logOnThreads(10);
        qCWarning(lcTrace) << "a warning";
        waitForParent();  // until the test has closed stderr's reading end
        logOnThreads(ThreadLines);
        qCWarning(lcTrace) << "a warning";
        return 0;
    }
    if (mode.startsWith("ignored ") || mode.startsWith("handled ")) {
        logOnThreads(10);
        ::kill(::getpid(), mode.mid(8).toInt());  // the one thread that takes it handles it before kill returns
        qCDebug(lcTrace) << "the last line";
        return mode.startsWith("handled ") && !g_handled ? 3 : 0;
    }
    if (const int signal = endingSignal(mode)) {
        logOnThreads(linesBeforeTheEnd(mode));
        qCDebug(lcTrace) << "the last line";
        if (signal == SIGABRT)
            std::abort();
        if (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL)
            ::raise(signal);
        else
            ::kill(::getpid(), signal);  // to the process, as from outside
        for (;;)
            ::pause();
    }
    return 2;
}

// The program's set-up in a process of its own: two threads log, the main thread warns,
// and the process ends by returning from main, or on a fatal message.
int runChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = qgetenv(ChildMode);
    // Run after the flush at exit, which is set up later: a line then is written by the
    // thread that logs it, not by the writer. The category is made first, to outlive it.
    if (mode == "reader closes") {
        lcTrace();
        std::atexit([] { qCWarning(lcTrace) << "a warning after the flush at exit"; });
    }
    if (mode.startsWith("ignored "))
        std::signal(mode.mid(8).toInt(), SIG_IGN);  // as nohup, or a shell's background job, starts it
    if (mode.startsWith("handled ")) {
        struct sigaction own {};
        own.sa_handler = [](int) { g_handled = 1; };
        sigemptyset(&own.sa_mask);
        ::sigaction(mode.mid(8).toInt(), &own, nullptr);
    }
    if (mode == "file fills") {
        // Writes past the limit fail (EFBIG, no signal), as they would on a full disk, until
        // the disk has room again after the flush at exit.
        lcTrace();
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit size{};
        getrlimit(RLIMIT_FSIZE, &size);
        static rlimit room = size;
        size.rlim_cur = FileLimit;
        setrlimit(RLIMIT_FSIZE, &size);
        std::atexit([] {
            setrlimit(RLIMIT_FSIZE, &room);
            qWarning("the last line");
        });
    }
    LogOutput::install();
    if (mode != "exit" && mode != "fatal")
        return runEndingChild(mode);
    auto logLines = [](int thread) {
        for (int i = 0; i < ThreadLines; ++i)
            qCDebug(lcTrace).noquote() << QStringLiteral("thread %1 line %2").arg(thread).arg(i);
    };
    std::thread first(logLines, 0);
    std::thread second(logLines, 1);
    first.join();
    second.join();
    qCWarning(lcTrace) << "a warning";
    if (mode == "fatal") {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        qFatal("the last line");
    }
    return 0;
}

// A child of this test in one of the modes above, with debug lines on. Its stdin, stdout
// and stderr are pipes held here, and nothing reads its stderr unless the test does.
class Child
{
public:
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_in, m_out, m_err})
            if (fd >= 0)
                ::close(fd);
    }

    // stderr goes to `errorFile` where one is named.
    bool start(const QByteArray& mode, const QString& errorFile = QString())
    {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        if (errorFile.isEmpty()) {
            if (::pipe2(err, O_CLOEXEC) != 0)
                return false;
        } else {
            err[0] = -1;
            err[1] = ::open(QFile::encodeName(errorFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err[1] < 0)
                return false;
        }
        std::vector<QByteArray> env;
        for (char** entry = environ; *entry; ++entry) {
            const QByteArray text(*entry);
            const QByteArray name = text.left(text.indexOf('='));
            if (name != ChildMode && name != "QT_MESSAGE_PATTERN" && name != "QT_LOGGING_RULES")
                env.push_back(text);
        }
        env.push_back(QByteArray(ChildMode) + '=' + mode);
        env.push_back("QT_LOGGING_RULES=fernwheel.*.debug=true");
        std::vector<char*> envp;
        for (QByteArray& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
        char* argv[] = {program.data(), nullptr};

        // The signals a child ends by act as they would from a terminal, however the test was started.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, endings;
        sigemptyset(&none);
        sigemptyset(&endings);
        for (const FatalEnd& end : TerminalEnds)
            sigaddset(&endings, end.signal);
        for (const FatalEnd& end : OtherEnds)
            sigaddset(&endings, end.signal);
        sigaddset(&endings, SIGTERM);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &endings);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const int spawned = posix_spawn(&m_pid, program.constData(), &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        if (spawned != 0)
            m_pid = -1;
        return spawned == 0;
    }

    // Reads the child's stdout until `text` came, or it ended.
    bool waitForOutput(const QByteArray& text)
    {
        QByteArray out;
        while (!out.contains(text))
            if (!readSome(m_out, &out))
                return false;
        return true;
    }
    // Reads stderr until `text` is among what came.
    bool readErrorUntil(const QByteArray& text)
    {
        while (!m_error.contains(text))
            if (!readSome(m_err, &m_error))
                return false;
        return true;
    }
    bool readErrorToEnd()
    {
        while (readSome(m_err, &m_error)) {
        }
        return m_readEnded;
    }
    // Takes at most `size` bytes of stderr once some came; false at its end.
    bool readErrorSome(int size) { return readSome(m_err, &m_error, size); }
    bool errorEnded() const { return m_readEnded; }
    void closeError()
    {
        ::close(m_err);
        m_err = -1;
    }
    void go()  // the end of its stdin
    {
        ::close(m_in);
        m_in = -1;
    }
    // The end of the process, seen as the end of its stdout.
    bool waitForEnd()
    {
        QByteArray out;
        while (readSome(m_out, &out)) {
        }
        return m_readEnded;
    }
    int status()  // waitpid's
    {
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return status;
    }
    const QByteArray& error() const { return m_error; }

private:
    // False at the end of the input (m_readEnded) or when the guard ran out.
    bool readSome(int fd, QByteArray* to, int size = 65536)
    {
        m_readEnded = false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, GuardMs);
        if (polled < 0 && errno == EINTR)
            return true;
        if (polled <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, std::size_t(size)));
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0) {
            m_readEnded = true;
            return false;
        }
        to->append(chunk, int(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    QByteArray m_error;
    bool m_readEnded = false;
};

const QByteArray DroppedTail = " log lines dropped while stderr was not read\n";

// What a child's stderr tells of its trace lines.
struct Told
{
    qint64 read = 0;     // trace lines that came
    qint64 dropped = 0;  // counted in notes while the child ran
    qint64 givenUp = 0;  // counted in the note of its end
    QString last;        // its last line
    bool endsGivenUp = false;  // that note is the last line
};

Told toldIn(const QByteArray& error)
{
    const QRegularExpression traceLine(QStringLiteral("^fernwheel\\.trace: thread \\d line \\d+$"));
    const QRegularExpression note(QStringLiteral("^fernwheel: (\\d+) log lines dropped while stderr was not read$"));
    const QRegularExpression givenUp(QStringLiteral("^fernwheel: (\\d+) log lines not written at exit: stderr was too slow$"));
    Told told;
    for (const QString& line : QString::fromLocal8Bit(error).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        told.last = line;
        told.endsGivenUp = false;
        if (const QRegularExpressionMatch match = note.match(line); match.hasMatch()) {
            told.dropped += match.captured(1).toLongLong();
        } else if (const QRegularExpressionMatch match = givenUp.match(line); match.hasMatch()) {
            told.givenUp += match.captured(1).toLongLong();
            told.endsGivenUp = true;
        } else if (traceLine.match(line).hasMatch()) {
            ++told.read;
        }
    }
    return told;
}

// Reads a child's stderr until its trace lines and the lines its notes count as dropped come
// to `lines`: everything the child logged has come, or been counted.
bool readErrorUntilCounted(Child& child, qint64 lines)
{
    const QByteArray head = "fernwheel: ";
    qint64 counted = 0;
    int parsed = 0;
    while (counted < lines) {
        if (!child.readErrorSome(65536))
            return false;
        const QByteArray& error = child.error();
        for (int end; (end = error.indexOf('\n', parsed)) >= 0; parsed = end + 1) {
            const QByteArray line = error.mid(parsed, end + 1 - parsed);
            if (line.startsWith("fernwheel.trace: thread "))
                ++counted;
            else if (line.startsWith(head) && line.endsWith(DroppedTail))
                counted += line.mid(head.size(), line.size() - head.size() - DroppedTail.size()).toLongLong();
        }
    }
    return true;
}

// Checks a child's stderr: the three threads' lines, each thread's in order and from its
// first, skipping lines only after a note that counts them as dropped (it comes before the
// batch they would have followed); then, last of all, the child's last line. Gives the
// number of lines the notes count.
void checkThreadLines(const QByteArray& error, int linesPerThread, qint64* dropped)
{
    const QRegularExpression traceLine(QStringLiteral("^fernwheel\\.trace: thread (\\d) line (\\d+)$"));
    const QRegularExpression note(QStringLiteral("^fernwheel: (\\d+) log lines dropped while stderr was not read$"));
    int next[3] = {0, 0, 0};
    int seen = 0;
    bool noteSince[3] = {false, false, false};
    *dropped = 0;
    QString last;
    for (const QString& line : QString::fromLocal8Bit(error).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QVERIFY2(last != QLatin1String("fernwheel.trace: the last line"), qPrintable(line));
        last = line;
        if (const QRegularExpressionMatch match = note.match(line); match.hasMatch()) {
            *dropped += match.captured(1).toLongLong();
            std::fill(std::begin(noteSince), std::end(noteSince), true);
            continue;
        }
        const QRegularExpressionMatch match = traceLine.match(line);
        if (!match.hasMatch())
            continue;
        const int thread = match.captured(1).toInt();
        QVERIFY2(thread < 3, qPrintable(line));
        const int index = match.captured(2).toInt();
        if (index != next[thread]) {
            QVERIFY2(noteSince[thread] && index > next[thread], qPrintable(line));
            noteSince[thread] = false;
        }
        next[thread] = index + 1;
        ++seen;
    }
    QCOMPARE(last, QStringLiteral("fernwheel.trace: the last line"));
    QCOMPARE(seen + *dropped, qint64(3 * linesPerThread));
}

} // namespace

class TestLogOutput : public QObject
{
    Q_OBJECT
private slots:
    void childProcessLines_data();
    void childProcessLines();
    void bufferWritesInBatches();
    void bufferKeepsWhatFitsItsCapacity_data();
    void bufferKeepsWhatFitsItsCapacity();
    void stalledReaderStopsNoLogger();
    void slowReaderGetsTheDropCountBeforeTheNextBatch();
    void exitWithStalledReaderReturns();
    void slowReaderHoldsTheEndBriefly_data();
    void slowReaderHoldsTheEndBriefly();
    void fatalSignalWritesEveryLine_data();
    void fatalSignalWritesEveryLine();
    void otherEndingSignalWritesEveryLine_data();
    void otherEndingSignalWritesEveryLine();
    void closedReaderEndsNothing();
    void signalIgnoredOrHandledStaysSo_data();
    void signalIgnoredOrHandledStaysSo();
    void writeErrorIsCounted_data();
    void writeErrorIsCounted();
    void fileThatFillsUpCountsWhatItLost();

private:
    void checkEveryLineBeforeTheEnd();
};

void TestLogOutput::childProcessLines_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("debugShown");
    QTest::addRow("default rules") << QByteArray("exit") << QString() << false;
    QTest::addRow("debug enabled") << QByteArray("exit") << QStringLiteral("fernwheel.*.debug=true") << true;
    QTest::addRow("debug enabled, fatal end") << QByteArray("fatal") << QStringLiteral("fernwheel.*.debug=true")
                                              << true;
}

void TestLogOutput::childProcessLines()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, rules);
    QFETCH(bool, debugShown);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(ChildMode), QString::fromLatin1(mode));
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!rules.isEmpty())
        env.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(-1));
    if (mode == "fatal")
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    else
        QCOMPARE(child.exitCode(), 0);

    const QStringList lines = QString::fromLocal8Bit(child.readAllStandardError()).split(QLatin1Char('\n'));
    const QRegularExpression traceLine(QStringLiteral("^fernwheel\\.trace: thread (\\d) line (\\d+)$"));
    int next[2] = {0, 0};
    int warnings = 0;
    int fatals = 0;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = traceLine.match(line);
        if (match.hasMatch()) {
            QVERIFY2(fatals == 0 && warnings == 0, qPrintable(line));
            const int thread = match.captured(1).toInt();
            QCOMPARE(match.captured(2).toInt(), next[thread]);
            ++next[thread];
        } else if (line == QLatin1String("fernwheel.trace: a warning")) {
            ++warnings;
        } else if (line == QLatin1String("the last line")) {
            ++fatals;
        }
    }
    QCOMPARE(next[0], debugShown ? ThreadLines : 0);
    QCOMPARE(next[1], debugShown ? ThreadLines : 0);
    QCOMPARE(warnings, 1);
    QCOMPARE(fatals, mode == "fatal" ? 1 : 0);
}

// Lines wait for the batch: nothing is written line by line, only when the buffer is
// past its size or flushed, and then everything in order.
void TestLogOutput::bufferWritesInBatches()
{
    int fds[2];
    QCOMPARE(::pipe2(fds, O_NONBLOCK), 0);
    // What the writer thread writes, once `size` bytes have come.
    auto readCome = [&](int size) {
        QByteArray out;
        char chunk[4096];
        while (out.size() < size) {
            pollfd ready{fds[0], POLLIN, 0};
            if (::poll(&ready, 1, GuardMs) <= 0)
                break;
            const ssize_t n = ::read(fds[0], chunk, std::min(sizeof chunk, std::size_t(size - out.size())));
            if (n > 0)
                out.append(chunk, int(n));
        }
        return out;
    };
    auto readAll = [&] {
        QByteArray out;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
            out.append(chunk, int(n));
        return out;
    };
    {
        LogBuffer buffer(fds[1], 3600 * 1000, 100);  // the timer never comes in this test
        buffer.append("first line\n");
        buffer.append("second line\n");
        QCOMPARE(readAll(), QByteArray());
        const QByteArray longLine = QByteArray(90, 'x') + '\n';
        buffer.append(longLine);
        const QByteArray batch = "first line\nsecond line\n" + longLine;
        QCOMPARE(readCome(batch.size()), batch);
        buffer.append("third line\n");
        QCOMPARE(readAll(), QByteArray());
        buffer.flush();
        QCOMPARE(readCome(11), QByteArray("third line\n"));
        buffer.append("left at the end\n");
    }
    QCOMPARE(readAll(), QByteArray("left at the end\n"));
    ::close(fds[0]);
    ::close(fds[1]);
}

void TestLogOutput::bufferKeepsWhatFitsItsCapacity_data()
{
    QTest::addColumn<QList<int>>("lines");  // the lengths of the lines sent, line ends included
    QTest::addColumn<QList<int>>("kept");   // which of them are written
    // Lines fill up to 200 bytes of the buffer.
    QTest::newRow("a line as large as the room") << QList<int>{200} << QList<int>{0};
    QTest::newRow("a line a byte larger") << QList<int>{201} << QList<int>{};
    QTest::newRow("lines that fill the room, then one more") << QList<int>{100, 100, 1} << QList<int>{0, 1};
    QTest::newRow("a line that does not fit, then one that does") << QList<int>{150, 60, 50} << QList<int>{0, 2};
}

// While the writer has not taken the batch, what waits is bounded by the buffer's
// capacity: a line that does not fit is dropped and counted, one that fits still goes in,
// and the count opens the batch.
void TestLogOutput::bufferKeepsWhatFitsItsCapacity()
{
    QFETCH(QList<int>, lines);
    QFETCH(QList<int>, kept);
    int fds[2];
    QCOMPARE(::pipe2(fds, O_NONBLOCK), 0);
    QByteArray expected;
    if (kept.size() < lines.size())
        expected += "fernwheel: " + QByteArray::number(int(lines.size() - kept.size()))
            + " log lines dropped while stderr was not read\n";
    {
        // Neither the timer nor the batch size sends anything before the end.
        LogBuffer buffer(fds[1], 3600 * 1000, 1 << 20, LogBuffer::NoteRoom + 200);
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray line = QByteArray(lines[i] - 1, char('a' + i)) + '\n';
            buffer.append(line);
            if (kept.contains(i))
                expected += line;
        }
    }
    QByteArray out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, int(n));
    QCOMPARE(out, expected);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Nobody reads stderr: the logging threads and the main thread still finish their work, and
// when the test reads again, a note counts the lines that did not fit and later lines follow.
void TestLogOutput::stalledReaderStopsNoLogger()
{
    Child child;
    QVERIFY(child.start("stalled"));
    QVERIFY2(child.waitForOutput("done\n"), "the loggers stopped while stderr was full");
    QVERIFY(readErrorUntilCounted(child, 3 * StallLines));
    child.go();
    QVERIFY(child.readErrorToEnd());
    const int status = child.status();
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    qint64 dropped = 0;
    checkThreadLines(child.error(), StallLines, &dropped);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(dropped > 0);
    qInfo("%lld of %d lines dropped", dropped, 3 * StallLines);
}

// A reader that takes stderr slowly, while a batch is on its way to it: the lines that do not
// fit beside that batch are counted, and the note that says so comes before the next batch,
// not behind it.
void TestLogOutput::slowReaderGetsTheDropCountBeforeTheNextBatch()
{
    constexpr int LineBytes = 32;
    constexpr int RoomLines = 256;  // the lines that fit the buffer beside the batch in flight
    auto line = [](const char* batch, int i) {
        return (batch + QByteArray::number(i).rightJustified(5, '0')).leftJustified(LineBytes - 1, '.') + '\n';
    };
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    // One page: most of the first batch waits for the reader.
    QCOMPARE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    auto waiting = [&] {
        int bytes = 0;
        return ::ioctl(fds[0], FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    QByteArray out;
    std::mutex outMutex;
    auto readSoFar = [&] {
        std::lock_guard<std::mutex> lock(outMutex);
        return out;
    };
    std::thread reader;
    QByteArray expected;
    {
        LogBuffer buffer(fds[1], 3600 * 1000, 1 << 20, LogBuffer::NoteRoom + RoomLines * LineBytes);
        for (int i = 0; i < RoomLines; ++i) {
            expected += line("first batch, line ", i);
            buffer.append(line("first batch, line ", i));
        }
        buffer.flush();
        // The writer has taken the first batch, and the rest of it waits for the reader.
        QTRY_VERIFY_WITH_TIMEOUT(waiting() > 0, GuardMs);
        constexpr int Dropped = 44;
        expected += "fernwheel: " + QByteArray::number(Dropped) + " log lines dropped while stderr was not read\n";
        for (int i = 0; i < RoomLines + Dropped; ++i) {
            if (i < RoomLines)
                expected += line("second batch, line ", i);
            buffer.append(line("second batch, line ", i));
        }
        buffer.flush();
        // Half a kilobyte a millisecond at most.
        reader = std::thread([&] {
            char chunk[512];
            for (;;) {
                const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                {
                    std::lock_guard<std::mutex> lock(outMutex);
                    out.append(chunk, int(n));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(readSoFar().size() >= expected.size(), GuardMs);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    QCOMPARE(out.indexOf("fernwheel: "), RoomLines * LineBytes);
    QCOMPARE(out, expected);
}

// At exit, the flush waits a bounded time for a stderr that nobody reads, then the process ends.
void TestLogOutput::exitWithStalledReaderReturns()
{
    Child child;
    QVERIFY(child.start("stalled exit"));
    QVERIFY2(child.waitForOutput("done\n"), "the loggers stopped while stderr was full");
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(child.waitForEnd(), "the process did not end");
    qInfo("the exit took %lld ms with stderr unread", clock.elapsed());
    const int status = child.status();
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
}

void TestLogOutput::slowReaderHoldsTheEndBriefly_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("signal");  // 0: it returns from main
    QTest::newRow("exit") << QByteArray("slow reader exit") << 0;
    QTest::newRow("SIGTERM") << QByteArray("slow reader SIGTERM") << int(SIGTERM);
}

// A reader that keeps taking stderr, only slowly: what the buffer holds would take it many
// seconds, yet the flush at the end gives up on it, and the process has ended before the
// reader had all its lines. The last line the reader gets, within the bound, counts what the
// end gave up: every line is read or counted.
void TestLogOutput::slowReaderHoldsTheEndBriefly()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, signal);
    Child child;
    QVERIFY(child.start(mode));
    QVERIFY2(child.waitForOutput("done\n"), "the loggers stopped while stderr was full");
    // 4 KiB every 10 ms, from before the end begins to the end of stderr.
    const QByteArray givenUpTail = " log lines not written at exit: stderr was too slow\n";
    QVERIFY(child.readErrorSome(4096));
    QElapsedTimer clock;
    clock.start();
    child.go();
    qint64 givenUpAt = -1;
    while (child.readErrorSome(4096)) {
        if (givenUpAt < 0 && child.error().indexOf(givenUpTail, std::max(0, child.error().size() - 8192)) >= 0)
            givenUpAt = clock.elapsed();
        QThread::msleep(10);
    }
    QVERIFY2(child.errorEnded(), "stderr did not end");
    const int status = child.status();
    if (signal == 0)
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    else
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == signal, qPrintable(QString::number(status)));

    const Told told = toldIn(child.error());
    QVERIFY2(told.read < 3 * StallLines, "the end waited until the slow reader had every line");
    QVERIFY2(told.endsGivenUp, qPrintable(told.last));
    QCOMPARE(told.read + told.dropped + told.givenUp, qint64(3 * StallLines));
    // An upper bound only, with room for a loaded machine: the end gives up after 2 s.
    QVERIFY2(givenUpAt < 2000 + 4000, qPrintable(QString::number(givenUpAt)));
    qInfo("%lld of %d lines read, %lld counted as dropped, %lld as given up after %lld ms", told.read,
          3 * StallLines, told.dropped, told.givenUp, givenUpAt);
}

void TestLogOutput::fatalSignalWritesEveryLine_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("signal");
    for (const FatalEnd& end : FatalEnds)
        QTest::addRow("%s", end.name) << QByteArray(end.name) << end.signal;
    for (const FatalEnd& end : TerminalEnds)
        QTest::addRow("%s", end.name) << QByteArray(end.name) << end.signal;
}

// The lines just before a crash, or before a signal that ends the process: every one of
// them arrives, and the process still dies of its signal.
void TestLogOutput::fatalSignalWritesEveryLine()
{
    checkEveryLineBeforeTheEnd();
}

void TestLogOutput::otherEndingSignalWritesEveryLine_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("signal");
    for (const FatalEnd& end : OtherEnds)
        QTest::addRow("%s", end.name) << QByteArray(end.name) << end.signal;
}

// Every other signal that ends a process unless it is handled, as from kill: the same.
void TestLogOutput::otherEndingSignalWritesEveryLine()
{
    checkEveryLineBeforeTheEnd();
}

// A child in the mode of the current row ends by its signal, after every line it logged.
void TestLogOutput::checkEveryLineBeforeTheEnd()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, signal);
    Child child;
    QVERIFY(child.start(mode));
    QVERIFY(child.readErrorToEnd());
    const int status = child.status();
    QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status)));
    QCOMPARE(WTERMSIG(status), signal);
    qint64 dropped = 0;
    checkThreadLines(child.error(), linesBeforeTheEnd(mode), &dropped);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(dropped, qint64(0));
}

// stderr's reader goes away, as `| head` does: later lines are lost, the process is not,
// also where a line is written after the writer has ended.
void TestLogOutput::closedReaderEndsNothing()
{
    Child child;
    QVERIFY(child.start("reader closes"));
    QVERIFY(child.readErrorUntil("fernwheel.trace: a warning\n"));
    child.closeError();
    child.go();
    QVERIFY2(child.waitForEnd(), "the process did not end");
    const int status = child.status();
    QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestLogOutput::signalIgnoredOrHandledStaysSo_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<int>("signal");
    for (const FatalEnd& end : TerminalEnds)
        QTest::addRow("ignored %s", end.name) << QByteArray("ignored") << end.signal;
    QTest::addRow("ignored SIGTERM") << QByteArray("ignored") << int(SIGTERM);
    QTest::addRow("ignored SIGUSR1") << QByteArray("ignored") << int(SIGUSR1);
    QTest::addRow("ignored SIGRTMIN") << QByteArray("ignored") << int(SIGRTMIN);
    QTest::addRow("handled SIGTERM") << QByteArray("handled") << int(SIGTERM);
    QTest::addRow("handled SIGUSR2") << QByteArray("handled") << int(SIGUSR2);
    QTest::addRow("handled SIGRTMAX") << QByteArray("handled") << int(SIGRTMAX);
}

// Started with the signal ignored (nohup, a background job), or handled by the program's
// own code before the log output was set up: it still ends nothing.
void TestLogOutput::signalIgnoredOrHandledStaysSo()
{
    QFETCH(QByteArray, how);
    QFETCH(int, signal);
    Child child;
    QVERIFY(child.start(how + ' ' + QByteArray::number(signal)));
    QVERIFY(child.readErrorToEnd());
    const int status = child.status();
    QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(child.error().endsWith("fernwheel.trace: the last line\n"));
}

void TestLogOutput::writeErrorIsCounted_data()
{
    QTest::addColumn<QList<int>>("lines");  // the lengths of the lines sent, line ends included
    QTest::addColumn<int>("flushBytes");
    QTest::addColumn<int>("told");  // the lines the note counts
    QTest::newRow("one batch") << QList<int>{20, 30, 40} << (1 << 20) << 3;
    // Each batch fails, the note of those before it too.
    QTest::newRow("many batches") << QVector<int>(50, 40).toList() << 100 << 50;
    // Lines fill up to 200 bytes of the buffer: the line that does not fit is dropped, and
    // the note that counts it fails with the lines.
    QTest::newRow("a line dropped for room beside them") << QList<int>{150, 60, 50} << (1 << 20) << 3;
}

// stderr refuses every write (a full disk): the lost lines are counted, and once a write
// succeeds again one note tells how many, before the line that made it.
void TestLogOutput::writeErrorIsCounted()
{
    QFETCH(QList<int>, lines);
    QFETCH(int, flushBytes);
    QFETCH(int, told);
    int fds[2];
    QCOMPARE(::pipe2(fds, O_NONBLOCK), 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    QVERIFY(full >= 0);
    const int fd = ::dup(full);  // /dev/full first, the pipe once there is room again
    QVERIFY(fd >= 0);
    {
        LogBuffer buffer(fd, 3600 * 1000, std::size_t(flushBytes), LogBuffer::NoteRoom + 200);
        for (int i = 0; i < lines.size(); ++i)
            buffer.append(QByteArray(lines[i] - 1, char('a' + i % 26)) + '\n');
        buffer.stop();  // every batch tried, and the writer ended
        QCOMPARE(::dup2(fds[1], fd), fd);
        buffer.append("a line once there is room\n");
    }
    QByteArray out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, int(n));
    QCOMPARE(out, "fernwheel: " + QByteArray::number(told)
                      + " log lines dropped while stderr could not be written\na line once there is room\n");
    for (int closing : {fd, full, fds[0], fds[1]})
        ::close(closing);
}

// stderr a file that fills up while three threads log: what was written stays, the line the
// full file cut short is ended, and once the file has room again a note counts every line
// it did not take.
void TestLogOutput::fileThatFillsUpCountsWhatItLost()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("stderr"));
    Child child;
    QVERIFY(child.start("file fills", path));
    QVERIFY2(child.waitForEnd(), "the process did not end");
    const int status = child.status();
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray error = file.readAll();
    QVERIFY2(error.size() > FileLimit, error.right(200).constData());

    // Up to the limit, the lines of each thread in order; the last one may be cut short.
    const QByteArray kept = error.left(FileLimit);
    const QList<QByteArray> keptLines = kept.split('\n');
    const QRegularExpression traceLine(QStringLiteral("^fernwheel\\.trace: thread (\\d) line (\\d+)$"));
    int next[3] = {0, 0, 0};
    for (int i = 0; i + 1 < keptLines.size(); ++i) {
        const QString line = QString::fromLocal8Bit(keptLines[i]);
        const QRegularExpressionMatch match = traceLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const int thread = match.captured(1).toInt();
        QCOMPARE(match.captured(2).toInt(), next[thread]);
        ++next[thread];
    }
    const int written = int(keptLines.size()) - 1;
    const QByteArray expected = QByteArray(kept.endsWith('\n') ? "" : "\n") + "fernwheel: "
        + QByteArray::number(3 * FileLines - written)
        + " log lines dropped while stderr could not be written\nthe last line\n";
    QCOMPARE(error.mid(FileLimit), expected);
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(ChildMode))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogOutput test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logoutput.moc"
