#include "downloadmanager.h"

#include "applog.h"
#include "appsettings.h"
#include "bodyinflater.h"
#include "firmwarepackage.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

namespace {
constexpr int MaxRedirects = 10;
// What the network code may hold for a reply between two reads of it.
constexpr qint64 ReadBufferBytes = qint64(256) << 10;
}

static_assert(kMaxPackageDownloadBytes == kMaxPackagePayloadBytes, "a package download is capped as a package is");

DownloadManager::DownloadManager(QObject* parent)
    : QObject(parent)
{
    qRegisterMetaType<DM_STATUS>("DM_STATUS");
    qRegisterMetaType<DM_PACKAGE>("DM_PACKAGE");
}

DownloadManager::~DownloadManager()
{
    if (reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    // The network manager is a child: it goes with this object.
}

QNetworkAccessManager* DownloadManager::networkManager()
{
    if (!manager)
        manager = new QNetworkAccessManager(this);
    return manager;
}

void DownloadManager::releaseNetworkManager()
{
    if (!manager || reply)
        return;
    // Later: its replies may still be on their way out of the network code.
    manager->deleteLater();
    manager = nullptr;
}

void DownloadManager::prepare(const QString& address, const QString& path, int nextMode, qint64 cap)
{
    status = DM_IDLE;
    url = address;
    filePath = path;
    data.clear();
    mode = nextMode;
    bodyCap = cap;
}

bool DownloadManager::downloadPrepare(const QString& address, qint64 cap)
{
    if (status == DM_DOWNLOADING)
        return false;
    prepare(address, QString(), 1, cap);
    return true;
}

bool DownloadManager::downloadPrepareToFile(const QString& address, const QString& path, bool keepInMemory, qint64 cap)
{
    if (status == DM_DOWNLOADING)
        return false;
    prepare(address, path, keepInMemory ? 2 : 0, cap);
    return true;
}

void DownloadManager::follow(QNetworkReply* next)
{
    reply = next;
    received = 0;
    bodyStarted = false;
    inflater.reset();
    // Queued: the receivers of our own signal may run a modal loop, and the reply must
    // not be deleted under the network code that is still emitting its finished().
    connect(reply, &QNetworkReply::finished, this, &DownloadManager::downloadFinished, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadManager::downloadProgress);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadManager::checkAnnouncedLength);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadManager::takeBody);
    // Read as it arrives: what waits in the network code for us stays small.
    reply->setReadBufferSize(ReadBufferBytes);
}

// The body that counts: a good answer, not a redirect or an error page.
bool DownloadManager::wanted(const QNetworkReply* from) const
{
    if (from->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
        return false;
    const int http = from->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return http == 0 || (http >= 200 && http < 300);
}

void DownloadManager::refuseBody(const char* why)
{
    qCDebug(lcDownload) << "body of" << reply->url().toDisplayString() << "refused:" << why;
    refused = true;
    data.clear();
    file.reset();  // uncommitted: the file it would replace stays as it was
    inflater.reset();
    reply->abort();
}

void DownloadManager::checkAnnouncedLength()
{
    if (!reply || sender() != reply || refused)
        return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > bodyCap)
        refuseBody("its announced length is past the cap");
}

// The first bytes of the body that counts: how it was sent decides how it is read.
bool DownloadManager::startBody()
{
    bodyStarted = true;
    const BodyCoding coding = bodyCodingOf(reply->rawHeader("Content-Encoding"));
    switch (coding) {
    case BodyCoding::Identity:
        return true;
    case BodyCoding::Gzip:
    case BodyCoding::Deflate:
        inflater = std::make_unique<BodyInflater>(coding, bodyCap);
        return true;
    case BodyCoding::Unknown:
        break;
    }
    refuseBody("it is sent in a coding not asked for");
    return false;
}

void DownloadManager::keep(const char* bytes, int size)
{
    kept += size;
    if (mode != 0) {
        data.append(bytes, size);
        return;
    }
    if (fileFailed)
        return;
    if (!file) {
        file = std::make_unique<QSaveFile>(filePath);
        fileFailed = filePath.isEmpty() || !file->open(QIODevice::WriteOnly);
    }
    if (!fileFailed && file->write(bytes, size) != size)
        fileFailed = true;
}

void DownloadManager::takeBody()
{
    if (!reply || (sender() && sender() != reply) || refused)
        return;
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return;
    peakHeld = qMax(peakHeld, kept + available + (inflater ? BodyInflater::WindowBytes : 0));
    if (received + available > bodyCap) {
        refuseBody("it is longer than the cap");
        return;
    }
    received += available;
    const QByteArray chunk = reply->read(available);
    if (!wanted(reply))
        return;
    if (!bodyStarted && !startBody())
        return;
    if (!inflater) {
        keep(chunk.constData(), chunk.size());
        return;
    }
    const BodyInflater::Outcome outcome
        = inflater->feed(chunk.constData(), chunk.size(), [this](const char* bytes, int size) { keep(bytes, size); });
    if (outcome != BodyInflater::Outcome::Running && outcome != BodyInflater::Outcome::Ended)
        refuseBody(describe(outcome));
}

// A compressed body is whole only when its stream ended with its last byte.
bool DownloadManager::bodyComplete()
{
    if (!inflater)
        return true;
    const BodyInflater::Outcome outcome = inflater->finish();
    if (outcome == BodyInflater::Outcome::Ended)
        return true;
    qCDebug(lcDownload) << "body of" << reply->url().toDisplayString() << "refused:" << describe(outcome);
    return false;
}

QNetworkRequest DownloadManager::request(const QUrl& address) const
{
    QNetworkRequest request(address);
    // Redirects are followed here, under our own rules.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A server that stops sending must not hold the one download slot forever; the
    // limit starts again with every byte received.
    request.setTransferTimeout(loadDownloadInactivityTimeoutMs());
    // Asked for as it is. Qt would otherwise ask for gzip and inflate the whole of what
    // it read before the cap here could see any of it; set by hand, it inflates nothing.
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

bool DownloadManager::downloadStart(DM_PACKAGE tag)
{
    if (!downloadHold(tag))
        return false;
    sendHeld();
    return true;
}

bool DownloadManager::downloadHold(DM_PACKAGE tag)
{
    if (status == DM_DOWNLOADING)
        return false;
    status = DM_DOWNLOADING;
    package = tag;
    held = true;
    redirects = 0;
    cancelled = false;
    kept = 0;
    peakHeld = 0;
    refused = false;
    file.reset();
    fileFailed = false;
    return true;
}

void DownloadManager::sendHeld()
{
    if (!held)
        return;
    held = false;
    QNetworkRequest first = request(QUrl(url, QUrl::TolerantMode));
    first.setRawHeader("User-Agent", "PyloManager");
    follow(networkManager()->get(first));
}

void DownloadManager::downloadCancel()
{
    if (held) {
        // Ends as an aborted reply would, after the caller has returned.
        held = false;
        cancelled = true;
        status = DM_FAILED;
        QMetaObject::invokeMethod(
            this, [this, tag = package] { emit signalDownloadFinished(DM_FAILED, tag); }, Qt::QueuedConnection);
        return;
    }
    if (reply && status == DM_DOWNLOADING) {
        cancelled = true;
        reply->abort();
    }
}

void DownloadManager::downloadDrop()
{
    held = false;
    if (reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
    file.reset();
    inflater.reset();
    releaseNetworkManager();
    if (status == DM_DOWNLOADING)
        status = DM_IDLE;
}

void DownloadManager::downloadProgress(qint64 bytesRead, qint64 totalBytes)
{
    emit signalDownloadProgress(bytesRead, totalBytes);
}

bool DownloadManager::storeBody()
{
    if (mode == 1)
        return true;
    if (mode == 0) {
        const bool written = file && !fileFailed && file->commit();
        file.reset();
        return written;
    }
    if (filePath.isEmpty())
        return false;
    // A file is replaced only by a whole, good body.
    QSaveFile whole(filePath);
    if (!whole.open(QIODevice::WriteOnly))
        return false;
    whole.write(data);
    return whole.commit();
}

void DownloadManager::downloadFinished()
{
    QNetworkReply* finished = reply;
    // A reply left behind by a redirect or a cancel has nothing more to say.
    if (sender() && sender() != finished)
        return;
    if (!finished) {
        status = DM_FAILED;
        releaseNetworkManager();
        emit signalDownloadFinished(DM_STATUS(status), package);
        return;
    }

    const QVariant target = finished->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (target.isValid() && finished->error() == QNetworkReply::NoError) {
        const QUrl from = finished->url();
        const QUrl to = from.resolved(target.toUrl());
        const bool allowed = (to.scheme() == QLatin1String("http") || to.scheme() == QLatin1String("https"))
            && !(from.scheme() == QLatin1String("https") && to.scheme() == QLatin1String("http"))
            && ++redirects <= MaxRedirects;
        finished->deleteLater();
        reply = nullptr;
        if (allowed) {
            follow(networkManager()->get(request(to)));
            return;
        }
        status = DM_FAILED;
        releaseNetworkManager();
        emit signalDownloadFinished(DM_STATUS(status), package);
        return;
    }

    // An error page, an abort, a refused connection, an empty body, one past the cap or
    // a compressed one whose stream did not end is no download.
    takeBody();
    const bool good = !refused && finished->error() == QNetworkReply::NoError && wanted(finished) && kept > 0
        && bodyComplete();
    // What came of a failed answer is not kept; a good body whose file could not be
    // written is.
    if (!good)
        data.clear();
    status = (good && storeBody()) ? DM_FINISHED : DM_FAILED;
    file.reset();
    inflater.reset();
    finished->deleteLater();
    reply = nullptr;
    releaseNetworkManager();
    emit signalDownloadFinished(DM_STATUS(status), package);
}
