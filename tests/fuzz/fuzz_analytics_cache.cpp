// The analytics cache file as the next start finds it. The first byte's bit 0 says
// whether the server confirms every line or refuses every one. The next two bytes
// are a count (little-endian) and the rest a piece, up to its first zero byte, and a
// tail: the file is the piece that many times, then the tail, so that a short input
// reaches the reader's bounds (a line's length, the number of lines, the bytes read).
// The reader keeps what a plain split of the lines keeps; a file of a few lines is
// then replayed to a server on 127.0.0.1: confirmed lines all leave the file, refused
// ones stay, and nothing else is in it.
#include "fuzzsupport.h"
#include "googleanalytics.h"
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// More would make each input slow: every post is a round trip.
constexpr int MaxReplayedLines = 16;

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

bool isBlank(const QByteArray& body)
{
    return std::all_of(body.begin(), body.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The rule, plainly: split at line ends ("\n" or "\r\n"), skip blank and over-long
// lines, keep the newest.
AnalyticsCacheLines plainRead(const QByteArray& text, bool wholeFile)
{
    AnalyticsCacheLines read;
    QByteArray rest = text;
    if (!wholeFile) {
        read.cut = true;
        const int lineEnd = rest.indexOf('\n');
        rest = lineEnd < 0 ? QByteArray() : rest.mid(lineEnd + 1);
    }
    const bool lastEnded = rest.endsWith('\n');
    QList<QByteArray> bodies = rest.split('\n');
    bodies.removeLast(); // after the last line end: empty, or a line without its end
    if (!lastEnded)
        bodies.append(rest.mid(rest.lastIndexOf('\n') + 1));
    QList<QByteArray> kept;
    for (int i = 0; i < bodies.size(); ++i) {
        QByteArray body = bodies.at(i);
        if ((i + 1 < bodies.size() || lastEnded) && body.endsWith('\r'))
            body.chop(1);
        if (body.size() > googleAnalytics::MaxCacheLineBytes)
            ++read.overlong;
        else if (!isBlank(body))
            kept.append(body + '\n');
    }
    read.older = std::max(0, kept.size() - googleAnalytics::MaxCacheLines);
    read.lines = kept.mid(read.older);
    read.exact = !read.cut && read.lines.join() == text;
    return read;
}

void checkRead(const AnalyticsCacheLines& read, const AnalyticsCacheLines& plain)
{
    FUZZ_CHECK(read.lines == plain.lines);
    FUZZ_CHECK(read.overlong == plain.overlong);
    FUZZ_CHECK(read.older == plain.older);
    FUZZ_CHECK(read.cut == plain.cut);
    FUZZ_CHECK(read.exact == plain.exact);
    FUZZ_CHECK(read.lines.size() <= googleAnalytics::MaxCacheLines);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Replay replay;
    if (size < 3)
        return 0;
    replay.confirm = data[0] & 1;
    const QByteArray rest(reinterpret_cast<const char*>(data + 3), int(size - 3));
    const int zero = rest.indexOf('\0');
    const QByteArray piece = zero < 0 ? rest : rest.left(zero);
    const QByteArray tail = zero < 0 ? QByteArray() : rest.mid(zero + 1);
    // A little past what the reader takes is enough.
    const int most = int((googleAnalytics::MaxCacheReadBytes + 65536) / std::max(1, piece.size()));
    const QByteArray contents = piece.repeated(std::min(data[1] | data[2] << 8, most)) + tail;
    {
        QFile file(replay.path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(contents) == contents.size());
    }

    // What the reader takes of the file: its last MaxCacheReadBytes, from a line start.
    const bool wholeFile = contents.size() <= googleAnalytics::MaxCacheReadBytes;
    const AnalyticsCacheLines plain =
        plainRead(wholeFile ? contents : contents.right(int(googleAnalytics::MaxCacheReadBytes) + 1), wholeFile);
    if (wholeFile)
        checkRead(googleAnalytics::parseCacheText(contents), plain);
    {
        QFile file(replay.path);
        FUZZ_CHECK(file.open(QIODevice::ReadOnly));
        checkRead(googleAnalytics::readCacheFile(file), plain);
    }
    if (plain.lines.size() > MaxReplayedLines) {
        QFile::remove(replay.path);
        return 0;
    }

    // One sender for the run, as the program has one: its network manager is slow to make.
    googleAnalytics& sender = *replay.sender;
    sender.replaying = true;
    sender.replayedCount = 0;
    sender.confirmedCount = 0;
    replay.server.clearRequests();
    const int rewritesBefore = sender.cacheFileRewrites();
    FUZZ_CHECK(sender.replayCacheFile());
    FUZZ_CHECK(sender.outstandingReplies() <= googleAnalytics::MaxReplayInFlight);
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        FUZZ_CHECK(sender.outstandingReplies() <= googleAnalytics::MaxReplayInFlight);
        if (sender.outstandingReplies() == 0 || timer.elapsed() > 10000)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    FUZZ_CHECK(sender.outstandingReplies() == 0);

    // Every kept line was posted once, as it is kept.
    FUZZ_CHECK(sender.replayedCount == plain.lines.size());
    QList<QByteArray> posted;
    for (const auto& request : replay.server.requests())
        posted.append(request.body);
    QList<QByteArray> kept = plain.lines;
    std::sort(posted.begin(), posted.end());
    std::sort(kept.begin(), kept.end());
    FUZZ_CHECK(posted == kept);

    const QByteArray after = readFile(replay.path);
    if (replay.confirm) {
        FUZZ_CHECK(sender.confirmedCount == sender.replayedCount);
        FUZZ_CHECK(!QFile::exists(replay.path));
    } else {
        // Refused lines stay, in their order; what the reader left out goes.
        FUZZ_CHECK(after == plain.lines.join());
        FUZZ_CHECK(QFile::exists(replay.path) == !plain.lines.isEmpty());
    }
    // At most one rewrite for the replay; none for lines that stay as they were.
    const int rewrites = sender.cacheFileRewrites() - rewritesBefore;
    FUZZ_CHECK(rewrites <= 1);
    if (!replay.confirm && plain.exact && !plain.lines.isEmpty())
        FUZZ_CHECK(rewrites == 0);
    QFile::remove(replay.path);
    return 0;
}
