#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>

class QFile;
class QNetworkAccessManager;

// One usage event, filled by the caller and copied into sendEvent.
struct AnalyticsEvent
{
    QString category;
    QString action;
    QString label; // sent only when not empty
    int value = -1; // sent only when not -1
};

// The analytics settings (organisation "Vantrel", application "PyloManager",
// group "Settings").
void saveAnalyticsClientId(const QString& id);
// Changes `id` only when a client id was stored.
void loadAnalyticsClientId(QString& id);
// The collection address: the stored "AnalyticsUrl" when it is an http or
// https address, the built-in one otherwise.
QUrl loadAnalyticsUrl();

// What the reader kept of a cache file's text: its newest lines, oldest first, each
// ended by "\n" (a "\r\n" read as one). Blank lines are skipped; over-long lines and lines past the newest
// MaxCacheLines are left out, and so is everything before the last MaxCacheReadBytes.
struct AnalyticsCacheLines
{
    QList<QByteArray> lines;
    int overlong = 0; // lines over MaxCacheLineBytes
    int older = 0; // lines before the newest MaxCacheLines
    bool cut = false; // the file was longer than what is read of it
    bool exact = true; // the kept lines, joined, are the whole text
};

// Posts usage events with the Measurement Protocol (version 1), one POST per
// event. An event whose post cannot reach the collection host goes to the cache
// file, which the window replays at the next start. GUI thread only.
class googleAnalytics : public QObject
{
    Q_OBJECT

public:
    static const char* const PropertyId;
    static const char* const DefaultEndpoint;
    // The cache file holds at most this many lines, the newest.
    static constexpr int MaxCacheLines = 1000;
    // Longer lines are neither read nor written: an event's body is far shorter.
    static constexpr int MaxCacheLineBytes = 4096;
    static constexpr qint64 MaxCacheReadBytes = qint64(MaxCacheLines) * (MaxCacheLineBytes + 1);
    // Replayed lines awaiting their reply at any one time.
    static constexpr int MaxReplayInFlight = 8;

    explicit googleAnalytics(QObject* parent = nullptr);
    ~googleAnalytics() override;

    void resetEvent();
    void sendEvent(AnalyticsEvent event);
    // Posts the lines of the cache file in order, a few at a time; false when it cannot
    // be opened. Confirmed lines leave the file when the last reply is in.
    bool replayCacheFile();
    // Adds the lines to the end of the cache file; past MaxCacheLines the oldest are
    // dropped and the file is rewritten atomically. False when a line was not written.
    bool appendToCacheFile(QByteArray data);

    QString osDescription() const;
    QString userAgent() const;
    QString clientId() const;

    // Replies not yet received, live and replayed.
    int outstandingReplies() const { return m_inFlight.size(); }
    // A transfer that stays silent this long counts as unreachable.
    void setTransferTimeout(int ms);
    QUrl endpoint() const { return endpointUrl; }
    // Times the cache file was rewritten whole or removed; appends are not counted.
    int cacheFileRewrites() const { return m_cacheRewrites; }

    // The body of one event, as it is posted.
    static QByteArray bodyFor(const AnalyticsEvent& event, const QString& clientId);
    // "Windows; <name>" for the Windows versions the service knows by name,
    // "Windows; unknown" for every other platform and version.
    static QString osDescriptionFor(const QString& productType, const QString& productVersion);
    // The first three dot-separated parts of a version file's text.
    static QString versionFromText(const QByteArray& text);
    static QString defaultCacheFilePath();
    // The cache file's lines from its text; `wholeFile` false when the text is the end
    // of a longer file, whose first line may be cut.
    static AnalyticsCacheLines parseCacheText(const QByteArray& text, bool wholeFile = true);
    // Reads at most the last MaxCacheReadBytes of an open file.
    static AnalyticsCacheLines readCacheFile(QFile& file);

    // Filled by callers after resetEvent; `currentEvent` names the same record.
    AnalyticsEvent event;
    AnalyticsEvent& currentEvent = event;
    // Start-up replay phase; the window clears it at every main tab change.
    bool replaying = true;
    int replayedCount = 0;
    int confirmedCount = 0;
    // In a folder the user owns; tests point it elsewhere before replaying.
    QString cacheFilePath;

signals:
    // Connected to the window's status log; the sender never emits it.
    void sendDebugOutput(QString qsDebugOutput);

private slots:
    void finished(QNetworkReply* reply);

private:
    struct Post
    {
        QByteArray body;
        qint64 line = -1; // the cache line it replays, by its number
    };
    // One line of the cache file; numbers grow from the oldest line to the newest.
    struct CacheLine
    {
        qint64 number = 0;
        QByteArray text; // ends with "\n"
        bool confirmed = false; // sent, still in the file until the next rewrite
    };

    void post(const QByteArray& body, qint64 line);
    void postReplayLines();
    void settleReplayed(const Post& sent, QNetworkReply::NetworkError error);
    bool loadCache();
    void setCache(const AnalyticsCacheLines& read);
    std::deque<CacheLine>::iterator cacheLine(qint64 number);
    bool rewriteCacheFile();

    QString appName;
    QString appVersion;
    // Only while posts are in flight (see post).
    QNetworkAccessManager* manager = nullptr;
    QUrl endpointUrl;
    QNetworkRequest request;
    // Each post is settled by its own reply, never by another one's.
    QHash<QNetworkReply*, Post> m_inFlight;

    // The cache file's lines, once read: kept here so that an append or a confirmation
    // never reads the file again.
    std::deque<CacheLine> m_cache;
    bool m_cacheLoaded = false;
    // The file holds exactly m_cache's lines, confirmed ones included: a plain append
    // keeps it so.
    bool m_cacheMatchesFile = true;
    int m_cacheConfirmed = 0;
    qint64 m_nextCacheNumber = 0;
    int m_cacheRewrites = 0;

    // The replay posts the lines numbered [m_replayNext, m_replayEnd).
    bool m_replayRunning = false;
    qint64 m_replayNext = 0;
    qint64 m_replayEnd = 0;
    int m_replayOutstanding = 0;
};
