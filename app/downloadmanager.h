#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <memory>

class BodyInflater;
class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;

// The largest bodies a download takes, counted as they arrive: the update index is a
// little JSON, and a package is no larger than the package reader would open.
constexpr qint64 kMaxUpdateIndexBytes = qint64(1) << 20;
constexpr qint64 kMaxPackageDownloadBytes = qint64(256) << 20;

enum DM_STATUS { DM_IDLE = 0, DM_DOWNLOADING = 1, DM_FINISHED = 2, DM_FAILED = 3 };
enum DM_PACKAGE { DM_QSGUIDE = 0, DM_FIRMWARE = 1, DM_FIRMWARE_4K = 2, DM_MANAGER_WIN = 3, DM_MANAGER_OSX = 4 };
Q_DECLARE_METATYPE(DM_STATUS)
Q_DECLARE_METATYPE(DM_PACKAGE)

// The window's one HTTP client: one GET at a time, redirects followed, the body kept
// in memory and/or written to a file. A body longer than the download's cap (announced
// or as it arrives) ends the download as failed and replaces nothing. The body is asked
// for as it is; one compressed anyway is inflated here, in steps, and counts against
// the cap both as sent and as inflated.
class DownloadManager : public QObject
{
    Q_OBJECT

public:
    explicit DownloadManager(QObject* parent = nullptr);
    ~DownloadManager() override;

    bool downloadPrepare(const QString& url, qint64 bodyCap = kMaxPackageDownloadBytes);
    bool downloadPrepareToFile(const QString& url, const QString& filePath, bool keepInMemory,
                               qint64 bodyCap = kMaxPackageDownloadBytes);
    QString getUrl() const { return url; }
    QString getFilePath() const { return filePath; }
    int getStatus() const { return status; }
    int getMode() const { return mode; }
    DM_PACKAGE getPackage() const { return package; }
    // The last download ended because downloadCancel asked it to.
    bool wasCancelled() const { return cancelled; }
    // The most body bytes the last download held at once: what it kept, the piece just
    // read from the network and, for a compressed body, the inflate window.
    qint64 peakBodyBytes() const { return peakHeld; }
    // Gives up the running download without a word; the manager is free at once.
    void downloadDrop();
    // Takes the download slot for `package` as downloadStart does, but sends the request
    // only at sendHeld(): until then a prepare or start is refused, a drop frees the
    // slot and a cancel ends the download as failed, and nothing touches the network.
    bool downloadHold(DM_PACKAGE package);
    void sendHeld();
    bool isHeld() const { return held; }

    QByteArray data;

public slots:
    bool downloadStart(DM_PACKAGE package);
    void downloadCancel();
    void downloadProgress(qint64 bytesRead, qint64 totalBytes);
    void downloadFinished();

signals:
    void signalDownloadFinished(DM_STATUS status, DM_PACKAGE package);
    void signalDownloadProgress(qlonglong bytesRead, qlonglong totalBytes);

private:
    void follow(QNetworkReply* reply);
    void checkAnnouncedLength();
    void takeBody();
    void keep(const char* bytes, int size);
    bool startBody();
    bool bodyComplete();
    void refuseBody(const char* why);
    bool wanted(const QNetworkReply* from) const;
    QNetworkRequest request(const QUrl& address) const;
    bool storeBody();
    QNetworkAccessManager* networkManager();
    void releaseNetworkManager();
    void prepare(const QString& address, const QString& path, int nextMode, qint64 cap);

    int status = DM_IDLE;
    int mode = 2;
    DM_PACKAGE package = DM_QSGUIDE;
    QString url;
    QString filePath;
    // Made for a download and let go when none runs: a live one keeps Qt's network
    // configuration polling going for the whole session.
    QNetworkAccessManager* manager = nullptr;
    QNetworkReply* reply = nullptr;
    int redirects = 0;
    bool held = false;
    bool cancelled = false;
    qint64 bodyCap = kMaxPackageDownloadBytes;
    qint64 received = 0;  // as sent, this reply
    qint64 kept = 0;      // as stored
    qint64 peakHeld = 0;
    bool refused = false;
    // How the body is read, settled at its first byte: no inflater for one sent as it is.
    bool bodyStarted = false;
    std::unique_ptr<BodyInflater> inflater;
    // Mode 0: the body goes straight to the file and is kept only if it all arrived.
    std::unique_ptr<QSaveFile> file;
    bool fileFailed = false;
};
