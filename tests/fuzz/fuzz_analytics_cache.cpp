// The analytics cache file as the next start finds it, replayed to a server on
// 127.0.0.1. The first byte says whether the server confirms every line or refuses
// every one: confirmed lines all leave the file, refused ones leave it as it was.
#include "fuzzsupport.h"
#include "googleanalytics.h"
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>

#include <memory>

namespace {

constexpr int MaxLines = 16;

struct Replay {
    Replay()
    {
        fuzz::ensureApplication();
        fuzz::useScratchSettings();
        server.setFallback([this](const TestHttpServer::Request&) {
            return confirm ? TestHttpServer::Response::ok() : TestHttpServer::Response::withStatus(500);
        });
        FUZZ_CHECK(server.listen());
        QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
        settings.beginGroup(QStringLiteral("Settings"));
        settings.setValue(QStringLiteral("AnalyticsUrl"), server.url(QStringLiteral("/collect")).toString());
        path = QDir::tempPath() + QStringLiteral("/fernwheel-fuzz-%1/analyticsCacheFile.txt")
                                      .arg(QCoreApplication::applicationPid());
        QDir().mkpath(QFileInfo(path).absolutePath());
        sender = std::make_unique<googleAnalytics>();
        sender->cacheFilePath = path;
        sender->setTransferTimeout(5000);
    }

    TestHttpServer server;
    std::unique_ptr<googleAnalytics> sender;
    bool confirm = true;
    QString path;
};

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Replay replay;
    if (size < 1)
        return 0;
    const QByteArray contents(reinterpret_cast<const char*>(data + 1), int(size - 1));
    if (contents.count('\n') >= MaxLines)
        return 0;
    replay.confirm = data[0] & 1;
    {
        QFile file(replay.path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(contents) == contents.size());
    }

    int lines = 0;
    for (const QByteArray& line : contents.split('\n'))
        lines += line.trimmed().isEmpty() ? 0 : 1;

    // One sender for the run, as the program has one: its network manager is slow to make.
    googleAnalytics& sender = *replay.sender;
    sender.replaying = true;
    sender.replayedCount = 0;
    sender.confirmedCount = 0;
    FUZZ_CHECK(sender.replayCacheFile());
    FUZZ_CHECK(sender.replayedCount == lines);
    QElapsedTimer timer;
    timer.start();
    while (sender.outstandingReplies() > 0 && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    FUZZ_CHECK(sender.outstandingReplies() == 0);

    const QByteArray after = readFile(replay.path);
    if (replay.confirm) {
        FUZZ_CHECK(sender.confirmedCount == sender.replayedCount);
        FUZZ_CHECK(after.trimmed().isEmpty());
    } else {
        // A refused line is still worth nothing more, but nothing is lost or rewritten.
        FUZZ_CHECK(after == contents);
    }
    QFile::remove(replay.path);
    return 0;
}
