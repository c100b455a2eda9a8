// The TCP command port of the window: frames from clients of a server the test opens
// on the loopback address, carried out by the real worker on a simulated unit, and
// the bytes each client gets back.

#include "windowharness.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace sim;

namespace {

constexpr quint32 SecondGenTx = 951u * 100000u + 5;
const QByteArray Greeting = QByteArrayLiteral("127.0.0.1 connected to server!\n");
const QByteArray Hello = QByteArray::fromHex("060000001001");
const QByteArray HelloAnswer = QByteArray::fromHex("100100");

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// A frame with its length word in front of `body` (the class byte onwards).
QByteArray framed(const QByteArray& body)
{
    const quint32 n = quint32(body.size()) + 4;
    QByteArray frame;
    for (int shift = 0; shift < 32; shift += 8)
        frame.append(char((n >> shift) & 0xFF));
    return frame + body;
}

// Debug lines, so a test can wait for the window to have read a piece.
QStringList* debugLines = nullptr;
QtMessageHandler previousHandler = nullptr;
void captureDebug(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (debugLines)
        debugLines->append(text);
    previousHandler(type, context, text);
}

// The window on a unit (or none), its port on a server of the test's own.
struct Port
{
    explicit Port(bool withUnit = true)
    {
        if (withUnit)
            unit = h.bus.addController(SecondGenTx);
    }
    ~Port()
    {
        clientSockets.clear();
        // The window goes before the server that holds its sockets.
        h.window.reset();
    }

    void start()
    {
        h.start();
        QObject::connect(h.window->worker(), &PyloCommsThread::sendCmdResponse, &context,
                         [this](QPointer<QTcpSocket>, QByteArray) { ++answers; });
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("no loopback port");
        h.window->useTcpServer(&server);
        if (unit && !h.waitFor([&] { return h.statusLog().contains("Connection Status - Connected to Vantrel device"); }))
            qFatal("the unit never connected");
    }

    // A connected client whose greeting has been read.
    QTcpSocket* connectClient()
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!h.waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState
                                    && socket->bytesAvailable() >= Greeting.size(); }))
            qFatal("no greeting");
        received[socket.get()] = socket->readAll();
        clientSockets.push_back(std::move(socket));
        return clientSockets.back().get();
    }

    // Writes the bytes whole into the connection before the window can read any.
    static void send(QTcpSocket* client, const QByteArray& bytes)
    {
        client->write(bytes);
        while (client->bytesToWrite() > 0)
            client->waitForBytesWritten(1000);
    }

    // Sends `frame` and returns what the client got for it: when the worker answers,
    // once its answer is written; otherwise once `expected` bytes came. A hello sent
    // after it shows nothing else was on the way.
    QByteArray ask(QTcpSocket* client, const QByteArray& frame, bool worker, int expected)
    {
        const int before = answers;
        send(client, frame);
        if (worker && !h.waitFor([&] { return answers > before; }))
            return "no worker answer";
        if (!h.waitFor([&] { return client->bytesAvailable() >= expected; }))
            return "no answer: " + client->readAll().toHex(' ');
        const int afterFrame = answers;
        send(client, Hello);
        if (!h.waitFor([&] { return answers > afterFrame && client->bytesAvailable() >= expected + 3; }))
            return "no hello answer";
        QByteArray got = client->readAll();
        if (!got.endsWith(HelloAnswer))
            return "hello answer missing: " + got.toHex(' ');
        got.chop(HelloAnswer.size());
        return got;
    }

    QTcpServer server;
    WindowHarness h;
    SimUnit* unit = nullptr;
    QObject context;
    int answers = 0;  // the worker's answers, counted after the window took each
    std::vector<std::unique_ptr<QTcpSocket>> clientSockets;
    QMap<QTcpSocket*, QByteArray> received;
};

} // namespace

class TestTcpPort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void framesAreAnsweredByteForByte_data();
    void framesAreAnsweredByteForByte();
    void longFramesReachTheWorkerCut_data();
    void longFramesReachTheWorkerCut();
    void splitFrameIsNotReassembled();
    void secondClientIsAnnouncedToBoth();
    void requestWithoutUnitGetsItsFailureText_data();
    void requestWithoutUnitGetsItsFailureText();
    void clientGoneBeforeItsAnswer();
    void productWindowListensNowhere();

private:
    QStringList m_debug;
};

void TestTcpPort::initTestCase()
{
    debugLines = &m_debug;
    previousHandler = qInstallMessageHandler(captureDebug);
    QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
}

void TestTcpPort::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    debugLines = nullptr;
}

void TestTcpPort::framesAreAnsweredByteForByte_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("worker");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("debug");

    QTest::newRow("class byte only") << hex("0500000010") << false << QByteArray("Failed PyloManager Protocol\n")
                                     << "Protocol error: Failed PyloManager protocol";
    QTest::newRow("hello") << hex("060000001001") << true << hex("100100") << QString();
    QTest::newRow("hello, other byte") << hex("060000001002") << true << QByteArray() << QString();
    QTest::newRow("ping") << hex("07000000110000") << true << hex("110000") << QString();
    QTest::newRow("controller command with payload") << hex("0900000011730001 02") << true << hex("11730000")
                                                     << QString();
    // No link library is bound, so the library's own calls fail.
    QTest::newRow("library read") << hex("07000000125d00") << true << QByteArray("Error Executing cmd") << QString();
    QTest::newRow("library write") << hex("07000000125d80") << true << QByteArray("Error Executing cmd") << QString();
    QTest::newRow("unknown class") << hex("07000000130000") << false << QByteArray("Failed PyloManager Protocol\n")
                                   << "Protocol error: Failed PyloManager protocol";
    QTest::newRow("length 4") << hex("04000000") << false << QByteArray("Failed size of data check\n")
                              << "Protocol error: Failed size of data check";
    QTest::newRow("length 1000000") << hex("40420f00") << false << QByteArray("Failed size of data check\n")
                                    << "Protocol error: Failed size of data check";
    QTest::newRow("three bytes") << hex("060000") << false << QByteArray("Failed to get first 4 bytes\n")
                                 << "Protocol error: Failed to get first 4 bytes";
}

void TestTcpPort::framesAreAnsweredByteForByte()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, worker);
    QFETCH(QByteArray, answer);
    QFETCH(QString, debug);

    Port port;
    port.start();
    QTcpSocket* client = port.connectClient();
    m_debug.clear();
    QCOMPARE(port.ask(client, frame, worker, answer.size()).toHex(' '), answer.toHex(' '));
    if (!debug.isEmpty()) {
        const QStringList lines = m_debug.filter(debug);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("Client (id="), qPrintable(lines.first()));
    }
    if (frame.mid(4, 1) == hex("11"))
        QVERIFY(port.unit->commands().contains(quint8(frame.at(5))));
    // The connection stays open after every answer.
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void TestTcpPort::longFramesReachTheWorkerCut_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("200 bytes") << 200;
    // Its length less the word would wrap to 0 in 16 bits.
    QTest::newRow("65540 bytes") << 65540;
}

void TestTcpPort::longFramesReachTheWorkerCut()
{
    QFETCH(int, size);

    Port port;
    port.start();
    QTcpSocket* client = port.connectClient();
    // Command 115 keeps what it received.
    QByteArray body = hex("117300");
    for (int i = 0; body.size() < size - 4; ++i)
        body.append(char(i & 0xFF));
    const QByteArray frame = framed(body);
    QCOMPARE(frame.size(), size);

    QCOMPARE(port.ask(client, frame, true, 4).toHex(' '), hex("11730000").toHex(' '));
    // 128 bytes reach the worker: class, command, the unused byte and 125 of payload.
    const QList<QByteArray> got = port.unit->state().registrationInfoReceived;
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().toHex(' '), frame.mid(7, 125).toHex(' '));
}

void TestTcpPort::splitFrameIsNotReassembled()
{
    Port port;
    port.start();
    QTcpSocket* client = port.connectClient();
    m_debug.clear();

    // The length word alone: the window finds nothing after it and keeps nothing.
    Port::send(client, hex("07000000"));
    QVERIFY(port.h.waitFor([&] { return m_debug.contains("Detected closed connection with Client"); }));
    // The rest is read as a frame of its own.
    QCOMPARE(port.ask(client, hex("110000"), false, 28).toHex(' '),
             QByteArray("Failed to get first 4 bytes\n").toHex(' '));
    QCOMPARE(port.answers, 1);  // the hello only
}

void TestTcpPort::secondClientIsAnnouncedToBoth()
{
    Port port;
    port.start();
    QTcpSocket* first = port.connectClient();
    QCOMPARE(port.received.value(first), Greeting);
    QTcpSocket* second = port.connectClient();
    QCOMPARE(port.received.value(second), Greeting);
    QVERIFY(port.h.waitFor([&] { return first->bytesAvailable() >= Greeting.size(); }));
    QCOMPARE(first->readAll(), Greeting);

    // Each answer goes to its own client only.
    QCOMPARE(port.ask(second, hex("07000000110000"), true, 3).toHex(' '), hex("110000").toHex(' '));
    QCOMPARE(port.ask(first, hex("060000001002"), true, 0).toHex(' '), QByteArray());
}

void TestTcpPort::requestWithoutUnitGetsItsFailureText_data()
{
    QTest::addColumn<bool>("everPlugged");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("unplugged: controller command") << true << hex("07000000110000")
                                                   << QByteArray("Error Executing cmd\n");
    QTest::newRow("unplugged: library command") << true << hex("07000000125d00") << QByteArray("Error Executing cmd");
    QTest::newRow("no unit: controller command") << false << hex("07000000110000")
                                                 << QByteArray("Error Executing cmd\n");
    QTest::newRow("no unit: hello") << false << hex("060000001001") << hex("100100");
}

void TestTcpPort::requestWithoutUnitGetsItsFailureText()
{
    QFETCH(bool, everPlugged);
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, answer);

    Port port(everPlugged);
    port.start();
    if (port.unit) {
        port.unit->unplug();
        QVERIFY(port.h.waitFor([&] { return !port.h.window->worker()->isConnected(); }));
    }
    QTcpSocket* client = port.connectClient();
    const int boxesBefore = port.h.answerer.boxes.size();
    QCOMPARE(port.ask(client, frame, true, answer.size()).toHex(' '), answer.toHex(' '));
    QCOMPARE(port.h.answerer.boxes.size(), boxesBefore);
    QVERIFY(!port.h.statusLog().contains("Error Executing"));
}

void TestTcpPort::clientGoneBeforeItsAnswer()
{
    Port port;
    port.start();
    // The unit keeps quiet, so the answer comes only when the worker gives up.
    CommandRule quiet;
    quiet.kind = CommandRule::Silence;
    quiet.times = 1;
    port.unit->script(0xC8, quiet);
    QTcpSocket* client = port.connectClient();
    QPointer<QTcpSocket> serverSide = port.server.findChild<QTcpSocket*>();
    QVERIFY(serverSide);

    const int before = port.answers;
    Port::send(client, hex("07000000" "11c800"));
    QVERIFY(port.h.waitFor([&] { return port.unit->commands().contains(0xC8); }));
    client->abort();
    // The window lets go of the socket and deletes it.
    QVERIFY(port.h.waitFor([&] { return serverSide.isNull(); }));
    QCOMPARE(port.answers, before);
    QVERIFY(port.h.waitFor([&] { return port.answers > before; }));

    // The port still serves the next client.
    QTcpSocket* next = port.connectClient();
    QCOMPARE(port.ask(next, hex("060000001002"), true, 0).toHex(' '), QByteArray());
}

void TestTcpPort::productWindowListensNowhere()
{
    WindowHarness h;
    h.bus.addController(SecondGenTx);
    h.start();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Connected to Vantrel device"); }));
    QVERIFY(h.window->findChildren<QTcpServer*>().isEmpty());
    for (QObject* top : QCoreApplication::instance()->children())
        QVERIFY(!qobject_cast<QTcpServer*>(top));
}

QTEST_MAIN(TestTcpPort)
#include "tst_tcpport.moc"
