/*
 * Scripts a loopback TestHttpServer and checks how a QNetworkAccessManager reports each kind of
 * answer. A row names a path, answers() registers the routes on a fresh server, and fetch() sends
 * one request and copies the outcome into a Result for comparison. recordsRequests() looks from
 * the other side: it sends several requests and then reads what the server noted about them,
 * including which connection carried them. Both depend on fetch() running the event loop while it
 * waits.
 */
#include "testhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

using Response = TestHttpServer::Response;

// The fixture's answers as a real client sees them.
class tst_testhttpserver : public QObject
{
    Q_OBJECT

private:
    // A copy of what the reply held, so the tests can compare it after the reply has been handed
    // to deleteLater().
    struct Result
    {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        int status = 0;
        QByteArray body;
        QUrl finalUrl;
        bool done = false;
    };

    // Blocks by running the event loop until the reply finishes or ten seconds pass. On a time-out
    // the other members are still filled from the unfinished reply, so callers check `done` before
    // they trust them.
    Result fetch(QNetworkAccessManager& manager, const QNetworkRequest& request, const QByteArray& method = "GET",
                 const QByteArray& body = QByteArray())
    {
        QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
        Result result;
        result.done = QTest::qWaitFor([&] { return reply->isFinished(); }, 10000);
        result.error = reply->error();
        // The attribute is invalid when no status line arrived, and toInt() then gives 0, which is
        // what the "close at once" row expects.
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->isOpen())
            result.body = reply->readAll();
        result.finalUrl = reply->url();
        reply->deleteLater();  // the manager's child until then
        return result;
    }

private slots:
    // Error and status are separate columns because a transfer can break after its head has
    // arrived: the stalled and truncated rows expect a network error together with status 200. The
    // empty bodies of the broken rows are placeholders that answers() does not compare.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("finalPath");

        const QByteArray big(5000, 'p');
        QTest::newRow("plain") << QByteArray("/plain") << int(QNetworkReply::NoError) << 200 << QByteArray("hello")
                               << "/plain";
        QTest::newRow("unrouted") << QByteArray("/nothing") << int(QNetworkReply::ContentNotFoundError) << 404
                                  << QByteArray("not found") << "/nothing";
        // The final path is compared without its query, hence "/q". The body tells the two routes
        // apart: "/q" alone would answer "no query".
        QTest::newRow("route with query") << QByteArray("/q?x=1") << int(QNetworkReply::NoError) << 200
                                          << QByteArray("query") << "/q";
        QTest::newRow("relative redirect") << QByteArray("/relative") << int(QNetworkReply::NoError) << 200
                                           << QByteArray("hello") << "/plain";
        QTest::newRow("absolute redirect") << QByteArray("/absolute") << int(QNetworkReply::NoError) << 200
                                           << QByteArray("hello") << "/plain";
        QTest::newRow("chunked") << QByteArray("/chunked") << int(QNetworkReply::NoError) << 200 << big
                                 << "/chunked";
        QTest::newRow("stall") << QByteArray("/stall") << int(QNetworkReply::OperationCanceledError) << 200
                               << QByteArray() << "/stall";
        QTest::newRow("truncated") << QByteArray("/truncated") << int(QNetworkReply::RemoteHostClosedError) << 200
                                   << QByteArray() << "/truncated";
        QTest::newRow("close at once") << QByteArray("/close") << int(QNetworkReply::RemoteHostClosedError) << 0
                                       << QByteArray() << "/close";
    }

    void answers()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, finalPath);

        TestHttpServer server;
        QVERIFY(server.listen());
        server.route("GET", "/plain", Response::ok("hello"));
        server.route("GET", "/q", Response::ok("no query"));
        server.route("GET", "/q?x=1", Response::ok("query"));
        server.route("GET", "/relative", Response::redirect("/plain"));
        // The absolute target comes from server.url(), so this route is added after listen(). It
        // also passes 301 explicitly, where the relative redirect takes the default status.
        server.route("GET", "/absolute", Response::redirect(server.url("/plain").toEncoded(), 301));
        server.route("GET", "/chunked", Response::chunked(QByteArray(5000, 'p'), 100));
        server.route("GET", "/stall", Response::stall("never sent"));
        server.route("GET", "/truncated", Response::truncated(QByteArray(1000, 't')));
        server.route("GET", "/close", Response::closeAtOnce());

        QNetworkAccessManager manager;
        QNetworkRequest request(server.url(QString::fromLatin1(path)));
        // Qt 5 does not follow redirects unless asked. Without this the redirect rows would end at
        // "/relative" and "/absolute" with the redirect's own status.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        // Only a stall ends by the time-out; for the others it would race a loaded machine.
        if (path == "/stall")
            request.setTransferTimeout(300);
        const Result result = fetch(manager, request);
        QVERIFY(result.done);
        QCOMPARE(int(result.error), error);
        QCOMPARE(result.status, status);
        // The body counts when the exchange was complete, be it a success or an HTTP error such as
        // the 404. How many bytes a broken transfer delivered before it failed is left open.
        if (result.error == QNetworkReply::NoError || status >= 400)
            QCOMPARE(result.body, body);
        QCOMPARE(result.finalUrl.path(), finalPath);
    }

    void recordsRequests()
    {
        TestHttpServer server;
        QVERIFY(server.listen());
        QCOMPARE(server.url("/x").host(), QStringLiteral("127.0.0.1"));
        // The answer repeats the method and body, so comparing the reply shows that both arrived
        // intact: a PUT gives "PUT:payload-PUT".
        server.route("*", "/echo", [](const TestHttpServer::Request& r) { return Response::ok(r.method + ":" + r.body); });

        QNetworkAccessManager manager;
        QNetworkRequest request(server.url("/echo?k=v"));
        request.setRawHeader("X-Test", "one");
        // Several requests, on kept-alive connections, answered in turn.
        for (const QByteArray& method : {QByteArray("POST"), QByteArray("PUT"), QByteArray("POST")}) {
            const Result result = fetch(manager, request, method, "payload-" + method);
            QVERIFY(result.done);
            QCOMPARE(result.body, method + ":payload-" + method);
        }
        QVERIFY(server.waitForRequests(3, 1000));
        QCOMPARE(server.requestCount(), 3);
        // Copied, because it is still compared after another client's request has been added to
        // the record.
        const TestHttpServer::Request first = server.requests().first();
        QCOMPARE(first.method, QByteArray("POST"));
        QCOMPARE(first.target, QByteArray("/echo?k=v"));
        QCOMPARE(first.path, QByteArray("/echo"));
        QCOMPARE(first.query, QByteArray("k=v"));
        QCOMPARE(first.header("x-test"), QByteArray("one"));
        QCOMPARE(first.body, QByteArray("payload-POST"));
        // No fourth request is on its way, so the wait has to run out its 50 ms and report false.
        QVERIFY(!server.waitForRequests(4, 50));
        // Kept alive, they came on one connection; another client comes on its own.
        QVERIFY(first.connection > 0);
        for (const TestHttpServer::Request& r : server.requests())
            QCOMPARE(r.connection, first.connection);
        // A second manager has its own pool of connections. It cannot reuse the one the first
        // manager keeps open, so the server must see a new connection.
        QNetworkAccessManager other;
        QVERIFY(fetch(other, request, "POST", "again").done);
        QCOMPARE(server.requestCount(), 4);
        QVERIFY(server.requests().last().connection != first.connection);
    }
};

QTEST_MAIN(tst_testhttpserver)
#include "tst_testhttpserver.moc"
