// The program's debug output: lines from any thread reach stderr whole and in order, in
// batches, all of them by the time the process has ended; debug lines only when asked for.

#include "applog.h"
#include "logoutput.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr int ThreadLines = 20000;  // enough to pass the buffer's size more than once
const char* const ChildMode = "FERNWHEEL_LOGOUTPUT_CHILD";

// The program's set-up in a process of its own: two threads log, the main thread warns,
// and the process ends by returning from main, or on a fatal message.
int runChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    LogOutput::install();
    const QByteArray mode = qgetenv(ChildMode);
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

} // namespace

class TestLogOutput : public QObject
{
    Q_OBJECT
private slots:
    void childProcessLines_data();
    void childProcessLines();
    void bufferWritesInBatches();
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
        QCOMPARE(readAll(), "first line\nsecond line\n" + longLine);
        buffer.append("third line\n");
        QCOMPARE(readAll(), QByteArray());
        buffer.flush();
        QCOMPARE(readAll(), QByteArray("third line\n"));
        buffer.append("left at the end\n");
    }
    QCOMPARE(readAll(), QByteArray("left at the end\n"));
    ::close(fds[0]);
    ::close(fds[1]);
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
