#include "downloadmanager.h"

#include "appsettings.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

namespace {
constexpr int MaxRedirects = 10;
}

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

bool DownloadManager::downloadPrepare(const QString& address)
{
    if (status == DM_DOWNLOADING)
        return false;
    status = DM_IDLE;
    url = address;
    filePath = QString();
    data.clear();
    mode = 1;
    return true;
}

bool DownloadManager::downloadPrepareToFile(const QString& address, const QString& path, bool keepInMemory)
{
    if (status == DM_DOWNLOADING)
        return false;
    status = DM_IDLE;
    url = address;
    filePath = path;
    data.clear();
    mode = keepInMemory ? 2 : 0;
    return true;
}

void DownloadManager::follow(QNetworkReply* next)
{
    reply = next;
    // Queued: the receivers of our own signal may run a modal loop, and the reply must
    // not be deleted under the network code that is still emitting its finished().
    connect(reply, &QNetworkReply::finished, this, &DownloadManager::downloadFinished, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadManager::downloadProgress);
}

QNetworkRequest DownloadManager::request(const QUrl& address) const
{
    QNetworkRequest request(address);
    // Redirects are followed here, under our own rules.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A server that stops sending must not hold the one download slot forever; the
    // limit starts again with every byte received.
    request.setTransferTimeout(loadDownloadInactivityTimeoutMs());
    return request;
}

bool DownloadManager::downloadStart(DM_PACKAGE tag)
{
    if (status == DM_DOWNLOADING)
        return false;
    status = DM_DOWNLOADING;
    package = tag;
    redirects = 0;
    cancelled = false;
    QNetworkRequest first = request(QUrl(url, QUrl::TolerantMode));
    first.setRawHeader("User-Agent", "PyloManager");
    follow(networkManager()->get(first));
    return true;
}

void DownloadManager::downloadCancel()
{
    if (reply && status == DM_DOWNLOADING) {
        cancelled = true;
        reply->abort();
    }
}

void DownloadManager::downloadDrop()
{
    if (reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
    releaseNetworkManager();
    if (status == DM_DOWNLOADING)
        status = DM_IDLE;
}

void DownloadManager::downloadProgress(qint64 bytesRead, qint64 totalBytes)
{
    emit signalDownloadProgress(bytesRead, totalBytes);
}

bool DownloadManager::storeBody(const QByteArray& body)
{
    if (mode != 0)
        data = body;
    if (mode == 1)
        return true;
    if (filePath.isEmpty())
        return false;
    // A file is replaced only by a whole, good body.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(body);
    return file.commit();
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

    // An error page, an abort, a refused connection or an empty body is no download.
    const int http = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool answered = finished->error() == QNetworkReply::NoError && (http == 0 || (http >= 200 && http < 300));
    const QByteArray body = answered ? finished->readAll() : QByteArray();
    const bool good = answered && !body.isEmpty();
    status = (good && storeBody(body)) ? DM_FINISHED : DM_FAILED;
    finished->deleteLater();
    reply = nullptr;
    releaseNetworkManager();
    emit signalDownloadFinished(DM_STATUS(status), package);
}
