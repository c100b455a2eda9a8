// The window's HTTP client against a real server on 127.0.0.1: redirects, failures
// and the file modes.

#include "bodyinflater.h"
#include "deflatedbody.h"
#include "downloadmanager.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>


using Response = TestHttpServer::Response;
Q_DECLARE_METATYPE(TestHttpServer::Response)

namespace {

struct Outcome {
    DM_STATUS status = DM_IDLE;
    DM_PACKAGE package = DM_QSGUIDE;
    int finishedSignals = 0;
};

// Runs one download to its end (or the time-out) and reports how it ended.
Outcome runDownload(DownloadManager& manager, DM_PACKAGE package = DM_FIRMWARE,
                    const std::function<void()>& whileRunning = {})
{
    Outcome outcome;
    QSignalSpy spy(&manager, &DownloadManager::signalDownloadFinished);
    if (!manager.downloadStart(package))
        return outcome;
    if (whileRunning)
        whileRunning();
    spy.wait(10000);
    QTest::qWait(50);  // a second signal would come now
    outcome.finishedSignals = spy.count();
    if (!spy.isEmpty()) {
        outcome.status = spy.first().at(0).value<DM_STATUS>();
        outcome.package = spy.first().at(1).value<DM_PACKAGE>();
    }
    return outcome;
}

enum class Framing { Length, Chunked, CloseDelimited };

// `size` bytes of 'b' in a form: "gzip", "deflate" (the zlib format), "bare deflate"
// as some servers send for "deflate", or any other name for the bytes as they are. Made
// once per form: a bomb of 256 MiB takes most of a second.
QByteArray encodedBody(const QByteArray& coding, qint64 size)
{
    if (coding != "gzip" && coding != "deflate" && coding != "bare deflate")
        return QByteArray(int(size), 'b');
    static QHash<QPair<QByteArray, qint64>, QByteArray> made;
    const auto key = qMakePair(coding, size);
    if (made.contains(key))
        return made.value(key);
    const int windowBits = coding == "gzip" ? 15 + 16 : coding == "deflate" ? 15 : -15;
    const QByteArray out = deflatedBody(size, windowBits, 'b');
    if (out.isEmpty())
        qFatal("deflateInit2");
    made.insert(key, out);
    return out;
}

// The Content-Encoding a form of encodedBody is sent under.
QByteArray contentEncodingFor(const QByteArray& form)
{
    if (form == "bare deflate")
        return "deflate";
    if (form == "not gzip")
        return "gzip";
    return form;
}

// One answer written by hand, to see how much of a long body the client takes: the
// head, then the body fed only as the socket drains, so what was sent is about what
// the client read. A held body is never sent: only the client can end that answer.
class BodyServer : public QObject
{
public:
    Framing framing = Framing::Length;
    qint64 announced = 0;  // Content-Length, for Framing::Length
    qint64 bodyBytes = 0;
    bool holdBody = false;
    // Sent instead of 'b's when set, under this Content-Encoding.
    QByteArray coding;
    QByteArray encoded;

    qint64 sent = 0;
    bool closedByClient = false;
    QByteArray request;

    bool listen()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* next = server.nextPendingConnection()) {
                if (socket) {
                    next->deleteLater();
                    continue;
                }
                socket = next;
                connect(socket, &QTcpSocket::readyRead, this, &BodyServer::readRequest);
                connect(socket, &QTcpSocket::bytesWritten, this, &BodyServer::feed);
                connect(socket, &QTcpSocket::disconnected, this, [this] { closedByClient = !finished; });
            }
        });
        return server.listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/file").arg(server.serverPort()); }

private:
    static constexpr qint64 Piece = 64 * 1024;

    void readRequest()
    {
        request += socket->readAll();
        if (answering || !request.contains("\r\n\r\n"))
            return;
        answering = true;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        if (!coding.isEmpty())
            head += "Content-Encoding: " + coding + "\r\n";
        if (framing == Framing::Length)
            head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
        else if (framing == Framing::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Connection: close\r\n";
        socket->write(head + "\r\n");
        feed();
    }

    void feed()
    {
        if (!answering || holdBody || finished || !socket || socket->bytesToWrite() >= Piece)
            return;
        const qint64 total = coding.isEmpty() ? bodyBytes : encoded.size();
        if (sent < total) {
            const QByteArray piece = coding.isEmpty() ? QByteArray(int(qMin(Piece, total - sent)), 'b')
                                                      : encoded.mid(int(sent), int(Piece));
            socket->write(framing == Framing::Chunked
                              ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece);
            sent += piece.size();
            return;
        }
        finished = true;
        if (framing == Framing::Chunked)
            socket->write("0\r\n\r\n");
        else if (framing == Framing::CloseDelimited)
            socket->disconnectFromHost();
    }

    QTcpServer server;
    QPointer<QTcpSocket> socket;
    bool answering = false;
    bool finished = false;
};

} // namespace

Q_DECLARE_METATYPE(Framing)

class TestDownload : public QObject
{
    Q_OBJECT

    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
    }
    void outcomes_data();
    void outcomes();
    void redirectChainKeepsTheAddressAndTheFirstHeader();
    void redirectLoopEndsAfterTenHops();
    void cancelDuringAStalledBody();
    void oneDownloadAtATime();
    void heldDownload_data();
    void heldDownload();
    void inactivityLimit_data();
    void inactivityLimit();
    void fileModes();
    void networkManagerOnlyWhileDownloading();
    void bodyCap_data();
    void bodyCap();
    void overCapKeepsTheFile_data();
    void overCapKeepsTheFile();
};

void TestDownload::outcomes_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plain body") << Response::ok("index") << int(DM_FINISHED) << QByteArray("index");
    QTest::newRow("chunked, no length") << Response::chunked(QByteArray(5000, 'c'), 700) << int(DM_FINISHED)
                                        << QByteArray(5000, 'c');
    QTest::newRow("error page") << Response::withStatus(404, "<html>missing</html>") << int(DM_FAILED) << QByteArray();
    QTest::newRow("server error") << Response::withStatus(500, "oops") << int(DM_FAILED) << QByteArray();
    QTest::newRow("empty body") << Response::ok() << int(DM_FAILED) << QByteArray();
    QTest::newRow("cut short") << Response::truncated(QByteArray(4000, 't')) << int(DM_FAILED) << QByteArray();
    QTest::newRow("closed at once") << Response::closeAtOnce() << int(DM_FAILED) << QByteArray();
    QTest::newRow("redirect to another scheme") << Response::redirect("ftp://127.0.0.1/file") << int(DM_FAILED)
                                                << QByteArray();
}

void TestDownload::outcomes()
{
    QFETCH(Response, response);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/file", response);
    DownloadManager manager;
    QVERIFY(manager.downloadPrepare(server.url("/file").toString()));
    const Outcome outcome = runDownload(manager, DM_FIRMWARE_4K);
    QCOMPARE(outcome.finishedSignals, 1);
    QCOMPARE(int(outcome.status), status);
    QCOMPARE(outcome.package, DM_FIRMWARE_4K);
    if (status == DM_FINISHED)
        QCOMPARE(manager.data, body);
    QCOMPARE(manager.getStatus(), status);
}

void TestDownload::redirectChainKeepsTheAddressAndTheFirstHeader()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/start", Response::redirect("/middle"));  // relative
    server.route("GET", "/middle", Response::redirect(server.url("/end").toEncoded(), 307));  // absolute
    server.route("GET", "/end", Response::ok("the package"));
    DownloadManager manager;
    const QString address = server.url("/start").toString();
    QVERIFY(manager.downloadPrepare(address));
    const Outcome outcome = runDownload(manager);
    QCOMPARE(outcome.finishedSignals, 1);
    QCOMPARE(outcome.status, DM_FINISHED);
    QCOMPARE(manager.data, QByteArray("the package"));
    QCOMPARE(manager.getUrl(), address);
    QCOMPARE(server.requestCount(), 3);
    QCOMPARE(server.requests().at(0).header("User-Agent"), QByteArray("PyloManager"));
    QVERIFY(server.requests().at(1).header("User-Agent") != "PyloManager");
    QVERIFY(server.requests().at(2).header("User-Agent") != "PyloManager");
}

void TestDownload::redirectLoopEndsAfterTenHops()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/a", Response::redirect("/b"));
    server.route("GET", "/b", Response::redirect("/a"));
    DownloadManager manager;
    QVERIFY(manager.downloadPrepare(server.url("/a").toString()));
    const Outcome outcome = runDownload(manager);
    QCOMPARE(outcome.finishedSignals, 1);
    QCOMPARE(outcome.status, DM_FAILED);
    QCOMPARE(server.requestCount(), 11);  // the request and ten redirects followed
}

void TestDownload::cancelDuringAStalledBody()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/slow", Response::stall("partial"));
    DownloadManager manager;
    QVERIFY(manager.downloadPrepare(server.url("/slow").toString()));
    const Outcome outcome = runDownload(manager, DM_FIRMWARE, [&] {
        QVERIFY(server.waitForRequests(1));
        QTest::qWait(50);
        manager.downloadCancel();
    });
    QCOMPARE(outcome.finishedSignals, 1);
    QCOMPARE(outcome.status, DM_FAILED);
    QVERIFY(manager.wasCancelled());
}

void TestDownload::oneDownloadAtATime()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/slow", Response::stall("never sent"));
    DownloadManager manager;
    QVERIFY(manager.downloadPrepare(server.url("/slow").toString()));
    QVERIFY(manager.downloadStart(DM_FIRMWARE));
    QVERIFY(!manager.downloadPrepare(server.url("/other").toString()));
    QVERIFY(!manager.downloadStart(DM_FIRMWARE));
    QCOMPARE(manager.getUrl(), server.url("/slow").toString());
    QVERIFY(server.waitForRequests(1));
    QTest::qWait(100);
    QCOMPARE(server.requestCount(), 1);
    QSignalSpy spy(&manager, &DownloadManager::signalDownloadFinished);
    manager.downloadCancel();
    QVERIFY(spy.count() == 1 || spy.wait(5000));
    // Once it ended the next one may start.
    QVERIFY(manager.downloadPrepare(server.url("/other").toString()));
}

void TestDownload::heldDownload_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("sent") << "send";
    QTest::newRow("dropped") << "drop";
    QTest::newRow("cancelled") << "cancel";
}

// A held download keeps the slot and stays off the network until it is sent; dropped
// or cancelled first, it never goes out.
void TestDownload::heldDownload()
{
    QFETCH(QString, end);

    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/index", Response::ok("index"));
    DownloadManager manager;
    const auto managers = [&] { return manager.findChildren<QNetworkAccessManager*>().size(); };
    QSignalSpy finished(&manager, &DownloadManager::signalDownloadFinished);
    QVERIFY(manager.downloadPrepare(server.url("/index").toString()));
    QVERIFY(manager.downloadHold(DM_MANAGER_WIN));
    QVERIFY(manager.isHeld());
    QCOMPARE(manager.getStatus(), DM_DOWNLOADING);
    QVERIFY(!manager.downloadPrepare(server.url("/other").toString()));
    QVERIFY(!manager.downloadStart(DM_FIRMWARE));
    QVERIFY(!manager.downloadHold(DM_FIRMWARE));
    QCoreApplication::processEvents();
    QCOMPARE(managers(), 0);

    if (end == QLatin1String("send")) {
        manager.sendHeld();
        QVERIFY(!manager.isHeld());
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.first().at(0).value<DM_STATUS>(), DM_FINISHED);
        QCOMPARE(finished.first().at(1).value<DM_PACKAGE>(), DM_MANAGER_WIN);
        QCOMPARE(manager.data, QByteArray("index"));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().first().header("User-Agent"), QByteArray("PyloManager"));
        return;
    }

    if (end == QLatin1String("drop")) {
        manager.downloadDrop();
        QVERIFY(manager.getStatus() != DM_DOWNLOADING);
    } else {
        manager.downloadCancel();
        // Reported after the caller has returned, as an aborted reply is.
        QCOMPARE(finished.count(), 0);
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.first().at(0).value<DM_STATUS>(), DM_FAILED);
        QCOMPARE(finished.first().at(1).value<DM_PACKAGE>(), DM_MANAGER_WIN);
        QVERIFY(manager.wasCancelled());
        QCOMPARE(manager.getStatus(), DM_FAILED);
    }
    QVERIFY(!manager.isHeld());
    // A late send finds nothing to send.
    manager.sendHeld();
    QCOMPARE(managers(), 0);
    // Anything queued by the drop or the cancel has arrived once this has.
    bool flushed = false;
    QMetaObject::invokeMethod(&manager, [&] { flushed = true; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(flushed, 60000);
    QCOMPARE(finished.count(), end == QLatin1String("cancel") ? 1 : 0);
    QCOMPARE(server.requestCount(), 0);
    // The slot is free again.
    QVERIFY(manager.downloadPrepare(server.url("/index").toString()));
    const Outcome outcome = runDownload(manager, DM_MANAGER_WIN);
    QCOMPARE(outcome.status, DM_FINISHED);
    QCOMPARE(server.requestCount(), 1);
}

void TestDownload::inactivityLimit_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // Headers, then silence: given up once the limit has passed with nothing received.
    QTest::newRow("stalls after its headers") << Response::stall("never sent") << int(DM_FAILED) << QByteArray();
    // Slow but never quiet for as long as the limit: it takes several limits and arrives whole.
    QTest::newRow("trickles") << Response::trickle(QByteArray(2400, 'p'), 100, 60) << int(DM_FINISHED)
                              << QByteArray(2400, 'p');
}

void TestDownload::inactivityLimit()
{
    QFETCH(Response, response);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    const int limitMs = 600;
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.setValue(QStringLiteral("Settings/DownloadInactivityTimeoutMs"), limitMs);
    settings.sync();

    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/file", response);
    DownloadManager manager;
    QVERIFY(manager.downloadPrepare(server.url("/file").toString()));
    QSignalSpy spy(&manager, &DownloadManager::signalDownloadFinished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(manager.downloadStart(DM_FIRMWARE));
    QVERIFY(spy.wait(20000));
    const qint64 took = timer.elapsed();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(int(spy.first().at(0).value<DM_STATUS>()), status);
    QCOMPARE(manager.data, body);
    QVERIFY(!manager.wasCancelled());
    // Qt's coarse timers may fire up to 5 % early.
    QVERIFY2(took >= limitMs * 9 / 10, qPrintable(QString::number(took)));
    settings.remove(QStringLiteral("Settings/DownloadInactivityTimeoutMs"));
}

void TestDownload::fileModes()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/file", Response::ok("body bytes"));
    server.route("GET", "/missing", Response::withStatus(404, "no"));
    QTemporaryDir dir;
    const QString path = dir.filePath("out.bin");

    DownloadManager manager;
    QVERIFY(manager.downloadPrepareToFile(server.url("/file").toString(), path, false));
    QCOMPARE(manager.getMode(), 0);
    QCOMPARE(runDownload(manager).status, DM_FINISHED);
    QVERIFY(manager.data.isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("body bytes"));
    file.close();

    // A failed download leaves the file it would have replaced.
    QVERIFY(manager.downloadPrepareToFile(server.url("/missing").toString(), path, true));
    QCOMPARE(runDownload(manager).status, DM_FAILED);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("body bytes"));
    file.close();

    // A file that cannot be written is a failure; the body is still held.
    QVERIFY(manager.downloadPrepareToFile(server.url("/file").toString(), dir.filePath("no/such/folder/out.bin"), true));
    QCOMPARE(manager.getMode(), 2);
    QCOMPARE(runDownload(manager).status, DM_FAILED);
    QCOMPARE(manager.data, QByteArray("body bytes"));
}

// A live network manager keeps Qt polling the network configuration, so the
// downloader holds one only while a download runs, redirects included.
void TestDownload::networkManagerOnlyWhileDownloading()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/moved", Response::redirect("/index"));
    server.route("GET", "/index", Response::ok("index"));
    DownloadManager manager;
    const auto managers = [&] { return manager.findChildren<QNetworkAccessManager*>().size(); };
    QCOMPARE(managers(), 0);

    for (const char* path : {"/moved", "/index"}) {
        QVERIFY(manager.downloadPrepare(server.url(QLatin1String(path)).toString()));
        QSignalSpy finished(&manager, &DownloadManager::signalDownloadFinished);
        QVERIFY(manager.downloadStart(DM_MANAGER_WIN));
        QCOMPARE(managers(), 1);
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().at(0).value<DM_STATUS>(), DM_FINISHED);
        QCOMPARE(manager.data, QByteArray("index"));
        QTRY_COMPARE_WITH_TIMEOUT(managers(), 0, 60000);
    }

    // A dropped download lets its manager go too.
    server.route("GET", "/stalled", Response::stall("never"));
    server.clearRequests();
    QVERIFY(manager.downloadPrepare(server.url(QStringLiteral("/stalled")).toString()));
    QVERIFY(manager.downloadStart(DM_MANAGER_WIN));
    QVERIFY(server.waitForRequests(1));
    manager.downloadDrop();
    QTRY_COMPARE_WITH_TIMEOUT(managers(), 0, 60000);
}

void TestDownload::bodyCap_data()
{
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<Framing>("framing");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("bodyBytes");
    QTest::addColumn<bool>("holdBody");
    QTest::addColumn<int>("status");
    // How the body is sent: "" as it is, else the form encodedBody makes.
    QTest::addColumn<QByteArray>("coding");
    QTest::addColumn<bool>("cutShort");

    const qint64 index = kMaxUpdateIndexBytes;
    // Far more than any buffer between the two ends: the client must stop it.
    const qint64 endless = qint64(64) << 20;
    const qint64 package = 256 * 1024;  // a package cap scaled down
    // A few hundred kB on the wire, under either cap, that inflate a thousandfold.
    const qint64 bomb = qint64(256) << 20;
    const QByteArray plain;
    QTest::newRow("index: length at the cap") << index << Framing::Length << index << index << false
                                              << int(DM_FINISHED) << plain << false;
    QTest::newRow("index: length past the cap, refused before the body")
        << index << Framing::Length << index + 1 << index + 1 << true << int(DM_FAILED) << plain << false;
    QTest::newRow("index: chunked, at the cap") << index << Framing::Chunked << qint64(0) << index << false
                                                << int(DM_FINISHED) << plain << false;
    QTest::newRow("index: chunked past the cap") << index << Framing::Chunked << qint64(0) << endless << false
                                                 << int(DM_FAILED) << plain << false;
    QTest::newRow("index: up to the close, past the cap")
        << index << Framing::CloseDelimited << qint64(0) << endless << false << int(DM_FAILED) << plain << false;
    QTest::newRow("package: length past the cap, refused before the body")
        << package << Framing::Length << endless << endless << true << int(DM_FAILED) << plain << false;
    QTest::newRow("package: chunked past the cap") << package << Framing::Chunked << qint64(0) << endless << false
                                                   << int(DM_FAILED) << plain << false;
    QTest::newRow("package: up to the close, one byte past the cap")
        << package << Framing::CloseDelimited << qint64(0) << package + 1 << false << int(DM_FAILED) << plain << false;

    // Sent compressed although the request asked for the body as it is. For coded rows
    // a length announced is the encoded one.
    QTest::newRow("index: gzip bomb, length announced")
        << index << Framing::Length << qint64(0) << bomb << false << int(DM_FAILED) << QByteArray("gzip") << false;
    QTest::newRow("index: deflate bomb, chunked")
        << index << Framing::Chunked << qint64(0) << bomb << false << int(DM_FAILED) << QByteArray("deflate") << false;
    QTest::newRow("package: gzip bomb up to the close") << package << Framing::CloseDelimited << qint64(0) << bomb
                                                        << false << int(DM_FAILED) << QByteArray("gzip") << false;
    QTest::newRow("package: gzip inflating one byte past the cap")
        << package << Framing::Length << qint64(0) << package + 1 << false << int(DM_FAILED) << QByteArray("gzip")
        << false;
    QTest::newRow("index: gzip inflating to the cap, chunked") << index << Framing::Chunked << qint64(0) << index
                                                               << false << int(DM_FINISHED) << QByteArray("gzip")
                                                               << false;
    QTest::newRow("index: deflate under the cap") << index << Framing::Length << qint64(0) << qint64(300000)
                                                  << false << int(DM_FINISHED) << QByteArray("deflate") << false;
    QTest::newRow("index: bare deflate under the cap, up to the close")
        << index << Framing::CloseDelimited << qint64(0) << qint64(300000) << false << int(DM_FINISHED)
        << QByteArray("bare deflate") << false;
    // Every byte sent arrived, but the stream stops before its end.
    QTest::newRow("index: gzip cut short, up to the close")
        << index << Framing::CloseDelimited << qint64(0) << qint64(300000) << false << int(DM_FAILED)
        << QByteArray("gzip") << true;
    QTest::newRow("index: a coding not asked for") << index << Framing::Length << qint64(0) << qint64(1000) << false
                                                   << int(DM_FAILED) << QByteArray("br") << false;
    QTest::newRow("index: named gzip, not gzip") << index << Framing::Length << qint64(0) << qint64(1000) << false
                                                 << int(DM_FAILED) << QByteArray("not gzip") << false;
}

// A body is taken up to the download's cap: a longer one announced is refused before
// it is sent, and one that keeps coming is stopped at the cap; both end as failed. The
// request asks for the body as it is; one compressed anyway counts as what it inflates
// to, and is inflated no further than the cap.
void TestDownload::bodyCap()
{
    QFETCH(qint64, cap);
    QFETCH(Framing, framing);
    QFETCH(qint64, announced);
    QFETCH(qint64, bodyBytes);
    QFETCH(bool, holdBody);
    QFETCH(int, status);
    QFETCH(QByteArray, coding);
    QFETCH(bool, cutShort);

    BodyServer server;
    server.framing = framing;
    server.announced = announced;
    server.bodyBytes = bodyBytes;
    server.holdBody = holdBody;
    if (!coding.isEmpty()) {
        server.coding = contentEncodingFor(coding);
        server.encoded = encodedBody(coding, bodyBytes);
        if (cutShort)
            server.encoded.chop(8);  // the trailer, and with it the stream's end
        server.announced = server.encoded.size();
    }
    QVERIFY(server.listen());
    DownloadManager manager;
    QVERIFY(manager.downloadPrepare(server.url(), cap));
    qint64 largestProgress = 0;
    connect(&manager, &DownloadManager::signalDownloadProgress, this,
            [&](qlonglong bytesRead, qlonglong) { largestProgress = qMax<qint64>(largestProgress, bytesRead); });
    const Outcome outcome = runDownload(manager, DM_FIRMWARE);
    QCOMPARE(outcome.finishedSignals, 1);
    const QList<QByteArray> lines = server.request.split('\n');
    const auto acceptEncoding = std::find_if(lines.begin(), lines.end(), [](const QByteArray& line) {
        return line.toLower().startsWith("accept-encoding:");
    });
    QVERIFY(acceptEncoding != lines.end());
    QCOMPARE(acceptEncoding->mid(acceptEncoding->indexOf(':') + 1).trimmed(), QByteArray("identity"));
    QCOMPARE(int(outcome.status), status);
    QVERIFY(!manager.wasCancelled());
    if (!coding.isEmpty()) {
        // The network code handed over the body as sent, inflating none of it, and what
        // the download held never passed the cap by more than the sent piece in hand
        // and one inflate window.
        QVERIFY2(largestProgress <= server.encoded.size(), qPrintable(QString::number(largestProgress)));
        QVERIFY2(manager.peakBodyBytes() <= cap + server.encoded.size() + BodyInflater::WindowBytes,
                 qPrintable(QString::number(manager.peakBodyBytes())));
    }
    if (status == DM_FINISHED) {
        QCOMPARE(manager.data, QByteArray(int(bodyBytes), 'b'));
        return;
    }
    QVERIFY(manager.data.isEmpty());
    if (!coding.isEmpty())
        return;
    if (!holdBody && bodyBytes <= cap + 1)
        return;  // the server may well have sent it all by then
    // The client let go of the connection, before the body or part way through it.
    QTRY_VERIFY(server.closedByClient);
    if (holdBody)
        QCOMPARE(server.sent, qint64(0));
    else
        QVERIFY2(server.sent < bodyBytes, qPrintable(QString::number(server.sent)));
}

void TestDownload::overCapKeepsTheFile_data()
{
    QTest::addColumn<bool>("keepInMemory");
    QTest::addColumn<Framing>("framing");

    QTest::newRow("to the file only, chunked") << false << Framing::Chunked;
    QTest::newRow("to the file only, length announced") << false << Framing::Length;
    QTest::newRow("held and written, chunked") << true << Framing::Chunked;
}

// A body past the cap replaces no file, whether it was going straight to the file or
// held first; a body within it still does.
void TestDownload::overCapKeepsTheFile()
{
    QFETCH(bool, keepInMemory);
    QFETCH(Framing, framing);

    const qint64 cap = 128 * 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath("package.bin");
    const QByteArray good = "a good package from before";
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(good), qint64(good.size()));
    }
    const auto fileBytes = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
    };

    BodyServer over;
    over.framing = framing;
    over.announced = cap * 4;
    over.bodyBytes = cap * 4;
    QVERIFY(over.listen());
    DownloadManager manager;
    QVERIFY(manager.downloadPrepareToFile(over.url(), path, keepInMemory, cap));
    QCOMPARE(runDownload(manager).status, DM_FAILED);
    QCOMPARE(fileBytes(), good);
    QVERIFY(manager.data.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"package.bin"});

    BodyServer within;
    within.framing = framing;
    within.announced = cap;
    within.bodyBytes = cap;
    QVERIFY(within.listen());
    QVERIFY(manager.downloadPrepareToFile(within.url(), path, keepInMemory, cap));
    QCOMPARE(runDownload(manager).status, DM_FINISHED);
    QCOMPARE(fileBytes(), QByteArray(int(cap), 'b'));
    QCOMPARE(manager.data.size(), keepInMemory ? int(cap) : 0);
}

QTEST_MAIN(TestDownload)
#include "tst_download.moc"
