// The developer console's text commands end to end: the worker's loop takes a line,
// the simulated unit records what reached it and the status log shows the outcome.

#include "controllerframe.h"
#include "linklibrary.h"
#include "reallibrary.h"
#include "pyloids.h"
#include "workerharness.h"

#include <QtTest>

#include <cstring>

using namespace sim;

namespace {

// Serials are built as a leading number times 100000 plus 5, so this one is 95100005. The rows
// choose their simulated model by serial alone, and the same word can take another path on another
// serial.
constexpr quint32 SecondGenTx = 951u * 100000u + 5;  // storage cells, radio name commands
constexpr quint32 SecondGenRx = 952u * 100000u + 5;
constexpr quint32 ApiTx = 986u * 100000u + 5;        // radio API ids
constexpr quint32 LibraryTx = 2521u * 100000u + 5;   // the link library
// Not a serial that is handed to the bus: the Console constructor tests for 0 and adds a radio
// module instead of a controller.
constexpr quint32 DirectRadio = 0;                   // the bare radio module

// Lets expected bytes be written in groups, so "01 67" gives the two bytes 0x01 0x67.
// QByteArray::fromHex skips characters that are not hex digits, so a typing slip shortens the
// result instead of failing.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The status log as the window receives it: queued to the test's thread.
class LogCollector : public QObject
{
public:
    explicit LogCollector(PyloCommsThread* worker)
    {
        // Passing this as the context object makes the lambda run in the collector's thread, so
        // lines needs no lock. In exchange, a line emitted by the worker shows up only once the
        // test's event loop runs.
        connect(worker, &PyloCommsThread::sendDebugOutput, this, [this](const QString& text) { lines << text; });
    }
    // The console's lines, without what the loop logs around them.
    QStringList console() const
    {
        QStringList out;
        for (const QString& line : lines) {
            // The first test is contains, not startsWith, because the closing line of a range read
            // begins with a newline: "\nSend Message - ... finished!\n".
            if (line.contains(QLatin1String("Send Message")) || line.startsWith(QLatin1String(" - Cell ")))
                out << line;
        }
        return out;
    }
    QStringList lines;
};

// A worker on one unit, settled after its information pass.
struct Console {
    // Declaration order matters: library is built from h, so h has to come first, and destruction
    // in reverse order removes the collector and the library before the harness.
    WorkerHarness h;
    RealLibrary library{h};
    SimUnit* unit = nullptr;
    std::unique_ptr<LogCollector> log;
    int commandsBefore = 0;
    int radioBefore = 0;

    // Only prepares the unit; the worker starts in settle(). Everything set here or in prepare is
    // therefore in place before the information pass reads it, and the collector is connected
    // before the first line can be logged.
    explicit Console(quint32 serial, const std::function<void(SimUnit*)>& prepare = {})
    {
        unit = serial == DirectRadio ? h.bus.addRadioModule() : h.bus.addController(serial);
        if (serial == LibraryTx) {
            // What the information pass reads from the chip, and id 93's answer.
            unit->chip().setSide(1);
            unit->chip().setMrnVersion(hex("04010900"));
            unit->chip().setValue(RadioApiId::RegionGet, hex("0a"));
            unit->chip().setValue(93, hex("1f2e"));
            unit->chip().setValue(RadioApiId::OsdNameGet, QByteArrayLiteral("CAM 1"));
        }
        if (prepare)
            prepare(unit);
        log.reset(new LogCollector(h.worker.get()));
    }

    // Has to succeed before send(), otherwise commands of the information pass would land behind
    // the offsets taken there and be counted as the console's. Returns false when a wait runs out.
    bool settle()
    {
        h.start();
        // The two kinds of unit finish on different information bits: a bare radio module is
        // settled with its region, a controller needs its radio information and then the pings
        // awaited below.
        const quint64 settled = unit->identity() == Identity::RadioModule ? DeviceInfoBits::Region
                                                                          : DeviceInfoBits::RadioInfo;
        if (!h.waitFor([&] { return h.recorder->infoBits() & settled; }))
            return false;
        if (unit->identity() == Identity::RadioModule)
            return true;
        // The rest of the information pass is over once the loop is back to pinging.
        return h.waitForCommand(unit, CmdPing, unit->commands().count(CmdPing) + 2);
    }

    // The line through the loop, up to its answer.
    bool send(const QString& text)
    {
        // These two offsets are what commands() and radioFrames() cut at, so they must be taken
        // before the request is handed to the worker.
        commandsBefore = unit->commands().size();
        radioBefore = unit->radioFrames().size();
        log->lines.clear();
        h.worker->requestSendMessage(text);
        // The finish count is compared with exactly 1 and nothing here resets the recorder, so a
        // Console is meant for one line; each data row builds its own. Log lines may still be
        // queued when this returns, which is why callers poll for them.
        return h.waitFor([&] { return h.recorder->count(QStringLiteral("setFinished true SendMessage")) == 1; });
    }

    // The console's controller commands since the line.
    QList<int> commands() const
    {
        // Works as a filter: a command outside this list is dropped from the result just as pings
        // are. A new console command has to be added here before a row can expect it.
        static const QList<int> console{CmdConsoleWrite, CmdConsoleRead,    CmdConsoleData,
                                        CmdConsoleFetch, CmdVideoProcessorRestart, CmdPassThroughOn,
                                        CmdPassThroughOff, CmdWiredPairSetData};
        QList<int> out;
        for (int c : unit->commands().mid(commandsBefore)) {
            if (console.contains(c))
                out << c;
        }
        return out;
    }
    // The payload of the last frame of `command` (the loop's pings may follow it).
    QByteArray lastPayload(int command) const
    {
        const QList<QByteArray> frames = unit->frames();
        for (int i = frames.size() - 1; i >= 0; --i) {
            const QByteArray& f = frames.at(i);
            // Byte 2 of a frame is the command and bytes 3 and 4 are the payload length, high byte
            // first; the payload starts at byte 5. Length bytes 00 06 thus select bytes 5 to 10.
            // The size check keeps the header reads in bounds.
            if (f.size() >= 5 && quint8(f.at(2)) == command)
                return f.mid(5, (quint8(f.at(3)) << 8) | quint8(f.at(4)));
        }
        return {};
    }
    QList<QByteArray> radioFrames() const { return unit->radioFrames().mid(radioBefore); }
    // Radio frames also carry their command in byte 2, but their payload is read from byte 4, one
    // byte earlier than in controller frames.
    QList<int> radioCommands() const
    {
        QList<int> out;
        for (const QByteArray& f : radioFrames())
            out << quint8(f.at(2));
        return out;
    }
};

// Limits the refusal to one cell, so the neighbours in a range still answer and a test can show
// that the read goes on past the gap.
RadioRule nakOnCell(int cell)
{
    RadioRule rule;
    rule.kind = RadioRule::Nak;
    rule.cell = cell;
    return rule;
}

} // namespace

// Qt Test pairs each slot with the one of the same name plus _data and runs it once per row. Since
// every run builds a new Console, rows share no unit state and can be reordered.
class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void interpreters_data();
    void interpreters();
    void libraryWords_data();
    void libraryWords();
    void readRangeEndsOnStop();
};

// Each row gives a unit, a typed line and three traces: controller commands, radio commands and
// log. The log is compared as exact text, so line breaks count. The cell values expected here are
// set up in interpreters().
void TestConsole::interpreters_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("commands");       // controller commands, pings aside
    QTest::addColumn<QList<int>>("radioCommands");  // radio frames' command bytes
    QTest::addColumn<QStringList>("log");

    const QString unrecognized = QStringLiteral("Send Message - \"%1\": Unrecognized request!\n");
    // One radio exchange through a controller is wrapped in this pair. Reading two cells therefore
    // expects bracket + bracket, not one pair around both reads.
    const QList<int> bracket{CmdPassThroughOn, CmdPassThroughOff};

    // Differs from the receiver row below only in the extra CmdConsoleRead after the bracket; the
    // value reaches cell 127 on both units.
    QTest::newRow("storage 127 on a transmitter commits")
        << SecondGenTx << "storage 127=1" << (bracket + QList<int>{CmdConsoleRead}) << QList<int>{RadioStorageSet}
        << QStringList{"Send Message - \"storage 127=1\": successful response\n"};
    QTest::newRow("storage 127 on a receiver does not")
        << SecondGenRx << "storage 127=1" << bracket << QList<int>{RadioStorageSet}
        << QStringList{"Send Message - \"storage 127=1\": successful response\n"};
    // The entry "x" is not a number and is passed over without a log line, so three entries lead
    // to two reads.
    QTest::newRow("storage read list")
        << SecondGenTx << "storage 10,x,12" << (bracket + bracket)
        << QList<int>{RadioStorageGet, RadioStorageGet}
        << QStringList{"Send Message - \"storage 10\": successful response = 5\n",
                       "Send Message - \"storage 12\": successful response = 1,2\n"};
    // Both bounds are included, so 10,12 means three reads. Cell 11 is refused, gets its own log
    // line and is not asked again, and cell 12 is still read.
    QTest::newRow("read range with a refused cell")
        << SecondGenTx << "storagereadrange a=10,12" << (bracket + bracket + bracket)
        << QList<int>{RadioStorageGet, RadioStorageGet, RadioStorageGet}
        << QStringList{"Send Message - \"storagereadrange a=10,12\": starting...\n\n", " - Cell 10 = 5\n",
                       " - Cell 11 = failed to read\n", " - Cell 12 = 1,2\n",
                       "\nSend Message - \"storagereadrange a=10,12\": finished!\n"};
    // Cell 5 is written with 1,2 while the scripted answer is 01 09, so the log has to report the
    // differing data. This word uses a controller command and sends no radio frame.
    QTest::newRow("rx2tx read-back that differs")
        << SecondGenTx << "storagerx2tx 5=1,2" << QList<int>{CmdConsoleWrite} << QList<int>{}
        << QStringList{"Send Message - Wrong response! Data in Cell 5: 1,9\n"};
    QTest::newRow("rx2tx read-back that matches")
        << SecondGenRx << "storagerx2tx 6=1,2" << QList<int>{CmdConsoleWrite} << QList<int>{}
        << QStringList{"Send Message - \"storagerx2tx 6=1,2\": successful response\n"};
    QTest::newRow("rx2tx read")
        << SecondGenTx << "storagerx2tx 7" << QList<int>{CmdConsoleWrite} << QList<int>{}
        << QStringList{"Send Message - \"storage 7\": successful response = 3,4\n"};
    QTest::newRow("apicmd write then video restart")
        << ApiTx << "apicmd 359 = 1 2 3" << (bracket + QList<int>{CmdVideoProcessorRestart}) << QList<int>{RadioApi}
        << QStringList{"Send Message - \"apicmd 359 = 1 2 3\": successful response\n"};
    QTest::newRow("apicmd read in hexadecimal")
        << ApiTx << "apicmd 363" << bracket << QList<int>{RadioApi}
        << QStringList{"Send Message - \"apicmd 363\": successful response = 01,02\n"};
    // On this model a read of id 0 is answered by the controller from consoleData, preset to ab
    // 01, without the pass-through bracket.
    QTest::newRow("apicmd 0 on a library model")
        << LibraryTx << "apicmd 0" << QList<int>{CmdConsoleFetch} << QList<int>{}
        << QStringList{"Send Message - \"apicmd 0\": successful response = ab,01\n"};
    QTest::newRow("maccmd on a plain model sends nothing")
        << SecondGenTx << "maccmd 5" << QList<int>{} << QList<int>{}
        << QStringList{"Send Message - \"apicmd 5\": successful response\n"};
    QTest::newRow("fpgareset on a plain model")
        << SecondGenTx << "fpgareset" << QList<int>{} << QList<int>{}
        << QStringList{"Send Message - \"fpgareset\": failed to respond!\n"};
    // This expected text has no closing newline, unlike its neighbours, and the comparison is
    // exact.
    QTest::newRow("fpgareset on a library model")
        << LibraryTx << "fpgareset" << QList<int>{CmdVideoProcessorRestart} << QList<int>{}
        << QStringList{"Send Message - \"fpgareset\": successful response"};
    // 26 letters and 4 digits fill all 30 bytes, so no terminator marks the end and the reader has
    // to stop by length.
    QTest::newRow("a 30-byte name without NUL")
        << SecondGenTx << "osdname" << bracket << QList<int>{RadioMemoryRead}
        << QStringList{"Send Message - \"osdname\": successful response = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\n"};
    QTest::newRow("name write on a receiver")
        << SecondGenRx << "osdname =My Cam" << QList<int>{} << QList<int>{}
        << QStringList{"Send Message - \"osdname =My Cam\": failed to respond!\n"};
    QTest::newRow("traceon is one frame")
        << SecondGenTx << "traceon" << bracket << QList<int>{RadioApi}
        << QStringList{"Send Message - \"traceon\": successful response\n"};
    // Typed in capitals but logged in lower case: the word is matched regardless of case. The
    // answer comes from the model, so nothing is sent.
    QTest::newRow("side from the model")
        << ApiTx << "MIRANOSIDE" << QList<int>{} << QList<int>{}
        << QStringList{"Send Message - \"miranoside\": successful response = TX\n"};
    // The command's payload holds the cell in a single byte, so 300 is turned down before anything
    // is sent.
    QTest::newRow("rx2tx cell above 255") << SecondGenTx << "storagerx2tx 300=1" << QList<int>{} << QList<int>{}
                                          << QStringList{unrecognized.arg("storagerx2tx 300=1")};
    QTest::newRow("range bound not a number") << SecondGenTx << "storagereadrange a=x,12" << QList<int>{}
                                              << QList<int>{} << QStringList{};
    QTest::newRow("unknown word") << SecondGenTx << "storagex 1" << QList<int>{} << QList<int>{}
                                  << QStringList{unrecognized.arg("storagex 1")};

    // With no controller in between there is nothing to switch to pass-through: the radio frames
    // match those of the controller rows, but the command list stays empty.
    QTest::newRow("direct: storage read")
        << DirectRadio << "storage 10" << QList<int>{} << QList<int>{RadioStorageGet}
        << QStringList{"Send Message - \"storage 10\": successful response = 5\n"};
    QTest::newRow("direct: name read")
        << DirectRadio << "osdname" << QList<int>{} << QList<int>{RadioMemoryRead}
        << QStringList{"Send Message - \"osdname\": successful response = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\n"};
    // Words that a controller model handles but the bare module does not know. The word goes into
    // the row name as well, which keeps the tags distinct.
    for (const char* text : {"traceon", "apicmd 1", "maccmd 1", "fpgareset", "storagerx2tx 1"}) {
        QTest::addRow("direct: %s", text) << DirectRadio << QString::fromLatin1(text) << QList<int>{}
                                          << QList<int>{} << QStringList{unrecognized.arg(text)};
    }
}

void TestConsole::interpreters()
{
    QFETCH(quint32, serial);
    QFETCH(QString, text);
    QFETCH(QList<int>, commands);
    QFETCH(QList<int>, radioCommands);
    QFETCH(QStringList, log);

    // Runs inside the Console constructor, before the worker starts. States are fetched as copies,
    // changed and set back, so fields not named here keep the unit's defaults.
    Console c(serial, [](SimUnit* unit) {
        RadioState radio = unit->radioState();
        radio.storage[10] = hex("05");
        radio.storage[12] = hex("0102");
        radio.osdName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
        // Starts switched off so that the traceon row can see it change.
        radio.traceOutput = false;
        unit->setRadioState(radio);
        ControllerState state = unit->state();
        state.consoleCells[7] = hex("0304");
        state.consoleData = hex("ab01");
        unit->setState(state);
        unit->scriptRadio(RadioStorageGet, nakOnCell(11));
        // Scripted for this row alone, because the rule replaces the answer to CmdConsoleWrite,
        // which the matching and the reading rows need unaltered.
        if (QByteArray(QTest::currentDataTag()) == "rx2tx read-back that differs") {
            CommandRule readBack;
            readBack.kind = CommandRule::Data;
            readBack.data = hex("0109");
            unit->script(CmdConsoleWrite, readBack);
        }
    });
    QVERIFY(c.settle());
    // Baselines are taken after settling, so the differences below contain only what the typed
    // line caused.
    const ControllerState before = c.unit->state();
    const int switchesBefore = c.unit->radioState().traceSwitches;

    QVERIFY(c.send(text));
    // Both traces can be compared at once because send() has waited for the finish. The log is
    // polled instead, since its lines arrive through the event loop.
    QCOMPARE(c.commands(), commands);
    QCOMPARE(c.radioCommands(), radioCommands);
    QTRY_COMPARE_WITH_TIMEOUT(c.log->console(), log, 60000);

    const QByteArray tag = QTest::currentDataTag();
    const ControllerState after = c.unit->state();
    // Cutting off the earlier commits leaves those of this line, and the comparison demands
    // exactly one.
    if (tag == "storage 127 on a transmitter commits")
        QCOMPARE(after.storageCommits.mid(before.storageCommits.size()), QList<QByteArray>{hex("0800")});
    if (tag.startsWith("storage 127"))
        QCOMPARE(c.unit->radioState().storage.value(127), hex("01"));
    if (tag == "rx2tx read-back that matches") {
        QCOMPARE(c.unit->state().consoleCells.value(6), hex("0102"));
        // The third payload byte is the cell, here 6, and the written data 01 02 comes last. The
        // read row below has its cell 7 in the same position.
        QCOMPARE(c.lastPayload(CmdConsoleWrite), hex("01 01 06 02 01 02"));
    }
    if (tag == "rx2tx read")
        QCOMPARE(c.lastPayload(CmdConsoleWrite), hex("02 00 07 01 00"));
    // The id travels as two bytes, high byte first: 359 is 0x0167, hence 01 67, and the data 1 2 3
    // closes the payload. value(0) yields an empty frame if none was sent, so the check fails
    // instead of reading out of range.
    if (tag == "apicmd write then video restart")
        QCOMPARE(c.radioFrames().value(0).mid(4, 6), hex("01 67 01 01 02 03"));
    if (tag == "traceon is one frame") {
        // Counts switches as well as the final state, so a repeated trace command would be noticed
        // although the output ends up on either way.
        QCOMPARE(c.unit->radioState().traceSwitches - switchesBefore, 1);
        QVERIFY(c.unit->radioState().traceOutput);
    }
}

// Rows for the library model, where an id can go to the chip or be handled by a controller
// command. An empty calls list means the chip must hear nothing.
void TestConsole::libraryWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");     // the chip refuses the read
    QTest::addColumn<QStringList>("calls"); // what reached the chip, inside the bracket
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<QString>("log");

    const QList<int> bracket{CmdPassThroughOn, CmdPassThroughOff};
    // The byte after the comma is sent along with the read and reaches the chip as "read 93 1f",
    // while the log names only the id.
    QTest::newRow("read with a request byte")
        << "apicmd 93,1f" << false << QStringList{"read 93 1f"} << bracket
        << "Send Message - \"apicmd 93\": successful response = 1f,2e\n";
    QTest::newRow("read the chip refuses")
        << "apicmd 93,1f" << true << QStringList{"read 93 1f"} << bracket
        << "Send Message - \"apicmd 93\": failed to respond!\n";
    // Bytes are hexadecimal and a single digit is allowed: "0a,b" becomes 0a 0b.
    QTest::newRow("write") << "apicmd 500=0a,b" << false << QStringList{"write 500 0a0b"} << bracket
                           << "Send Message - \"apicmd 500=0a,b\": successful response\n";
    // The equals sign alone makes this a write. Without bytes id 0 goes to the chip, whereas
    // "apicmd 0=05" in the last row becomes CmdConsoleData. The expected call ends in a space
    // because no data follows.
    QTest::newRow("write without bytes") << "apicmd 0=" << false << QStringList{"write 0 "} << bracket
                                         << "Send Message - \"apicmd 0=\": successful response\n";
    QTest::newRow("pairing ids by command 115")
        << "apicmd 1300=01,02" << false << QStringList{} << QList<int>{CmdWiredPairSetData}
        << "Send Message - \"apicmd 1300=01,02\": successful response\n";
    QTest::newRow("id 0 by command 26") << "apicmd 0=05" << false << QStringList{} << QList<int>{CmdConsoleData}
                                        << "Send Message - \"apicmd 0=05\": successful response\n";
}

void TestConsole::libraryWords()
{
    QFETCH(QString, text);
    QFETCH(bool, refused);
    QFETCH(QStringList, calls);
    QFETCH(QList<int>, commands);
    QFETCH(QString, log);

    Console c(LibraryTx);
    QVERIFY(c.settle());
    // Added only after settling, so the information pass gets its normal answers and the refusal
    // hits the typed read of id 93.
    if (refused)
        c.unit->chip().addRule({ChipRule::Nack, 93, 1, 0, {}, -1, 0});
    // Drops the information pass's own traffic with the chip; without this, requests() would list
    // it ahead of the typed call.
    c.unit->chip().clearPacketLog();
    const int pairingBefore = c.unit->state().registrationInfoReceived.size();
    QVERIFY(c.send(text));
    // The chip hears only while its controller relays, between 49 and 50.
    QCOMPARE(c.unit->chip().requests(), calls);
    QCOMPARE(c.commands(), commands);
    QTRY_COMPARE_WITH_TIMEOUT(c.log->console(), QStringList{log}, 60000);
    // For the rows that bypass the chip, the typed bytes are checked where the controller stored
    // them.
    if (commands == QList<int>{CmdWiredPairSetData})
        QCOMPARE(c.unit->state().registrationInfoReceived.mid(pairingBefore), QList<QByteArray>{hex("0102")});
    if (commands == QList<int>{CmdConsoleData})
        QCOMPARE(c.unit->state().consoleData, hex("05"));
}

void TestConsole::readRangeEndsOnStop()
{
    // Every cell answers slowly; a stop ends the range between cells.
    Console c(SecondGenTx);
    QVERIFY(c.settle());
    RadioRule slow;
    slow.kind = RadioRule::Silence;
    // Installed after settling, so only the reads of the range run into the silence.
    c.unit->scriptRadio(RadioStorageGet, slow);
    const int readsBefore = c.unit->radioCommands().count(RadioStorageGet);
    // Goes to the worker directly, because send() would wait for the finish of all 65536 cells.
    c.h.worker->requestSendMessage(QStringLiteral("storagereadrange a=0,65535"));
    // Makes sure a read is already under way, so the stop interrupts a running range and not a
    // request still waiting its turn.
    QVERIFY(c.h.waitFor([&] { return c.unit->radioCommands().count(RadioStorageGet) > readsBefore; }));
    QTRY_COMPARE_WITH_TIMEOUT(c.log->console().value(0), QStringLiteral("Send Message - \"storagereadrange a=0,65535\": starting...\n\n"), 60000);
    QVERIFY(c.h.stop(10000));
    // Delivers log lines the worker queued before it ended; otherwise the count below could miss
    // them.
    QCoreApplication::processEvents();
    // Not a "failed to read" for each of the cells left.
    int cellLines = 0;
    for (const QString& line : c.log->lines)
        cellLines += line.startsWith(QLatin1String(" - Cell ")) ? 1 : 0;
    // Leaves room for a few cells that time out before the stop takes effect, yet is far below the
    // 65536 lines of a range that ran on.
    QVERIFY2(cellLines < 5, qPrintable(QString::number(cellLines)));
}

// Supplies a main() with a QCoreApplication, so the test has an event loop for queued signals but
// needs no display.
QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
