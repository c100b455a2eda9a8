// The TCP command port: length-prefixed frames from remote clients, checked here,
// carried out by the worker and answered on the client's socket.

#include "updatesdialog.h"
#include "applog.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QtEndian>

namespace {

constexpr quint32 MinFrameLength = 5;
constexpr quint32 MaxFrameLength = 999999;
constexpr int MaxPayload = 128;  // what the worker keeps of a request

// The texts end in a line feed; the debug log adds its own.
void debugLine(const QString& text)
{
    qCDebug(lcTcp).noquote() << (text.endsWith(QLatin1Char('\n')) ? text.chopped(1) : text);
}

QString readFailure(qint64 result)
{
    return result == -1 ? QStringLiteral("Timeout for receiving data from Client\n")
                        : QStringLiteral("Error receiving data from Client\n");
}

void protocolError(QTcpSocket* socket, const char* answer, const char* reason)
{
    socket->write(answer);
    debugLine(QStringLiteral("Client (id=%1) - Protocol error: %2\n")
                  .arg(qlonglong(socket->socketDescriptor()))
                  .arg(QLatin1String(reason)));
}

} // namespace

void updatesdialog::useTcpServer(QTcpServer* server)
{
    tcpServer = server;
    connect(tcpServer, &QTcpServer::newConnection, this, &updatesdialog::onNewConnection);
}

bool updatesdialog::isValidTcpCommandFrame(const char* frame, qint64 size)
{
    if (!frame || size < 6)
        return false;
    const quint32 length = qFromLittleEndian<quint32>(frame);
    const quint8 frameClass = quint8(frame[4]);
    return length == size && frameClass >= 0x10 && frameClass <= 0x12;
}

void updatesdialog::onNewConnection()
{
    debugLine(QStringLiteral("Detected new client connection!\n"));
    QTcpSocket* socket = tcpServer ? tcpServer->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    connect(socket, &QTcpSocket::readyRead, this, &updatesdialog::onReadyRead);
    connect(socket, &QAbstractSocket::stateChanged, this, &updatesdialog::onSocketStateChanged);
    clients.append(socket);
    const QByteArray greeting = (socket->peerAddress().toString() + QStringLiteral(" connected to server!\n")).toUtf8();
    for (QTcpSocket* client : qAsConst(clients))
        client->write(greeting);
}

// One frame per notification: a frame that is not whole when it is read is dropped,
// and what follows it is read as the start of the next one.
void updatesdialog::onReadyRead()
{
    QTcpSocket* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;

    char head[4];
    const qint64 got = socket->read(head, sizeof head);
    if (got == 0) {
        debugLine(QStringLiteral("Detected closed connection with Client\n"));
        return;
    }
    if (got < 0) {
        debugLine(readFailure(got));
        return;
    }
    if (got < qint64(sizeof head)) {
        protocolError(socket, "Failed to get first 4 bytes\n", "Failed to get first 4 bytes");
        return;
    }

    const quint32 length = qFromLittleEndian<quint32>(head);
    if (length < MinFrameLength || length > MaxFrameLength) {
        protocolError(socket, "Failed size of data check\n", "Failed size of data check");
        return;
    }

    const qint64 wanted = qint64(length) - 4;
    QByteArray frame(head, sizeof head);
    frame.resize(int(length));
    const qint64 rest = socket->read(frame.data() + 4, qMin(wanted, socket->bytesAvailable()));
    if (rest == 0) {
        debugLine(QStringLiteral("Detected closed connection with Client\n"));
        return;
    }
    if (rest < 0) {
        debugLine(readFailure(rest));
        return;
    }
    if (rest < wanted)
        return;

    if (!isValidTcpCommandFrame(frame.constData(), frame.size())) {
        protocolError(socket, "Failed PyloManager Protocol\n", "Failed PyloManager protocol");
        return;
    }
    // The worker keeps 128 bytes; a longer length must not wrap on the way.
    comms->requestTcpCommand(socket, frame.constData() + 4, quint16(qMin<qint64>(wanted, MaxPayload)),
                             comms->linkNumber());
}

void updatesdialog::onSocketStateChanged(QAbstractSocket::SocketState socketState)
{
    if (socketState != QAbstractSocket::UnconnectedState)
        return;
    // Also reached from a socket's own destructor: compare, never cast down.
    QObject* const gone = sender();
    for (int i = 0; i < clients.size(); ++i) {
        if (clients.at(i) == gone) {
            clients.removeAt(i);
            gone->deleteLater();
            break;
        }
    }
}

// The client may have left while the worker was busy with its request.
void updatesdialog::onReplyWrite(QPointer<QTcpSocket> socket, QByteArray data)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(data);
}
