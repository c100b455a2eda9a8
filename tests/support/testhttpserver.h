#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 for tests in the GUI thread: scripted
// answers by method and path, a record of every request, and fault modes.
class TestHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // as sent: path and query
        QByteArray path;
        QByteArray query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // The connection it came on: 1 for the first accepted, counting up.
        int connection = 0;

        // First value of a header, name compared case-insensitively.
        QByteArray header(const QByteArray& name) const;
    };

    struct Response
    {
        enum class Mode {
            Normal, // status, headers, Content-Length, body
            Chunked, // Transfer-Encoding: chunked, no Content-Length
            Stall, // status and headers, then nothing
            Truncated, // full Content-Length, the first half of the body, then close
            CloseAtOnce, // close without a byte of answer
            Trickle, // full Content-Length, the body in chunkSize pieces pauseMs apart
        };

        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        Mode mode = Mode::Normal;
        int chunkSize = 64;
        int delayMs = 0; // before anything is sent (or the connection closed)
        int pauseMs = 0; // between the pieces of a trickled body

        Response& header(const QByteArray& name, const QByteArray& value);

        static Response ok(const QByteArray& body = QByteArray(),
                           const QByteArray& contentType = QByteArrayLiteral("text/plain"));
        static Response withStatus(int status, const QByteArray& body = QByteArray());
        // Location as given: absolute ("http://...") or relative ("/next").
        static Response redirect(const QByteArray& location, int status = 302);
        static Response chunked(const QByteArray& body, int chunkSize = 64);
        static Response stall(const QByteArray& body = QByteArray());
        static Response truncated(const QByteArray& body);
        static Response closeAtOnce();
        static Response trickle(const QByteArray& body, int chunkSize, int pauseMs);
    };

    using Handler = std::function<Response(const Request&)>;

    explicit TestHttpServer(QObject* parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1 at a free port.
    bool listen();
    quint16 port() const;
    // http://127.0.0.1:<port><path>
    QUrl url(const QString& path = QStringLiteral("/")) const;

    // A route matches the path without the query, or the whole target when the
    // route's path holds a "?". Method "*" matches any. Later routes win.
    void route(const QByteArray& method, const QByteArray& path, const Response& response);
    void route(const QByteArray& method, const QByteArray& path, Handler handler);
    // Answers requests that match no route (404 unless set).
    void setFallback(Handler handler);

    QList<Request> requests() const { return m_requests; }
    int requestCount() const { return m_requests.size(); }
    void clearRequests() { m_requests.clear(); }
    // Runs the event loop until `count` requests in all have arrived or the time is up.
    bool waitForRequests(int count, int timeoutMs = 5000);

signals:
    void requestReceived();

private:
    struct Route
    {
        QByteArray method;
        QByteArray path;
        Handler handler;
    };
    struct Connection
    {
        QByteArray buffer;
        bool busy = false; // an answer is being sent or held
        int serial = 0;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    bool takeRequest(QByteArray& buffer, Request& request, bool& malformed);
    Response answerFor(const Request& request);
    void send(QPointer<QTcpSocket> socket, const Request& request, const Response& response);
    void trickleFrom(QPointer<QTcpSocket> socket, const Request& request, const Response& response, int at);
    void finishAnswer(QPointer<QTcpSocket> socket, const Request& request);

    QTcpServer m_server;
    QList<Route> m_routes;
    Handler m_fallback;
    QList<Request> m_requests;
    QHash<QTcpSocket*, Connection> m_connections;
    int m_accepted = 0;
};
