// What a start-up replay of the analytics cache costs: a cache file of 1,000 and of
// 4,000 lines posted to a server on 127.0.0.1 that confirms every line, then to one
// that refuses every second line, from the call until the last reply is in. Prints the program's CPU time (every thread but the
// server's, whose time is shown apart), the wall time and the bytes written to files
// on the way. The target is 4,000 lines in at most 0.5 s of CPU. Not a test.
//   bench_analytics

#include "googleanalytics.h"
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QStandardPaths>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

// Counts what reaches regular files, and not what goes out on the sockets, by standing
// in for write(2): Qt's file engine writes through it. Left out under the sanitizers,
// which bring their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNTS_WRITES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BENCH_COUNTS_WRITES 0
#endif
#endif
#ifndef BENCH_COUNTS_WRITES
#define BENCH_COUNTS_WRITES 1
#endif

namespace {
std::atomic<long long> g_fileBytes{0};
}

#if BENCH_COUNTS_WRITES
extern "C" ssize_t write(int fd, const void* buf, size_t count)
{
    const ssize_t written = ssize_t(syscall(SYS_write, fd, buf, count));
    struct stat st;
    if (written > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        g_fileBytes += written;
    return written;
}
#endif

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The stand-in for the collection service, in a thread of its own so that its CPU
// time is told apart from the program's.
class ServerThread : public QThread
{
public:
    quint16 port = 0;
    std::atomic<int> requests{0};
    // Lines of an odd number are refused (HTTP 500), so that half the file stays.
    std::atomic<bool> refuseOdd{false};
    QSemaphore ready;

    double cpuSeconds() const
    {
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(m_handle, &clock) != 0 || clock_gettime(clock, &ts) != 0)
            return 0;
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

protected:
    void run() override
    {
        m_handle = pthread_self();
        TestHttpServer server;
        server.setFallback([this](const TestHttpServer::Request& request) {
            ++requests;
            const QByteArray& body = request.body;
            const char last = body.endsWith('\n') ? body.at(body.size() - 2) : body.at(body.size() - 1);
            if (refuseOdd && (last - '0') % 2 == 1)
                return TestHttpServer::Response::withStatus(500);
            return TestHttpServer::Response::ok();
        });
        port = server.listen() ? server.port() : 0;
        ready.release();
        if (port)
            exec();
    }

private:
    pthread_t m_handle{};
};

// A body the size of a real event's.
QByteArray cacheLine(int i)
{
    AnalyticsEvent event;
    event.category = QStringLiteral("Top Level Info");
    event.action = QStringLiteral("Active Tab");
    event.label = QStringLiteral("Settings tab %1").arg(i);
    return googleAnalytics::bodyFor(event, QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}")) + '\n';
}

bool writeCache(const QString& path, int lines)
{
    QByteArray contents;
    for (int i = 0; i < lines; ++i)
        contents += cacheLine(i);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

bool replay(const QString& dir, ServerThread& server, int lines, bool refuseOdd, bool print = true)
{
    const QString path = dir + QStringLiteral("/cache/analyticsCacheFile.txt");
    if (!writeCache(path, lines))
        return false;
    const qint64 fileSize = QFileInfo(path).size();
    server.requests = 0;
    server.refuseOdd = refuseOdd;
    std::unique_ptr<googleAnalytics> sender(new googleAnalytics);
    sender->cacheFilePath = path;

    const long long bytesBefore = g_fileBytes;
    const double cpuBefore = cpuSeconds();
    const double serverBefore = server.cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    sender->replayCacheFile();
    // Woken by the replies, not by polling: processEvents with a time limit never
    // sleeps, and a timer's wake-ups would be counted as the replay's.
    QEventLoop loop;
    if (auto* manager = sender->findChild<QNetworkAccessManager*>()) {
        QObject::connect(manager, &QNetworkAccessManager::finished, &loop, [&] {
            if (sender->outstandingReplies() == 0)
                loop.quit();
        }, Qt::QueuedConnection);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double serverCpu = server.cpuSeconds() - serverBefore;
    const double cpu = cpuSeconds() - cpuBefore - serverCpu;
    const qint64 wallMs = wall.elapsed();
    const long long written = g_fileBytes - bytesBefore;

    const qint64 left = QFile::exists(path) ? QFileInfo(path).size() : 0;
    if (print) {
        std::printf("%5d lines (%6.1f KiB), %s: posted %5d, answered %5d, left in the file %7lld bytes\n", lines,
                    double(fileSize) / 1024.0, refuseOdd ? "half refused" : "all confirmed", sender->replayedCount,
                    server.requests.load(), qlonglong(left));
        std::printf("      CPU %7.3f s (the server's %.3f s apart)   wall %7.3f s   ", cpu, serverCpu,
                    double(wallMs) / 1000.0);
        if (BENCH_COUNTS_WRITES)
            std::printf("written to files %9.1f KiB\n", double(written) / 1024.0);
        else
            std::printf("bytes written not counted in this build\n");
        std::fflush(stdout);
    }
    QFile::remove(path);
    return sender->outstandingReplies() == 0;
}

// The floor: as many posts of the same bodies made straight through Qt, as many at
// a time as the replay makes, with no cache file behind them.
void barePosts(ServerThread& server, int count)
{
    server.refuseOdd = false;
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/collect").arg(server.port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const double cpuBefore = cpuSeconds();
    const double serverBefore = server.cpuSeconds();
    int posted = 0;
    int answered = 0;
    QEventLoop loop;
    const auto postNext = [&] { manager.post(request, cacheLine(posted++)); };
    QObject::connect(&manager, &QNetworkAccessManager::finished, &loop, [&](QNetworkReply* reply) {
        reply->deleteLater();
        if (++answered == count)
            loop.quit();
        else if (posted < count)
            postNext();
    });
    while (posted < googleAnalytics::MaxReplayInFlight && posted < count)
        postNext();
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    const double serverCpu = server.cpuSeconds() - serverBefore;
    std::printf("For comparison, %d posts straight through Qt, %d at a time: CPU %.3f s (the server's %.3f s apart)\n",
                answered, int(googleAnalytics::MaxReplayInFlight), cpuSeconds() - cpuBefore - serverCpu, serverCpu);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 2;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));

    ServerThread server;
    server.start();
    server.ready.acquire();
    if (!server.port) {
        server.wait();
        std::fprintf(stderr, "no server\n");
        return 2;
    }
    {
        QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
        settings.beginGroup(QStringLiteral("Settings"));
        settings.setValue(QStringLiteral("AnalyticsUrl"), QStringLiteral("http://127.0.0.1:%1/collect").arg(server.port));
        settings.setValue(QStringLiteral("AnalyticsClientID"), QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    }

    std::printf("Replay of the analytics cache (target: 4,000 lines in at most 0.5 s of CPU)\n");
    // Qt loads its network plugins once, at the first post: not the replay's cost.
    bool ok = replay(dir.path(), server, 10, false, false);
    for (bool refuseOdd : {false, true}) {
        for (int lines : {1000, 4000})
            ok = replay(dir.path(), server, lines, refuseOdd) && ok;
    }
    barePosts(server, googleAnalytics::MaxCacheLines);
    server.quit();
    server.wait();
    return ok ? 0 : 1;
}
