// The worker's colour commands on the simulated unit: the live LUT upload, the
// preset area write and read with their checks, the LUT size query and the area
// check after a video processor upgrade. Areas are built here byte by byte, apart
// from the image code, so both sides are checked against the written format.

#include "hwlayout.h"
#include "presetareabytes.h"
#include "presetflash.h"
#include "pyloids.h"
#include "sessionrig.h"
#include "workerharness.h"

#include <QtTest>

using namespace sim;
using namespace presetbytes;

namespace {

constexpr quint32 SecondGenRx = 952u * 100000u + 5;  // not a library model: low window, 128-byte pieces
constexpr quint32 LowLibrary = 2201u * 100000u + 5;  // library model in the low window: 64-byte pieces
constexpr quint32 HighLibrary = 1856u * 100000u + 5; // library model in the high window (32 MiB flash)
constexpr qlonglong PresetCheckBit = qlonglong(1) << 38;
constexpr int Lut17Bytes = 17 * 17 * 17 * 4;  // 19,652

struct Window {
    quint32 base;
    quint32 end;
    quint32 table;
    quint32 header;
    int maxEntries;
    int piece;
};

const Window LowWindow{0x320000, 0x800000, 0x7F0000, 0x7FFF00, 16, 128};
const Window LowLibraryWindow{0x320000, 0x800000, 0x7F0000, 0x7FFF00, 30, 64};
const Window HighWindow{0x1000000, 0x2000000, 0x1FF0000, 0x1FFFF00, 30, 64};

// A 17-point packed LUT of its own pattern; `blankTail` bytes at its end are 0xFF.
QByteArray lutData(int seed, int blankTail = 0, int size = Lut17Bytes)
{
    QByteArray d(size, '\0');
    for (int i = 0; i < size; ++i)
        d[i] = char((i * 7 + seed * 31 + (i >> 8)) & 0x7F);
    for (int i = size - blankTail; i < size; ++i)
        d[i] = char(0xFF);
    return d;
}

quint32 allocationStep(int length) { return (quint32(length) & ~0xFFu) + 256; }

// The area as the unit holds it: header, entry table and data blocks.
struct Area {
    Window window;
    QByteArray header;
    QByteArray table;
    QList<QPair<quint32, QByteArray>> blocks;  // offset from base, data

    Area(const Window& w, const QList<QByteArray>& presets) : window(w), header(areaHeader(w.base, w.end))
    {
        quint32 offset = 0;
        for (int i = 0; i < presets.size(); ++i) {
            table += entryBytes(offset, presets.at(i), i);
            blocks.append(qMakePair(offset, presets.at(i)));
            offset += allocationStep(presets.at(i).size());
        }
    }
    void load(SimUnit* unit) const
    {
        unit->loadFlash(window.header, header);
        unit->loadFlash(window.table, table);
        for (const auto& block : blocks)
            unit->loadFlash(window.base + block.first, block.second);
    }
    QByteArray data() const
    {
        QByteArray all;
        for (const auto& block : blocks)
            all += block.second;
        return all;
    }
    // The image the window would hand over for this area.
    void fill(PresetFlashImage& image) const
    {
        image.base = window.base;
        image.end = window.end;
        image.header = header;
        image.entryTable = table;
        image.entries.clear();
        image.presets.clear();
        quint32 next = window.base;
        for (int i = 0; i < blocks.size(); ++i) {
            PresetFlashEntry entry;
            parseEntry(entry, table.mid(64 * i, 64));
            image.entries.append(entry);
            Preset3DLUTStruct preset;
            preset.data = blocks.at(i).second + QByteArray(PresetDataCapacity - blocks.at(i).second.size(), '\0');
            image.presets.append(preset);
            next += allocationStep(blocks.at(i).second.size());
        }
        image.next = next;
    }
};

CommandRule silence(int times, int after = 0)
{
    CommandRule rule;
    rule.kind = CommandRule::Silence;
    rule.times = times;
    rule.after = after;
    return rule;
}

CommandRule shortAnswer(int times)
{
    CommandRule rule;
    rule.kind = CommandRule::Data;
    rule.data = QByteArray(10, char(0xAA));
    rule.times = times;
    return rule;
}

CommandRule unplugAt(int after)
{
    CommandRule rule;
    rule.kind = CommandRule::Unplug;
    rule.after = after;
    rule.times = 1;
    return rule;
}

// The payload of each frame of `command` the unit received.
QList<QByteArray> payloads(SimUnit* unit, int command)
{
    QList<QByteArray> out;
    for (const QByteArray& frame : unit->frames()) {
        if (quint8(frame.at(2)) == command)
            out << frame.mid(5, frame.size() - 7);
    }
    return out;
}

// A worker looping on the unit, the image handed over as the window does.
struct LoopRig {
    PresetFlashImage image;  // outlives the worker
    WorkerHarness h;
    SimUnit* unit;
    QStringList statusLines;  // the worker's status log, as the window receives it

    explicit LoopRig(quint32 serial = SecondGenRx, quint8 unitLutSize = 17)
    {
        unit = h.bus.addController(serial);
        ControllerState state = unit->state();
        state.lutSize = unitLutSize;
        unit->setState(state);
        h.worker->setPresetImage(&image);
        QObject::connect(h.worker.get(), &PyloCommsThread::sendDebugOutput, h.recorder.get(),
                         [this](const QString& line) { statusLines << line; });
    }
    // Started and through its first information pass, the LUT size read.
    bool start()
    {
        h.start();
        return h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; });
    }
    // Long enough for a silent erase (120 s of device time).
    bool answered(const QString& line)
    {
        return h.waitFor([&] { return h.recorder->count(line) > 0; }, 60000);
    }
};

} // namespace

class TestPresetWorker : public QObject
{
    Q_OBJECT

private slots:
    void simulatedFlashIsNor();
    void lutUploadByForm_data();
    void lutUploadByForm();
    void lutSizeFromTheUnit_data();
    void lutSizeFromTheUnit();
    void areaWriteOverAnEarlierArea_data();
    void areaWriteOverAnEarlierArea();
    void areaWriteRequestAndFailures_data();
    void areaWriteRequestAndFailures();
    void areaReadResults_data();
    void areaReadResults();
    void latePieceIsNoCorruption_data();
    void latePieceIsNoCorruption();
    void areaReadStopsAtTheModelsLastSlot_data();
    void areaReadStopsAtTheModelsLastSlot();
    void areaCheckAfterVideoProcessorUpgrade_data();
    void areaCheckAfterVideoProcessorUpgrade();
};

// The unit's flash as the worker tests rely on it: programming ANDs, erases take
// whole 64 KiB blocks up to the end address, and bytes that needed an erase count.
void TestPresetWorker::simulatedFlashIsNor()
{
    PresetFlash flash;
    const int model = 952;
    auto address = [](quint32 a) {
        QByteArray p(4, '\0');
        putBigEndian32(p, 0, a);
        return p;
    };
    flash.receive(81, address(0x7F0010), model);
    flash.receive(82, QByteArray::fromHex("0f0f"), model);
    flash.receive(82, QByteArray::fromHex("ff"), model);
    QCOMPARE(flash.unerasedBytes(), qint64(0));
    QCOMPARE(flash.read(0x7F0010, 4), QByteArray::fromHex("0f0fffff"));
    flash.receive(81, address(0x7F0010), model);
    flash.receive(82, QByteArray::fromHex("f0ff0f"), model);
    QCOMPARE(flash.unerasedBytes(), qint64(2));
    QCOMPARE(flash.read(0x7F0010, 3), QByteArray::fromHex("000f0f"));
    QCOMPARE(flash.receive(85, address(0x7F0000), model).size(), 128);

    flash.load(0x7E0000, QByteArray(4, 'a'));
    flash.receive(80, address(0x7E8000) + address(0x7F0000), model);
    QCOMPARE(flash.read(0x7E0000, 4), QByteArray(4, char(0xFF)));
    QCOMPARE(flash.read(0x7F0010, 1), QByteArray::fromHex("00"));
    flash.receive(80, address(0x7E0000) + address(0x7F0001), model);
    QCOMPARE(flash.read(0x7F0010, 1), QByteArray::fromHex("ff"));

    QCOMPARE(PresetFlash::sizeForModel(952), qint64(8) << 20);
    QCOMPARE(PresetFlash::sizeForModel(2201), qint64(8) << 20);
    QCOMPARE(PresetFlash::sizeForModel(1856), qint64(32) << 20);
    QCOMPARE(flash.receive(85, address(0x7F0000), 1856).size(), 64);
}

// Command 106's answer picks what is sent: 1 the packed words, 3 the hardware
// layout at the unit's LUT size, anything else nothing at all.
void TestPresetWorker::lutUploadByForm_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<int>("unitLutSize");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<int>("lastPiece");
    QTest::addColumn<bool>("ok");

    QTest::newRow("packed 17") << 1 << 17 << 345 << (Lut17Bytes - 344 * 57) << true;
    QTest::newRow("hardware 17") << 3 << 17 << 387 << 30 << true;
    QTest::newRow("form 2") << 2 << 17 << 0 << 0 << false;
    QTest::newRow("hardware at 18 points") << 3 << 18 << 0 << 0 << false;
}

void TestPresetWorker::lutUploadByForm()
{
    QFETCH(int, form);
    QFETCH(int, unitLutSize);
    QFETCH(int, pieces);
    QFETCH(int, lastPiece);
    QFETCH(bool, ok);

    LoopRig rig(SecondGenRx, quint8(unitLutSize));
    rig.unit->withPresetFlash([&](PresetFlash& flash) { flash.lutForm = quint8(form); });
    const QByteArray packed = lutData(5, 0, unitLutSize * unitLutSize * unitLutSize * 4);
    std::copy(packed.constBegin(), packed.constEnd(), reinterpret_cast<char*>(rig.image.uploadBuffer->packedLut));
    rig.image.uploadBuffer->length = quint32(packed.size());
    QVERIFY(rig.start());

    rig.h.worker->requestLutUpload(&rig.image);
    const QString answer = QStringLiteral("setFinished %1 LutUpload").arg(ok ? "true" : "false");
    QVERIFY(rig.answered(answer));
    QCOMPARE(rig.statusLines.count("Upgrade Status - Uploading 3D LUT to Vantrel device\n"), 1);

    QList<QByteArray> sent;
    int ends = 0;
    rig.unit->withPresetFlash([&](PresetFlash& flash) {
        sent = flash.lutPieces;
        ends = flash.lutUploadEnds;
    });
    QCOMPARE(sent.size(), pieces);
    QCOMPARE(ends, ok ? 1 : 0);
    if (!ok) {
        QVERIFY(!rig.unit->commands().contains(CmdLutUploadData));
        QVERIFY(rig.h.stop());
        return;
    }
    QCOMPARE(sent.last().size(), lastPiece);
    for (int i = 0; i + 1 < sent.size(); ++i)
        QCOMPARE(sent.at(i).size(), 57);
    const QList<int> commands = rig.unit->commands();
    QCOMPARE(commands.lastIndexOf(CmdLutUploadEnd), commands.lastIndexOf(CmdLutUploadData) + 1);

    QByteArray expected = packed;
    if (form == 3) {
        QByteArray image(kHardwareLutImageBytes, '\0');
        const int n = layoutLutForHardware(reinterpret_cast<const quint8*>(packed.constData()), 17,
                                           reinterpret_cast<quint8*>(image.data()));
        QCOMPARE(n, 22032);
        expected = image.left(n);
        QMutexLocker lock(rig.h.worker->sharedMutex());
        QCOMPARE(rig.image.uploadBuffer->length, quint32(22032));
    }
    QByteArray all;
    for (const QByteArray& piece : sent)
        all += piece;
    QCOMPARE(all, expected);
    QVERIFY(rig.h.stop());
}

// Command 40's answer reaches the window's image; only 2 to 49 points are taken.
void TestPresetWorker::lutSizeFromTheUnit_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("stored");
    for (int answer : {0, 1, 2, 17, 49, 50, 64, 255}) {
        const int stored = (answer >= 2 && answer <= 49) ? answer : 17;
        QTest::addRow("%d", answer) << answer << stored;
    }
}

void TestPresetWorker::lutSizeFromTheUnit()
{
    QFETCH(int, answer);
    QFETCH(int, stored);

    LoopRig rig(SecondGenRx, quint8(answer));
    rig.image.presetLutSize = 33;
    QVERIFY(rig.start());
    QCOMPARE(rig.unit->commands().count(CmdPresetLutSize), 1);
    QMutexLocker lock(rig.h.worker->sharedMutex());
    QCOMPARE(int(rig.image.presetLutSize), stored);
}

// Both windows, over an earlier, longer area: the whole window is erased first, so
// no byte is programmed over unerased flash, and the flash then reads back as the
// new area. A block whose last 256 bytes are blank is sent without them.
void TestPresetWorker::areaWriteOverAnEarlierArea_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("windowIndex");
    QTest::newRow("not a library model") << SecondGenRx << 0;
    QTest::newRow("library model 2201") << LowLibrary << 1;
    QTest::newRow("library model 1856") << HighLibrary << 2;
}

void TestPresetWorker::areaWriteOverAnEarlierArea()
{
    QFETCH(quint32, serial);
    QFETCH(int, windowIndex);
    const Window w = QList<Window>{LowWindow, LowLibraryWindow, HighWindow}.at(windowIndex);

    WorkerHarness h;
    SimUnit* unit = h.bus.addController(serial);
    const Area earlier(w, {lutData(1), lutData(2), lutData(3)});
    earlier.load(unit);
    const Area area(w, {lutData(7), lutData(8, 300)});
    PresetFlashImage image;
    area.fill(image);

    h.startRoutine([&] { return h.worker->pylo_presets_write(&image); });
    QVERIFY(h.waitForRoutine());
    QCOMPARE(h.routineResult(), 0);

    PresetFlash flash;
    unit->withPresetFlash([&](PresetFlash& f) { flash = f; });
    QCOMPARE(flash.unerasedBytes(), qint64(0));
    QCOMPARE(flash.outsideBytes(), qint64(0));
    QCOMPARE(flash.erases(), (QList<QPair<quint32, quint32>>{{w.base, w.end}}));
    QCOMPARE(flash.writeEnds(), 1);
    // Header, table (two entries padded to 256), then the data blocks at base + offset;
    // the second block's last 256 bytes are blank and stay unsent.
    const QList<QPair<quint32, int>> writes{
        {w.header, 256}, {w.table, 256}, {w.base, 19712}, {w.base + 19712, 19712 - 256}};
    QCOMPARE(flash.writes(), writes);
    const QList<QByteArray> pieces = payloads(unit, CmdPresetWriteData);
    for (const QByteArray& piece : pieces)
        QVERIFY(piece.size() <= w.piece);
    QCOMPARE(pieces.first().size(), w.piece);

    QCOMPARE(unit->flash(w.header, 256), area.header);
    QByteArray table = area.table + QByteArray(256 - area.table.size(), char(0xFF));
    QCOMPARE(unit->flash(w.table, 256 * 2), table + QByteArray(256, char(0xFF)));
    QCOMPARE(unit->flash(w.base, Lut17Bytes), lutData(7));
    QCOMPARE(unit->flash(w.base + 19712, 19712), lutData(8, 300) + QByteArray(60, char(0xFF)));
    // The earlier third block is gone with the erase.
    QCOMPARE(unit->flash(w.base + 2 * 19712, 19712), QByteArray(19712, char(0xFF)));
    {
        QMutexLocker lock(h.worker->sharedMutex());
        QCOMPARE(image.entryTable.size(), 256);
    }
    QVERIFY(h.stop());
}

// The request's status line and answer, and the write ending with 83 whichever
// step fails, sending nothing after the failure.
void TestPresetWorker::areaWriteRequestAndFailures_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("unplug");
    QTest::addColumn<bool>("ok");
    QTest::newRow("written") << 0 << 0 << false << true;
    QTest::newRow("erase silent") << int(CmdPresetErase) << 0 << false << false;
    QTest::newRow("header start silent") << int(CmdPresetWriteStart) << 0 << false << false;
    QTest::newRow("table start silent") << int(CmdPresetWriteStart) << 1 << false << false;
    QTest::newRow("data piece silent") << int(CmdPresetWriteData) << 10 << false << false;
    QTest::newRow("unit lost after 40 pieces") << int(CmdPresetWriteData) << 40 << true << false;
}

void TestPresetWorker::areaWriteRequestAndFailures()
{
    QFETCH(int, command);
    QFETCH(int, after);
    QFETCH(bool, unplug);
    QFETCH(bool, ok);

    LoopRig rig;
    const Area area(LowWindow, {lutData(3), lutData(4)});
    area.fill(rig.image);
    QVERIFY(rig.start());
    if (command != 0)
        rig.unit->script(quint8(command), unplug ? unplugAt(after) : silence(1, after));

    rig.h.worker->requestPresetsWrite(&rig.image);
    QVERIFY(rig.answered(QStringLiteral("setFinished %1 PresetsWrite").arg(ok ? "true" : "false")));
    QCOMPARE(rig.statusLines.count("Upgrade Status - Writing Flash Filesystem\n"), 1);

    QList<int> commands = rig.unit->commands();
    if (ok) {
        QCOMPARE(rig.unit->flash(LowWindow.base + 19712, Lut17Bytes), lutData(4));
        QCOMPARE(commands.count(CmdPresetWriteEnd), 1);
    } else if (!unplug) {
        // The failing frame is the last preset command before the end of the write.
        const int failed = [&] {
            int seen = -1, index = -1;
            for (int i = 0; i < commands.size(); ++i) {
                if (commands.at(i) == command && ++seen == after)
                    index = i;
            }
            return index;
        }();
        QVERIFY(failed >= 0);
        QCOMPARE(commands.at(failed + 1), int(CmdPresetWriteEnd));
        QCOMPARE(commands.mid(failed + 1).count(CmdPresetWriteData), 0);
        QCOMPARE(commands.mid(failed + 1).count(CmdPresetWriteStart), 0);
    } else {
        QCOMPARE(commands.count(CmdPresetWriteData), after + 1);
    }
    QVERIFY(rig.h.stop());
}

// Reads through the request: each check's result and the image it leaves. The
// entry's own sum is checked before its length is used.
void TestPresetWorker::areaReadResults_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<int>("readPieces");  // command 85 frames, -1 not counted

    const int entryAndData = 1 + (Lut17Bytes + 127) / 128;
    QTest::newRow("two presets") << "good" << "setFinished true PresetsRead" << 2 << 2 * Lut17Bytes
                                 << 2 + 3 * 1 + 2 * ((Lut17Bytes + 127) / 128);
    QTest::newRow("empty table") << "empty" << "setFinished true PresetsRead" << 0 << 0 << 3;
    QTest::newRow("erased: -1") << "erased" << "setFinished false PresetsReadBadMarker" << 0 << 0 << 2;
    QTest::newRow("header sum: -2") << "header sum" << "setFinished false PresetsReadBadHeaderSum" << 0 << 0 << 2;
    QTest::newRow("entry sum: -3") << "entry sum" << "setFinished false PresetsReadBadEntrySum" << 0 << 0 << 3;
    QTest::newRow("data sum: -3") << "data sum" << "setFinished false PresetsReadBadEntrySum" << 1 << 0 << 2 + entryAndData;
    QTest::newRow("length above 490,000: -3") << "long" << "setFinished false PresetsReadBadEntrySum" << 0 << 0 << 3;
    QTest::newRow("data into the table: -3") << "past table" << "setFinished false PresetsReadBadEntrySum" << 0 << 0 << 3;
    QTest::newRow("entry read fails twice: -4") << "entry lost" << "setFinished false PresetsRead" << 0 << 0 << 4;
    QTest::newRow("data read fails twice: -4") << "data lost" << "setFinished false PresetsRead" << 1 << 0 << 5;
    // After the time-out the free slot that ends the table is read a second time.
    QTest::newRow("header piece fails once") << "retry" << "setFinished true PresetsRead" << 2 << 2 * Lut17Bytes
                                             << 3 + 3 * 1 + 1 + 2 * ((Lut17Bytes + 127) / 128);
    QTest::newRow("header piece short twice") << "short" << "setFinished false PresetsRead" << 0 << 0 << 2;
    QTest::newRow("header piece short once") << "short once" << "setFinished true PresetsRead" << 2
                                             << 2 * Lut17Bytes << -1;
}

void TestPresetWorker::areaReadResults()
{
    QFETCH(QString, fixture);
    QFETCH(QString, answer);
    QFETCH(int, entries);
    QFETCH(int, dataBytes);
    QFETCH(int, readPieces);

    LoopRig rig;
    Area area(LowWindow, {lutData(1), lutData(2)});
    if (fixture == "empty")
        area = Area(LowWindow, {});
    if (fixture == "header sum")
        area.header[20] = char(0x00);
    if (fixture == "entry sum")
        area.table[20] = char(0x41);
    if (fixture == "data sum")
        area.blocks[0].second[100] = char(area.blocks[0].second.at(100) ^ 0x01);
    if (fixture == "long" || fixture == "past table") {
        // A consistent entry whose length or offset leaves the area.
        QByteArray& e = area.table;
        if (fixture == "long")
            putBigEndian32(e, 6, 490001);
        else
            putBigEndian32(e, 2, LowWindow.table - LowWindow.base - 1000);
        putBigEndian32(e, 60, sumOf(e, 60));
    }
    if (fixture != "erased")
        area.load(rig.unit);
    if (fixture == "entry lost")
        rig.unit->script(CmdPresetReadData, silence(2, 2));
    if (fixture == "data lost")
        rig.unit->script(CmdPresetReadData, silence(2, 3));
    if (fixture == "retry")
        rig.unit->script(CmdPresetReadData, silence(1));
    if (fixture == "short" || fixture == "short once")
        rig.unit->script(CmdPresetReadData, shortAnswer(fixture == "short" ? 2 : 1));
    {
        // Left from an earlier read: the request starts from an empty image.
        rig.image.entryTable = QByteArray(64, char(0xA5));
        rig.image.data = QByteArray(100, '\x01');
    }
    QVERIFY(rig.start());

    rig.h.worker->requestPresetsRead();
    QVERIFY(rig.answered(answer));
    QCOMPARE(rig.statusLines.count("Upgrade Status - Reading Flash Filesystem\n"), 1);
    const QList<int> commands = rig.unit->commands();
    QCOMPARE(commands.count(CmdPresetReadStart), 1);
    const auto lastPresetCommand = std::find_if(commands.crbegin(), commands.crend(), [](int c) {
        return c >= CmdPresetErase && c <= CmdPresetReadEnd;
    });
    QCOMPARE(*lastPresetCommand, int(CmdPresetReadEnd));
    if (readPieces >= 0)
        QCOMPARE(commands.count(CmdPresetReadData), readPieces);
    if (fixture == "retry") {
        // The second try comes 50 ms after the first one timed out.
        const QList<qint64> times = rig.unit->frameTimes();
        const int first = commands.indexOf(CmdPresetReadData);
        const int second = commands.indexOf(CmdPresetReadData, first + 1);
        QCOMPARE(payloads(rig.unit, CmdPresetReadData).at(1), payloads(rig.unit, CmdPresetReadData).at(0));
        QVERIFY(times.at(second) - times.at(first) >= 5000 + 50);
    }

    QMutexLocker lock(rig.h.worker->sharedMutex());
    QCOMPARE(rig.image.entryTable, area.table.left(64 * entries));
    QCOMPARE(rig.image.data, area.data().left(dataBytes));
    if (fixture != "erased" && fixture != "short")
        QCOMPARE(rig.image.header, area.header);
    if (entries == 2)
        QCOMPARE(rig.image.base, LowWindow.base);
}

// A piece answered after its time-out: the late answer belongs to no later wait, so the
// read ends as it would have without it, never as a corrupted area. Far enough behind
// the retry's drain it shifts the answers after it, and the check that then fails
// reads the block again.
void TestPresetWorker::latePieceIsNoCorruption_data()
{
    QTest::addColumn<bool>("tracing");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<int>("piece");
    for (const bool tracing : {false, true}) {
        const char* road = tracing ? "library session" : "direct";
        QTest::addRow("%s, entry piece 40 ms late", road) << tracing << 40 << 5;
        QTest::addRow("%s, entry piece 200 ms late", road) << tracing << 200 << 5;
        QTest::addRow("%s, entry piece 900 ms late", road) << tracing << 900 << 5;
        QTest::addRow("%s, header piece 200 ms late", road) << tracing << 200 << 2;
        QTest::addRow("%s, data piece 40 ms late", road) << tracing << 40 << 9;
    }
}

void TestPresetWorker::latePieceIsNoCorruption()
{
    QFETCH(bool, tracing);
    QFETCH(int, lateMs);
    QFETCH(int, piece);

    SessionRig rig(HighLibrary);
    Area area(HighWindow, {lutData(1), lutData(2)});
    area.load(rig.unit);
    QVERIFY(rig.start(tracing));

    CommandRule late;
    late.kind = CommandRule::Late;
    late.delayMs = 5000 + lateMs;
    late.after = piece - 1;
    late.times = 1;
    rig.unit->script(CmdPresetReadData, late);
    // The unit is slow for a moment: the retry's own answer comes after the late one.
    CommandRule slow;
    slow.kind = CommandRule::Late;
    slow.delayMs = lateMs + 100;
    slow.times = 1;
    rig.unit->script(CmdPresetReadData, slow);
    rig.h.worker->requestPresetsRead();
    const QStringList ends = {"setFinished true PresetsRead", "setFinished false PresetsRead",
                              "setFinished false PresetsReadBadMarker",
                              "setFinished false PresetsReadBadHeaderSum",
                              "setFinished false PresetsReadBadEntrySum"};
    QVERIFY(rig.h.waitFor(
        [&] {
            return std::any_of(ends.begin(), ends.end(),
                               [&](const QString& line) { return rig.h.recorder->count(line) > 0; });
        },
        60000));
    QCOMPARE(rig.h.recorder->count("setFinished true PresetsRead"), 1);

    QMutexLocker lock(rig.h.worker->sharedMutex());
    QCOMPARE(rig.image.header, area.header);
    QCOMPARE(rig.image.entryTable, area.table);
    QCOMPARE(rig.image.data, area.data());
}

// Sixteen entries on a model that is not a library model, thirty on library models:
// the slot after the last is never read, even when it holds a used entry.
void TestPresetWorker::areaReadStopsAtTheModelsLastSlot_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("windowIndex");
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("read");
    QTest::newRow("not a library model, 17 stored") << SecondGenRx << 0 << 17 << 16;
    QTest::newRow("library model 2201, 17 stored") << LowLibrary << 1 << 17 << 17;
    QTest::newRow("library model 1856, 31 stored") << HighLibrary << 2 << 31 << 30;
}

void TestPresetWorker::areaReadStopsAtTheModelsLastSlot()
{
    QFETCH(quint32, serial);
    QFETCH(int, windowIndex);
    QFETCH(int, stored);
    QFETCH(int, read);
    const Window w = QList<Window>{LowWindow, LowLibraryWindow, HighWindow}.at(windowIndex);

    WorkerHarness h;
    SimUnit* unit = h.bus.addController(serial);
    QList<QByteArray> presets;
    for (int i = 0; i < stored; ++i)
        presets << lutData(i, 0, 1024 + 64 * i);
    const Area area(w, presets);
    area.load(unit);
    PresetFlashImage image;

    h.startRoutine([&] { return h.worker->pylo_presets_read(&image); });
    QVERIFY(h.waitForRoutine());
    QCOMPARE(h.routineResult(), 0);
    QCOMPARE(image.entryTable, area.table.left(64 * read));
    QByteArray data;
    for (int i = 0; i < read; ++i)
        data += presets.at(i);
    QCOMPARE(image.data, data);
    PresetFlash flash;
    unit->withPresetFlash([&](PresetFlash& f) { flash = f; });
    // The slot after the last one read: the table's end on a roomier model, never read at the limit.
    QCOMPARE(flash.readAddresses().contains(w.table + quint32(64 * read)), read < w.maxEntries);
    QVERIFY(flash.readAddresses().contains(w.table + quint32(64 * (read - 1))));
    for (const QByteArray& piece : payloads(unit, CmdPresetReadData))
        QCOMPARE(piece.size(), 4);
    QCOMPARE(flash.readAddresses().at(1), w.header + quint32(w.piece));
    QVERIFY(h.stop());
}

// The worker's own check after a video processor upgrade: only a bad area asks for
// the defaults (PresetsReadBadMarker); a failed transfer answers PresetsRead and rebuilds nothing.
void TestPresetWorker::areaCheckAfterVideoProcessorUpgrade_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("answer");
    QTest::newRow("good area") << "good" << QStringLiteral("setFinished true ") + settingBits(PresetCheckBit);
    QTest::newRow("erased area") << "erased" << "setFinished false PresetsReadBadMarker";
    QTest::newRow("header sum") << "header sum" << "setFinished false PresetsReadBadMarker";
    QTest::newRow("entry sum") << "entry sum" << "setFinished false PresetsReadBadMarker";
    QTest::newRow("entry read fails") << "entry lost" << "setFinished false PresetsRead";
    QTest::newRow("header read fails") << "header lost" << "setFinished false PresetsRead";
}

void TestPresetWorker::areaCheckAfterVideoProcessorUpgrade()
{
    QFETCH(QString, fixture);
    QFETCH(QString, answer);

    LoopRig rig;
    Area area(LowWindow, {lutData(1)});
    if (fixture == "header sum")
        area.header[30] = char(0);
    if (fixture == "entry sum")
        area.table[40] = char(0);
    if (fixture != "erased")
        area.load(rig.unit);
    if (fixture == "entry lost")
        rig.unit->script(CmdPresetReadData, silence(2, 2));
    if (fixture == "header lost")
        rig.unit->script(CmdPresetReadData, silence(2));
    rig.image.data = QByteArray(10, '\x01');
    // As the upgrade batch leaves it after a video processor image.
    rig.h.worker->presetCheckPending = true;
    QVERIFY(rig.start());

    QVERIFY(rig.answered(answer));
    const QStringList lines = rig.h.recorder->lines();
    const QString started = QStringLiteral("setFinished false ") + settingBits(PresetCheckBit);
    QCOMPARE(rig.h.recorder->count(started), 1);
    QVERIFY(rig.h.recorder->indexOf(started) < rig.h.recorder->indexOf(answer));
    const bool rebuild = answer.endsWith(" PresetsReadBadMarker");
    QCOMPARE(rig.h.recorder->count("setFinished false PresetsReadBadMarker"), rebuild ? 1 : 0);
    QCOMPARE(rig.unit->commands().count(CmdPresetReadStart), 1);
    QMutexLocker lock(rig.h.worker->sharedMutex());
    QCOMPARE(rig.image.data, fixture == "good" ? area.data() : QByteArray());
}

QTEST_MAIN(TestPresetWorker)
#include "tst_presetworker.moc"
