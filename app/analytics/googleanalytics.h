#pragma once

#include <QByteArray>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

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

// Posts usage events with the Measurement Protocol (version 1), one POST per
// event. An event whose post cannot reach the collection host goes to the cache
// file, which the window replays at the next start. GUI thread only.
class googleAnalytics : public QObject
{
    Q_OBJECT

public:
    static const char* const PropertyId;
    static const char* const DefaultEndpoint;

    explicit googleAnalytics(QObject* parent = nullptr);
    ~googleAnalytics() override;

    void resetEvent();
    void sendEvent(AnalyticsEvent event);
    // Posts every line of the cache file; false when it cannot be opened.
    bool replayCacheFile();
    // Adds the bytes to the end of the cache file (rewritten atomically).
    bool appendToCacheFile(QByteArray data);

    QString osDescription() const;
    QString userAgent() const;
    QString clientId() const;

    // Replies not yet received, live and replayed.
    int outstandingReplies() const { return m_inFlight.size(); }
    // A transfer that stays silent this long counts as unreachable.
    void setTransferTimeout(int ms);
    QUrl endpoint() const { return endpointUrl; }

    // The body of one event, as it is posted.
    static QByteArray bodyFor(const AnalyticsEvent& event, const QString& clientId);
    // "Windows; <name>" for the Windows versions the service knows by name,
    // "Windows; unknown" for every other platform and version.
    static QString osDescriptionFor(const QString& productType, const QString& productVersion);
    // The first three dot-separated parts of a version file's text.
    static QString versionFromText(const QByteArray& text);
    static QString defaultCacheFilePath();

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
        bool replayed = false;
    };

    void post(const QByteArray& body, bool replayed);
    bool removeCacheLine(const QByteArray& line);
    bool writeCacheFile(const QByteArray& contents);

    QString appName;
    QString appVersion;
    // Only while posts are in flight (see post).
    QNetworkAccessManager* manager = nullptr;
    QUrl endpointUrl;
    QNetworkRequest request;
    // Each post is settled by its own reply, never by another one's.
    QHash<QNetworkReply*, Post> m_inFlight;
    int m_replayOutstanding = 0;
};
