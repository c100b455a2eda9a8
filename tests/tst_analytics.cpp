/*
 * Runs the usage-event sender and its consent dialog against a local HTTP server, a temporary
 * cache file and settings under a temporary path. init() rebuilds these for every test row and
 * stores the server's address, which is how the sender finds it. A sender test sets up the routes
 * and the cache file, makes a sender, sends or replays, waits in settle(), and then compares the
 * server's record with what is left in the file. The remaining tests check the parsing of settings
 * and version text, and the dialog's stored choice and appearance.
 */
#include "analyticsacceptdialog.h"
#include "googleanalytics.h"
#include "testhttpserver.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

using Response = TestHttpServer::Response;

namespace {
// Stored before sending wherever a test predicts a whole body, since the sender would otherwise
// make up an id of its own. The braces are part of the id and appear in a body as %7B and %7D.
const QString FixedClientId = QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}");

// An invalid QVariant removes the key, so a data row can express "nothing stored" with the same
// call that stores a value. The change is visible at once to other QSettings objects on the same
// location in this process.
void setAnalyticsSetting(const QString& key, const QVariant& value)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
}

// An absent key comes back as an invalid QVariant, which differs from a stored empty string. The
// consent tests depend on that difference.
QVariant analyticsSetting(const QString& key)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    return settings.value(key);
}

// Qt's query rendering percent-encodes the braces of the client id.
QByteArray bodyWith(const QString& clientId, const QByteArray& eventItems)
{
    const QByteArray cid = clientId.toUtf8().replace('{', "%7B").replace('}', "%7D");
    // Put together by hand and not with bodyFor(), so a mistake in the sender's encoding cannot
    // slip into the expected text as well. `eventItems` is added as it stands and must already be
    // encoded.
    return "v=1&tid=" + QByteArray(googleAnalytics::PropertyId) + "&cid=" + cid + "&t=event&" + eventItems;
}

// Reads the body as a URL query. Full decoding turns %7B and %7D back into braces, so the result
// can be compared directly with the id in the settings.
QString clientIdOf(const QByteArray& body)
{
    return QUrlQuery(QString::fromUtf8(body)).queryItemValue(QStringLiteral("cid"), QUrl::FullyDecoded);
}

// An event that differs from others by its label alone, so the label can identify it in a body, in
// the cache file and in the server's answers. The value keeps the default that AnalyticsEvent
// gives it.
AnalyticsEvent labelled(const QString& label)
{
    AnalyticsEvent event;
    event.category = QStringLiteral("Configuration");
    event.action = QStringLiteral("Edit Region");
    event.label = label;
    return event;
}

// A missing file and an empty one both give an empty array. Tests that care about the difference
// ask QFile::exists() as well.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// For comparisons where the order of failures is open. Splitting "a\nb\n" gives "a", "b" and an
// empty piece after the last line end; that piece is dropped before sorting.
QList<QByteArray> sortedLines(const QByteArray& contents)
{
    QList<QByteArray> lines = contents.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A port on 127.0.0.1 that nothing listens on.
quint16 closedPort()
{
    // Listening on port 0 lets the system choose a free port, which is then released. The number
    // is read before close(), because a server that is not listening reports port 0.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A line is exactly the body the sender would post for that label under FixedClientId, plus a line
// end. Tests that compare such lines with live events must therefore store the same id first.
QByteArray cacheLineFor(const QString& label)
{
    return googleAnalytics::bodyFor(labelled(label), FixedClientId) + '\n';
}

// Cache lines "line-<from>" up to, not including, "line-<to>".
QByteArray numberedLines(int from, int to)
{
    QByteArray lines;
    for (int i = from; i < to; ++i)
        lines += cacheLineFor(QStringLiteral("line-%1").arg(i));
    return lines;
}

// A cache line whose body is `length` bytes, its label padded with `fill`.
QByteArray lineOfLength(int length, char fill)
{
    // Measures a line with a one-character label and then lengthens the label by what is lacking.
    // If the shortest body were 90 bytes and 511 were wanted, pad would be 421 and the label 422
    // characters long. `fill` must be a character that is not percent-encoded, and `length` no
    // less than the shortest body.
    const QByteArray shortest = cacheLineFor(QStringLiteral("%1").arg(QLatin1Char(fill)));
    const int pad = length - (shortest.size() - 1);
    return cacheLineFor(QString(pad + 1, QLatin1Char(fill)));
}

// Unlike QByteArray::split(), this keeps the line ends and adds no empty piece at the end: "a\nb"
// gives "a\n" and "b". Joining the result restores the input, so lines can be compared byte for
// byte with request bodies and file contents.
QList<QByteArray> splitKeepingEnds(const QByteArray& contents)
{
    QList<QByteArray> lines;
    int start = 0;
    while (start < contents.size()) {
        int end = contents.indexOf('\n', start);
        end = end < 0 ? contents.size() : end + 1;
        lines.append(contents.mid(start, end - start));
        start = end;
    }
    return lines;
}

// Answers by the event's label: "refused-*" closes the connection unanswered,
// "error-*" gets HTTP 500, anything else 200.
Response answerByLabel(const TestHttpServer::Request& request)
{
    // The label directly follows "el=", so including that in the search matches the start of the
    // label and not text further inside it. The test labels contain nothing that would be encoded.
    if (request.body.contains("el=refused-"))
        return Response::closeAtOnce();
    if (request.body.contains("el=error-"))
        return Response::withStatus(500);
    return Response::ok();
}
} // namespace

// QDesktopServices calls a URL handler by the name of its slot, which is why this has to be a
// QObject with a slot taking a QUrl. It keeps the addresses instead of opening them.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class tst_analytics : public QObject
{
    Q_OBJECT

private:
    // Both are replaced by init() before each row, so no request count, route, setting or cache
    // file carries over from one row to the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestHttpServer> m_server;

    // The "cache" folder does not exist in a fresh directory. writeCache() makes it for tests that
    // begin with a file; in the others the sender has to make it when it first appends.
    QString cachePath() const { return m_dir->filePath(QStringLiteral("cache/analyticsCacheFile.txt")); }
    void pointAt(const QUrl& url) { setAnalyticsSetting(QStringLiteral("AnalyticsUrl"), url.toString()); }
    // Every call gives a sender without memory of earlier ones, as after a program start. The path
    // is replaced before anything is sent or replayed, so the sender works on the test's own file
    // and not on its default one.
    std::unique_ptr<googleAnalytics> makeSender()
    {
        std::unique_ptr<googleAnalytics> sender(new googleAnalytics);
        sender->cacheFilePath = cachePath();
        return sender;
    }
    // Replaces whatever the file held. A short write counts as a failure, and the file is closed
    // by the time the caller makes its sender.
    bool writeCache(const QByteArray& contents)
    {
        QDir().mkpath(QFileInfo(cachePath()).absolutePath());
        QFile file(cachePath());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
    }
    // Runs the event loop until no reply is outstanding, so the sender's handling of replies
    // happens in here. It is true at once when nothing was posted. The long limit is for slow
    // machines; the tests' own time-outs are set on the sender.
    bool settle(googleAnalytics& sender)
    {
        return QTest::qWaitFor([&] { return sender.outstandingReplies() == 0; }, 60000);
    }

private slots:
    // Moves the standard locations to test folders for the whole run, so a default path taken from
    // them cannot reach the user's own files.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        // A QSettings object takes its path when it is constructed. The path must therefore be set
        // before pointAt(), which creates the first one of the row.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->filePath(QStringLiteral("settings")));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir->filePath(QStringLiteral("settings")));
        m_server.reset(new TestHttpServer);
        QVERIFY(m_server->listen());
        // Comes last because it needs both the redirected settings and a listening server whose
        // address can be asked for.
        pointAt(m_server->url(QStringLiteral("/collect")));
    }

    void cleanup()
    {
        m_server.reset();
        m_dir.reset();
    }

    // The value -1 stands for "no value" and leaves out the ev item, while 0 is a real value and
    // is sent as ev=0. An empty label likewise leaves out el.
    void postedRequest_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("eventItems");

        QTest::newRow("no label, no value") << "Firmware Upgrade" << "Upgrade" << "" << -1
                                            << QByteArray("ec=Firmware Upgrade&ea=Upgrade");
        QTest::newRow("value 0 is sent") << "Firmware Upgrade" << "Upgrade" << "" << 0
                                         << QByteArray("ec=Firmware Upgrade&ea=Upgrade&ev=0");
        QTest::newRow("label and value") << "Firmware Upgrade" << "Error" << "Radio 1" << 42
                                         << QByteArray("ec=Firmware Upgrade&ea=Error&el=Radio 1&ev=42");
        // Characters that would split the query are encoded and blanks are not: "a&b=c d" becomes
        // "a%26b%3Dc d".
        QTest::newRow("delimiters encoded") << "Status" << "Send Message" << "a&b=c d" << -1
                                            << QByteArray("ec=Status&ea=Send Message&el=a%26b%3Dc d");
        // The umlaut travels as its two raw UTF-8 bytes, without percent-encoding. In the literal
        // the escape \xbc ends before "n", since that is not a hexadecimal digit.
        QTest::newRow("utf-8 text") << "Top Level Info" << "Active Tab" << QString::fromUtf8("Grün") << -1
                                    << QByteArray("ec=Top Level Info&ea=Active Tab&el=Gr\xc3\xbcn");
    }

    void postedRequest()
    {
        QFETCH(QString, category);
        QFETCH(QString, action);
        QFETCH(QString, label);
        QFETCH(int, value);
        QFETCH(QByteArray, eventItems);

        m_server->route("POST", "/collect", Response::ok());
        setAnalyticsSetting(QStringLiteral("AnalyticsClientID"), FixedClientId);
        auto sender = makeSender();
        // Clears the sender's own event before filling it field by field, so nothing left from
        // earlier use can add an item to the body.
        sender->resetEvent();
        sender->event.category = category;
        sender->event.action = action;
        sender->event.label = label;
        sender->event.value = value;
        sender->sendEvent(sender->event);
        QVERIFY(settle(*sender));

        QCOMPARE(m_server->requestCount(), 1);
        const TestHttpServer::Request request = m_server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/collect"));
        QCOMPARE(request.body, bodyWith(FixedClientId, eventItems));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));

        // The expected version is read from the same resource path and through the same parser. If
        // the resource cannot be opened it stays empty, and the agent is expected to begin with
        // "PyloManager/ (".
        QString version;
        QFile versionFile(QStringLiteral(":/myresources/VERSION_VIREO"));
        if (versionFile.open(QIODevice::ReadOnly))
            version = googleAnalytics::versionFromText(versionFile.readAll());
        const QString agent = QStringLiteral("PyloManager/%1 (Windows; unknown; %2) GAnalytics/1.0 (Qt/5.4.2)")
                                  .arg(version, QLocale::system().name());
        QCOMPARE(QString::fromUtf8(request.header("User-Agent")), agent);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Z]{2}-\\d{8}-\\d$"))
                    .match(QLatin1String(googleAnalytics::PropertyId))
                    .hasMatch());
        // A delivered event must not leave a cache file behind, not even an empty one.
        QVERIFY(!QFile::exists(cachePath()));
    }

    // The first send has to create an id and store it, and a later sender has to take up the
    // stored one. The pattern is the lower-case text form of a UUID in braces, in groups of 8, 4,
    // 4, 4 and 12 digits.
    void clientIdStoredAndReused()
    {
        m_server->route("POST", "/collect", Response::ok());
        QVERIFY(!analyticsSetting(QStringLiteral("AnalyticsClientID")).isValid());
        {
            // The inner block ends this sender's life before the next one is made, so the id can
            // only pass between them through the settings.
            auto sender = makeSender();
            sender->sendEvent(labelled(QStringLiteral("first")));
            QVERIFY(settle(*sender));
        }
        const QString stored = analyticsSetting(QStringLiteral("AnalyticsClientID")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}$"))
                     .match(stored)
                     .hasMatch(),
                 qPrintable(stored));
        {
            // A new instance stands for a restart.
            auto sender = makeSender();
            sender->sendEvent(labelled(QStringLiteral("second")));
            QVERIFY(settle(*sender));
        }
        QCOMPARE(m_server->requestCount(), 2);
        for (const auto& request : m_server->requests())
            QCOMPARE(clientIdOf(request.body), stored);
        QCOMPARE(analyticsSetting(QStringLiteral("AnalyticsClientID")).toString(), stored);
    }

    // An address is used if it is HTTP and has a host; otherwise the built-in one applies.
    // "collect" parses as a relative URL and so has neither scheme nor host. Nothing is sent to
    // these addresses.
    void collectionAddressSetting_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("used");
        const QString builtIn = QLatin1String(googleAnalytics::DefaultEndpoint);
        QTest::newRow("not stored") << QVariant() << builtIn;
        QTest::newRow("http") << QVariant("http://127.0.0.1:9/collect") << "http://127.0.0.1:9/collect";
        QTest::newRow("other scheme") << QVariant("ftp://127.0.0.1/collect") << builtIn;
        QTest::newRow("no host") << QVariant("collect") << builtIn;
    }

    void collectionAddressSetting()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, used);
        // init() has already stored the local server's address. The "not stored" row works because
        // its invalid QVariant removes that entry.
        setAnalyticsSetting(QStringLiteral("AnalyticsUrl"), stored);
        QCOMPARE(loadAnalyticsUrl().toString(), used);
        QVERIFY(QUrl(QLatin1String(googleAnalytics::DefaultEndpoint)).scheme() == QLatin1String("https"));
    }

    // Versions missing from the table give "unknown", and so does another platform. The leading
    // word stays "Windows" even for "debian".
    void userAgentParts_data()
    {
        QTest::addColumn<QString>("productType");
        QTest::addColumn<QString>("productVersion");
        QTest::addColumn<QString>("description");
        QTest::newRow("7") << "windows" << "7" << "Windows; Win 7";
        QTest::newRow("8.1") << "windows" << "8.1" << "Windows; Win 8.1";
        QTest::newRow("XP") << "windows" << "XP" << "Windows; Win XP";
        QTest::newRow("Server 2003") << "windows" << "Server 2003" << "Windows; Win Server 2003";
        QTest::newRow("10 is not in the table") << "windows" << "10" << "Windows; unknown";
        QTest::newRow("other platform") << "debian" << "12" << "Windows; unknown";
    }

    void userAgentParts()
    {
        QFETCH(QString, productType);
        QFETCH(QString, productVersion);
        QFETCH(QString, description);
        QCOMPARE(googleAnalytics::osDescriptionFor(productType, productVersion), description);
    }

    void versionText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("version");
        QTest::newRow("line end dropped") << QByteArray("1.1.3\n") << "1.1.3";
        QTest::newRow("windows line end") << QByteArray("2.0.10\r\n") << "2.0.10";
        QTest::newRow("four parts") << QByteArray("1.2.3.4\n") << "1.2.3";
        QTest::newRow("two parts") << QByteArray("1.2") << "1.2";
    }

    void versionText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, version);
        QCOMPARE(googleAnalytics::versionFromText(text), version);
    }

    // A live network manager keeps Qt polling the network configuration, so the
    // sender holds one only while its posts are in flight.
    void networkManagerOnlyWhilePosting()
    {
        m_server->route("POST", "/collect", Response::ok());
        setAnalyticsSetting(QStringLiteral("AnalyticsClientID"), FixedClientId);
        auto sender = makeSender();
        // Finds the managers as children of the sender, so the count holds as long as a manager is
        // given the sender as its parent.
        const auto managers = [&] { return sender->findChildren<QNetworkAccessManager*>().size(); };
        QCOMPARE(managers(), 0);

        sender->sendEvent(labelled(QStringLiteral("one")));
        sender->sendEvent(labelled(QStringLiteral("two")));
        // The event loop has not run since the first send, so both posts are still in flight and
        // must share one manager.
        QCOMPARE(managers(), 1);
        QVERIFY(settle(*sender));
        // The manager may be deleted on a later pass of the event loop than the one that ended the
        // last reply, so its disappearance is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(managers(), 0, 60000);

        // By now the first manager is gone. This send needs a new one, which must go away in turn.
        sender->sendEvent(labelled(QStringLiteral("three")));
        QVERIFY(settle(*sender));
        QCOMPARE(m_server->requestCount(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(managers(), 0, 60000);
    }

    // The Part caches only on "host not found". A name lookup here would leave
    // 127.0.0.1, so every failure where no HTTP answer came back (refused,
    // closed unanswered, silent past the timeout) is treated the same way.
    void failedEventsCached_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("cached");
        QTest::newRow("connection refused") << "refused" << true;
        QTest::newRow("closed unanswered") << "close" << true;
        QTest::newRow("stalled past the timeout") << "stall" << true;
        // Any HTTP status is an answer, even 400, so a live event that got one is not kept. A
        // replayed line is treated differently: replayKeepsUnsentLines expects one answered with
        // 500 to stay in the file.
        QTest::newRow("HTTP error status") << "400" << false;
        QTest::newRow("answered") << "200" << false;
    }

    void failedEventsCached()
    {
        QFETCH(QString, failure);
        QFETCH(bool, cached);

        // The refused case changes the stored address to a closed port and leaves m_server idle.
        // The others keep the address from init() and differ in the route. The last two names are
        // themselves status codes, turned into numbers with toInt().
        if (failure == QLatin1String("refused"))
            pointAt(QUrl(QStringLiteral("http://127.0.0.1:%1/collect").arg(closedPort())));
        else if (failure == QLatin1String("close"))
            m_server->route("POST", "/collect", Response::closeAtOnce());
        else if (failure == QLatin1String("stall"))
            m_server->route("POST", "/collect", Response::stall("never"));
        else
            m_server->route("POST", "/collect", Response::withStatus(failure.toInt()));

        setAnalyticsSetting(QStringLiteral("AnalyticsClientID"), FixedClientId);
        auto sender = makeSender();
        // Puts the sender in the state that a finished replay leaves. No replay runs here, and
        // with no cache file the flag would not clear by itself.
        sender->replaying = false;
        // Only the stalled server is meant to run past it; a busy machine may take
        // longer than that to answer the others.
        sender->setTransferTimeout(failure == QLatin1String("stall") ? 300 : 120000);
        QList<QByteArray> bodies;
        for (const QString& label : {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}) {
            sender->sendEvent(labelled(label));
            bodies.append(googleAnalytics::bodyFor(labelled(label), FixedClientId));
        }
        QVERIFY(settle(*sender));

        if (!cached) {
            // Returns here because there are no lines to compare: an answered event must not even
            // create the file.
            QVERIFY(!QFile::exists(cachePath()));
            return;
        }
        // Each failed event once, however often the transport retried it.
        std::sort(bodies.begin(), bodies.end());
        QCOMPARE(sortedLines(readFile(cachePath())), bodies);
        QVERIFY(readFile(cachePath()).endsWith('\n'));
    }

    // `lines` are the labels in the file at the start, `liveLabel` an event sent while they are
    // being replayed, and `remaining` the labels expected in the file afterwards, in file order. A
    // live failure goes behind the leftovers of the replay.
    void replayKeepsUnsentLines_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("liveLabel");
        QTest::addColumn<QStringList>("remaining");

        QTest::newRow("no cache file") << QStringList() << "" << QStringList();
        QTest::newRow("all sent") << QStringList{"a", "b", "c"} << "" << QStringList();
        QTest::newRow("some fail") << QStringList{"a", "refused-1", "b", "error-2"} << ""
                                   << QStringList{"refused-1", "error-2"};
        QTest::newRow("all fail") << QStringList{"error-1", "refused-2"} << ""
                                  << QStringList{"error-1", "refused-2"};
        // The label alone is 600 characters, so the line is longer than 511 bytes. It must still
        // be posted in one piece and not as two fragments.
        QTest::newRow("line over 511 bytes") << QStringList{QString(600, QLatin1Char('x'))} << ""
                                             << QStringList();
        QTest::newRow("live failure during replay") << QStringList{"a", "error-1"} << "refused-live"
                                                    << QStringList{"error-1", "refused-live"};
    }

    void replayKeepsUnsentLines()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, liveLabel);
        QFETCH(QStringList, remaining);

        m_server->route("POST", "/collect", answerByLabel);
        setAnalyticsSetting(QStringLiteral("AnalyticsClientID"), FixedClientId);
        // The same text serves for the file and for the posted body, because a replayed line is
        // sent with its line end. A live event's body has none.
        auto lineFor = [](const QString& label) {
            return googleAnalytics::bodyFor(labelled(label), FixedClientId) + '\n';
        };
        QByteArray contents;
        for (const QString& label : lines)
            contents += lineFor(label);
        if (!lines.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(cachePath()).absolutePath()));
            QFile file(cachePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(contents);
        }

        auto sender = makeSender();
        // The return value tells whether there was a file to replay. Nothing has been answered yet
        // at this point, so a live event sent next really falls within the replay.
        QCOMPARE(sender->replayCacheFile(), !lines.isEmpty());
        if (!liveLabel.isEmpty())
            sender->sendEvent(labelled(liveLabel));
        QVERIFY(settle(*sender));

        QCOMPARE(sender->replayedCount, lines.size());
        // A finished replay clears the flag. Without a file no replay takes place and the flag
        // stays set.
        QCOMPARE(sender->replaying, lines.isEmpty());
        // Every line went out whole, line end included.
        QSet<QByteArray> posted;
        for (const auto& request : m_server->requests())
            posted.insert(request.body);
        for (const QString& label : lines)
            QVERIFY2(posted.contains(lineFor(label)), qPrintable(label));
        QByteArray expected;
        for (const QString& label : remaining)
            expected += lineFor(label);
        // When no line is left the file is removed, not emptied.
        if (expected.isEmpty())
            QVERIFY(!QFile::exists(cachePath()));
        else
            QCOMPARE(readFile(cachePath()), expected);
    }

    // The two delays are swapped between the rows, so that the failure is reported once after and
    // once before the success.
    void twoEventsInFlight_data()
    {
        QTest::addColumn<int>("successDelayMs");
        QTest::addColumn<int>("failureDelayMs");
        QTest::newRow("success answered first") << 0 << 300;
        QTest::newRow("failure answered first") << 300 << 0;
    }

    void twoEventsInFlight()
    {
        QFETCH(int, successDelayMs);
        QFETCH(int, failureDelayMs);

        m_server->route("POST", "/collect", [=](const TestHttpServer::Request& request) {
            Response response = answerByLabel(request);
            // The label decides the delay as well as the outcome, so the order of the answers does
            // not depend on the order in which the requests arrive.
            response.delayMs = request.body.contains("el=refused-") ? failureDelayMs : successDelayMs;
            return response;
        });
        setAnalyticsSetting(QStringLiteral("AnalyticsClientID"), FixedClientId);
        auto sender = makeSender();
        sender->replaying = false;
        sender->sendEvent(labelled(QStringLiteral("delivered")));
        sender->sendEvent(labelled(QStringLiteral("refused-lost")));
        // Confirms that the events overlap. A sender that remembered just its latest event would
        // pass with one request at a time, but here it could mix up which of the two failed.
        QCOMPARE(sender->outstandingReplies(), 2);
        QVERIFY(settle(*sender));

        QCOMPARE(readFile(cachePath()),
                 googleAnalytics::bodyFor(labelled(QStringLiteral("refused-lost")), FixedClientId) + '\n');
    }

    // An append under the bound adds to the end of the file; one past it drops the
    // oldest lines, so the file keeps the newest MaxCacheLines in their order.
    void cacheKeepsNewestLines_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("appended");
        QTest::addColumn<int>("maxRewrites");
        QTest::newRow("no file yet") << 0 << 3 << 0;
        QTest::newRow("under the bound") << 10 << 5 << 0;
        // 995 and 5 make exactly 1000 lines, which still fit, so the file must not be rewritten.
        // In the next row 1001 lines are one too many, and one rewrite is allowed.
        QTest::newRow("up to the bound") << 995 << 5 << 0;
        QTest::newRow("one past the bound") << 1000 << 1 << 1;
        // The first 10 appends fill the file to 1000 lines. Each of the other 30 may cost one
        // rewrite, which gives the limit of 30.
        QTest::newRow("many appends past the bound") << 990 << 40 << 30;
        QTest::newRow("a longer file found") << 1500 << 1 << 1;
    }

    void cacheKeepsNewestLines()
    {
        QFETCH(int, before);
        QFETCH(int, appended);
        QFETCH(int, maxRewrites);

        if (before > 0)
            QVERIFY(writeCache(numberedLines(0, before)));
        auto sender = makeSender();
        sender->replaying = false;
        // The new lines continue the numbering of the old ones, so the expected file is always one
        // unbroken range of numbers.
        for (int i = before; i < before + appended; ++i)
            QVERIFY(sender->appendToCacheFile(cacheLineFor(QStringLiteral("line-%1").arg(i))));

        const int total = before + appended;
        // The contents end with a line end, so split() gives one extra empty piece; hence the
        // minus one below.
        const QList<QByteArray> kept = readFile(cachePath()).split('\n');
        QCOMPARE(kept.size() - 1, qMin(total, int(googleAnalytics::MaxCacheLines)));
        QCOMPARE(readFile(cachePath()), numberedLines(qMax(0, total - googleAnalytics::MaxCacheLines), total));
        QVERIFY2(sender->cacheFileRewrites() <= maxRewrites, qPrintable(QString::number(sender->cacheFileRewrites())));
    }

    // A body longer than the reader takes is not written, and nothing else is lost.
    void cacheRefusesOverlongLine()
    {
        auto sender = makeSender();
        sender->replaying = false;
        // The cap counts the body without its line end. This body has exactly the permitted length
        // and must be accepted; the next one is a single byte longer.
        const QByteArray atCap = lineOfLength(googleAnalytics::MaxCacheLineBytes, 'a');
        QVERIFY(sender->appendToCacheFile(atCap));
        QVERIFY(!sender->appendToCacheFile(lineOfLength(googleAnalytics::MaxCacheLineBytes + 1, 'b')));
        // The refused line must leave no partial text behind, or this one would be joined to it.
        QVERIFY(sender->appendToCacheFile(cacheLineFor(QStringLiteral("after"))));
        QCOMPARE(readFile(cachePath()), atCap + cacheLineFor(QStringLiteral("after")));
    }

    // The replay posts the file's lines in order with at most MaxReplayInFlight awaiting
    // their reply, and takes the confirmed lines out of the file in one go.
    void replayPostsInOrderFewAtATime()
    {
        const int count = 100;
        const int bound = googleAnalytics::MaxReplayInFlight;
        m_server->route("POST", "/collect", Response::ok());
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i)
            lines.append(cacheLineFor(QStringLiteral("line-%1").arg(i)));
        // No client id is stored in this test. The lines carry their own and are posted as they
        // stand in the file.
        QVERIFY(writeCache(lines.join()));

        auto sender = makeSender();
        int most = 0;
        // Samples the number of open replies whenever the server receives a request and keeps the
        // highest. The sender is the context object, so the connection ends with it.
        connect(m_server.get(), &TestHttpServer::requestReceived, sender.get(),
                [&] { most = qMax(most, sender->outstandingReplies()); });
        QVERIFY(sender->replayCacheFile());
        // The event loop has not run yet, so the first window is posted within replayCacheFile()
        // itself. `count` has to be at least `bound` for this to hold.
        QCOMPARE(sender->outstandingReplies(), bound);
        QVERIFY(settle(*sender));
        QVERIFY2(most <= bound, qPrintable(QString::number(most)));

        const QList<TestHttpServer::Request> requests = m_server->requests();
        QCOMPARE(requests.size(), count);
        QSet<int> seen;
        for (int j = 0; j < requests.size(); ++j) {
            // Requests travel on several connections, so one may overtake another; but a
            // line goes out only once all but a window of the lines before it have been
            // answered, and the server answers only what has arrived.
            const int line = lines.indexOf(requests.at(j).body);
            // The first request, with j = 0, may carry any line from 0 to bound - 1. The upper
            // limit then moves on by one line with each request received.
            QVERIFY2(line >= 0 && line < j + bound, qPrintable(QStringLiteral("line %1 as request %2").arg(line).arg(j)));
            seen.insert(line);
        }
        QCOMPARE(seen.size(), count);
        QCOMPARE(sender->replayedCount, count);
        QCOMPARE(sender->confirmedCount, count);
        QVERIFY(!sender->replaying);
        QVERIFY(!QFile::exists(cachePath()));
        // One rewrite for a hundred confirmed lines: they are taken out together at the end.
        QCOMPARE(sender->cacheFileRewrites(), 1);
    }

    // Whatever was not confirmed stays in the file, in its order, and the file is
    // rewritten once for the whole replay, not once per line.
    void replayKeepsUnconfirmedLines_data()
    {
        QTest::addColumn<bool>("mixed"); // some lines refused, some answered with an error
        QTest::addColumn<int>("offlineAfter"); // requests answered before the network goes; -1: never
        QTest::addColumn<bool>("live"); // an event sent during the replay fails too

        QTest::newRow("some refused, some errors") << true << -1 << false;
        QTest::newRow("offline mid-replay") << false << 20 << false;
        QTest::newRow("offline mid-replay, a live event too") << false << 20 << true;
        QTest::newRow("a live event fails during the replay") << true << -1 << true;
    }

    void replayKeepsUnconfirmedLines()
    {
        QFETCH(bool, mixed);
        QFETCH(int, offlineAfter);
        QFETCH(bool, live);

        const int count = 60;
        struct Answers
        {
            int requests = 0;
            QSet<QByteArray> confirmed;
        };
        // The handler captures by value and may be copied. Sharing the record lets all copies and
        // the test itself see the same counts.
        const auto answers = std::make_shared<Answers>();
        m_server->route("POST", "/collect", [=](const TestHttpServer::Request& request) {
            // Requests are counted only in the offline rows. With offlineAfter at 20, the counts 0
            // to 19 are answered and the twenty-first request is the first to be cut off.
            const bool offline = offlineAfter >= 0 && answers->requests++ >= offlineAfter;
            const Response response = offline ? Response::closeAtOnce() : answerByLabel(request);
            // Notes what the server really accepted. The expected file is worked out from this
            // record, since the test cannot know beforehand which lines arrive before the network
            // goes.
            if (response.mode == Response::Mode::Normal && response.status == 200)
                answers->confirmed.insert(request.body);
            return response;
        });
        setAnalyticsSetting(QStringLiteral("AnalyticsClientID"), FixedClientId);
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i) {
            QString label = QStringLiteral("line-%1").arg(i);
            if (mixed && i % 5 == 2)
                label = QStringLiteral("refused-%1").arg(i);
            else if (mixed && i % 7 == 3)
                label = QStringLiteral("error-%1").arg(i);
            lines.append(cacheLineFor(label));
        }
        QVERIFY(writeCache(lines.join()));

        auto sender = makeSender();
        QVERIFY(sender->replayCacheFile());
        const QByteArray liveBody = googleAnalytics::bodyFor(labelled(QStringLiteral("refused-live")), FixedClientId);
        if (live)
            sender->sendEvent(labelled(QStringLiteral("refused-live")));
        QVERIFY(settle(*sender));

        QCOMPARE(sender->replayedCount, count);
        // The unconfirmed lines keep their order from the file, and the failed live event follows
        // after them.
        QByteArray expected;
        for (const QByteArray& line : qAsConst(lines))
            if (!answers->confirmed.contains(line))
                expected += line;
        if (live)
            expected += liveBody + '\n';
        // Makes sure that some lines did get through. Otherwise an untouched file would match the
        // expectation and show nothing about removing lines.
        QVERIFY(answers->confirmed.size() > 0);
        QCOMPARE(readFile(cachePath()), expected);
        QVERIFY2(sender->cacheFileRewrites() <= 1, qPrintable(QString::number(sender->cacheFileRewrites())));
    }

    // The file on disk, while the replay waits for its last replies, is what a crash
    // would leave: every line not yet confirmed is in it. A confirmed line may still
    // be there (sent twice rather than lost). Closing the program takes them out.
    void crashMidReplayKeepsUnconfirmedLines()
    {
        const int count = 40;
        // The server answers this many requests and then falls silent. `count` must be at least
        // `answered` plus `bound`, or the replay could not stand still with a full window.
        const int answered = 12;
        const int bound = googleAnalytics::MaxReplayInFlight;
        struct Answers
        {
            int requests = 0;
            QSet<QByteArray> confirmed;
        };
        const auto answers = std::make_shared<Answers>();
        m_server->route("POST", "/collect", [=](const TestHttpServer::Request& request) {
            if (answers->requests++ >= answered)
                return Response::stall("never");
            answers->confirmed.insert(request.body);
            return Response::ok();
        });
        const QByteArray contents = numberedLines(0, count);
        QVERIFY(writeCache(contents));
        const QList<QByteArray> lines = splitKeepingEnds(contents);

        auto sender = makeSender();
        // Ten minutes, far beyond the wait below, so the stalled requests stay open and do not
        // turn into failures during the checks.
        sender->setTransferTimeout(600000);
        QVERIFY(sender->replayCacheFile());
        // Twelve confirmed, and the replay stands with a full window unanswered.
        QTRY_VERIFY_WITH_TIMEOUT(sender->confirmedCount == answered && sender->outstandingReplies() == bound, 60000);
        QCOMPARE(answers->confirmed.size(), answered);

        const QList<QByteArray> onDisk = splitKeepingEnds(readFile(cachePath()));
        // `at` walks through the file on disk in step with the original lines. A line that is not
        // the next one on disk must have been confirmed; otherwise a crash now would lose it.
        int at = 0;
        for (const QByteArray& line : lines) {
            if (at < onDisk.size() && onDisk.at(at) == line)
                ++at;
            else
                QVERIFY2(answers->confirmed.contains(line), line.constData());
        }
        // Having reached the end of the file, the walk also shows that the disk holds no foreign,
        // repeated or reordered line.
        QCOMPARE(at, onDisk.size());
        QCOMPARE(sender->cacheFileRewrites(), 0);

        // Destroying the sender stands for closing the program. It has to write the file without
        // the confirmed lines, and the requests still waiting count as unconfirmed.
        sender.reset();
        QByteArray unconfirmed;
        for (const QByteArray& line : lines)
            if (!answers->confirmed.contains(line))
                unconfirmed += line;
        QCOMPARE(readFile(cachePath()), unconfirmed);
    }

    // A cache file that this program did not write: its reader takes at most the newest
    // MaxCacheLines lines of at most MaxCacheLineBytes each, from the file's last
    // MaxCacheReadBytes, and leaves out the rest without a word.
    void hostileCacheFileRead_data()
    {
        // `posted` holds the lines that should go out, joined together; the test splits it again.
        // Lines missing from it are expected to be ignored without holding up the others.
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QByteArray>("posted");

        const QByteArray a = cacheLineFor(QStringLiteral("a"));
        const QByteArray b = cacheLineFor(QStringLiteral("b"));
        const QByteArray atCap = lineOfLength(googleAnalytics::MaxCacheLineBytes, 'c');
        // There is no usable line here, yet the replay must still start, post nothing and remove
        // the file.
        QTest::newRow("8 MiB without a line end") << QByteArray(8 << 20, 'x') << QByteArray();
        QTest::newRow("6 MiB of one line, then good lines")
            << QByteArray(6 << 20, 'x') + '\n' + a + b << a + b;
        QTest::newRow("an over-long line between good ones") << a + QByteArray(5000, 'y') + '\n' + b << a + b;
        QTest::newRow("a line at the cap kept, one byte longer left out")
            << atCap + lineOfLength(googleAnalytics::MaxCacheLineBytes + 1, 'd') + a << atCap + a;
        QTest::newRow("1,500 lines") << numberedLines(0, 1500) << numberedLines(500, 1500);
        // A line of blanks counts as empty and is skipped. The last line lacks its line end in the
        // file but is posted with one.
        QTest::newRow("blank lines, last line without its end") << a + "\n  \n" + b.left(b.size() - 1) << a + b;
        // The carriage return is dropped, so the line is posted as if it had been written with a
        // plain line end.
        QTest::newRow("line ends written as text elsewhere") << a.left(a.size() - 1) + "\r\n" + b << a + b;
    }

    void hostileCacheFileRead()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QByteArray, posted);

        m_server->route("POST", "/collect", Response::ok());
        QVERIFY(writeCache(contents));
        auto sender = makeSender();
        QVERIFY(sender->replayCacheFile());
        QVERIFY(settle(*sender));

        const QList<QByteArray> expected = splitKeepingEnds(posted);
        QCOMPARE(sender->replayedCount, expected.size());
        QList<QByteArray> bodies;
        for (const auto& request : m_server->requests())
            bodies.append(request.body);
        // Requests on several connections may arrive out of order, so both sides are sorted. This
        // still checks the number of copies of each line.
        QList<QByteArray> sortedExpected = expected;
        std::sort(bodies.begin(), bodies.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        QCOMPARE(bodies, sortedExpected);
        // Everything taken was confirmed; what was left out goes with the file.
        QVERIFY(!QFile::exists(cachePath()));
        QVERIFY(sender->cacheFileRewrites() <= 1);
    }

    // The box shows the choice in force when the dialog is shown: unticked until the
    // user consents, so an Ok as it stands refuses.
    void consentChoiceStored_data()
    {
        // `toggle` clicks the box once before the dialog is closed in the way `close` names. An
        // invalid QVariant in a stored column means that the key is absent.
        QTest::addColumn<bool>("toggle");
        QTest::addColumn<QString>("close");
        QTest::addColumn<QVariant>("storedBefore");
        QTest::addColumn<bool>("enabledBefore");
        QTest::addColumn<bool>("enabledAfter");
        QTest::addColumn<QVariant>("storedAfter");

        QTest::newRow("first start, Ok as it stands") << false << "ok" << QVariant() << false << false << QVariant("0");
        QTest::newRow("first start, box ticked, Ok") << true << "ok" << QVariant() << false << true << QVariant("1");
        QTest::newRow("Ok, box unchecked") << true << "ok" << QVariant("1") << true << false << QVariant("0");
        QTest::newRow("refusal stored, Ok as it stands") << false << "ok" << QVariant("0") << false << false << QVariant("0");
        // Only Ok takes over the state of the box. With Escape the changed tick is dropped, and
        // both the flag and the stored value stay as they were.
        QTest::newRow("Escape keeps consent") << true << "escape" << QVariant("1") << true << true << QVariant("1");
        // Closing without an answer stores nothing, so the settings still show that no choice was
        // made; an Ok with the box unticked stores "0".
        QTest::newRow("closed at first start") << true << "close" << QVariant() << false << false << QVariant();
    }

    void consentChoiceStored()
    {
        QFETCH(bool, toggle);
        QFETCH(QString, close);
        QFETCH(QVariant, storedBefore);
        QFETCH(bool, enabledBefore);
        QFETCH(bool, enabledAfter);
        QFETCH(QVariant, storedAfter);

        setAnalyticsSetting(QStringLiteral("EnableAnalytics"), storedBefore);
        QWidget window;
        window.show();
        analyticsacceptDialog dialog(&window);
        // Set before show(), because the box takes its state from this flag when the dialog
        // appears.
        dialog.enabled = enabledBefore;
        auto* box = dialog.findChild<QCheckBox*>(QStringLiteral("analyticscheckBox"));
        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("analyticsapplyButton"));
        QVERIFY(box && ok);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(box->isChecked(), enabledBefore);
        if (toggle)
            QTest::mouseClick(box, Qt::LeftButton);

        if (close == QLatin1String("ok"))
            QTest::mouseClick(ok, Qt::LeftButton);
        else if (close == QLatin1String("escape"))
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 60000);

        QCOMPARE(dialog.enabled, enabledAfter);
        QCOMPARE(analyticsSetting(QStringLiteral("EnableAnalytics")), storedAfter);
        // Starts as the opposite of the expected value, so the comparison below can succeed only
        // if loadEnableAnalytics() really wrote to it.
        bool loaded = !enabledAfter;
        QCOMPARE(loadEnableAnalytics(loaded), storedAfter.isValid());
        if (storedAfter.isValid())
            QCOMPARE(loaded, enabledAfter);

        // Shown again, the box shows the choice in force, not a tick left unconfirmed.
        dialog.show();
        QCOMPARE(box->isChecked(), enabledAfter);
    }

    // "0", "false" in either case and empty text count as refusal, and other text as consent.
    // These are the rules by which QVariant turns a string into a bool.
    void storedConsentRead_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("value");
        QTest::newRow("1") << QVariant("1") << true << true;
        QTest::newRow("0") << QVariant("0") << true << false;
        QTest::newRow("false") << QVariant("false") << true << false;
        QTest::newRow("FALSE") << QVariant("FALSE") << true << false;
        QTest::newRow("empty") << QVariant("") << true << false;
        QTest::newRow("other text") << QVariant("yes") << true << true;
        QTest::newRow("absent, flag kept set") << QVariant() << false << true;
        QTest::newRow("absent, flag kept clear") << QVariant() << false << false;
    }

    void storedConsentRead()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, exists);
        QFETCH(bool, value);
        setAnalyticsSetting(QStringLiteral("EnableAnalytics"), stored);
        // When nothing is stored the flag must come back as it went in.
        bool enabled = exists ? !value : value;
        // The return value says whether a choice is stored, and the value itself comes back
        // through the argument.
        QCOMPARE(loadEnableAnalytics(enabled), exists);
        QCOMPARE(enabled, value);
    }

    void consentDialogForm()
    {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        analyticsacceptDialog dialog(&window);
        QCOMPARE(dialog.objectName(), QStringLiteral("analyticsacceptDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Vantrel Diagnostics"));
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);
        QCOMPARE(dialog.size(), QSize(444, 154));
        QVERIFY(!dialog.enabled);

        // Passes the label's rich text through a QTextDocument, so the wording is compared without
        // its markup. A missing label gives empty text and fails the comparison instead of being
        // dereferenced.
        auto plain = [&](const char* name) {
            auto* label = dialog.findChild<QLabel*>(QLatin1String(name));
            QTextDocument document;
            document.setHtml(label ? label->text() : QString());
            return document.toPlainText();
        };
        QCOMPARE(plain("pairingWarningLabel"),
                 QStringLiteral("Help Vantrel improve its products and services by automatically sending anonymous "
                                "diagnostic and usage data. Diagnostic data may include system and location "
                                "information."));
        QCOMPARE(plain("pairingWarningLabel_2"), QStringLiteral("About Diagnostics & Privacy"));
        QCOMPARE(dialog.findChild<QPushButton*>(QStringLiteral("analyticsapplyButton"))->text(), QStringLiteral("Ok"));
        QCOMPARE(dialog.findChild<QCheckBox*>(QStringLiteral("analyticscheckBox"))->text(),
                 QStringLiteral("Automatically Send"));
        QVERIFY(!dialog.findChild<QCheckBox*>(QStringLiteral("analyticscheckBox"))->isChecked());

        // Shown without blocking, it is modal over its window only.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(QApplication::activeModalWidget(), &dialog);

        // The privacy link goes to the desktop's browser, not the label.
        auto* link = dialog.findChild<QLabel*>(QStringLiteral("pairingWarningLabel_2"));
        // With this off, the label emits linkActivated and leaves the opening of the link to the
        // program, which is the path tested below.
        QVERIFY(!link->openExternalLinks());
        const QRegularExpressionMatch href = QRegularExpression(QStringLiteral("href=\"([^\"]+)\"")).match(link->text());
        QVERIFY(href.hasMatch());
        UrlRecorder recorder;
        // Both schemes are caught, so a plain http link would be recorded and then fail the scheme
        // check without starting a browser.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        emit link->linkActivated(href.captured(1));
        // The handlers are removed before any comparison, since a failing one returns from the
        // test at once and would leave them pointing at a destroyed recorder.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        // Comparing the whole list also shows that the link was opened exactly once.
        QCOMPARE(recorder.urls, QList<QUrl>{QUrl(href.captured(1))});
        QCOMPARE(recorder.urls.first().scheme(), QStringLiteral("https"));
    }
};

QTEST_MAIN(tst_analytics)
#include "tst_analytics.moc"
