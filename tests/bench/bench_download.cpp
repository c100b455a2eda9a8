// What a compressed body costs the download that fetches it, sent with
// Content-Encoding: gzip whatever the request asked for:
//   index    about 1 MB (under the update index's cap) that inflates to 1 GiB, as the
//            start-up check would meet it;
//   package  about 10 MB (under the package cap) that inflates to 10 GiB, as a package
//            download would.
// Prints how each download ended, its wall and CPU time (this process, the network
// thread included) and the peak resident memory above what the process held before.
// Not a test.
//   bench_download [index|package]     both when none is named

#include "downloadmanager.h"
#include "procmemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include "deflatedbody.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>

namespace {

QByteArray gzipOfZeros(qint64 size)
{
    return deflatedBody(size, 15 + 16, '\0');
}

double cpuSeconds()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Answers every request with the body, gzip-coded, from a thread of its own.
class BombServer : public QObject
{
public:
    explicit BombServer(const QByteArray& body)
        : body(body)
    {
    }
    bool listen()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
                    sendMore(socket);
                });
                // A piece at a time, so that the socket holds no copy of the body: the
                // memory counted is the download's.
                connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { sendMore(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server.serverPort(); }

private:
    void sendMore(QTcpSocket* socket)
    {
        constexpr qint64 Piece = 64 * 1024;
        qint64 sent = socket->property("sent").toLongLong();
        while (sent < body.size() && socket->bytesToWrite() < 2 * Piece) {
            const qint64 take = qMin(Piece, body.size() - sent);
            socket->write(body.constData() + sent, take);
            sent += take;
        }
        socket->setProperty("sent", sent);
    }

    QByteArray body;
    // A child, so that it moves to the server's thread with its owner.
    QTcpServer server{this};
};

struct Case {
    const char* name;
    const char* what;
    qint64 inflatedMiB;
    qint64 cap;
    DM_PACKAGE package;
};

const Case Cases[] = {
    {"index", "update index", 1024, kMaxUpdateIndexBytes, DM_MANAGER_WIN},
    {"package", "package", 10240, kMaxPackageDownloadBytes, DM_FIRMWARE},
};

int runCase(const Case& c)
{
    const QByteArray bomb = gzipOfZeros(c.inflatedMiB << 20);
    std::printf("%s: %lld bytes sent, %lld MiB inflated; cap %lld bytes\n", c.what,
                static_cast<long long>(bomb.size()), static_cast<long long>(c.inflatedMiB),
                static_cast<long long>(c.cap));

    QThread serverThread;
    BombServer* server = new BombServer(bomb);
    server->moveToThread(&serverThread);
    QObject::connect(&serverThread, &QThread::finished, server, &QObject::deleteLater);
    serverThread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(server, [&] { port = server->listen() ? server->port() : 0; },
                              Qt::BlockingQueuedConnection);
    if (port == 0) {
        std::fprintf(stderr, "no server\n");
        return 1;
    }

    DownloadManager manager;
    manager.downloadPrepare(QStringLiteral("http://127.0.0.1:%1/json/?v=2").arg(port), c.cap);
    QEventLoop loop;
    DM_STATUS status = DM_IDLE;
    QObject::connect(&manager, &DownloadManager::signalDownloadFinished, &loop, [&](DM_STATUS s, DM_PACKAGE) {
        status = s;
        loop.quit();
    });
    const bool peaks = procmemory::resetPeakRss();
    const qint64 residentBefore = procmemory::statusKb("VmRSS:");
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    manager.downloadStart(c.package);
    loop.exec();
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    // The network thread may still be inflating what it read after the reply ended:
    // count until the process is idle.
    for (double last = cpuSeconds();; last = cpuSeconds()) {
        QThread::msleep(100);
        if (cpuSeconds() - last < 0.005)
            break;
    }
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 peakKb = procmemory::statusKb("VmHWM:") - residentBefore;

    std::printf("download: %s in %.2f s wall, %.2f s CPU (all threads), peak resident %s%lld MB above the start\n",
                status == DM_FINISHED ? "finished" : "failed", wallSeconds, cpu, peaks ? "" : "(not reset) ",
                static_cast<long long>(peakKb * 1024 / 1000000));
    std::fflush(stdout);

    serverThread.quit();
    serverThread.wait();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray only = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    int rc = 0;
    bool ran = false;
    for (const Case& c : Cases) {
        if (!only.isEmpty() && only != c.name)
            continue;
        ran = true;
        rc |= runCase(c);
    }
    if (!ran) {
        std::fprintf(stderr, "usage: bench_download [index|package]\n");
        return 2;
    }
    return rc;
}
