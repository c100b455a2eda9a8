// The update check and package download against a real HTTP server on 127.0.0.1,
// each stage failing in turn: refused, closed, stalled, cut short, a wrong body, a
// package that does not open. Every case tells the user, keeps the cached package
// and the package loaded from it, and the next check goes through.

#include "appsettings.h"
#include "downloadmanager.h"
#include "firmwarepackage.h"
#include "testhttpserver.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProgressDialog>
#include <QSettings>
#include <QtTest>

using Response = TestHttpServer::Response;

namespace {

constexpr quint32 Corvid4kTx = 2521u * 100000u + 42;
// Short, so a stall ends soon. Set only for the request that stalls: on a loaded
// machine a good local answer can be as slow to start.
constexpr int InactivityLimitMs = 1500;

void setInactivityLimit(int ms)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    if (ms > 0)
        settings.setValue(QStringLiteral("Settings/DownloadInactivityTimeoutMs"), ms);
    else
        settings.remove(QStringLiteral("Settings/DownloadInactivityTimeoutMs"));
}

enum Stage { Index, Redirect, Package };
enum Fault { Refused, NoServer, ClosedAtOnce, Stalled, CutShort, WrongBody, DoesNotOpen, OverCap };

const char* stageName(Stage s)
{
    static const char* names[] = {"update index", "redirect", "package"};
    return names[s];
}

const char* faultName(Fault f)
{
    static const char* names[] = {"refused", "no server", "closed at once", "stalled", "cut short", "wrong body",
                                  "does not open", "over its cap"};
    return names[f];
}

QByteArray makePackage(const QByteArray& version)
{
    const QByteArray json = R"({"packagetype":"upgrade","packageversion":")" + version
        + R"(","packagedescription":"Release notes )" + version + R"(",)"
        + R"("2521":{"@-Z":{"xmega":{"version":"1.7","filename":"xmega.bin"},)"
        + R"("fpga":{"version":"2.3.0","filename":"fpga.bin"}}}})";
    QList<PackageRecord> records;
    records.append({1, QStringLiteral("packageinfo.json"), json});
    records.append({2, QStringLiteral("xmega.bin"), QByteArray(300, char(0x5A))});
    records.append({3, QStringLiteral("fpga.bin"), QByteArray(1000, char(0x33))});
    QByteArray out;
    if (!buildFirmwarePackage(QStringLiteral("mulbero"), records, out, 1, 1))
        qFatal("package not built");
    return out;
}

// A package whose one record's checksum is a bit off.
QByteArray damagedPackage()
{
    QByteArray stream;
    appendPackageRecord(stream, {1, QStringLiteral("packageinfo.json"), QByteArray(R"({"packagetype":"upgrade"})")});
    stream[stream.size() - 1] = char(stream.at(stream.size() - 1) ^ 0x01);
    QByteArray packed;
    compressPayload(stream, packed);
    AesCipher aes;
    QByteArray body;
    if (!aes.init(QByteArrayLiteral("mulbero"), nullptr, 1) || !aes.encrypt(packed, body))
        qFatal("package not built");
    return QByteArrayLiteral("VQFP\x01\x01") + body;
}

QByteArray indexFor(const QByteArray& packageUrl, const QByteArray& version = "2.0.1")
{
    return R"({"vireo":{"firmware":{"latest":{"version":")" + version + R"(","url":")" + packageUrl + R"("}}}})";
}

// A good index padded past the index cap: read whole, it would lead on.
QByteArray overCapIndex(const QByteArray& index)
{
    return index.left(index.size() - 1) + QByteArray(int(kMaxUpdateIndexBytes), ' ') + '}';
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QProgressDialog* statusDialog(updatesdialog* window)
{
    for (QProgressDialog* dialog : window->findChildren<QProgressDialog*>()) {
        if (dialog->windowTitle() == QLatin1String("Status"))
            return dialog;
    }
    return nullptr;
}

// The addresses the downloader asked for, one for each reply it got back, however often
// Qt's HTTP layer put the request on the wire.
class AskedFor : public QObject
{
public:
    explicit AskedFor(const QObject* downloader)
        : m_downloader(downloader)
    {
        for (QNetworkAccessManager* manager : downloader->findChildren<QNetworkAccessManager*>())
            watch(manager);
        // The downloader makes its network manager for a download and lets it go after.
        qApp->installEventFilter(this);
    }

    QList<QUrl> urls;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_downloader && event->type() == QEvent::ChildAdded) {
            // Still being made; looked at once made, which is before a reply of its can
            // have finished: a reply finishes through the event queue too.
            const QPointer<QObject> child = static_cast<QChildEvent*>(event)->child();
            QMetaObject::invokeMethod(
                this, [this, child] { watch(qobject_cast<QNetworkAccessManager*>(child.data())); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    void watch(QNetworkAccessManager* manager)
    {
        if (manager)
            connect(manager, &QNetworkAccessManager::finished, this,
                    [this](QNetworkReply* reply) { urls.append(reply->request().url()); });
    }

    const QObject* m_downloader;
};

bool sameRequest(const TestHttpServer::Request& a, const TestHttpServer::Request& b)
{
    return a.method == b.method && a.target == b.target && a.headers == b.headers && a.body == b.body;
}

const char* const FailedDownload = "Failed to download firmware file";
const char* const FailedExtract = "Error - Failed to extract firmware file!";

} // namespace

Q_DECLARE_METATYPE(Stage)
Q_DECLARE_METATYPE(Fault)

class TestFaultMatrixNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void stageFails_data();
    void stageFails();
    void hostileIndexAtStartUp_data();
    void hostileIndexAtStartUp();
};

void TestFaultMatrixNetwork::stageFails_data()
{
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("message");

    for (Stage stage : {Index, Redirect, Package}) {
        for (Fault fault : {Refused, NoServer, ClosedAtOnce, Stalled, CutShort, WrongBody, DoesNotOpen, OverCap}) {
            if ((fault == DoesNotOpen && stage != Package) || (fault == NoServer && stage == Index))
                continue;
            // A package past its cap is hundreds of MiB: the downloader's own test covers it.
            if (fault == OverCap && stage != Index)
                continue;
            // What reaches the package loader is a body that fails there.
            const bool loaded = stage != Index && (fault == WrongBody || fault == DoesNotOpen);
            QTest::addRow("%s %s", stageName(stage), faultName(fault))
                << stage << fault << QString::fromLatin1(loaded ? FailedExtract : FailedDownload);
        }
    }
}

void TestFaultMatrixNetwork::stageFails()
{
    QFETCH(Stage, stage);
    QFETCH(Fault, fault);
    QFETCH(QString, message);

    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray earlier = makePackage("1.9.0");
    const QByteArray latest = makePackage("2.0.1");
    const QByteArray index = indexFor(server.url("/get/fw").toEncoded());
    const QByteArray paths[] = {"/json/", "/get/fw", "/files/Pylo-4k_fw.bin"};
    const QUrl urls[] = {QUrl(server.url("/json/").toString() + "?v=2"), server.url("/get/fw"),
                         server.url("/files/Pylo-4k_fw.bin")};
    const Response answers[] = {Response::ok(index), Response::redirect(urls[Package].toEncoded()),
                                Response::ok(latest, "application/octet-stream")};
    const auto serveAll = [&] {
        for (int s = Index; s <= Package; ++s)
            server.route("GET", paths[s], answers[s]);
    };
    serveAll();

    WindowHarness h;
    const QString cache = packageCacheFilePath(DM_FIRMWARE_4K);
    QVERIFY(writeFile(cache, earlier));
    h.bus.addController(Corvid4kTx);
    h.start(server.url("/json/").toString() + "?v=2");
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->fwVerLabel->text() == QLatin1String("1.9.0"); }));
    QVERIFY(h.waitFor([&] { return h.window->downloads().getStatus() != DM_DOWNLOADING; }));
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text().startsWith("252100042"); }));
    QCOMPARE(ui->s1_modelComboBox->currentIndex(), 0);  // the 4K package

    // The stage under test fails; the ones before it answer.
    const QByteArray good = stage == Index ? index : stage == Package ? latest : QByteArray("moved");
    Response bad;
    // A closed local port: the address the stage before hands on leads nowhere.
    const QByteArray nowhere = "http://127.0.0.1:1" + QByteArray(paths[stage]);
    switch (fault) {
    case NoServer: bad = stage == Redirect ? Response::ok(indexFor(nowhere)) : Response::redirect(nowhere); break;
    case Refused: bad = Response::withStatus(503, "<html>busy</html>"); break;
    case ClosedAtOnce: bad = Response::closeAtOnce(); break;
    case Stalled: bad = Response::stall(good); break;
    case CutShort: bad = Response::truncated(good); break;
    case WrongBody: bad = Response::ok("<html>a page, not what was asked for</html>", "text/html"); break;
    case DoesNotOpen: bad = Response::ok(damagedPackage(), "application/octet-stream"); break;
    case OverCap: bad = Response::chunked(overCapIndex(good), 64 * 1024); break;
    }
    server.route("GET", paths[fault == NoServer ? stage - 1 : stage], bad);
    if (fault == Stalled && stage == Index) {
        setInactivityLimit(InactivityLimitMs);
    } else if (fault == Stalled) {
        // The limit is read for each request: set as the stage before is asked for, it
        // holds from the next one on.
        server.route("GET", paths[stage - 1], [answer = answers[stage - 1]](const TestHttpServer::Request&) {
            setInactivityLimit(InactivityLimitMs);
            return answer;
        });
    }
    server.clearRequests();
    h.answerer.boxes.clear();
    AskedFor asked(&h.window->downloads());

    ui->s1_checkUpdatesBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().text, message);
    // The program asked for each stage up to the failing one once, in order, and for
    // nothing after it.
    QList<QUrl> stages;
    QList<QByteArray> served;
    for (int s = Index; s <= stage; ++s) {
        stages.append(fault == NoServer && s == stage ? QUrl(QString::fromLatin1(nowhere)) : urls[s]);
        if (!(fault == NoServer && s == stage))
            served.append(paths[s]);
    }
    QCOMPARE(asked.urls, stages);
    // The server saw the same, but for Qt's own sending again of a request whose
    // connection closed without a byte of answer: the same request, on a new connection,
    // right after. A request that is to stall may run out of time before a loaded
    // machine has passed it to the server.
    if (fault == Stalled && server.requests().size() == served.size() - 1)
        served.removeLast();
    const QList<TestHttpServer::Request> requests = server.requests();
    QList<QByteArray> seen;
    for (int i = 0; i < requests.size(); ++i) {
        const bool resent = fault == ClosedAtOnce && i > 0 && requests.at(i).path == paths[stage]
            && sameRequest(requests.at(i - 1), requests.at(i))
            && requests.at(i - 1).connection != requests.at(i).connection;
        if (!resent)
            seen.append(requests.at(i).path);
    }
    QCOMPARE(seen, served);
    QProgressDialog* dialog = statusDialog(h.window.get());
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(h.window->downloads().getStatus() == DM_DOWNLOADING, false);
    // The package before stays, in the window and in the cache.
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("1.9.0"));
    QCOMPARE(readFile(cache), earlier);
    QCOMPARE(h.answerer.boxes.size(), 1);

    // The next check finds everything answering, and asks for each stage once.
    setInactivityLimit(0);
    serveAll();
    h.answerer.boxes.clear();
    asked.urls.clear();
    ui->s1_checkUpdatesBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully loaded firmware file."));
    QCOMPARE(asked.urls, (QList<QUrl>{urls[Index], urls[Redirect], urls[Package]}));
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
    QCOMPARE(readFile(cache), latest);
}

void TestFaultMatrixNetwork::hostileIndexAtStartUp_data()
{
    QTest::addColumn<bool>("announced");

    QTest::newRow("length announced") << true;
    QTest::newRow("chunked") << false;
}

// The silent check at start-up, fed an index past its cap that names a newer program:
// it ends without a word or a button, and the window goes on to a firmware check.
void TestFaultMatrixNetwork::hostileIndexAtStartUp()
{
    QFETCH(bool, announced);

    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray hostile = overCapIndex(
        R"({"vireo":{"vireo-manager-win":{"latest":{"version":"99.0.0","url":"http://127.0.0.1/setup.exe"}}}})");
    server.route("GET", "/json/",
                 announced ? Response::ok(hostile, "application/json") : Response::chunked(hostile, 64 * 1024));

    WindowHarness h;
    h.bus.addController(Corvid4kTx);
    h.start(server.url("/json/").toString() + "?v=2");
    QVERIFY(h.waitFor([&] { return server.requestCount() == 1; }));
    QVERIFY(h.waitFor([&] { return h.window->downloads().getStatus() != DM_DOWNLOADING; }));
    QCOMPARE(h.window->downloads().getStatus(), int(DM_FAILED));
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(!ui->pyloManageUpdateBtn->isVisibleTo(h.window.get()));
    QVERIFY(!h.statusLog().contains("Download Status"));
    QVERIFY(h.answerer.boxes.isEmpty());

    // The window goes on: the user's check finds a good index and package.
    const QByteArray latest = makePackage("2.0.1");
    server.route("GET", "/json/", Response::ok(indexFor(server.url("/get/fw").toEncoded())));
    server.route("GET", "/get/fw", Response::ok(latest, "application/octet-stream"));
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text().startsWith("252100042"); }));
    ui->s1_checkUpdatesBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully loaded firmware file."));
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
}

QTEST_MAIN(TestFaultMatrixNetwork)
#include "tst_faultmatrix_network.moc"
