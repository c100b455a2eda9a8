/*
 * Collects the bytes of each connection until a whole request is there, records it, asks the
 * matching handler for a response and writes that in the requested mode. onReadyRead() drives this
 * through takeRequest(), answerFor() and send(), and finishAnswer() closes the connection or frees
 * it for the next request. The busy flag of a connection keeps answers in order: while it is set,
 * new bytes are only buffered. Delays and pauses run on timers, so an event loop must be running,
 * and each delayed step checks that its socket still exists.
 */
#include "testhttpserver.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Counts only while the blank line that ends the headers has not arrived.
const int MaxHeaderBytes = 64 * 1024;

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool hasHeader(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    for (const auto& header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Decodes a chunked body from `data` at `pos`; false while it is incomplete.
bool takeChunkedBody(const QByteArray& data, int pos, QByteArray& body, int& end, bool& malformed)
{
    // No progress is kept between calls: after each read the caller decodes again from the start
    // of the body. For "5\r\nhello\r\n0\r\n\r\n" at pos 0, the data starts at 3, the next size
    // line at 10, and end becomes 15.
    body.clear();
    for (;;) {
        const int lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return false;
        bool ok = false;
        // The size is hexadecimal and anything after ';' is dropped, so "1a;x=1" gives 26.
        const int size = data.mid(pos, lineEnd - pos).split(';').first().trimmed().toInt(&ok, 16);
        if (!ok || size < 0) {
            // Tells the caller to give up; a plain false means wait for more bytes.
            malformed = true;
            return false;
        }
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailers are skipped up to the empty line.
            const int trailerEnd = data.indexOf("\r\n", pos);
            if (trailerEnd < 0)
                return false;
            // An empty line straight after the zero chunk means there are no trailers.
            if (trailerEnd == pos) {
                end = pos + 2;
                return true;
            }
            const int blank = data.indexOf("\r\n\r\n", pos);
            if (blank < 0)
                return false;
            end = blank + 4;
            return true;
        }
        // The 2 is for the CRLF behind the chunk's data, which must have arrived too.
        if (data.size() < pos + size + 2)
            return false;
        body.append(data.mid(pos, size));
        pos += size + 2;
    }
}
} // namespace

QByteArray TestHttpServer::Request::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    // An absent header and one with an empty value look the same to the caller.
    return QByteArray();
}

TestHttpServer::Response& TestHttpServer::Response::header(const QByteArray& name, const QByteArray& value)
{
    headers.append({name, value});
    return *this;
}

TestHttpServer::Response TestHttpServer::Response::ok(const QByteArray& body, const QByteArray& contentType)
{
    Response r;
    r.body = body;
    r.header("Content-Type", contentType);
    return r;
}

TestHttpServer::Response TestHttpServer::Response::withStatus(int status, const QByteArray& body)
{
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::redirect(const QByteArray& location, int status)
{
    Response r;
    r.status = status;
    r.header("Location", location);
    return r;
}

TestHttpServer::Response TestHttpServer::Response::chunked(const QByteArray& body, int chunkSize)
{
    Response r;
    r.body = body;
    r.mode = Mode::Chunked;
    r.chunkSize = chunkSize;
    return r;
}

// The body is never written in this mode; its size only sets the announced Content-Length.
TestHttpServer::Response TestHttpServer::Response::stall(const QByteArray& body)
{
    Response r;
    r.body = body;
    r.mode = Mode::Stall;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::truncated(const QByteArray& body)
{
    Response r;
    r.body = body;
    r.mode = Mode::Truncated;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::closeAtOnce()
{
    Response r;
    r.mode = Mode::CloseAtOnce;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::trickle(const QByteArray& body, int chunkSize, int pauseMs)
{
    Response r;
    r.body = body;
    r.mode = Mode::Trickle;
    r.chunkSize = chunkSize;
    r.pauseMs = pauseMs;
    return r;
}

TestHttpServer::TestHttpServer(QObject* parent)
    : QObject(parent)
{
    // Set from the start, so answerFor() has something to call when no route matches.
    m_fallback = [](const Request&) { return Response::withStatus(404, "not found"); };
    connect(&m_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    m_server.close();
    // The keys are copied because the table is cleared before the sockets are touched.
    // Disconnecting the signals first matters as well: abort() can emit disconnected, whose
    // handler would change m_connections and schedule a deletion in the middle of the teardown.
    const QList<QTcpSocket*> sockets = m_connections.keys();
    m_connections.clear();
    // The sockets are the server's children and go with it.
    for (QTcpSocket* socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
    }
}

bool TestHttpServer::listen()
{
    // Port 0 lets the system choose, so port() and url() are useful only after this has succeeded.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 TestHttpServer::port() const
{
    return m_server.serverPort();
}

QUrl TestHttpServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void TestHttpServer::route(const QByteArray& method, const QByteArray& path, const Response& response)
{
    route(method, path, [response](const Request&) { return response; });
}

void TestHttpServer::route(const QByteArray& method, const QByteArray& path, Handler handler)
{
    m_routes.append({method, path, std::move(handler)});
}

void TestHttpServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

// The count covers all requests recorded since the start or the last clearRequests(), not just
// those arriving during the call. A true result says the requests were received; an answer with a
// delay may still be outstanding.
bool TestHttpServer::waitForRequests(int count, int timeoutMs)
{
    if (m_requests.size() >= count)
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The signal is emitted after the request is stored, so the size already includes the new one.
    connect(this, &TestHttpServer::requestReceived, &loop, [&] {
        if (m_requests.size() >= count)
            loop.quit();
    });
    timer.start(timeoutMs);
    loop.exec();
    return m_requests.size() >= count;
}

void TestHttpServer::onNewConnection()
{
    // One signal can stand for several waiting connections, so the queue is drained until it
    // returns null.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        Connection connection;
        connection.serial = ++m_accepted;
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            // The socket is still emitting this signal, so it must not be deleted directly.
            socket->deleteLater();
        });
    }
}

void TestHttpServer::onReadyRead(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // Read even while busy, so that bytes of a following request are kept for finishAnswer() to
    // pick up.
    it->buffer.append(socket->readAll());
    if (it->busy)
        return;

    Request request;
    bool malformed = false;
    if (!takeRequest(it->buffer, request, malformed)) {
        if (malformed) {
            // Never reset on this path, so whatever else the client sends before the close is not
            // parsed.
            it->busy = true;
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        }
        return;
    }
    // Set before the handler and the signal run: if either spins an event loop, further reads on
    // this connection only fill the buffer.
    it->busy = true;
    request.connection = it->serial;
    m_requests.append(request);
    // The handler runs when the request arrives; delayMs holds back only the sending.
    const Response response = answerFor(request);
    emit requestReceived();

    // Becomes null if the socket is deleted during the delay. The lambda captures copies of the
    // request and response, since the locals are gone by then.
    QPointer<QTcpSocket> guarded(socket);
    if (response.delayMs > 0)
        QTimer::singleShot(response.delayMs, this, [=] { send(guarded, request, response); });
    else
        send(guarded, request, response);
}

// Takes one complete request off the front of the buffer. On false the buffer is unchanged; unless
// malformed is set, the same bytes are parsed again once more have arrived.
bool TestHttpServer::takeRequest(QByteArray& buffer, Request& request, bool& malformed)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        malformed = buffer.size() > MaxHeaderBytes;
        return false;
    }
    // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() != 3 || !start.at(2).startsWith("HTTP/1.")) {
        malformed = true;
        return false;
    }
    Request parsed;
    parsed.method = start.at(0);
    parsed.target = start.at(1);
    const int queryAt = parsed.target.indexOf('?');
    parsed.path = queryAt < 0 ? parsed.target : parsed.target.left(queryAt);
    parsed.query = queryAt < 0 ? QByteArray() : parsed.target.mid(queryAt + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) {
            malformed = true;
            return false;
        }
        parsed.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }

    const int bodyStart = headerEnd + 4;
    int end = bodyStart;
    // Chunked coding takes precedence, and any Content-Length is then ignored.
    if (parsed.header("Transfer-Encoding").toLower().contains("chunked")) {
        if (!takeChunkedBody(buffer, bodyStart, parsed.body, end, malformed))
            return false;
    } else {
        bool ok = true;
        const QByteArray lengthText = parsed.header("Content-Length");
        // Without a Content-Length the request has no body and ends at the blank line.
        const int length = lengthText.isEmpty() ? 0 : lengthText.toInt(&ok);
        if (!ok || length < 0) {
            malformed = true;
            return false;
        }
        if (buffer.size() < bodyStart + length)
            return false;
        parsed.body = buffer.mid(bodyStart, length);
        end = bodyStart + length;
    }
    // Only this request is removed; bytes of a following one stay for the next round.
    buffer.remove(0, end);
    request = parsed;
    return true;
}

TestHttpServer::Response TestHttpServer::answerFor(const Request& request)
{
    // Going backwards lets a test override an earlier route by adding another for the same path.
    for (int i = m_routes.size() - 1; i >= 0; --i) {
        const Route& r = m_routes.at(i);
        if (r.method != "*" && r.method != request.method)
            continue;
        // A route for "/list" also answers "/list?page=2", while a route for "/list?page=2" needs
        // exactly that target.
        const QByteArray& against = r.path.contains('?') ? request.target : request.path;
        if (r.path == against)
            return r.handler(request);
    }
    return m_fallback(request);
}

void TestHttpServer::send(QPointer<QTcpSocket> socket, const Request& request, const Response& response)
{
    // Both checks are needed: a disconnected socket leaves m_connections at once but exists until
    // its deferred deletion.
    if (!socket || !m_connections.contains(socket))
        return;
    using Mode = Response::Mode;
    if (response.mode == Mode::CloseAtOnce) {
        socket->disconnectFromHost();
        return;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonFor(response.status) + "\r\n";
    for (const auto& h : response.headers)
        head += h.first + ": " + h.second + "\r\n";
    // A Content-Length among the response's own headers is kept, so a handler can announce a
    // length that differs from the body. Otherwise the full body size is announced, also for
    // stalled, truncated and HEAD answers.
    if (response.mode == Mode::Chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!hasHeader(response.headers, "Content-Length"))
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    const bool closeAfter = request.header("Connection").toLower() == "close";
    if (closeAfter)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);

    const bool withBody = request.method != "HEAD";
    switch (response.mode) {
    case Mode::Stall:
        return; // stays busy: the connection never answers again
    case Mode::Truncated:
        // Halving rounds down: of 5 announced bytes, 2 are sent.
        if (withBody)
            socket->write(response.body.left(response.body.size() / 2));
        socket->disconnectFromHost();
        return;
    case Mode::Chunked:
        if (withBody) {
            // At least 1, or a chunk size of 0 would never advance the loop.
            const int step = qMax(1, response.chunkSize);
            for (int at = 0; at < response.body.size(); at += step) {
                const QByteArray chunk = response.body.mid(at, step);
                // A body of 100 bytes in chunks of 64 gets the size lines "40" and "24".
                socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
            }
        }
        socket->write("0\r\n\r\n");
        break;
    case Mode::Trickle:
        if (withBody) {
            trickleFrom(socket, request, response, 0);
            // Returns without finishAnswer(), because trickleFrom() calls it after the last piece.
            // Until then the connection stays busy.
            return;
        }
        break;
    case Mode::Normal:
    case Mode::CloseAtOnce:
        if (withBody)
            socket->write(response.body);
        break;
    }
    finishAnswer(socket, request);
}

// Sends one piece and schedules itself for the next. With 10 bytes and a chunk size of 4 it runs
// at 0, 4 and 8 and finishes in the third call; an empty body finishes in the first.
void TestHttpServer::trickleFrom(QPointer<QTcpSocket> socket, const Request& request, const Response& response, int at)
{
    // Checked for every piece, since the client may have left during the pause.
    if (!socket || !m_connections.contains(socket))
        return;
    const int step = qMax(1, response.chunkSize);
    socket->write(response.body.mid(at, step));
    // Pushes the piece out now, so that pieces are less likely to be merged in the write buffer.
    socket->flush();
    if (at + step >= response.body.size()) {
        finishAnswer(socket, request);
        return;
    }
    QTimer::singleShot(response.pauseMs, this, [=] { trickleFrom(socket, request, response, at + step); });
}

void TestHttpServer::finishAnswer(QPointer<QTcpSocket> socket, const Request& request)
{
    if (!socket)
        return;
    if (request.header("Connection").toLower() == "close") {
        // Data still waiting to be written is sent before the socket closes. Busy stays set, so no
        // further request is served.
        socket->disconnectFromHost();
        return;
    }
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // Must be cleared before onReadyRead() runs again, which would otherwise return early.
    it->busy = false;
    // A request that arrived while this one was answered is served next.
    if (!it->buffer.isEmpty())
        QTimer::singleShot(0, socket, [this, socket] { onReadyRead(socket); });
}
