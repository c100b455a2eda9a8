// What a start-up replay of the analytics cache costs: a cache file of 1,000 and of
// 4,000 lines posted to a server on 127.0.0.1 that confirms every line, from the call
// until the last reply is in. Prints the process's CPU time (the server's included),
// the wall time and the bytes written to files on the way. The target is 4,000 lines
// in at most 0.5 s of CPU. Not a test.
//   bench_analytics

#include "googleanalytics.h"
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

bool replay(const QString& dir, TestHttpServer& server, int lines)
{
    const QString path = dir + QStringLiteral("/cache/analyticsCacheFile.txt");
    if (!writeCache(path, lines))
        return false;
    const qint64 fileSize = QFileInfo(path).size();
    server.clearRequests();
    std::unique_ptr<googleAnalytics> sender(new googleAnalytics);
    sender->cacheFilePath = path;

    const long long bytesBefore = g_fileBytes;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    sender->replayCacheFile();
    // Not processEvents with a time limit: that one polls without sleeping.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (sender->outstandingReplies() == 0 || wall.elapsed() > 600000)
            loop.quit();
    });
    check.start(1);
    loop.exec();
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 wallMs = wall.elapsed();
    const long long written = g_fileBytes - bytesBefore;

    std::printf("%5d lines (%7.1f KiB): posted %5d, confirmed %5d, left in the file %7lld bytes\n", lines,
                double(fileSize) / 1024.0, sender->replayedCount, server.requestCount(),
                QFile::exists(path) ? (long long)QFileInfo(path).size() : 0LL);
    if (BENCH_COUNTS_WRITES)
        std::printf("      CPU %7.3f s   wall %7.3f s   written to files %10.1f KiB\n", cpu, double(wallMs) / 1000.0,
                    double(written) / 1024.0);
    else
        std::printf("      CPU %7.3f s   wall %7.3f s   (bytes written not counted in this build)\n", cpu,
                    double(wallMs) / 1000.0);
    std::fflush(stdout);
    QFile::remove(path);
    return sender->outstandingReplies() == 0;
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

    TestHttpServer server;
    server.setFallback([](const TestHttpServer::Request&) { return TestHttpServer::Response::ok(); });
    if (!server.listen()) {
        std::fprintf(stderr, "no server\n");
        return 2;
    }
    {
        QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
        settings.beginGroup(QStringLiteral("Settings"));
        settings.setValue(QStringLiteral("AnalyticsUrl"), server.url(QStringLiteral("/collect")).toString());
        settings.setValue(QStringLiteral("AnalyticsClientID"), QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    }

    std::printf("Replay of the analytics cache (target: 4,000 lines in at most 0.5 s of CPU)\n");
    bool ok = true;
    for (int lines : {1000, 4000})
        ok = replay(dir.path(), server, lines) && ok;
    return ok ? 0 : 1;
}
