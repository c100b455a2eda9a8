// What a compressed update index costs the download that fetches it: a body of about
// 1 MB (under the index cap) that gzip inflates to 1 GiB, sent with Content-Encoding:
// gzip whatever the request asked for, as the start-up check would meet it. Prints how
// the download ended, its wall and CPU time (this process, the network thread included)
// and the peak resident memory above what the process held before. Not a test.
//   bench_download [inflated MiB]     default 1024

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
                    socket->write(body);
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server.serverPort(); }

private:
    QByteArray body;
    // A child, so that it moves to the server's thread with its owner.
    QTcpServer server{this};
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 inflatedMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const QByteArray bomb = gzipOfZeros(inflatedMiB << 20);
    std::printf("update index: %lld bytes sent, %lld MiB inflated; cap %lld bytes\n",
                static_cast<long long>(bomb.size()), static_cast<long long>(inflatedMiB),
                static_cast<long long>(kMaxUpdateIndexBytes));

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
    manager.downloadPrepare(QStringLiteral("http://127.0.0.1:%1/json/?v=2").arg(port), kMaxUpdateIndexBytes);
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
    manager.downloadStart(DM_MANAGER_WIN);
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

    serverThread.quit();
    serverThread.wait();
    return 0;
}
