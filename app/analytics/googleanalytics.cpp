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

#include <algorithm>
#include <cstring>
#include <iterator>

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

// The white space QByteArray::trimmed takes, whatever the locale.
bool isBlank(const char* begin, const char* end)
{
    for (; begin != end; ++begin) {
        if (*begin != ' ' && (*begin < '\t' || *begin > '\r'))
            return false;
    }
    return true;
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
    // Lines confirmed by a replay still running leave the file now, not at the next start.
    if (m_cacheLoaded && (m_cacheConfirmed > 0 || !m_cacheMatchesFile))
        rewriteCacheFile();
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
    post(bodyFor(event, clientId()), -1);
}

void googleAnalytics::post(const QByteArray& body, qint64 line)
{
    // Made for the first post and let go when the last reply is in: a live one keeps
    // Qt's network configuration polling going for the whole session.
    if (!manager) {
        manager = new QNetworkAccessManager(this);
        connect(manager, &QNetworkAccessManager::finished, this, &googleAnalytics::finished);
    }
    QNetworkReply* reply = manager->post(request, body);
    m_inFlight.insert(reply, Post{body, line});
    if (line >= 0)
        ++m_replayOutstanding;
}

AnalyticsCacheLines googleAnalytics::parseCacheText(const QByteArray& text, bool wholeFile)
{
    AnalyticsCacheLines read;
    const char* const data = text.constData();
    const char* first = data;
    if (!wholeFile) {
        // The read began inside a line, or just after one ended.
        read.cut = true;
        read.exact = false;
        const char* const lineEnd = static_cast<const char*>(std::memchr(data, '\n', size_t(text.size())));
        first = lineEnd ? lineEnd + 1 : data + text.size();
    }

    // From the end back, so that only the newest lines are ever copied.
    QList<QByteArray> newestFirst;
    const char* end = data + text.size();
    while (end > first) {
        const bool ended = end[-1] == '\n';
        const char* bodyEnd = ended ? end - 1 : end;
        const char* begin = bodyEnd;
        while (begin > first && begin[-1] != '\n')
            --begin;
        // Read as bytes on every platform; a line end written as text elsewhere is one too.
        const bool crlf = ended && bodyEnd > begin && bodyEnd[-1] == '\r';
        if (crlf)
            --bodyEnd;
        const qint64 length = bodyEnd - begin;
        if (length > MaxCacheLineBytes) {
            ++read.overlong;
            read.exact = false;
        } else if (isBlank(begin, bodyEnd)) {
            read.exact = false;
        } else if (newestFirst.size() >= MaxCacheLines) {
            ++read.older;
            read.exact = false;
        } else {
            QByteArray line;
            line.reserve(int(length) + 1);
            line.append(begin, int(length));
            line.append('\n');
            read.exact = read.exact && ended && !crlf;
            newestFirst.append(line);
        }
        end = begin;
    }
    read.lines.reserve(newestFirst.size());
    std::copy(newestFirst.crbegin(), newestFirst.crend(), std::back_inserter(read.lines));
    return read;
}

AnalyticsCacheLines googleAnalytics::readCacheFile(QFile& file)
{
    const qint64 size = file.size();
    // One byte more than is kept shows whether the kept part begins a line.
    const bool wholeFile = size <= MaxCacheReadBytes;
    if (!wholeFile)
        file.seek(size - MaxCacheReadBytes - 1);
    return parseCacheText(file.read(wholeFile ? size : MaxCacheReadBytes + 1), wholeFile);
}

void googleAnalytics::setCache(const AnalyticsCacheLines& read)
{
    if (read.overlong > 0 || read.older > 0 || read.cut)
        qCDebug(lcAnalytics, "Analytics cache file: %d over-long and %d older lines left out%s", read.overlong,
                read.older, read.cut ? ", and its start" : "");
    m_cache.clear();
    for (const QByteArray& line : read.lines)
        m_cache.push_back(CacheLine{m_nextCacheNumber++, line, false});
    m_cacheLoaded = true;
    m_cacheMatchesFile = read.exact;
    m_cacheConfirmed = 0;
}

bool googleAnalytics::loadCache()
{
    if (m_cacheLoaded)
        return true;
    QFile file(cacheFilePath);
    if (!file.exists()) {
        setCache(AnalyticsCacheLines());
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcAnalytics, "Can't open file %s", qUtf8Printable(cacheFilePath));
        return false;
    }
    setCache(readCacheFile(file));
    return true;
}

std::deque<googleAnalytics::CacheLine>::iterator googleAnalytics::cacheLine(qint64 number)
{
    return std::lower_bound(m_cache.begin(), m_cache.end(), number,
                            [](const CacheLine& line, qint64 n) { return line.number < n; });
}

bool googleAnalytics::replayCacheFile()
{
    if (m_replayRunning)
        return true;
    QFile file(cacheFilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcAnalytics, "Can't open file %s", qUtf8Printable(cacheFilePath));
        return false;
    }
    // Read again: the replay posts what the file holds now.
    setCache(readCacheFile(file));
    file.close();
    m_replayRunning = true;
    m_replayNext = m_cache.empty() ? m_nextCacheNumber : m_cache.front().number;
    m_replayEnd = m_nextCacheNumber;
    postReplayLines();
    return true;
}

// Keeps MaxReplayInFlight lines in flight, in file order; when the last reply is in,
// confirmed lines leave the file in one rewrite. Until then the file keeps them, so a
// crash loses no line, at worst sends one twice.
void googleAnalytics::postReplayLines()
{
    while (m_replayRunning && m_replayOutstanding < MaxReplayInFlight && m_replayNext < m_replayEnd) {
        // Lines dropped past the bound meanwhile are skipped.
        const auto it = cacheLine(m_replayNext);
        if (it == m_cache.end() || it->number >= m_replayEnd) {
            m_replayNext = m_replayEnd;
            break;
        }
        m_replayNext = it->number + 1;
        post(it->text, it->number);
        ++replayedCount;
    }
    if (m_replayRunning && m_replayOutstanding == 0 && m_replayNext >= m_replayEnd) {
        m_replayRunning = false;
        // A file left with no line goes.
        if (m_cacheConfirmed > 0 || !m_cacheMatchesFile || m_cache.empty())
            rewriteCacheFile();
        if (replayedCount > 0)
            replaying = false;
    }
}

void googleAnalytics::settleReplayed(const Post& sent, QNetworkReply::NetworkError error)
{
    --m_replayOutstanding;
    // A replayed line that failed is still in the file: nothing to write.
    if (error == QNetworkReply::NoError) {
        if (replaying)
            ++confirmedCount;
        const auto it = cacheLine(sent.line);
        if (it != m_cache.end() && it->number == sent.line && !it->confirmed) {
            it->confirmed = true;
            ++m_cacheConfirmed;
        }
    }
    postReplayLines();
}

void googleAnalytics::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    const auto it = m_inFlight.find(reply);
    if (it == m_inFlight.end())
        return;
    const Post sent = it.value();
    m_inFlight.erase(it);

    const QNetworkReply::NetworkError error = reply->error();
    if (sent.line >= 0)
        settleReplayed(sent, error);
    else if (error != QNetworkReply::NoError && isUnreachable(error))
        appendToCacheFile(sent.body + '\n');
    else if (error != QNetworkReply::NoError)
        qCDebug(lcAnalytics, "Analytics event refused: %s", qUtf8Printable(reply->errorString()));

    if (m_inFlight.isEmpty() && manager) {
        // Later: it is still emitting this reply's finished().
        manager->deleteLater();
        manager = nullptr;
    }
}

QString googleAnalytics::defaultCacheFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/Vantrel/PyloManager/") + QLatin1String(CacheFileName);
}

// Writes the unconfirmed lines in place of the file, atomically; confirmed lines
// leave the memory with it.
bool googleAnalytics::rewriteCacheFile()
{
    QByteArray contents;
    std::deque<CacheLine> kept;
    for (CacheLine& line : m_cache) {
        if (line.confirmed)
            continue;
        contents += line.text;
        kept.push_back(std::move(line));
    }
    m_cache.swap(kept);
    m_cacheConfirmed = 0;
    m_cacheMatchesFile = false;

    if (contents.isEmpty()) {
        if (QFile::exists(cacheFilePath)) {
            ++m_cacheRewrites;
            if (!QFile::remove(cacheFilePath)) {
                qCDebug(lcAnalytics, "Can't remove file %s", qUtf8Printable(cacheFilePath));
                return false;
            }
        }
        m_cacheMatchesFile = true;
        return true;
    }
    ++m_cacheRewrites;
    QDir().mkpath(QFileInfo(cacheFilePath).absolutePath());
    QSaveFile file(cacheFilePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()
        || !file.commit()) {
        qCDebug(lcAnalytics, "Can't open file %s", qUtf8Printable(cacheFilePath));
        return false;
    }
    m_cacheMatchesFile = true;
    return true;
}

bool googleAnalytics::appendToCacheFile(QByteArray data)
{
    const AnalyticsCacheLines added = parseCacheText(data);
    const bool allTaken = added.overlong == 0 && added.older == 0;
    if (!allTaken)
        qCDebug(lcAnalytics, "Analytics cache file: %d over-long and %d surplus lines not written", added.overlong,
                added.older);
    if (added.lines.isEmpty())
        return allTaken;
    if (!loadCache())
        return false;

    QByteArray appended;
    for (const QByteArray& line : added.lines) {
        m_cache.push_back(CacheLine{m_nextCacheNumber++, line, false});
        appended += line;
    }
    if (int(m_cache.size()) > MaxCacheLines) {
        // The oldest go; confirmed lines leave at the rewrite anyway.
        int unconfirmed = int(m_cache.size()) - m_cacheConfirmed;
        while (unconfirmed > MaxCacheLines) {
            if (m_cache.front().confirmed)
                --m_cacheConfirmed;
            else
                --unconfirmed;
            m_cache.pop_front();
        }
        return rewriteCacheFile() && allTaken;
    }
    if (!m_cacheMatchesFile)
        return rewriteCacheFile() && allTaken;

    QDir().mkpath(QFileInfo(cacheFilePath).absolutePath());
    QFile file(cacheFilePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        qCDebug(lcAnalytics, "Can't open file %s", qUtf8Printable(cacheFilePath));
        m_cacheMatchesFile = false;
        return false;
    }
    const bool written = file.write(appended) == appended.size() && file.flush();
    file.close();
    if (!written) {
        // Perhaps half a line: the next write replaces the file.
        qCDebug(lcAnalytics, "Can't write file %s", qUtf8Printable(cacheFilePath));
        m_cacheMatchesFile = false;
        return false;
    }
    return allTaken;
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
