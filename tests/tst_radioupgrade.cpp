// The radio upgrades on the simulated unit: the application's Intel HEX download
// with the bootloader refresh and the upgrade scripts, storage scripts, the radio
// chip image pulled block by block, and the library radio's ".mrn" upgrade.
//
// The application fixtures in tests/hex are GNU objcopy output; tests/hex/README.md
// has the commands that made them.

#include "queuedspy.h"
#include "controllerframe.h"
#include "linklibrary.h"
#include "pylomodels.h"
#include "radiobootloaderimages.h"
#include "mrnbuilder.h"
#include "radioframe.h"
#include "reallibrary.h"
#include "workerharness.h"

#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace sim;

// Lets QList<ChipRule> travel in the QVariant behind QTest::addColumn and QFETCH, as
// libraryRadioUpgrade needs. The macro specialises a Qt template, so it has to stand at global
// scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(QList<ChipRule>)

namespace {

constexpr int SecondGen = 951;   // storage cells, side from the radio
constexpr int ApiModel = 986;    // radio API ids, side from the model code
constexpr int LibraryModel = 2522;
// Where radio-app.hex puts its first byte. The bootloader area ends below this address, so
// bootloaderRefreshRule tells the two kinds of record apart by comparing with it.
constexpr quint32 AppBase = 0x08010000;
constexpr quint32 BootloaderArea = 0x08005800;

// Reads the file without QIODevice::Text, so the line ends stay as they are on disk;
// damagedImageIsRefusedBeforeTheBootloader_data and imageWithoutEndRecordStillEnds count on CR LF.
// A missing file ends the whole program, because QVERIFY contains a bare return and cannot be used
// in a function that returns a value.
QByteArray fixture(const QString& name)
{
    QFile file(QStringLiteral(HEX_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

QList<int> repeated(int value, int count)
{
    QList<int> out;
    for (int i = 0; i < count; ++i)
        out << value;
    return out;
}

RadioRule radioRule(RadioRule::Kind kind, int times = -1, int delayMs = 0)
{
    RadioRule rule;
    rule.kind = kind;
    rule.times = times;
    rule.delayMs = delayMs;
    return rule;
}

// Bytes for a radio bootloader image of the given size.
QByteArray bootloaderData(int size, quint32 seed)
{
    // A fixed seed gives the same bytes on every run, so a failed comparison can be repeated.
    // Receiver and transmitter data use different seeds, which makes a mix-up of the two images
    // show in the contents as well as in the length.
    QRandomGenerator generator(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char& c : data)
        c = char(generator.bounded(256));
    return data;
}

// One Intel HEX record line with its checksum.
QByteArray hexRecord(int type, quint16 address, const QByteArray& data)
{
    QByteArray bytes;
    // The count and type fields are one byte each and the address goes high byte first. The count
    // byte limits a record to 255 data bytes; the callers here pass at most 16.
    bytes.append(char(data.size())).append(char(address >> 8)).append(char(address & 0xFF)).append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    // The checksum is the two's complement of the byte sum, so that a whole record adds up to 0
    // modulo 256. For the upper address 0x0800 the bytes 02 00 00 04 08 00 add up to 0x0E, the
    // checksum is 0xF2 and the line reads ":020000040800F2". A sum of 0 gives 0x100, which the
    // cast brings back to 0.
    bytes.append(char(quint8(0x100 - sum)));
    return ':' + bytes.toHex().toUpper() + '\n';
}

// A radio bootloader image laid out as the radio firmware's are: an empty first line,
// the upper address 0x0800, 16-byte data records from 0x08005800, the start address
// and the end-of-file record.
QByteArray bootloaderHex(const QByteArray& data)
{
    QByteArray text = "\n" + hexRecord(4, 0, QByteArray::fromHex("0800"));
    // Steps by 16, and mid() shortens the last record: 4350 bytes make 271 full records and one of
    // 14 bytes at 0x68F0. Record addresses have 16 bits and there is a single upper address
    // record, so the data has to end below 0x10000, which leaves room for 0xA800 bytes from 0x5800
    // on.
    for (int at = 0; at < data.size(); at += 16)
        text += hexRecord(0, quint16((BootloaderArea & 0xFFFF) + quint32(at)), data.mid(at, 16));
    return text + hexRecord(5, 0, QByteArray::fromHex("08005985")) + hexRecord(1, 0, QByteArray());
}

// Radio chip images: three parts, each a 33-byte header and its data; every header
// and data byte tells which part it belongs to.
QByteArray chipHeader(int part, quint32 length)
{
    QByteArray header(33, '\0');
    // Part 1 fills 0x60 to 0x80, part 2 0x80 to 0xA0 and part 3 0xA0 to 0xC0, before the length
    // overwrites four of the bytes. The whole headers differ, so chipImage's parts can be found in
    // the joined image with indexOf.
    for (int i = 0; i < header.size(); ++i)
        header[i] = char(0x40 + 0x20 * part + i);
    // The length goes into bytes 25 to 28, low byte first: 1500 is 0x05DC and is stored as DC 05
    // 00 00. invalidChipImageIsRefused_data overwrites this same field to damage an image.
    for (int i = 0; i < 4; ++i)
        header[25 + i] = char((length >> (8 * i)) & 0xFF);
    return header;
}

QByteArray chipData(int part, int length)
{
    QByteArray data(length, '\0');
    // The top two bits hold the part and the low six a counter from 0 to 60, so the counter cannot
    // spill into the part number. 61 divides none of the block sizes used here, so a block that is
    // repeated, left out or taken from a wrong offset changes the bytes received.
    for (int i = 0; i < length; ++i)
        data[i] = char((part << 6) | (i % 61));
    return data;
}

// Indexes run from 0, while chipHeader and chipData take part numbers from 1. As
// chipImagePartsBySide checks, index 0 is the transmitter's part, index 1 the receiver's, and
// index 2 goes to both sides, ahead of the part for the side.
struct ChipImage {
    QByteArray headers[3];
    QByteArray data[3];
    QByteArray bytes() const
    {
        // Each header is followed directly by its data, without padding. Lengths of 100, 200 and 0
        // give 33 + 100 + 33 + 200 + 33 = 399 bytes, the size named in the refusal messages of
        // invalidChipImageIsRefused_data.
        return headers[0] + data[0] + headers[1] + data[1] + headers[2] + data[2];
    }
};

ChipImage chipImage(int l1, int l2, int l3)
{
    ChipImage image;
    const int lengths[3] = {l1, l2, l3};
    for (int part = 0; part < 3; ++part) {
        image.headers[part] = chipHeader(part + 1, quint32(lengths[part]));
        image.data[part] = chipData(part + 1, lengths[part]);
    }
    return image;
}

// A worker on the simulated bus driven from the test thread, with the status log
// and progress recorded as they are emitted.
struct Bench {
    // Has to be declared before `w`, which is initialised from it; members are built in the order
    // of their declaration.
    WorkerHarness h;
    PyloCommsThread* w = h.worker.get();
    // Null until module() or controller() has run. One of them has to come first in a test,
    // because setSide(), changeUpgrade() and radioFrames() use the pointer without a check.
    SimUnit* unit = nullptr;

    // Guards statusLines and progressSteps. With runAside() the routine emits its signals on a
    // second thread while the test thread reads the lists.
    QMutex logMutex;
    QStringList statusLines;
    struct Step {
        qlonglong done;
        qlonglong total;
        int fileId;
    };
    QList<Step> progressSteps;

    Bench()
    {
        // A lambda connected without a context object runs directly in the thread that emits the
        // signal. The lines are therefore recorded at once and in order, with no event loop
        // needed, and the lambda has to take the lock itself.
        QObject::connect(w, &PyloCommsThread::sendDebugOutput, [this](const QString& line) {
            QMutexLocker lock(&logMutex);
            statusLines << line;
        });
        QObject::connect(w, &PyloCommsThread::upgradeProgess, [this](qlonglong done, qlonglong total, int id) {
            QMutexLocker lock(&logMutex);
            progressSteps.append({done, total, id});
        });
    }

    void setModel(int model)
    {
        PyloModelInfo info;
        info.model = model;
        // Builds the serial from the model, so model 951 gets 95100005. controller() gives the
        // simulated unit a serial by the same formula, which keeps the worker's idea of the unit
        // and the unit itself in agreement.
        info.serial = quint32(model) * 100000u + 5;
        w->setModelInfo(&info, true);
    }
    void setSide(int side)
    {
        // The state is written back as a whole, so it is read first and one field changed;
        // starting from an empty RadioState would wipe the storage cells and the version.
        RadioState state = unit->radioState();
        state.side = side;
        unit->setRadioState(state);
    }
    // The bare radio module (mode 2).
    bool module(int side, int model = SecondGen)
    {
        unit = h.bus.addRadioModule();
        setSide(side);
        setModel(model);
        const bool ok = w->connectRadioLink(false);
        // Forgets the frames exchanged while connecting. The tests compare complete command lists,
        // so the logs may hold nothing but what the routine under test sends.
        unit->clearLogs();
        return ok;
    }
    // A controller with the radio behind its pass-through (mode 1).
    bool controller(int side, int model = SecondGen)
    {
        unit = h.bus.addController(quint32(model) * 100000u + 5);
        setSide(side);
        const bool ok = w->connectControllerLink(false);
        setModel(model);
        // As in module(), the connection's own commands are dropped, so that a test can expect
        // CmdPassThroughOn as the first command of the routine it calls.
        unit->clearLogs();
        return ok;
    }
    // Marks upgrades as requested, which a test does before it calls an upgrade routine directly
    // instead of going through the worker's request methods. The cancel tests later clear the
    // requests with clearUpgradeRequests() and expect the running routine to return 1. The field
    // is shared with the worker, hence its mutex.
    void pend(quint64 bits)
    {
        QMutexLocker lock(&w->mutex);
        w->upgradeRequests = bits;
    }
    // Hands `change` a copy of the current state and writes the whole copy back, so fields the
    // caller leaves alone keep their values. It is meant for the time before a routine starts:
    // what the unit changes between the read and the write would be lost.
    void changeUpgrade(const std::function<void(RadioUpgradeState&)>& change)
    {
        RadioUpgradeState state = unit->radioUpgrade();
        change(state);
        unit->setRadioUpgrade(state);
    }
    QStringList status()
    {
        // Returns a copy made under the lock, so the caller can go through it while a routine on
        // another thread goes on adding lines.
        QMutexLocker lock(&logMutex);
        return statusLines;
    }
    // Progress lines of one component.
    QStringList progress(int fileId)
    {
        QMutexLocker lock(&logMutex);
        QStringList out;
        // Several components report through the same signal, for instance the application download
        // and the restart after it. Filtering by id gives each one its own sequence, written as
        // "done total", such as "5 15".
        for (const Step& step : progressSteps) {
            if (step.fileId == fileId)
                out << QStringLiteral("%1 %2").arg(step.done).arg(step.total);
        }
        return out;
    }
    // Every radio frame as "command payload" in hex.
    QStringList radioFrames() const
    {
        QStringList out;
        for (const QByteArray& frame : unit->radioFrames()) {
            // A frame has four bytes before the payload and one after it, with the command at
            // index 2. A frame of seven bytes thus has a two-byte payload and reads like "d2
            // 7600"; one of five bytes has none and is shown as the command alone, like "8a".
            const QByteArray payload = frame.mid(4, frame.size() - 5);
            QString text = QString::fromLatin1(frame.mid(2, 1).toHex());
            if (!payload.isEmpty())
                text += QLatin1Char(' ') + QString::fromLatin1(payload.toHex());
            out << text;
        }
        return out;
    }
    // Runs `routine` on a thread of its own while `meanwhile` acts from the test thread.
    int runAside(const std::function<int()>& routine, const std::function<void()>& meanwhile)
    {
        std::atomic<bool> done{false};
        // A value that none of the tests expects, so a result that was not filled in cannot pass
        // for a return code.
        int result = -99;
        // `result` is a plain int because it is written before `done` is set and read after
        // join(). Both variables are captured by reference, so the thread has to be joined before
        // this function returns.
        std::thread thread([&] {
            result = routine();
            done = true;
        });
        // A QVERIFY that fails inside `meanwhile` returns from that lambda and not from
        // runAside(), so the join below is still reached. That matters because destroying a
        // std::thread that has not been joined ends the program.
        meanwhile();
        WorkerHarness::waitFor([&] { return done.load(); }, 60000);
        thread.join();
        return result;
    }
};

bool nonDecreasing(const QStringList& progress)
{
    // Starting from -1 lets a first value of 0 pass. Repeated values are allowed, as the storage
    // script reports "0 15" more than once, and an empty list counts as in order; tests that need
    // progress to exist compare its first or last entry too.
    qint64 last = -1;
    for (const QString& line : progress) {
        const qint64 done = line.section(QLatin1Char(' '), 0, 0).toLongLong();
        if (done < last)
            return false;
        last = done;
    }
    return true;
}

// The chip's readiness query, which the library asks while it waits for the chip,
// and the quick burn's last control step, which ends the burn and leaves the bootloader.
constexpr int ChipReadyQuery = 148;
constexpr int QuickBurnEnd = 0xFFFC;

// The controller's own commands; the library's rate frames for the chip link aside.
QList<int> controllerCommands(SimUnit* unit)
{
    QList<int> commands = unit->commands();
    commands.removeAll(CmdChipRateBase);
    commands.removeAll(CmdChipRateQuick);
    return commands;
}

// How often the chip was asked whether it is ready before it was asked anything else.
int readyQueriesFirst(SimUnit* unit)
{
    const QList<int> asked = unit->chip().commandsReceived();
    int n = 0;
    // Counts the unbroken run at the start of the log and stops at the first other command. Five
    // unanswered queries and one that is answered give 6; readiness queries asked later on are
    // left out. An empty log gives 0.
    while (n < asked.size() && asked.at(n) == ChipReadyQuery)
        ++n;
    return n;
}

} // namespace

// Qt Test runs the private slots in the order of declaration and repeats a test for each row of
// the slot with the same name and "_data". Tests that need a unit build their own bench or harness
// for each row, so no unit state passes from one row to the next.
class TestRadioUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void bootloaderImagesHaveTheirShape_data();
    void bootloaderImagesHaveTheirShape();
    void placeholderBootloaderIsNeverWritten_data();
    void placeholderBootloaderIsNeverWritten();
    void fixturesAreObjcopyOutput_data();
    void fixturesAreObjcopyOutput();

    void recordsReachTheModuleInOrder_data();
    void recordsReachTheModuleInOrder();
    void upperAddressStartsAfreshForEachDownload();
    void damagedImageIsRefusedBeforeTheBootloader_data();
    void damagedImageIsRefusedBeforeTheBootloader();
    void imageWithoutEndRecordStillEnds();
    void bootloaderRefreshRule_data();
    void bootloaderRefreshRule();
    void apiModelRestoresFirstAndKeepsItsBootloader();
    void cancelBetweenRecords();

    void scriptLanguage_data();
    void scriptLanguage();
    void upgradeAppLinesDecideTheDownloads_data();
    void upgradeAppLinesDecideTheDownloads();
    void directScriptEndsWhenTheLinkIsLost();
    void storageScriptProgress_data();
    void storageScriptProgress();
    void storageOperationsAreRetriedOnce_data();
    void storageOperationsAreRetriedOnce();
    void cancelBetweenStorageLines();

    void chipImagePartsBySide_data();
    void chipImagePartsBySide();
    void chipImageWithoutDaemonData();
    void firstBlockIsPartThreesHeader_data();
    void firstBlockIsPartThreesHeader();
    void blockRequestsLargerThanWhatRemains();
    void cancelDuringChipBlocks_data();
    void cancelDuringChipBlocks();
    void invalidChipImageIsRefused_data();
    void invalidChipImageIsRefused();
    void malformedBlockRequestsFail_data();
    void malformedBlockRequestsFail();

    void stopEndsLongWaits_data();
    void stopEndsLongWaits();

    void libraryRadioUpgrade_data();
    void libraryRadioUpgrade();
};

// ---- built-in bootloader images ----

void TestRadioUpgrade::bootloaderImagesHaveTheirShape_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("characters");
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("dataBytes");

    // The numbers support each other. A record line is 12 characters, line feed included, plus two
    // for each data byte, so 244 records with 3886 bytes take 2928 + 7772 = 10700. The empty line,
    // the address record, the start record and the end record add 1 + 16 + 20 + 12 = 49, which
    // makes 10749.
    QTest::newRow("receiver") << QByteArray(radioBootloaderImageRx, radioBootloaderImageRxLength) << 10749 << 244
                              << 3886;
    QTest::newRow("transmitter") << QByteArray(radioBootloaderImageTx, radioBootloaderImageTxLength) << 12013
                                 << 272 << 4350;
}

void TestRadioUpgrade::bootloaderImagesHaveTheirShape()
{
    QFETCH(QByteArray, text);
    QFETCH(int, characters);
    QFETCH(int, records);
    QFETCH(int, dataBytes);

    QCOMPARE(text.size(), characters);
    QVERIFY(text.endsWith('\n'));
    QVERIFY(!text.contains('\r'));
    // A text that ends with a line feed splits into one element more than it has lines, hence the
    // removeLast() below. Index 0 is the empty first line, so the records begin at index 1, where
    // the loop further down starts too.
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast();  // after the final line feed
    QCOMPARE(lines.first(), QByteArray());
    QCOMPARE(lines.at(1), QByteArray(":020000040800F2"));
    // 17 characters are the colon, count, address, type and four data bytes. The checksum is left
    // out here because the loop below checks it together with the others.
    QCOMPARE(lines.at(lines.size() - 2).left(17), QByteArray(":0400000508005985"));
    QCOMPARE(lines.last(), QByteArray(":00000001FF"));

    // Every record is sound (checksums included) and the data runs on without gaps.
    quint16 upper = 0;
    QByteArray data;
    int dataRecords = 0;
    quint32 next = BootloaderArea;
    for (int i = 1; i < lines.size(); ++i) {
        // `upper` is carried from record to record: the address record changes it from 0 to 0x0800
        // and the data records after it use it. It has to be declared outside the loop, or the
        // first address would come out as 0x5800 instead of 0x08005800.
        const HexRecordFrame record = hexLineToRadioFrame(lines.at(i), upper);
        QVERIFY2(record.result >= 0, lines.at(i).constData());
        // A result of 0 is treated as a data record. The address, start and end records give
        // another value that is not negative; they have no place in the run of addresses and are
        // passed over.
        if (record.result != 0)
            continue;
        const int count = lines.at(i).mid(1, 2).toInt(nullptr, 16);
        const quint32 address = (quint32(upper) << 16) | quint32(lines.at(i).mid(3, 4).toUInt(nullptr, 16));
        // Short records are allowed anywhere and not just at the end: 3886 bytes would fit into
        // 243 records of up to 16 bytes, yet the receiver image has 244. That is why the next
        // address is built from each record's own count.
        QVERIFY(count >= 1 && count <= 16);
        QCOMPARE(address, next);
        next += quint32(count);
        // The data starts at character 9, after the colon and the count, address and type, which
        // take 2, 4 and 2 digits.
        data += QByteArray::fromHex(lines.at(i).mid(9, 2 * count));
        ++dataRecords;
    }
    QCOMPARE(dataRecords, records);
    QCOMPARE(data.size(), dataBytes);
}

void TestRadioUpgrade::placeholderBootloaderIsNeverWritten_data()
{
    QTest::addColumn<bool>("viaController");
    QTest::addColumn<int>("side");
    QTest::addColumn<QByteArray>("version");

    QTest::newRow("receiver 1.x.9 through the controller") << true << int(SideRx) << QByteArray::fromHex("010009");
    QTest::newRow("transmitter 2.x.5 through the controller") << true << int(SideTx) << QByteArray::fromHex("020005");
    QTest::newRow("receiver 1.x.9 attached directly") << false << int(SideRx) << QByteArray::fromHex("010009");
    QTest::newRow("two version bytes, attached directly") << false << int(SideTx) << QByteArray::fromHex("0200");
}

// A Radio 1 upgrade that needs a new radio bootloader, in a build whose bootloader
// images are placeholders: the batch answers it failed, and the module keeps its
// bootloader and application untouched and runs its application again.
void TestRadioUpgrade::placeholderBootloaderIsNeverWritten()
{
    QFETCH(bool, viaController);
    QFETCH(int, side);
    QFETCH(QByteArray, version);

    // What follows holds for placeholder images alone, so a build with other images stops here
    // with a plain reason instead of failing in the comparisons below. bootloaderRefreshRule
    // covers the refresh itself with images of its own.
    QVERIFY(radioBootloaderImagesArePlaceholders);
    WorkerHarness h;
    SimUnit* unit = viaController ? h.bus.addController(quint32(SecondGen) * 100000u + 5) : h.bus.addRadioModule();
    RadioState radio = unit->radioState();
    radio.side = side;
    unit->setRadioState(radio);
    RadioUpgradeState upgrade = unit->radioUpgrade();
    upgrade.bootloaderVersion = version;
    upgrade.versionAfterApplication = QByteArray::fromHex("033c00");
    unit->setRadioUpgrade(upgrade);
    // The spy is made before the worker starts, so that no status line is missed. Unlike the tests
    // on Bench, this one runs the worker's own thread and asks for the upgrade through
    // requestAppUpgrade(), so the path from request to upgradeFinished is covered too.
    QueuedSpy status(h.worker.get(), &PyloCommsThread::sendDebugOutput);
    h.start();
    // The upgrade is requested after the worker has reported the radio's side, which means that
    // the connection is up and the radio has been read.
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::Side; }));

    QByteArray image = fixture(QStringLiteral("radio-app.hex"));
    QByteArray script;
    h.worker->requestAppUpgrade(&image, &script);
    QVERIFY(h.waitFor([&] { return h.recorder->count("upgradeFinished false App") == 1; }));
    QCOMPARE(h.recorder->linesOf("upgradeFinished"), QStringList{"upgradeFinished false App"});

    const RadioUpgradeState st = unit->radioUpgrade();
    // The module does enter its bootloader once, because the version that decides about a refresh
    // is asked for there. The values below show that it leaves again without an update start,
    // which is the step that erases.
    QCOMPARE(st.bootloaderEntries, 1);
    QCOMPARE(st.updateStarts, 0);  // never erased
    QCOMPARE(st.recordAddresses, QList<quint32>());
    QVERIFY(st.memory.isEmpty());
    QCOMPARE(st.bootloaderRefreshes, 0);
    QCOMPARE(st.applicationsWritten, 0);
    QCOMPARE(st.bootloaderVersion, version);
    QVERIFY(!st.inBootloader);
    const QList<int> commands = unit->radioCommands();
    QVERIFY(!commands.contains(RadioBootloaderStart));
    QVERIFY(!commands.contains(RadioHexRecord));
    // The command right after the version query has to be the restart. Taking one element with
    // mid() keeps the check valid when further commands follow, such as those for reading the
    // radio again.
    QCOMPARE(commands.mid(commands.indexOf(RadioBootloaderVersion) + 1, 1), QList<int>{RadioRestart});
    // The version the simulated radio had from the start. A written application would have changed
    // it to the 033c00 set above, so this also shows that the old application is the one running.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(unit->radioState().version), 3).toHex(), QByteArray("033401"));

    QStringList lines;
    for (const QList<QVariant>& call : status)
        lines << call.first().toString();
    // The filter has to find exactly one line, so the refusal is not repeated by a second attempt.
    // Its index is compared with that of the starting line because the reason has to appear inside
    // the upgrade it belongs to.
    const QStringList refusal = lines.filter(QStringLiteral("cannot refresh this unit's radio bootloader"));
    QCOMPARE(refusal.size(), 1);
    QVERIFY(refusal.first().startsWith(QLatin1String("Upgrade Status - This edition cannot refresh")));
    QVERIFY(lines.indexOf(refusal.first()) > lines.indexOf("Upgrade Status - starting APP upgrade\n"));
    QVERIFY(h.stop());
}

// ---- application download ----

void TestRadioUpgrade::fixturesAreObjcopyOutput_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("address");
    QTest::newRow("radio-app.hex") << "radio-app.hex" << "0x08010000";
    // The image starts 0x100 bytes below 0x08010000, so its data crosses a 64 KiB boundary after
    // 256 bytes and the file needs a second upper address record.
    QTest::newRow("radio-app-boundary.hex") << "radio-app-boundary.hex" << "0x0800FF00";
}

// The committed HEX files are what the tool makes of the committed binary.
void TestRadioUpgrade::fixturesAreObjcopyOutput()
{
    QFETCH(QString, file);
    QFETCH(QString, address);

    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    // A machine without binutils skips the check instead of failing it, since the other tests read
    // the committed files and do not need the tool.
    if (objcopy.isEmpty())
        QSKIP("objcopy (binutils) is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("out.hex"));
    QProcess tool;
    tool.start(objcopy, {"-I", "binary", "-O", "ihex", "--change-addresses", address,
                         QStringLiteral(HEX_FIXTURES "/radio-app.bin"), out});
    // waitForFinished() is also false when the tool could not be started. The exit status is
    // compared before the exit code because QProcess gives a valid code for a normal exit only.
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 0);
    QFile made(out);
    QVERIFY(made.open(QIODevice::ReadOnly));
    QCOMPARE(made.readAll(), fixture(file));
}

void TestRadioUpgrade::recordsReachTheModuleInOrder_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<quint32>("base");
    QTest::addColumn<bool>("eraseDoneWithStart");

    QTest::newRow("one address record") << "radio-app.hex" << AppBase << false;
    QTest::newRow("across a 64 KiB boundary") << "radio-app-boundary.hex" << quint32(0x0800FF00) << false;
    QTest::newRow("erase done in the start answer's packet") << "radio-app.hex" << AppBase << true;
}

void TestRadioUpgrade::recordsReachTheModuleInOrder()
{
    QFETCH(QString, file);
    QFETCH(quint32, base);
    QFETCH(bool, eraseDoneWithStart);

    const QByteArray binary = fixture(QStringLiteral("radio-app.bin"));
    const QByteArray text = fixture(file);
    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::App);
    b.changeUpgrade([&](RadioUpgradeState& s) {
        s.eraseDoneWithStart = eraseDoneWithStart;
        s.versionAfterApplication = QByteArray::fromHex("033c00");
    });

    QCOMPARE(b.w->pylo_update_app_array(text).code, 0);

    const RadioUpgradeState st = b.unit->radioUpgrade();
    QCOMPARE(st.memoryAt(base, binary.size()).toHex(), binary.toHex());
    // With the comparison above this shows that the image arrived whole and that no byte was
    // written outside it.
    QCOMPARE(st.memory.size(), binary.size());
    // Rounds up, so a shorter last record is counted. The addresses have to advance by 16 without
    // a jump; from 0x0800FF00, record 16 lands on 0x08010000, the first one that needs the second
    // upper address.
    const int recordCount = (binary.size() + 15) / 16;
    QList<quint32> addresses;
    for (int i = 0; i < recordCount; ++i)
        addresses << base + quint32(16 * i);
    QCOMPARE(st.recordAddresses, addresses);
    QCOMPARE(st.refusedRecords, 0);
    QCOMPARE(st.bootloaderRefreshes, 0);

    // Trace off, bootloader, side, its version, update start, records, end, restart.
    const QList<int> expected = QList<int>{RadioApi, RadioEnterBootloader, RadioSide, RadioBootloaderVersion,
                                           RadioBootloaderStart}
        + repeated(RadioHexRecord, recordCount) + QList<int>{RadioRecordsEnd, RadioAppEnd, RadioRestart};
    // The list is compared whole, so an extra, missing or moved command fails. The update start
    // has to come before the first record, and the restart comes last, after both end commands.
    QCOMPARE(b.unit->radioCommands(), expected);
    QCOMPARE(b.w->usbCommsMode(), int(UsbCommsRadio));
    QVERIFY(b.w->isConnected());
    const RadioState radio = b.unit->radioState();
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(radio.version), 3).toHex(), QByteArray("033c00"));

    // Progress counts characters of the HEX text and not bytes of the binary, so the total is
    // text.size(). It has to begin at 0 and end at the total.
    const QStringList progress = b.progress(UpgradeRequestBits::App);
    const QString total = QString::number(text.size());
    QCOMPARE(progress.first(), QStringLiteral("0 ") + total);
    QCOMPARE(progress.last(), total + QLatin1Char(' ') + total);
    QVERIFY(nonDecreasing(progress));
    QCOMPARE(b.progress(UpgradeRequestBits::RadioRestart), QStringList{"0 0"});
}

void TestRadioUpgrade::upperAddressStartsAfreshForEachDownload()
{
    Bench b;
    QVERIFY(b.module(SideTx));
    b.pend(UpgradeRequestBits::App);
    QCOMPARE(b.w->pylo_update_app_array(fixture(QStringLiteral("radio-app-boundary.hex"))).code, 0);
    // No address record of its own: its data belongs below 64 KiB.
    QCOMPARE(b.w->pylo_update_app_array(QByteArray(":0400000001020304F2\n:00000001FF\n")).code, 0);
    const RadioUpgradeState st = b.unit->radioUpgrade();
    // The first download ends with the upper address 0x0801. Were it kept, this record would land
    // at 0x08010000; with a fresh start it lands at 0.
    QCOMPARE(st.recordAddresses.last(), quint32(0));
    QCOMPARE(st.memoryAt(0, 4).toHex(), QByteArray("01020304"));
}

void TestRadioUpgrade::damagedImageIsRefusedBeforeTheBootloader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");  // in the debug log

    const QByteArray good = fixture(QStringLiteral("radio-app.hex"));
    // Splitting at the line feed leaves the carriage return on every line, which the edits below
    // have to allow for. Index n is line n + 1 in the messages.
    QList<QByteArray> lines = good.split('\n');

    QList<QByteArray> badChecksum = lines;
    QByteArray& third = badChecksum[2];
    // The last character is the carriage return, so the one before it is the checksum's second
    // digit. Swapping it for 0, or for 1 if it was 0, changes it whatever it was, so the record is
    // sure to be unsound while its length stays right.
    third[third.size() - 2] = third.at(third.size() - 2) == '0' ? '1' : '0';
    QTest::newRow("bad checksum") << badChecksum.join('\n') << "line 3 is not a sound record (bad checksum)";

    QList<QByteArray> shortLine = lines;
    shortLine[3] = shortLine[3].left(20) + "\r";
    QTest::newRow("short line") << shortLine.join('\n') << "line 4 is not a sound record (line cut short)";

    QList<QByteArray> noColon = lines;
    noColon[4][0] = ';';
    QTest::newRow("line without a colon") << noColon.join('\n') << "line 5 is not a sound record (no leading ':')";

    QByteArray emptyBeforeEnd = good;
    // The inserted line takes the place of the end record, so its number is the index of that
    // record in the undamaged list plus one.
    emptyBeforeEnd.insert(emptyBeforeEnd.indexOf(":00000001FF"), "\r\n");
    QTest::newRow("empty line before the end record")
        << emptyBeforeEnd
        << QStringLiteral("line %1 is not a sound record (empty line)").arg(lines.indexOf(":00000001FF\r") + 1);
}

void TestRadioUpgrade::damagedImageIsRefusedBeforeTheBootloader()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);

    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::App);
    // ignoreMessage() makes the test fail if the message does not come, and the message is a debug
    // one, so the category has to be switched on first. Together they check that the image was
    // refused for the expected reason and not for another.
    QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("APP UPGRADE image refused: ") + reason));
    QCOMPARE(b.w->pylo_update_app_array(text).code, 1);
    // Checked whole before the module leaves its application: nothing was sent.
    QCOMPARE(b.unit->radioCommands(), QList<int>());
    QCOMPARE(b.unit->radioUpgrade().bootloaderEntries, 0);
}

void TestRadioUpgrade::imageWithoutEndRecordStillEnds()
{
    QByteArray text = fixture(QStringLiteral("radio-app.hex"));
    text.truncate(text.indexOf(":00000001FF"));
    text.chop(2);  // and the line feed of the line before
    QVERIFY(!text.endsWith('\n'));

    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::App);
    QCOMPARE(b.w->pylo_update_app_array(text).code, 0);
    // The text runs out without an end record, yet the module has to get the same closing commands
    // as usual; without them it would stay in its bootloader with an unfinished download.
    const QList<int> commands = b.unit->radioCommands();
    QCOMPARE(commands.mid(commands.size() - 3), (QList<int>{RadioRecordsEnd, RadioAppEnd, RadioRestart}));
    const QByteArray binary = fixture(QStringLiteral("radio-app.bin"));
    QCOMPARE(b.unit->radioUpgrade().memoryAt(AppBase, binary.size()), binary);
}

void TestRadioUpgrade::bootloaderRefreshRule_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("refreshed");

    // The rows mark out the rule: the first version byte weighs more than the third, since 1.x.9
    // is refreshed although 9 is above 6, and within 2.x the step lies between 5 and 6. An answer
    // of two bytes has no third one to compare and leads to a refresh.
    QTest::newRow("2.x.6 is kept") << int(SideRx) << QByteArray::fromHex("020006") << false;
    QTest::newRow("1.x.9 is refreshed") << int(SideRx) << QByteArray::fromHex("010009") << true;
    QTest::newRow("2.x.5 is refreshed") << int(SideRx) << QByteArray::fromHex("020005") << true;
    QTest::newRow("two version bytes are refreshed") << int(SideRx) << QByteArray::fromHex("0200") << true;
    QTest::newRow("a transmitter gets its own image") << int(SideTx) << QByteArray::fromHex("010009") << true;
}

void TestRadioUpgrade::bootloaderRefreshRule()
{
    QFETCH(int, side);
    QFETCH(QByteArray, version);
    QFETCH(bool, refreshed);

    // Images of the real layout with data of their own, as the radio firmware's would be.
    const QByteArray rxData = bootloaderData(3886, 21);
    const QByteArray txData = bootloaderData(4350, 22);
    // The object is not named again and acts through its lifetime, so it has to stay a named
    // variable in this scope until the download below has finished.
    const RadioBootloaderImagesForTest images(bootloaderHex(rxData), bootloaderHex(txData));
    Bench b;
    QVERIFY(b.module(side));
    b.pend(UpgradeRequestBits::App);
    b.changeUpgrade([&](RadioUpgradeState& s) {
        s.bootloaderVersion = version;
        s.bootloaderVersionAfterRefresh = QByteArray::fromHex("020106");
    });
    QCOMPARE(b.w->pylo_update_app_array(fixture(QStringLiteral("radio-app.hex"))).code, 0);

    const RadioUpgradeState st = b.unit->radioUpgrade();
    const QByteArray binary = fixture(QStringLiteral("radio-app.bin"));
    QCOMPARE(st.memoryAt(AppBase, binary.size()), binary);
    QCOMPARE(st.bootloaderRefreshes, refreshed ? 1 : 0);
    const QList<int> commands = b.unit->radioCommands();
    // A refresh needs an update start of its own for the bootloader's records and a second one for
    // the application.
    QCOMPARE(commands.count(RadioBootloaderStart), refreshed ? 2 : 1);
    if (!refreshed) {
        QCOMPARE(st.memory.size(), binary.size());
        return;
    }
    // The bootloader's records, then its end, a restart and a fresh update start.
    const int ends = commands.indexOf(RadioRecordsEnd);
    QCOMPARE(commands.mid(ends, 4),
             (QList<int>{RadioRecordsEnd, RadioRestart, RadioSide, RadioBootloaderStart}));
    const QByteArray& data = side == SideRx ? rxData : txData;
    int bootloaderRecords = 0;
    // The longest bootloader used here ends at 0x08005800 + 4350 = 0x080068FE, well below AppBase,
    // so the address alone tells its records from the application's. 3886 bytes have to give 243
    // records and 4350 bytes 272.
    for (quint32 address : st.recordAddresses)
        bootloaderRecords += address < AppBase ? 1 : 0;
    QCOMPARE(bootloaderRecords, (data.size() + 15) / 16);
    QCOMPARE(st.memory.size() - binary.size(), data.size());
    QCOMPARE(st.memoryAt(BootloaderArea, data.size()).toHex(), data.toHex());
}

void TestRadioUpgrade::apiModelRestoresFirstAndKeepsItsBootloader()
{
    Bench b;
    QVERIFY(b.controller(SideTx, ApiModel));
    b.pend(UpgradeRequestBits::App);
    // Old enough to be refreshed on any other model.
    b.changeUpgrade([](RadioUpgradeState& s) { s.bootloaderVersion = QByteArray::fromHex("010001"); });

    // With an empty script there is no upgradeapp line, so the application is downloaded once. For
    // this model a storage restore has to be the first radio command, and neither the side nor the
    // bootloader version may be asked for.
    QCOMPARE(b.w->runAppScriptController(fixture(QStringLiteral("radio-app.hex")), QString()).code, 0);

    const QList<int> commands = b.unit->radioCommands();
    QCOMPARE(commands.first(), int(RadioApiStorageRestore));
    QVERIFY(!commands.contains(RadioSide));
    QVERIFY(!commands.contains(RadioBootloaderVersion));
    QCOMPARE(b.unit->radioUpgrade().bootloaderRefreshes, 0);
    QCOMPARE(b.unit->radioUpgrade().applicationsWritten, 1);
    // Bracket, the download announced with the pass-through off, bracket again.
    QCOMPARE(b.unit->commands(), (QList<int>{CmdPassThroughOn, CmdPassThroughOff, CmdRadioAppUpgrade,
                                             CmdPassThroughOn, CmdPassThroughOff}));
}

void TestRadioUpgrade::cancelBetweenRecords()
{
    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::App);
    // Each answer to a record takes 500 ms, which leaves the test thread time to clear the
    // requests while records are still to be sent. Without the delay the download could be over
    // first.
    b.unit->scriptRadio(RadioHexRecord, radioRule(RadioRule::Payload, -1, 500));
    const int rc = b.runAside([&] { return b.w->pylo_update_app_array(fixture(QStringLiteral("radio-app.hex"))).code; },
                              [&] {
                                  QVERIFY(WorkerHarness::waitFor(
                                      [&] { return b.unit->radioCommands().count(RadioHexRecord) >= 3; }, 60000));
                                  b.w->clearUpgradeRequests();
                              });
    QCOMPARE(rc, 1);
    const QList<int> commands = b.unit->radioCommands();
    // Fewer records than a whole download has, and no end command: the module must not be told
    // that a partly sent image is complete.
    QVERIFY(commands.count(RadioHexRecord) < 44);
    QVERIFY(!commands.contains(RadioRecordsEnd));
}

// ---- upgrade scripts ----

void TestRadioUpgrade::scriptLanguage_data()
{
    QTest::addColumn<QString>("script");
    // The frames are written as radioFrames() gives them: command, then payload. A cell number
    // takes two bytes, low byte first, so cell 118 appears as 7600 and cell 127 as 7f00.
    QTest::addColumn<QStringList>("frames");

    QTest::newRow("comments and lines without '='")
        << "; 127=1\n[127=1]\nstorageread 1\n   \n" << QStringList();
    QTest::newRow("StorageRead in any case") << "StorageRead=1,118" << QStringList{"d2 0100", "d2 7600"};
    // "x", the empty item and 70000 are dropped and the rest of the list still counts. 70000 is a
    // number but does not fit into the 16 bits of a cell number.
    QTest::newRow("list items that are not numbers") << "storageread=1,x,,70000,118"
                                                     << QStringList{"d2 0100", "d2 7600"};
    QTest::newRow("write-back of a cell never read") << "storagewriteback=118" << QStringList();
    // Cell 118 was read and goes back with the two bytes found in it; cell 1 stands in the
    // write-back list too but was not read in this script, so nothing is sent for it.
    QTest::newRow("read, then write back")
        << "storageread=118\nstoragewriteback=1,118" << QStringList{"d2 7600", "8b 76000506"};
    // 300 modulo 256 is 44, which is 2c in the expected frame.
    QTest::newRow("cell write, each value modulo 256") << "127=1,2,300" << QStringList{"8b 7f0001022c"};
    QTest::newRow("cell write of an empty list") << "127=" << QStringList();
    QTest::newRow("only the text between the first two '='") << "127=4=5" << QStringList{"8b 7f0004"};
    QTest::newRow("no download from a storage script") << "upgradeapp=1" << QStringList();
    QTest::newRow("restore") << "MiranoRestore=" << QStringList{"8a"};
    QTest::newRow("restart, then the next line") << "miranorestart=\n1=3" << QStringList{"ff", "8b 010003"};
    // CR LF, LF CR and a lone CR all end a line, and blanks around the key and the value are
    // dropped. The empty lines that the pairs may leave behind send nothing.
    QTest::newRow("blanks and every kind of line break")
        << " storageread = 1 \r\n127=9\n\r118=8\r1=7"
        << QStringList{"d2 0100", "8b 7f0009", "8b 760008", "8b 010007"};
}

void TestRadioUpgrade::scriptLanguage()
{
    QFETCH(QString, script);
    QFETCH(QStringList, frames);

    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Storage);
    RadioState radio = b.unit->radioState();
    // Gives cell 118 known contents, so the write-back row can check that what was read is what
    // gets written.
    radio.storage.insert(118, QByteArray::fromHex("0506"));
    b.unit->setRadioState(radio);

    QCOMPARE(b.w->runStorageScript(script).code, 0);
    QCOMPARE(b.radioFrames(), frames);
    // None of the rows may leave a status line. Lines that are skipped, such as comments and
    // upgradeapp, are passed over silently and do not count as failures.
    QCOMPARE(b.status(), QStringList());
}

void TestRadioUpgrade::upgradeAppLinesDecideTheDownloads_data()
{
    QTest::addColumn<QString>("script");
    // Both commands are kept in one list because their order is the point: it shows whether a
    // download stands before or after the cell read in the script.
    QTest::addColumn<QList<int>>("order");  // cell reads and bootloader entries

    QTest::newRow("none: one download after the script") << "storageread=1" << QList<int>{RadioStorageGet,
                                                                                          RadioEnterBootloader};
    QTest::newRow("two: two downloads where they stand")
        << "UpgradeApp=\nstorageread=1\nupgradeapp=1"
        << QList<int>{RadioEnterBootloader, RadioStorageGet, RadioEnterBootloader};
    QTest::newRow("a commented one does not count") << ";upgradeapp=\nstorageread=1"
                                                    << QList<int>{RadioStorageGet, RadioEnterBootloader};
}

void TestRadioUpgrade::upgradeAppLinesDecideTheDownloads()
{
    QFETCH(QString, script);
    QFETCH(QList<int>, order);

    Bench b;
    QVERIFY(b.controller(SideTx));
    b.pend(UpgradeRequestBits::App);
    QCOMPARE(b.w->runAppScriptController(fixture(QStringLiteral("radio-app.hex")), script).code, 0);

    QList<int> seen;
    // Picks out the two commands that mark a script step and leaves out records, restarts and the
    // rest, so that the order can be compared directly.
    for (int command : b.unit->radioCommands()) {
        if (command == RadioStorageGet || command == RadioEnterBootloader)
            seen << command;
    }
    QCOMPARE(seen, order);
    const int downloads = order.count(RadioEnterBootloader);
    QCOMPARE(b.unit->radioUpgrade().applicationsWritten, downloads);
    const QList<int> commands = b.unit->commands();
    // Each download is announced to the controller by a command of its own. However many there
    // are, the batch has to begin by switching the pass-through on and end by switching it off.
    QCOMPARE(commands.count(CmdRadioAppUpgrade), downloads);
    QCOMPARE(commands.first(), int(CmdPassThroughOn));
    QCOMPARE(commands.last(), int(CmdPassThroughOff));
    QCOMPARE(b.status(), QStringList());
}

void TestRadioUpgrade::directScriptEndsWhenTheLinkIsLost()
{
    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::App);
    // The module leaves USB for its bootloader and never comes back.
    b.unit->setRadioRestartDelay(-1);
    // The script has to stop at the failed download. Its next line would write cell 127, and the
    // last check shows that no cell write was sent after the link was gone.
    QCOMPARE(b.w->runAppScriptRadio(fixture(QStringLiteral("radio-app.hex")), "upgradeapp=\n127=1").code, 1);
    QCOMPARE(b.status(), QStringList{"Radio 1 Upgrade Status - \"pylo_update_app_array\": failed\n"});
    QVERIFY(!b.unit->radioCommands().contains(RadioStorageSet));
}

void TestRadioUpgrade::storageScriptProgress_data()
{
    QTest::addColumn<bool>("viaController");
    // The steps are equal shares of the total for each line and not character positions: 15
    // characters in three lines give 5, 10 and 15, although the first line ends after 4. Through
    // the controller there is one more report at the start and one more at the end.
    QTest::addColumn<QStringList>("progress");

    // 15 characters in three lines.
    QTest::newRow("direct") << false << QStringList{"0 15", "0 15", "5 15", "10 15", "15 15"};
    QTest::newRow("through the controller")
        << true << QStringList{"0 15", "0 15", "0 15", "5 15", "10 15", "15 15", "15 15"};
}

void TestRadioUpgrade::storageScriptProgress()
{
    QFETCH(bool, viaController);
    QFETCH(QStringList, progress);

    const QString script = QStringLiteral("1=5\n127=1\n118=2");
    Bench b;
    QVERIFY(viaController ? b.controller(SideRx) : b.module(SideRx));
    b.pend(UpgradeRequestBits::Storage);
    QCOMPARE(viaController ? b.w->pylo_update_storage(script).code : b.w->runStorageScript(script).code, 0);
    QCOMPARE(b.progress(UpgradeRequestBits::Storage), progress);
    // Each line leads to one cell write, and the way through the controller adds nothing but the
    // pass-through bracket.
    QCOMPARE(b.unit->radioCommands(), repeated(RadioStorageSet, 3));
    if (viaController)
        QCOMPARE(b.unit->commands(), (QList<int>{CmdPassThroughOn, CmdPassThroughOff}));
}

void TestRadioUpgrade::storageOperationsAreRetriedOnce_data()
{
    QTest::addColumn<int>("command");
    // -1 stands for a command that has no cell, as with the restore. The rule then takes no
    // particular cell, and the counting loop in the test counts every frame with that command.
    QTest::addColumn<int>("cell");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("times");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("result");
    // Counts the frames sent for the one command and cell under test. It is 2 in every row: the
    // first try and a single repeat, whether the repeat succeeds or not.
    QTest::addColumn<int>("tries");
    QTest::addColumn<QString>("cause");  // of a failure

    const QString set127 = QStringLiteral("Storage Upgrade Status - \"pylo_storage_set(127)\": failed\n");
    const QString get118 = QStringLiteral("Storage Upgrade Status - \"pylo_storage_get(118)\": failed\n");
    QTest::newRow("write fails once") << int(RadioStorageSet) << 127 << int(RadioRule::Nak) << 1 << "127=1,2"
                                      << QStringList{set127} << 0 << 2 << "";
    QTest::newRow("write fails twice") << int(RadioStorageSet) << 127 << int(RadioRule::Nak) << 2 << "127=1,2"
                                       << QStringList{set127, set127} << 1 << 2
                                       << "storage cell 127 write not confirmed";
    // The cells before and after the failing one must not be written again. As the rule and the
    // count are tied to cell 127, the two tries belong to that cell alone.
    QTest::newRow("only the failing cell is tried again")
        << int(RadioStorageSet) << 127 << int(RadioRule::Nak) << 1 << "118=1\n127=1,2\n1=4" << QStringList{set127}
        << 0 << 2 << "";
    QTest::newRow("read fails once") << int(RadioStorageGet) << 118 << int(RadioRule::Nak) << 1
                                     << "storageread=118\nstoragewriteback=118" << QStringList{get118} << 0 << 2
                                     << "";
    // An empty answer is not a refusal, so it is asked again but leaves no status line. The
    // write-back that follows has to carry the contents from the second read.
    QTest::newRow("empty read is tried again without a line")
        << int(RadioStorageGet) << 118 << int(RadioRule::Payload) << 1 << "storageread=118\nstoragewriteback=118"
        << QStringList() << 0 << 2 << "";
    const QString restore = QStringLiteral("Storage Upgrade Status - \"pylo_storage_restore\": failed\n");
    QTest::newRow("restore fails once") << int(RadioStorageRestore) << -1 << int(RadioRule::Nak) << 1
                                        << "miranorestore=" << QStringList{restore} << 0 << 2 << "";
    QTest::newRow("restore fails twice") << int(RadioStorageRestore) << -1 << int(RadioRule::Nak) << 2
                                         << "miranorestore=" << QStringList{restore, restore} << 1 << 2
                                         << "storage restore not confirmed";
}

void TestRadioUpgrade::storageOperationsAreRetriedOnce()
{
    QFETCH(int, command);
    QFETCH(int, cell);
    QFETCH(int, kind);
    QFETCH(int, times);
    QFETCH(QString, script);
    QFETCH(QStringList, lines);
    QFETCH(int, result);
    QFETCH(int, tries);
    QFETCH(QString, cause);

    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Storage);
    RadioState radio = b.unit->radioState();
    radio.storage.insert(118, QByteArray::fromHex("0506"));
    // Cell 127 starts without a value, so after two failed writes it still has to be empty, and
    // after a good repeat it has to hold 0102.
    radio.storage.remove(127);
    b.unit->setRadioState(radio);
    RadioRule rule = radioRule(RadioRule::Kind(kind), times);
    rule.cell = cell;
    b.unit->scriptRadio(quint8(command), rule);

    const StepOutcome outcome = b.w->runStorageScript(script);
    QCOMPARE(outcome.code, result);
    QCOMPARE(outcome.cause, cause);
    QCOMPARE(b.status(), lines);
    int seen = 0;
    for (const QByteArray& frame : b.unit->radioFrames()) {
        // The cell number is in bytes 4 and 5, low byte first. A restore frame has no payload and
        // is only five bytes long, so the length is checked before these bytes are read.
        const int frameCell = frame.size() >= 6 ? quint8(frame.at(4)) | (quint8(frame.at(5)) << 8) : -1;
        if (quint8(frame.at(2)) == command && (cell < 0 || frameCell == cell))
            ++seen;
    }
    QCOMPARE(seen, tries);
    radio = b.unit->radioState();
    // Limits the check to scripts with a line that begins with 127, either the first line or one
    // after a line break.
    if (script.startsWith(QLatin1String("127")) || script.contains(QLatin1String("\n127")))
        QCOMPARE(radio.storage.value(127), result == 0 ? QByteArray::fromHex("0102") : QByteArray());
    if (script.contains(QLatin1String("storagewriteback")))
        QCOMPARE(b.radioFrames().last(), QStringLiteral("8b 76000506"));
}

void TestRadioUpgrade::cancelBetweenStorageLines()
{
    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Storage);
    // Answers that take 2000 ms keep the script in its first lines while the test thread clears
    // the requests.
    b.unit->scriptRadio(RadioStorageSet, radioRule(RadioRule::Payload, -1, 2000));
    QStringList lines;
    for (int i = 0; i < 10; ++i)
        lines << QStringLiteral("127=%1").arg(i);
    const QString script = lines.join(QLatin1Char('\n'));
    const int rc = b.runAside([&] { return b.w->runStorageScript(script).code; }, [&] {
        QVERIFY(WorkerHarness::waitFor([&] { return b.unit->radioCommands().contains(RadioStorageSet); }, 60000));
        b.w->clearUpgradeRequests();
    });
    QCOMPARE(rc, 1);
    // Ten lines would mean ten writes, so fewer show that the script stopped between lines. The
    // full count must not be reported either: ten lines of 5 characters and nine line feeds give
    // 59, so "59 59" may not appear.
    QVERIFY(b.unit->radioCommands().count(RadioStorageSet) < 10);
    const QString full = QStringLiteral("%1 %1").arg(script.size());
    QVERIFY(!b.progress(UpgradeRequestBits::Storage).contains(full));
}

// ---- radio chip image ----

void TestRadioUpgrade::chipImagePartsBySide_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("viaController");
    // The sizes the chip asks for, in order; the last one is repeated for all later requests. 33
    // is the size of part 3's header, which comes first.
    QTest::addColumn<QList<int>>("blocks");

    QTest::newRow("receiver, attached directly") << int(SideRx) << false << QList<int>{33, 512};
    QTest::newRow("transmitter, attached directly") << int(SideTx) << false << QList<int>{33, 512};
    QTest::newRow("receiver, through the controller") << int(SideRx) << true << QList<int>{33, 64};
    QTest::newRow("transmitter, through the controller") << int(SideTx) << true << QList<int>{33, 64};
}

void TestRadioUpgrade::chipImagePartsBySide()
{
    QFETCH(int, side);
    QFETCH(bool, viaController);
    QFETCH(QList<int>, blocks);

    const ChipImage image = chipImage(700, 900, 1500);
    const QByteArray bytes = image.bytes();
    Bench b;
    QVERIFY(viaController ? b.controller(side) : b.module(side));
    b.pend(UpgradeRequestBits::Mac);
    b.changeUpgrade([&](RadioUpgradeState& s) {
        s.blockSizes = blocks;
        s.versionAfterChipImage = QByteArray::fromHex("040102");
    });

    const int rc =
        viaController ? b.w->pylo_update_mac_array_via_controller(bytes).code : b.w->pylo_update_mac_array(bytes).code;
    QCOMPARE(rc, 0);

    // The receiver gets part 2, which is index 1, and the transmitter part 1. Part 3 is the same
    // for both.
    const int sidePart = side == SideRx ? 1 : 0;
    const RadioUpgradeState st = b.unit->radioUpgrade();
    // The start command carries one byte for the route, 0 through the controller and 1 when
    // attached directly, then a zero byte, then the side part's header from byte 6 on. That is 2 +
    // 27 = 29 bytes.
    QByteArray start(2, '\0');
    start[0] = char(viaController ? 0 : 1);
    start += image.headers[sidePart].mid(6);
    QCOMPARE(st.chipStart.toHex(), start.toHex());
    QCOMPARE(st.chipDaemonHeader, image.headers[2]);
    QCOMPARE(st.chipDaemonData, image.data[2]);
    QCOMPARE(st.chipSideData, image.data[sidePart]);
    QVERIFY(st.chipComplete);
    QCOMPARE(st.chipOverrun, 0);
    // The writes have to add up to part 3's header and data and the side part's data: 33 + 1500 +
    // 900 = 2433 for the receiver and 2233 for the transmitter. The side part's header is not
    // among them, as it went out with the start command.
    int written = 0;
    for (int n : st.chipWrites)
        written += n;
    QCOMPARE(written, 33 + 1500 + image.data[sidePart].size());

    const RadioState radio = b.unit->radioState();
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(radio.version), 3).toHex(), QByteArray("040102"));
    QCOMPARE(b.status(), QStringList{QStringLiteral("MAC side is %1\n").arg(side)});
    const QStringList progress = b.progress(UpgradeRequestBits::Mac);
    QCOMPARE(progress.first(), QStringLiteral("0 %1").arg(bytes.size()));
    QCOMPARE(progress.last(), QStringLiteral("%1 %1").arg(bytes.size()));
    QVERIFY(nonDecreasing(progress));
    QCOMPARE(b.unit->radioCommands().last(), int(RadioRestart));

    // Through the controller a write of exactly 64 bytes is closed by a zero-length packet.
    const QList<QByteArray> out = b.unit->outTransfers();
    int full = 0;
    int empty = 0;
    // Each transfer of 64 bytes has to be followed by an empty one, and the totals compared below
    // make sure that empty transfers appear nowhere else. When the module is attached directly
    // there must be none at all.
    for (int i = 0; i < out.size(); ++i) {
        if (out.at(i).size() == 64) {
            ++full;
            if (viaController) {
                QVERIFY(i + 1 < out.size());
                QCOMPARE(out.at(i + 1).size(), 0);
            }
        }
        empty += out.at(i).isEmpty() ? 1 : 0;
    }
    QCOMPARE(empty, viaController ? full : 0);
    if (viaController) {
        // Keeps the check above from passing for lack of cases: part 3 alone gives 23 full blocks
        // of 64 bytes.
        QVERIFY(full > 20);
        QCOMPARE(b.unit->commands().first(), int(CmdPassThroughOn));
        QCOMPARE(b.unit->commands().last(), int(CmdPassThroughOff));
    }
}

void TestRadioUpgrade::chipImageWithoutDaemonData()
{
    // With no data in part 3 the first loop has nothing to send, so the request after the header
    // already belongs to the side part. Both loops still have to report their end, as the two
    // expected messages show.
    const ChipImage image = chipImage(100, 200, 0);
    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Mac);
    QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, "Done with first while loop!");
    QTest::ignoreMessage(QtDebugMsg, "Done with second while loop!");
    QCOMPARE(b.w->pylo_update_mac_array(image.bytes()).code, 0);
    const RadioUpgradeState st = b.unit->radioUpgrade();
    QCOMPARE(st.chipDaemonHeader, image.headers[2]);
    QCOMPARE(st.chipDaemonData, QByteArray());
    QCOMPARE(st.chipSideData, image.data[1]);
    QCOMPARE(st.chipWrites, (QList<int>{33, 200}));
}

void TestRadioUpgrade::firstBlockIsPartThreesHeader_data()
{
    QTest::addColumn<int>("firstRequest");
    QTest::addColumn<int>("firstWrite");
    // Part 3 is a 33-byte header and 70 data bytes, the last of the image.
    QTest::newRow("33 bytes") << 33 << 33;
    QTest::newRow("more than the header") << 40 << 40;
    QTest::newRow("more than the image holds") << 512 << 103;
}

// The first request is answered from part 3's header on with as many bytes as it asks
// for, never beyond the image's end.
void TestRadioUpgrade::firstBlockIsPartThreesHeader()
{
    // The requested size counts from the start of part 3's header. 40 bytes are the header and 7
    // data bytes; 512 is cut to 103, which is the 33 header bytes and the 70 data bytes that end
    // the image.
    QFETCH(int, firstRequest);
    QFETCH(int, firstWrite);

    const ChipImage image = chipImage(50, 60, 70);
    const QByteArray bytes = image.bytes();
    Bench b;
    QVERIFY(b.module(SideTx));
    b.pend(UpgradeRequestBits::Mac);
    b.changeUpgrade([&](RadioUpgradeState& s) { s.blockSizes = {firstRequest, 512}; });
    // The return code is left out on purpose, because this test is about the first block alone.
    // The header the chip received and the bytes sent are checked instead.
    b.w->pylo_update_mac_array(bytes);
    const RadioUpgradeState st = b.unit->radioUpgrade();
    QVERIFY(!st.chipWrites.isEmpty());
    QCOMPARE(st.chipWrites.first(), firstWrite);
    QCOMPARE(st.chipDaemonHeader, image.headers[2]);
    // Finds part 3 by its header, at 33 + 50 + 33 + 60 = 176, and the transfer has to equal the
    // image from there on.
    const int partThree = bytes.indexOf(image.headers[2]);
    QVERIFY(b.unit->outTransfers().contains(bytes.mid(partThree, firstWrite)));
}

void TestRadioUpgrade::blockRequestsLargerThanWhatRemains()
{
    const ChipImage image = chipImage(700, 900, 1500);
    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Mac);
    // After the header the chip keeps asking for 1000 bytes. Part 3's 1500 bytes go out as 1000
    // and 500, and the receiver part's 900 bytes in one write. A write must not run on from one
    // part into the next.
    b.changeUpgrade([](RadioUpgradeState& s) { s.blockSizes = {33, 1000}; });
    QCOMPARE(b.w->pylo_update_mac_array(image.bytes()).code, 0);
    const RadioUpgradeState st = b.unit->radioUpgrade();
    // Each part ends where it ends, however much was asked for.
    QCOMPARE(st.chipWrites, (QList<int>{33, 1000, 500, 900}));
    QCOMPARE(st.chipOverrun, 0);
    QCOMPARE(st.chipSideData, image.data[1]);
}

void TestRadioUpgrade::cancelDuringChipBlocks_data()
{
    QTest::addColumn<bool>("inSidePart");
    QTest::newRow("first loop") << false;
    QTest::newRow("second loop") << true;
}

void TestRadioUpgrade::cancelDuringChipBlocks()
{
    QFETCH(bool, inSidePart);

    const ChipImage image = chipImage(700, 900, 1500);
    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Mac);
    // Small blocks with a second before each request make both loops last long enough for the test
    // thread to cancel inside the one it wants.
    b.changeUpgrade([](RadioUpgradeState& s) {
        s.blockSizes = {33, 64};
        s.blockRequestDelayMs = 1000;
    });
    const int rc = b.runAside([&] { return b.w->pylo_update_mac_array(image.bytes()).code; }, [&] {
        QVERIFY(WorkerHarness::waitFor(
            [&] {
                const RadioUpgradeState st = b.unit->radioUpgrade();
                // The chip has side data only after part 3 is complete, so the first condition
                // means that the second loop is running. The other one means that the first loop
                // has begun.
                return inSidePart ? !st.chipSideData.isEmpty() : !st.chipDaemonData.isEmpty();
            },
            60000));
        b.w->clearUpgradeRequests();
    });
    QCOMPARE(rc, 1);
    // Side 2 is the receiver. A cancel is not a failure of the chip, so no "Failing" line may
    // follow, and an unfinished image must not be started with a restart.
    QCOMPARE(b.status(), QStringList{"MAC side is 2\n"});
    QVERIFY(!b.unit->radioUpgrade().chipComplete);
    QVERIFY(!b.unit->radioCommands().contains(RadioRestart));
}

void TestRadioUpgrade::invalidChipImageIsRefused_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("reason");  // in the debug log

    const ChipImage image = chipImage(100, 200, 0);
    QTest::newRow("shorter than a header") << image.headers[0].left(20) << "size 20 (shorter than a header)";
    QByteArray hugeFirst = image.bytes();
    // Byte 25 is the length field of the first header. The value is the largest unsigned one and
    // would turn into -1 if taken as a signed 32-bit number, so it also covers a comparison that
    // lets negative lengths through.
    hugeFirst.replace(25, 4, QByteArray::fromHex("ffffffff"));
    QTest::newRow("first length beyond the image") << hugeFirst << "size 399 (first part longer than the image)";
    QByteArray hugeSecond = image.bytes();
    // The second header starts at 33 + 100, and its length field 25 bytes further on. Low byte
    // first, ffffff7f is 0x7FFFFFFF, the largest signed 32-bit value, so adding any offset to it
    // in 32 bits would overflow.
    hugeSecond.replace(33 + 100 + 25, 4, QByteArray::fromHex("ffffff7f"));
    QTest::newRow("second length beyond the image") << hugeSecond
                                                    << "size 399 (second part longer than the image)";
    // With the last byte gone, the third header has 32 bytes instead of 33. This is reported for
    // the second part, because a whole header has to fit after that part's data.
    QTest::newRow("one byte short of three headers") << image.bytes().chopped(1)
                                                     << "size 398 (second part longer than the image)";
}

void TestRadioUpgrade::invalidChipImageIsRefused()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, reason);

    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Mac);
    QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable(QStringLiteral("MAC image refused: its part lengths do not fit its ") + reason));
    QCOMPARE(b.w->pylo_update_mac_array(image).code, 1);
    // The module is asked for its side, as the status line shows, but the image is refused before
    // the command that starts the chip's download.
    QVERIFY(!b.unit->radioCommands().contains(RadioChipImageStart));
    QCOMPARE(b.status(), QStringList{"MAC side is 2\n"});
}

void TestRadioUpgrade::malformedBlockRequestsFail_data()
{
    QTest::addColumn<QList<int>>("blocks");
    QTest::addColumn<int>("daemonLength");
    QTest::addColumn<QString>("line");

    // A size of 0 is a request for nothing and -1 one that has no size. A daemon length of 0 skips
    // the first loop, which is how the last row gets the same bad request to the second loop.
    QTest::newRow("first request for nothing") << QList<int>{0} << 100 << "Failing in received data cmd recv\n";
    QTest::newRow("first loop request for nothing") << QList<int>{33, 0} << 100 << "Failing in  do recv\n";
    QTest::newRow("first loop request without a size") << QList<int>{33, -1} << 100 << "Failing in  do recv\n";
    QTest::newRow("second loop request for nothing") << QList<int>{33, 0} << 0 << "Failing in second loop recv\n";
}

void TestRadioUpgrade::malformedBlockRequestsFail()
{
    QFETCH(QList<int>, blocks);
    QFETCH(int, daemonLength);
    QFETCH(QString, line);

    Bench b;
    QVERIFY(b.module(SideRx));
    b.pend(UpgradeRequestBits::Mac);
    b.changeUpgrade([&](RadioUpgradeState& s) { s.blockSizes = blocks; });
    // Time is taken from the harness clock, the one the worker's waits are measured on here.
    const qint64 started = b.h.clock.steadyMs();
    QCOMPARE(b.w->pylo_update_mac_array(chipImage(100, 200, daemonLength).bytes()).code, 1);
    QCOMPARE(b.status().last(), line);
    // Refused at once: no empty write, no wait for a request that never comes.
    for (const QByteArray& transfer : b.unit->outTransfers())
        QVERIFY(!transfer.isEmpty());
    QVERIFY(b.h.clock.steadyMs() - started < 60000);
}

// ---- stopping the worker ----

void TestRadioUpgrade::stopEndsLongWaits_data()
{
    QTest::addColumn<QString>("wait");
    QTest::newRow("chip bootloader start") << "bootloader";
    QTest::newRow("chip block request") << "block";
    QTest::newRow("application records") << "records";
    QTest::newRow("storage script settling") << "storage";
}

void TestRadioUpgrade::stopEndsLongWaits()
{
    QFETCH(QString, wait);

    Bench b;
    QVERIFY(b.module(SideRx));
    // All three kinds are marked as requested, so the one bench serves every row whichever routine
    // it runs.
    b.pend(UpgradeRequestBits::Mac | UpgradeRequestBits::App | UpgradeRequestBits::Storage);
    std::function<int()> routine;
    std::function<bool()> waiting;
    if (wait == QLatin1String("bootloader") || wait == QLatin1String("block")) {
        if (wait == QLatin1String("bootloader"))
            b.unit->scriptRadio(RadioChipImageStart, radioRule(RadioRule::Silence));
        else
            b.changeUpgrade([](RadioUpgradeState& s) { s.blockRequestDelayMs = 3600 * 1000; });
        routine = [&] { return b.w->pylo_update_mac_array(chipImage(100, 200, 300).bytes()).code; };
        // Tells when the routine has reached the wait in question. For the bootloader that is once
        // the start command has been sent; for the block it is after the header has been written
        // and before the next request.
        waiting = [&] {
            return wait == QLatin1String("bootloader") ? b.unit->radioCommands().contains(RadioChipImageStart)
                                                       : b.unit->radioUpgrade().chipWrites.size() == 1;
        };
    } else if (wait == QLatin1String("records")) {
        b.unit->scriptRadio(RadioHexRecord, radioRule(RadioRule::Payload, -1, 500));
        routine = [&] { return b.w->pylo_update_app_array(fixture(QStringLiteral("radio-app.hex"))).code; };
        waiting = [&] { return b.unit->radioCommands().contains(RadioHexRecord); };
    } else {
        routine = [&] { return b.w->runStorageScript(QStringLiteral("127=1")).code; };
        // Progress is reported before the first cell is written, so this condition is met while
        // the routine is still settling. The check at the end that no cell write was sent depends
        // on stopping at this point.
        waiting = [&] { return !b.progress(UpgradeRequestBits::Storage).isEmpty(); };
    }

    b.w->startThread();  // a worker that is running can be asked to stop
    const qint64 started = b.h.clock.steadyMs();
    const int rc = b.runAside(routine, [&] {
        QVERIFY(WorkerHarness::waitFor(waiting, 60000));
        b.w->stopThread();
    });
    QCOMPARE(rc, 1);
    QVERIFY(b.h.clock.steadyMs() - started < 300 * 1000);
    // A stop must look like neither a failed chip nor a finished download: no "Failing" line, no
    // end of records and no cell write.
    for (const QString& line : b.status())
        QVERIFY2(!line.startsWith(QLatin1String("Failing")), qPrintable(line));
    const QList<int> commands = b.unit->radioCommands();
    QVERIFY(!commands.contains(RadioRecordsEnd));
    QVERIFY(!commands.contains(RadioStorageSet));
}

// ---- library radio ----

void TestRadioUpgrade::libraryRadioUpgrade_data()
{
    QTest::addColumn<bool>("sessionOpen");
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<QList<ChipRule>>("rules");
    QTest::addColumn<bool>("startUnanswered");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<int>("readyQueries");  // of the waits, before the upgrade asks anything
    QTest::addColumn<bool>("upgraded");
    QTest::addColumn<QByteArray>("appTraces");  // the worker's trace definitions; none when empty

    // A wait that finds the chip silent asks five times and ends with the time-out (3);
    // one whose answers are empty ends with 1.
    const ChipRule silent{ChipRule::Silence, ChipReadyQuery, 1, 0, {}, 5, 0};
    // The order of the two rules matters. `silent` applies five times and is used up by the first
    // wait; the second wait then meets a ready chip, which gives 5 + 1 queries, or the `empty`
    // rule behind it, which gives 5 + 5.
    const ChipRule empty{ChipRule::ShortAnswer, ChipReadyQuery, 1, 0, {}, -1, 0};
    QTest::newRow("open session closed before and reopened after")
        << true << true << QList<ChipRule>{} << false << 0
        << QList<int>{CmdLibrarySessionClose, CmdSecondRadioUpgradeStart, CmdSecondRadioUpgradeEnd,
                      CmdLibrarySessionOpen}
        << 1 << true << QByteArray();
    QTest::newRow("not ready at first: command 51 and a second wait")
        << false << false << QList<ChipRule>{silent} << false << 0
        << QList<int>{CmdSecondRadioUpgradeStart, CmdSecondRadioUpgrade, CmdSecondRadioUpgradeEnd}
        << 5 + 1 << true << QByteArray();
    // The result is 1, from the empty answers of the second wait, and not the 3 of the first. As
    // the library's upgrade is not begun, the end command is not sent.
    QTest::newRow("never ready: the second wait's failure")
        << false << false << QList<ChipRule>{silent, empty} << false << 1
        << QList<int>{CmdSecondRadioUpgradeStart, CmdSecondRadioUpgrade} << 5 + 5 << false << QByteArray();
    // A wanted session has to be open again after a failed upgrade just as after a good one.
    QTest::newRow("never ready, wanted session reopened")
        << true << true << QList<ChipRule>{silent, empty} << false << 1
        << QList<int>{CmdLibrarySessionClose, CmdSecondRadioUpgradeStart, CmdSecondRadioUpgrade,
                      CmdLibrarySessionOpen}
        << 5 + 5 << false << QByteArray();
    QTest::newRow("command 62 unanswered")
        << false << false << QList<ChipRule>{} << true << int(UsbErrorTimeout)
        << QList<int>{CmdSecondRadioUpgradeStart} << 0 << false << QByteArray();
    // The chip refuses to end the burn.
    QTest::newRow("library failure, command 52 still sent")
        << false << false << QList<ChipRule>{{ChipRule::Nack, QuickBurnEnd, 1, 0, {}, 1, 0}} << false << 1
        << QList<int>{CmdSecondRadioUpgradeStart, CmdSecondRadioUpgradeEnd} << 1 << false << QByteArray();
    // The upgrade's connection reads the worker's trace definitions; these do not load.
    QTest::newRow("the worker's trace definitions go to the upgrade")
        << false << false << QList<ChipRule>{} << false << -1
        << QList<int>{CmdSecondRadioUpgradeStart, CmdSecondRadioUpgradeEnd} << 1 << false
        << QByteArray("<Traces><Trace index=");
}

void TestRadioUpgrade::libraryRadioUpgrade()
{
    QFETCH(bool, sessionOpen);
    QFETCH(bool, wanted);
    QFETCH(QList<ChipRule>, rules);
    QFETCH(bool, startUnanswered);
    QFETCH(int, result);
    QFETCH(QList<int>, commands);
    QFETCH(int, readyQueries);
    QFETCH(bool, upgraded);
    QFETCH(QByteArray, appTraces);

    Bench b;
    QVERIFY(b.controller(SideRx, LibraryModel));
    // Declared after the bench, so it is destroyed before the harness it works on.
    RealLibrary real(b.h, b.h.clock.library());
    // The library's progress goes to the worker; its connection is closed before the bus goes.
    struct Session {
        PyloCommsThread* w;
        ~Session()
        {
            // This is done in a destructor because a failed QVERIFY or QCOMPARE returns early from
            // the test. `session` is declared after `b` and `real` and so goes first, while the
            // worker, its handle and the library can still be used. Resetting the global pointer
            // keeps the next row from finding a worker that no longer exists.
            if (linklib::persistentOpen())
                w->setLibrarySession(w->deviceHandle, false);
            commsThreadInstance = nullptr;
        }
    } session{b.w};
    commsThreadInstance = b.w;
    const QByteArray version = QByteArray::fromHex("05020100");
    QByteArray image = MrnBuilder().setVersion(version)
                           .addSection(MrnBuilder::Mac, MrnBuilder::Receiver, MrnBuilder::image(2048))
                           .build();
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("dual image.mrn"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    // Closing writes out what is still buffered, so the upgrade, which is given the path, finds
    // the whole image on disk.
    file.close();
    if (!appTraces.isEmpty()) {
        QFile traces(folder.filePath(QStringLiteral("app.xml")));
        QVERIFY(traces.open(QIODevice::WriteOnly) && traces.write(appTraces) == appTraces.size());
        b.w->setAppTraceFile(traces.fileName());
    }
    b.unit->chip().setSide(MrnBuilder::Receiver);
    b.w->requestDualUpgrade(path, &image);
    {
        // traceSessionWanted is shared with the worker and is changed under its mutex, like the
        // upgrade requests in pend().
        QMutexLocker lock(&b.w->mutex);
        b.w->traceSessionWanted = wanted;
    }
    if (sessionOpen)
        QCOMPARE(b.w->setLibrarySession(b.w->deviceHandle, true), 0);
    // The rules are added after the session has been opened, so that whatever opening it asks the
    // chip cannot use up their counts.
    for (const ChipRule& rule : rules)
        b.unit->chip().addRule(rule);
    if (startUnanswered) {
        CommandRule silence;
        silence.kind = CommandRule::Silence;
        b.unit->script(CmdSecondRadioUpgradeStart, silence);
    }
    // Both logs are cleared last, after the session and the rules are in place, so the commands
    // and readiness queries counted below belong to the upgrade alone.
    b.unit->clearLogs();
    b.unit->chip().clearPacketLog();

    QCOMPARE(b.w->pylo_update_dual(path).code, result);
    QCOMPARE(controllerCommands(b.unit), commands);
    // After the upgrade the session is open exactly when it is wanted, whatever the result was.
    QCOMPARE(linklib::persistentOpen(), wanted);
    // Each wait asks until the chip answers; command 51 comes between two waits.
    QCOMPARE(readyQueriesFirst(b.unit), readyQueries);
    // The chip carries the image's version only after a complete upgrade, so one comparison covers
    // both the rows that succeed and those that must leave the chip as it was.
    QCOMPARE(b.unit->chip().mrnVersion() == version, upgraded);
    // The library's progress reaches the window, in bytes of the image.
    const QStringList progress = b.progress(UpgradeRequestBits::Dual);
    QVERIFY(nonDecreasing(progress));
    if (upgraded)
        QCOMPARE(progress.last(), QStringLiteral("%1 %1").arg(image.size()));
    // Without the end command the library's own upgrade was not reached, so no progress may have
    // been reported either. The last line of the file belongs to this class: as Q_OBJECT stands in
    // a .cpp file, the moc output has to be included there.
    if (!commands.contains(CmdSecondRadioUpgradeEnd))
        QCOMPARE(progress, QStringList());
}

// Makes a main() with a QCoreApplication and no window system, so the tests also run on a machine
// without a display.
QTEST_GUILESS_MAIN(TestRadioUpgrade)
#include "tst_radioupgrade.moc"
