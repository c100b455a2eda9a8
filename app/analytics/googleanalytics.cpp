#include "googleanalytics.h"
#include "applog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrlQuery>
#include <QUuid>
#include <QtDebug>

// The analytics property of the build; overridable at configure time.
#ifndef FERNWHEEL_ANALYTICS_PROPERTY_ID
#define FERNWHEEL_ANALYTICS_PROPERTY_ID "UA-10000000-1"
#endif

const char* const googleAnalytics::PropertyId = FERNWHEEL_ANALYTICS_PROPERTY_ID;
const char* const googleAnalytics::DefaultEndpoint = "https://www.google-analytics.com/collect";

namespace {
const char* const ClientIdKey = "AnalyticsClientID";
const char* const UrlKey = "AnalyticsUrl";
const char* const CacheFileName = "analyticsCacheFile.txt";
const int DefaultTransferTimeoutMs = 30000;

void openGroup(QSettings& settings)
{
    settings.beginGroup(QStringLiteral("Settings"));
}

// No HTTP answer came back: the event was not confirmed and is worth posting
// again later. An HTTP error status means the service saw it and refused it.
bool isUnreachable(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the transfer timeout aborts this way
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
        return true;
    default:
        return false;
    }
}

QList<QByteArray> splitLines(const QByteArray& contents)
{
    QList<QByteArray> lines;
    int start = 0;
    while (start < contents.size()) {
        int end = contents.indexOf('\n', start);
        end = end < 0 ? contents.size() : end + 1;
        lines.append(contents.mid(start, end - start));
        start = end;
    }
    return lines;
}
} // namespace

void saveAnalyticsClientId(const QString& id)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    openGroup(settings);
    settings.setValue(QLatin1String(ClientIdKey), id);
}

void loadAnalyticsClientId(QString& id)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    openGroup(settings);
    if (settings.contains(QLatin1String(ClientIdKey)))
        id = settings.value(QLatin1String(ClientIdKey)).toString();
}

QUrl loadAnalyticsUrl()
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    openGroup(settings);
    const QUrl url(settings.value(QLatin1String(UrlKey), QLatin1String(googleAnalytics::DefaultEndpoint)).toString());
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        return url;
    return QUrl(QLatin1String(googleAnalytics::DefaultEndpoint));
}

googleAnalytics::googleAnalytics(QObject* parent)
    : QObject(parent)
    , appName(QStringLiteral("PyloManager"))
    , endpointUrl(loadAnalyticsUrl())
{
    QFile versionFile(QStringLiteral(":/myresources/VERSION_VIREO"));
    if (versionFile.open(QIODevice::ReadOnly))
        appVersion = versionFromText(versionFile.readAll());
    cacheFilePath = defaultCacheFilePath();
    resetEvent();

    request.setUrl(endpointUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    // Redirects stay on http/https, at most 10, never from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    request.setTransferTimeout(DefaultTransferTimeoutMs);
}

googleAnalytics::~googleAnalytics()
{
    // Outstanding replies are not waited for; none may reach a half-destroyed sender.
    // The network managers, the one in use and any being let go, are children.
    for (QNetworkAccessManager* m : findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly))
        disconnect(m, nullptr, this, nullptr);
}

void googleAnalytics::resetEvent()
{
    event = AnalyticsEvent();
}

QByteArray googleAnalytics::bodyFor(const AnalyticsEvent& event, const QString& clientId)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("tid"), QLatin1String(PropertyId));
    query.addQueryItem(QStringLiteral("cid"), clientId);
    query.addQueryItem(QStringLiteral("t"), QStringLiteral("event"));
    query.addQueryItem(QStringLiteral("ec"), event.category);
    query.addQueryItem(QStringLiteral("ea"), event.action);
    if (!event.label.isEmpty())
        query.addQueryItem(QStringLiteral("el"), event.label);
    if (event.value != -1)
        query.addQueryItem(QStringLiteral("ev"), QString::number(event.value));
    return query.query().toUtf8();
}

void googleAnalytics::sendEvent(AnalyticsEvent event)
{
    post(bodyFor(event, clientId()), false);
}

void googleAnalytics::post(const QByteArray& body, bool replayed)
{
    // Made for the first post and let go when the last reply is in: a live one keeps
    // Qt's network configuration polling going for the whole session.
    if (!manager) {
        manager = new QNetworkAccessManager(this);
        connect(manager, &QNetworkAccessManager::finished, this, &googleAnalytics::finished);
    }
    QNetworkReply* reply = manager->post(request, body);
    m_inFlight.insert(reply, Post{body, replayed});
    if (replayed)
        ++m_replayOutstanding;
}

bool googleAnalytics::replayCacheFile()
{
    QFile file(cacheFilePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCDebug(lcAnalytics, "Can't open file %s", qUtf8Printable(cacheFilePath));
        return false;
    }
    // Whole lines, line end included, so a confirmed body names its line exactly.
    const QList<QByteArray> lines = splitLines(file.readAll());
    file.close();
    for (QByteArray line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        if (!line.endsWith('\n'))
            line.append('\n');
        post(line, true);
        ++replayedCount;
    }
    return true;
}

void googleAnalytics::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    const auto it = m_inFlight.find(reply);
    if (it == m_inFlight.end())
        return;
    const Post sent = it.value();
    m_inFlight.erase(it);
    if (m_inFlight.isEmpty() && manager) {
        // Later: it is still emitting this reply's finished().
        manager->deleteLater();
        manager = nullptr;
    }

    const QNetworkReply::NetworkError error = reply->error();
    if (sent.replayed) {
        --m_replayOutstanding;
        if (error == QNetworkReply::NoError) {
            if (replaying)
                ++confirmedCount;
            removeCacheLine(sent.body);
        }
        // A replayed line that failed is still in the file: nothing to write.
        if (m_replayOutstanding == 0 && replayedCount > 0)
            replaying = false;
        return;
    }

    if (error == QNetworkReply::NoError)
        return;
    if (isUnreachable(error))
        appendToCacheFile(sent.body + '\n');
    else
        qCDebug(lcAnalytics, "Analytics event refused: %s", qUtf8Printable(reply->errorString()));
}

QString googleAnalytics::defaultCacheFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/Vantrel/PyloManager/") + QLatin1String(CacheFileName);
}

bool googleAnalytics::writeCacheFile(const QByteArray& contents)
{
    if (contents.isEmpty()) {
        QFile::remove(cacheFilePath);
        return !QFile::exists(cacheFilePath);
    }
    QDir().mkpath(QFileInfo(cacheFilePath).absolutePath());
    QSaveFile file(cacheFilePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(contents) != contents.size()
        || !file.commit()) {
        qCDebug(lcAnalytics, "Can't open file %s", qUtf8Printable(cacheFilePath));
        return false;
    }
    return true;
}

bool googleAnalytics::appendToCacheFile(QByteArray data)
{
    QByteArray contents;
    QFile existing(cacheFilePath);
    if (existing.open(QIODevice::ReadOnly | QIODevice::Text)) {
        contents = existing.readAll();
        existing.close();
        if (!contents.isEmpty() && !contents.endsWith('\n'))
            contents.append('\n');
    } else if (existing.exists()) {
        qCDebug(lcAnalytics, "Can't open file %s", qUtf8Printable(cacheFilePath));
        return false;
    }
    return writeCacheFile(contents + data);
}

// Drops one copy of a line that was confirmed sent; equal lines are the same event.
bool googleAnalytics::removeCacheLine(const QByteArray& line)
{
    QFile existing(cacheFilePath);
    if (!existing.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QList<QByteArray> lines = splitLines(existing.readAll());
    existing.close();
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray candidate = lines.at(i);
        if (!candidate.endsWith('\n'))
            candidate.append('\n');
        if (candidate == line) {
            lines.removeAt(i);
            QByteArray rest;
            for (const QByteArray& kept : qAsConst(lines))
                if (!kept.trimmed().isEmpty())
                    rest += kept.endsWith('\n') ? kept : kept + '\n';
            return writeCacheFile(rest);
        }
    }
    return false;
}

void googleAnalytics::setTransferTimeout(int ms)
{
    request.setTransferTimeout(ms);
}

QString googleAnalytics::osDescriptionFor(const QString& productType, const QString& productVersion)
{
    static const struct
    {
        const char* version;
        const char* name;
    } names[] = {
        {"2000", "Win 2000"}, {"XP", "Win XP"}, {"Server 2003", "Win Server 2003"}, {"Vista", "Win Vista"},
        {"7", "Win 7"},       {"8", "Win 8"},   {"8.1", "Win 8.1"},
    };
    if (productType == QLatin1String("windows")) {
        for (const auto& entry : names)
            if (productVersion == QLatin1String(entry.version))
                return QStringLiteral("Windows; ") + QLatin1String(entry.name);
    }
    return QStringLiteral("Windows; unknown");
}

QString googleAnalytics::osDescription() const
{
    return osDescriptionFor(QSysInfo::productType(), QSysInfo::productVersion());
}

QString googleAnalytics::userAgent() const
{
    return QStringLiteral("%1/%2 (%3; %4) GAnalytics/1.0 (Qt/%5)")
        .arg(appName, appVersion, osDescription(), QLocale::system().name(), QStringLiteral("5.4.2"));
}

QString googleAnalytics::clientId() const
{
    QString id;
    loadAnalyticsClientId(id);
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString();
        saveAnalyticsClientId(id);
    }
    return id;
}

QString googleAnalytics::versionFromText(const QByteArray& text)
{
    QString version = QString::fromUtf8(text);
    while (version.endsWith(QLatin1Char('\n')) || version.endsWith(QLatin1Char('\r')))
        version.chop(1);
    return version.split(QLatin1Char('.')).mid(0, 3).join(QLatin1Char('.'));
}
