#include "linkloop.h"

#include "businesslogicrepository.h"
#include "firmwareupgradeapi.h"
#include "libraryevents.h"
#include "mrnbuilder.h"

#include <QtTest>

#include <atomic>
#include <cstring>

using linkloop::LinkLoop;
using linkloop::LogCapture;
using sim::ChipRule;

namespace {

const QString kMismatch = QStringLiteral("SendCommand: response command not match");

uint16_t commandOf(const QByteArray& packet)
{
    return uint16_t(uint8_t(packet.at(1)) | uint8_t(packet.at(2)) << 8);
}

ChipRule rule(ChipRule::Kind kind, int times, int command = -1, int code = 1)
{
    ChipRule r;
    r.kind = kind;
    r.times = times;
    r.command = command;
    r.code = code;
    return r;
}

QByteArray bytesOf(const uint8_t* data, uint32_t length)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(length));
}

// Hands what the chip sends to the worker one answer per wait: the k-th packet goes
// on once the worker has logged k mismatches, so no answer replaces an unread one.
// A packet kept back so is not on its way: the worker's pause runs out meanwhile.
class Pacer
{
public:
    explicit Pacer(LinkLoop& loop) : m_loop(loop)
    {
        loop.setHeld([this] {
            const int awaited = m_awaited.load();
            return awaited > 0 && m_loop.log.countStartingWith(kMismatch) < awaited;
        });
    }
    ~Pacer() { m_loop.setHeld(nullptr); }
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // On the reader thread: a wait that gives up shows as a wrong count in the test.
    void receive(const QByteArray& packet)
    {
        if (m_delivered > 0) {
            m_awaited.store(m_delivered);
            m_loop.log.waitForCount(kMismatch, m_delivered);
            m_awaited.store(0);
        }
        ++m_delivered;
        m_loop.app.ReceiveData(reinterpret_cast<const uint8_t*>(packet.constData()),
                               uint32_t(packet.size()));
    }

private:
    LinkLoop& m_loop;
    int m_delivered = 0;
    std::atomic<int> m_awaited{0};
};

// A packet as the chip tells it apart: an application command's id, a bootloader
// packet's command, or a quick-burn packet's index.
struct PacketId
{
    enum Kind { Command, Bootloader, QuickBurn };
    Kind kind = Command;
    int number = 0;

    bool operator==(const PacketId& other) const
    {
        return kind == other.kind && number == other.number;
    }
};

PacketId idOf(const QByteArray& packet)
{
    const auto le16 = [&packet](int at) {
        return int(uint8_t(packet.at(at)) | uint8_t(packet.at(at + 1)) << 8);
    };
    if (packet.size() >= 12 && uint8_t(packet.at(0)) == 0x02 && uint8_t(packet.at(1)) == 0xA1)
        return {PacketId::Command, le16(10)};
    if (packet.size() == 263 && uint8_t(packet.at(0)) == 0xA1 && uint8_t(packet.at(1)) == 0xA2)
        return {PacketId::QuickBurn, le16(2)};
    return {PacketId::Bootloader, packet.size() >= 3 ? le16(1) : -1};
}

// The chip-side operations over the workers, as the library wires them. The worker is
// told to stop the moment the chip has taken the first packet of `stopAt`: from then
// on every library wait ends at once, as when the window closes mid-exchange.
struct StopLoop : LinkLoop
{
    StopLoop(bool bootloaderMode, PacketId stopAt_)
        : api(&memory, &bootloader, &app, config.LogFlag()),
          repository(&config, &memory, &app, &api, &record),
          stopAt(stopAt_)
    {
        chip.setMode(bootloaderMode ? sim::SimChip::Mode::Bootloader : sim::SimChip::Mode::Application);
        const LibraryWriteRoutine write = config.write;
        config.write = [this, write](const uint8_t* data, uint32_t length, void* user) {
            const int sent = write(data, length, user);
            if (!stopped && idOf(bytesOf(data, length)) == stopAt) {
                stopped = true;
                events.setAbortLatch(true);
            }
            return sent;
        };
    }

    // What the chip was sent from the stop on; the stopping packet comes first.
    QList<PacketId> sentFromStop() const
    {
        QList<PacketId> out;
        bool seen = false;
        for (const QByteArray& packet : written()) {
            const PacketId id = idOf(packet);
            seen = seen || id == stopAt;
            if (seen)
                out << id;
        }
        return out;
    }

    FirmwareUpgradeApi api;
    BusinessLogicRepository repository;
    const PacketId stopAt;
    bool stopped = false;
};

QString describe(const QList<PacketId>& ids)
{
    QStringList out;
    for (const PacketId& id : ids)
        out << QStringLiteral("%1 %2")
                   .arg(id.kind == PacketId::Command        ? "command"
                            : id.kind == PacketId::Bootloader ? "bootloader"
                                                              : "quick burn")
                   .arg(id.number);
    return out.join(QStringLiteral(", "));
}

} // namespace

Q_DECLARE_METATYPE(ChipRule::Kind)
Q_DECLARE_METATYPE(PacketId)

class TestLinkWorkers : public QObject
{
    Q_OBJECT

private slots:
    void commandExchange_data();
    void commandExchange();
    void shortAnswerIsMismatch();
    void refusalTakenOnce_data();
    void refusalTakenOnce();
    void lateStatusNotTaken();
    void starvedReaderInTime_data();
    void starvedReaderInTime();
    void writeDataPackets();
    void badStatusAcknowledged();
    void tooLongUnsent_data();
    void tooLongUnsent();
    void lastCommandRecord();
    void stopDuringBootloaderQuery_data();
    void stopDuringBootloaderQuery();
    void stopWhileLeavingBootloader_data();
    void stopWhileLeavingBootloader();
    void stopDuringUpgrade_data();
    void stopDuringUpgrade();
};

void TestLinkWorkers::commandExchange_data()
{
    QTest::addColumn<ChipRule::Kind>("kind");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("copies");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("mismatches");
    QTest::addColumn<QString>("line");

    QTest::newRow("answered") << ChipRule::Nack << 0 << 0 << 1 << 0 << 0 << QString();
    QTest::newRow("right answer at the third try")
        << ChipRule::StaleToken << 2 << 0 << 3 << 0 << 2 << QString();
    QTest::newRow("ten wrong tokens")
        << ChipRule::StaleToken << 10 << 0 << 10 << 1 << 10 << QString();
    QTest::newRow("read answered write-done")
        << ChipRule::WrongType << 1 << 0 << 1 << 1 << 0
        << QStringLiteral("SendCommand: command type is not COMMAND_TYPE_READ_RESPONSE");
    // Only the error code's low byte travels.
    QTest::newRow("refused") << ChipRule::Nack << 1 << 0x1234 << 1 << 1 << 0
                             << QStringLiteral("SendCommand: got NACK error=52");
    QTest::newRow("silent") << ChipRule::Silence << 1 << 0 << 1 << 3 << 0 << QString();
}

void TestLinkWorkers::commandExchange()
{
    QFETCH(ChipRule::Kind, kind);
    QFETCH(int, times);
    QFETCH(int, code);
    QFETCH(int, copies);
    QFETCH(int, result);
    QFETCH(int, mismatches);
    QFETCH(QString, line);

    LinkLoop loop;
    loop.chip.setMrnVersion(QByteArray::fromHex("01020700"));
    if (times != 0)
        loop.chip.addRule(rule(kind, times, 1002, code));
    // The chip gets the request `copies` times, as from a link that repeats it, and
    // answers each; the worker must wait past the stale answers for its own.
    const LibraryWriteRoutine write = loop.config.write;
    loop.config.write = [&loop, write, copies](const uint8_t* data, uint32_t length, void* user) {
        const int sent = write(data, length, user);
        for (int c = 1; c < copies; ++c)
            loop.chip.receive(bytesOf(data, length));
        return sent;
    };
    Pacer pacer(loop);
    loop.setReceiver([&](const uint8_t* bytes, uint32_t count) { pacer.receive(bytesOf(bytes, count)); });
    LogCapture& log = loop.log;

    QCOMPARE(loop.app.SendSimpleCommand(1002, COMMAND_TYPE_READ, AppBoardWorker::kDefaultTimeoutMs), result);
    QCOMPARE(log.countStartingWith(kMismatch), mismatches);
    if (!line.isEmpty())
        QCOMPARE(log.count(line), 1);
    if (result == 0)
        QCOMPARE(bytesOf(loop.app.Response().Data(), loop.app.Response().DataLength()),
                 QByteArray::fromHex("010207"));
    // One request, whatever came back.
    QCOMPARE(loop.written().size(), 1);
}

// A packet too short to hold a command's header is not an answer, and is never read past.
void TestLinkWorkers::shortAnswerIsMismatch()
{
    LinkLoop loop;
    loop.chip.setMrnVersion(QByteArray::fromHex("01020700"));
    MemoryManager heap;
    const uint8_t three[] = {0xFF, COMMAND_TYPE_READ_RESPONSE, 0};
    ApplicationPacket stub(&heap, APPLICATION_PACKET_COMMAND, 1, 0, three, sizeof three);
    const ByteBuffer* stubBytes = stub.Serialize();
    const QByteArray shortAnswer = bytesOf(stubBytes->Data(), stubBytes->Length());
    Pacer pacer(loop);
    bool first = true;
    loop.setReceiver([&](const uint8_t* bytes, uint32_t count) {
        if (first)
            pacer.receive(shortAnswer);
        first = false;
        pacer.receive(bytesOf(bytes, count));
    });
    LogCapture& log = loop.log;

    QCOMPARE(loop.app.SendSimpleCommand(1002, COMMAND_TYPE_READ, AppBoardWorker::kDefaultTimeoutMs), 0);
    QCOMPARE(log.countStartingWith(kMismatch), 1);
    QCOMPARE(loop.app.Response().DataLength(), 3u);
}

void TestLinkWorkers::refusalTakenOnce_data()
{
    QTest::addColumn<bool>("bootloader");
    QTest::newRow("application command") << false;
    QTest::newRow("bootloader request") << true;
}

// The reader thread delivers each refusal once, carrying its error byte, so a waiter
// never wakes to an acknowledgement in between.
void TestLinkWorkers::refusalTakenOnce()
{
    QFETCH(bool, bootloader);
    // A slower clock: a thousand 4-second acknowledgement waits must not time out on a
    // machine that is busy with other work.
    LinkLoop loop(5.0);
    loop.chip.setMode(bootloader ? sim::SimChip::Mode::Bootloader : sim::SimChip::Mode::Application);
    ChipRule refuse = rule(ChipRule::Nack, -1, -1, 7);
    loop.chip.addRule(refuse);
    MemoryManager heap;

    QMap<int, int> results;
    for (int run = 0; run < 500; ++run) {
        int result;
        if (bootloader) {
            const uint8_t zero = 0;
            ShortWritePacket ping(&heap, 1, &zero, 1);
            result = loop.bootloader.SendPacketAndWaitAck(ping);
        } else {
            result = loop.app.SendSimpleCommand(1002, COMMAND_TYPE_READ, AppBoardWorker::kDefaultTimeoutMs);
        }
        ++results[result];
    }
    QString seen;
    for (auto it = results.cbegin(); it != results.cend(); ++it)
        seen += QStringLiteral("%1 x%2 ").arg(it.key()).arg(it.value());
    QCOMPARE(seen, QStringLiteral("1 x500 "));
}

// A status report nobody took belongs to its own exchange, not to the next one.
void TestLinkWorkers::lateStatusNotTaken()
{
    LinkLoop loop;
    loop.chip.setMode(sim::SimChip::Mode::Bootloader);
    MemoryManager heap;

    const uint8_t started = 3;
    ShortWritePacket upgradeState(&heap, 7, &started, 1);
    QCOMPARE(loop.bootloader.SendPacketAndWaitAck(upgradeState), 0);
    loop.waitIdle();

    // A ping is acknowledged without a status.
    const uint8_t zero = 0;
    ShortWritePacket ping(&heap, 1, &zero, 1);
    QCOMPARE(loop.bootloader.SendPacketAndWaitAck(ping), 0);
    QCOMPARE(loop.bootloader.WaitStatus(), 3);
}

void TestLinkWorkers::starvedReaderInTime_data()
{
    QTest::addColumn<bool>("bootloader");
    QTest::addColumn<double>("speedup");
    QTest::newRow("application command") << false << 20.0;
    QTest::newRow("bootloader request") << true << 20.0;
    QTest::newRow("application command, clock 500 times real time") << false << 500.0;
    QTest::newRow("bootloader request, clock 500 times real time") << true << 500.0;
}

// The chip answers at once, but the reader thread gets no processor before the
// worker's wait has run out: the answer still counts.
void TestLinkWorkers::starvedReaderInTime()
{
    QFETCH(bool, bootloader);
    QFETCH(double, speedup);
    LinkLoop loop(speedup);
    loop.chip.setMode(bootloader ? sim::SimChip::Mode::Bootloader : sim::SimChip::Mode::Application);
    loop.chip.setMrnVersion(QByteArray::fromHex("01020700"));
    std::atomic<bool> ended{false};
    std::atomic<int> handed{0};
    loop.setReceiver([&](const uint8_t* bytes, uint32_t count) {
        // Starved: runs on once the worker is past its time-out, or done.
        while (loop.clock.deliveryWaits() == 0 && !ended.load())
            QThread::yieldCurrentThread();
        handed.fetch_add(1);
        loop.app.ReceiveData(bytes, count);
    });
    MemoryManager heap;

    int result;
    if (bootloader) {
        const uint8_t zero = 0;
        ShortWritePacket ping(&heap, 1, &zero, 1);
        result = loop.bootloader.SendPacketAndWaitAck(ping);
    } else {
        result = loop.app.SendSimpleCommand(1002, COMMAND_TYPE_READ, AppBoardWorker::kDefaultTimeoutMs);
    }
    ended.store(true);
    loop.waitIdle();
    QCOMPARE(result, 0);
    QCOMPARE(handed.load(), 1);
    if (!bootloader)
        QCOMPARE(bytesOf(loop.app.Response().Data(), loop.app.Response().DataLength()),
                 QByteArray::fromHex("010207"));
}

void TestLinkWorkers::writeDataPackets()
{
    LinkLoop loop;
    loop.chip.setMode(sim::SimChip::Mode::Bootloader);
    MemoryManager heap;

    QByteArray image(1024, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + 3);
    uint8_t where[8] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00};  // 0x10000, 1024
    ShortWritePacket configure(&heap, 9, where, sizeof where);
    QCOMPARE(loop.bootloader.SendPacketAndWaitStatus(configure), 0);
    loop.clearWritten();

    ByteBuffer data(&heap, reinterpret_cast<const uint8_t*>(image.constData()), 1024);
    QCOMPARE(loop.bootloader.WriteData(data), 0);

    const QList<QByteArray> sent = loop.written();
    // The write announcement, 18 data packets, then the acknowledgement of the status.
    QCOMPARE(sent.size(), 20);
    QCOMPARE(sent.first(), QByteArray::fromHex("010a0000040000") + sent.first().right(1));
    QByteArray carried;
    for (int s = 1; s <= 18; ++s) {
        const QByteArray& packet = sent.at(s);
        QCOMPARE(int(uint8_t(packet.at(0))), int(BOOTLOADER_PACKET_DATA));
        QCOMPARE(commandOf(packet), uint16_t(10));
        QCOMPARE(int(uint8_t(packet.at(3)) | uint8_t(packet.at(4)) << 8), s);
        const int k = uint8_t(packet.at(5));
        QCOMPARE(k, s < 18 ? 57 : 55);
        QCOMPARE(packet.size(), k + 7);
        carried += packet.mid(6, k);
    }
    QCOMPARE(carried, image);
    QCOMPARE(int(uint8_t(sent.last().at(0))), int(BOOTLOADER_PACKET_ACK));
    QCOMPARE(commandOf(sent.last()), uint16_t(10));
    QCOMPARE(loop.chip.flash(0x10000, 1024), image);
}

void TestLinkWorkers::badStatusAcknowledged()
{
    LinkLoop loop;
    loop.chip.setMode(sim::SimChip::Mode::Bootloader);
    loop.chip.addRule(rule(ChipRule::BadStatus, 1, 7));
    MemoryManager heap;

    const uint8_t started = 1;
    ShortWritePacket upgradeState(&heap, 7, &started, 1);
    QCOMPARE(loop.bootloader.SendPacketAndWaitStatus(upgradeState), 1);
    const QList<QByteArray> sent = loop.written();
    QCOMPARE(sent.size(), 2);
    // The report is acknowledged with its command and sequence 0.
    QCOMPARE(sent.last().left(5), QByteArray::fromHex("1007000000"));
}

void TestLinkWorkers::tooLongUnsent_data()
{
    QTest::addColumn<bool>("cell");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("sent");

    QTest::newRow("a 247-byte command goes out") << false << 247 << true;
    QTest::newRow("a 248-byte command unsent") << false << 248 << false;
    QTest::newRow("a 245-byte cell goes out") << true << 245 << true;
    QTest::newRow("a 246-byte cell unsent") << true << 246 << false;
}

void TestLinkWorkers::tooLongUnsent()
{
    QFETCH(bool, cell);
    QFETCH(int, count);
    QFETCH(bool, sent);

    LinkLoop loop;
    MemoryManager heap;
    const QByteArray bytes(count, '\x5a');
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    int result;
    if (cell) {
        result = loop.app.SetStorageCellbyId(40, data, uint32_t(count));
    } else {
        Command command(&heap, 203, COMMAND_TYPE_WRITE, data, uint32_t(count));
        result = loop.app.SendCommand(command, 8000);
    }
    QCOMPARE(result, sent ? 0 : 1);
    QCOMPARE(loop.written().size(), sent ? 1 : 0);
    if (sent && cell)
        QCOMPARE(loop.chip.cell(40), bytes);
}

void TestLinkWorkers::lastCommandRecord()
{
    LinkLoop loop;
    loop.chip.setMrnVersion(QByteArray::fromHex("01020700"));
    MemoryManager heap;
    const uint8_t version[] = {4, 5, 6, 0};
    Command write(&heap, 1001, COMMAND_TYPE_WRITE, version, sizeof version);
    QCOMPARE(loop.app.SendCommand(write, 8000), 0);
    QCOMPARE(loop.app.SendSimpleCommand(1002, COMMAND_TYPE_READ, 8000), 0);

    LastCommandRecord last;
    QCOMPARE(loop.record.TakeLast(&last), 0);
    QCOMPARE(int(last.commandId), 1002);
    QCOMPARE(QByteArray(last.commandName), QByteArray("CMD_GET_MRN_VERSION"));
    QCOMPARE(last.requestCount, 0);
    QCOMPARE(bytesOf(last.response, uint32_t(last.responseCount)), QByteArray::fromHex("040506"));

    // Taking clears it.
    LastCommandRecord again;
    loop.record.TakeLast(&again);
    QCOMPARE(int(again.commandId), 0);
    QCOMPARE(QByteArray(again.commandName), QByteArray("UNKNOWN"));
    QCOMPARE(again.responseCount, 0);

    // Requests and answers are kept to 64 bytes.
    const QByteArray hundred(100, '\x11');
    loop.record.RecordRequest(97, reinterpret_cast<const uint8_t*>(hundred.constData()), 100);
    loop.record.RecordResponse(reinterpret_cast<const uint8_t*>(hundred.constData()), 100);
    loop.record.SetStage(LastCommandRecord::MacBurnFailed);
    loop.record.TakeLast(&last);
    QCOMPARE(last.requestCount, 64);
    QCOMPARE(last.responseCount, 64);
    QCOMPARE(last.stage, 5);
    QCOMPARE(bytesOf(last.request, 64), hundred.left(64));
}

void TestLinkWorkers::stopDuringBootloaderQuery_data()
{
    QTest::addColumn<bool>("bootloaderMode");
    QTest::newRow("chip in its application") << false;
    QTest::newRow("chip in its bootloader") << true;
}

// A query cut short by a stop is no answer: neither the refusal that means "in the
// bootloader" nor anything else.
void TestLinkWorkers::stopDuringBootloaderQuery()
{
    QFETCH(bool, bootloaderMode);
    StopLoop loop(bootloaderMode, {PacketId::Command, 148});

    bool inBootloader = false;
    int mode = -1;
    const int result = loop.repository.IsBootloader(&inBootloader, &mode);
    QVERIFY2(result != 1, "the aborted wait reads as the chip's refusal");
    QCOMPARE(result, int(EventInterface::WaitAborted));
    QVERIFY(loop.stopped);
    QCOMPARE(inBootloader, false);
    QCOMPARE(mode, -1);
    QCOMPARE(describe(loop.sentFromStop()), QStringLiteral("command 148"));
}

void TestLinkWorkers::stopWhileLeavingBootloader_data()
{
    QTest::addColumn<bool>("bootloaderMode");
    QTest::addColumn<PacketId>("stopAt");

    QTest::newRow("application chip, stop at the query") << false << PacketId{PacketId::Command, 148};
    QTest::newRow("bootloader chip, stop at the query") << true << PacketId{PacketId::Command, 148};
    QTest::newRow("bootloader chip, stop at the boot source") << true << PacketId{PacketId::Bootloader, 6};
    QTest::newRow("bootloader chip, stop at the reboot") << true << PacketId{PacketId::Bootloader, 4};
}

// Leaving the bootloader ends at a stop with the aborted result, and the chip is sent
// nothing after the packet the stop came with.
void TestLinkWorkers::stopWhileLeavingBootloader()
{
    QFETCH(bool, bootloaderMode);
    QFETCH(PacketId, stopAt);
    StopLoop loop(bootloaderMode, stopAt);

    const int result = loop.repository.FirmwareUpgradeWithReader();
    QVERIFY2(result != 1, "the aborted wait reads as the chip's refusal");
    QCOMPARE(result, int(EventInterface::WaitAborted));
    QVERIFY(loop.stopped);
    const QList<PacketId> sent = loop.sentFromStop();
    QCOMPARE(describe(sent), describe({stopAt}));
}

void TestLinkWorkers::stopDuringUpgrade_data()
{
    QTest::addColumn<PacketId>("stopAt");
    QTest::addColumn<bool>("wrongReadBack");   // cell 7 reads back wrong, so 204 is asked

    QTest::newRow("the version invalidated") << PacketId{PacketId::Command, 1001} << false;
    QTest::newRow("the device type asked") << PacketId{PacketId::Command, 122} << false;
    QTest::newRow("quick burn asked about") << PacketId{PacketId::Command, 3001} << false;
    QTest::newRow("the first chunk") << PacketId{PacketId::QuickBurn, 0} << false;
    QTest::newRow("the missing chunks asked for")
        << PacketId{PacketId::QuickBurn, int(QuickBurnPacket::kMissingChunks)} << false;
    QTest::newRow("a cell verified") << PacketId{PacketId::Command, 204} << true;
    QTest::newRow("the chip restarted") << PacketId{PacketId::Command, 255} << false;
}

// Wherever a stop lands in an upgrade, the upgrade ends with the aborted result and
// the chip is sent nothing after the packet the stop came with.
void TestLinkWorkers::stopDuringUpgrade()
{
    QFETCH(PacketId, stopAt);
    QFETCH(bool, wrongReadBack);
    StopLoop loop(false, stopAt);
    if (wrongReadBack)
        loop.chip.addRule(rule(ChipRule::WrongReadBack, 1, 98));
    const QByteArray xml = "<Config><Version>1.2.3.4</Version><Side>TX</Side>"
                           "<AppCell> <id>7</id><data>0x1F 0x20</data></AppCell></Config>";
    const QByteArray file =
        MrnBuilder()
            .setVersion(QByteArray::fromHex("05060708"))
            .addSection(MrnBuilder::Mac, MrnBuilder::Transmitter, MrnBuilder::image(1000, 3))
            .addSection(MrnBuilder::Application, MrnBuilder::Transmitter, MrnBuilder::image(600, 5))
            .addSection(MrnBuilder::Configuration, MrnBuilder::Transmitter, xml)
            .build();
    const LibraryFileReadCallback read = [file](uint32_t offset, uint8_t* buffer, uint32_t length,
                                                void*) -> uint32_t {
        if (offset >= uint32_t(file.size()))
            return 0;
        const uint32_t n = std::min(length, uint32_t(file.size()) - offset);
        std::memcpy(buffer, file.constData() + offset, n);
        return n;
    };

    const int result = loop.repository.MrnFirmwareUpgrade(read, 2);
    QVERIFY2(loop.stopped, "the upgrade never sent the packet the stop waits for");
    QVERIFY2(result != 0 && result != 1, "the aborted wait reads as an answer or a refusal");
    QCOMPARE(result, int(EventInterface::WaitAborted));
    QCOMPARE(describe(loop.sentFromStop()), describe({stopAt}));
}

QTEST_GUILESS_MAIN(TestLinkWorkers)
#include "tst_linkworkers.moc"
