// The preset list's rules without a window: the room left in the area, where data
// blocks go, the colour firmware gate and the area header's reasons for a refusal.

#include "presetflash.h"
#include "presetrules.h"
#include "versionorder.h"

#include <QtTest>

#include <functional>

namespace {

constexpr quint32 LowBase = 0x320000;
constexpr quint32 LowEnd = 0x800000;
constexpr quint32 HighBase = 0x1000000;
constexpr quint32 HighEnd = 0x2000000;
constexpr quint32 Lut17Bytes = 17 * 17 * 17 * 4;  // 19,652
// 77 blocks of 256 bytes: the distance between two 17-point presets laid out one after the other.
constexpr quint32 Lut17Span = 19712;

// An image over the given window holding `count` presets of its LUT size, packed from base.
void fillImage(PresetFlashImage& image, quint32 base, quint32 end, quint32 lutSize, int count)
{
    // end has to be set before reset, which writes the header for the window. dataLength in turn
    // has to be set before appendPreset, which picks the offset and moves next on; a 49-point
    // preset, for one, is 49 * 49 * 49 * 4 = 470,596 bytes.
    image.end = end;
    image.reset(base);
    image.presetLutSize = lutSize;
    for (int i = 0; i < count; ++i) {
        Preset3DLUTStruct preset;
        preset.name = QStringLiteral("P%1").arg(i);
        preset.lutSize = quint8(lutSize);
        PresetFlashEntry entry;
        entry.dataLength = lutSize * lutSize * lutSize * 4;
        appendPreset(image, preset, entry);
    }
}

// Offsets in list order, which after a move is not the order in flash.
QList<quint32> offsetsOf(const PresetFlashImage& image)
{
    QList<quint32> out;
    for (const PresetFlashEntry& entry : image.entries)
        out << entry.dataOffset;
    return out;
}

QList<int> slotsOf(const PresetFlashImage& image)
{
    QList<int> out;
    for (const Preset3DLUTStruct& preset : image.presets)
        out << preset.slotIndex;
    return out;
}

// A delete or a move rewrites fields of the entries, so their stored sums have to be worked out
// again; a sum left from before shows here. An image without entries gives true.
bool sumsHold(const PresetFlashImage& image)
{
    for (const PresetFlashEntry& entry : image.entries) {
        if (entry.entrySum != entryChecksum(entry))
            return false;
    }
    return true;
}

// A header as buildAreaHeader writes it, with `change` applied and, when asked, its sum made good again.
QByteArray header(quint32 base, quint32 end, const std::function<void(QByteArray&)>& change, bool resum)
{
    PresetFlashImage image;
    image.end = end;
    image.reset(base);
    QByteArray bytes = image.header;
    change(bytes);
    // With the sum made good, a row gets past the sum check and shows what the changed bytes do by
    // themselves. The sum goes back big-endian: 0xF4B6 is stored as 00 00 F4 B6.
    if (resum) {
        const quint32 sum = byteSumU8Len(reinterpret_cast<const quint8*>(bytes.constData()), 252);
        for (int i = 0; i < 4; ++i)
            bytes[252 + i] = char(sum >> (24 - 8 * i));
    }
    return bytes;
}

} // namespace

// A test column of this enum needs the metatype, and the macro has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(PresetAreaFault)

class TestPresetRules : public QObject
{
    Q_OBJECT

private slots:
    void blockSpan_data();
    void blockSpan();
    void blocksEndAfterAMove();
    void freeRoom_data();
    void freeRoom();
    void dataFits_data();
    void dataFits();
    void deleteMovesLaterBlocksDown();
    void moveKeepsTheData();
    void colourFirmwareGate_data();
    void colourFirmwareGate();
    void areaHeader_data();
    void areaHeader();
};

// The span is length / 256 + 1 whole blocks, so an exact multiple takes one block more and an
// empty length still takes 256 bytes. 470,596 / 256 is 1,838 in whole blocks, and 1,839 * 256 =
// 470,784.
void TestPresetRules::blockSpan_data()
{
    QTest::addColumn<quint32>("length");
    QTest::addColumn<quint32>("span");

    QTest::newRow("empty") << 0u << 256u;
    QTest::newRow("under a block") << 255u << 256u;
    QTest::newRow("one whole block") << 256u << 512u;
    QTest::newRow("17-point LUT") << Lut17Bytes << Lut17Span;
    QTest::newRow("49-point LUT") << 470596u << 470784u;
}

void TestPresetRules::blockSpan()
{
    QFETCH(quint32, length);
    QFETCH(quint32, span);
    QCOMPARE(presetBlockSpan(length), span);
}

// Where the next block goes after a read that put two 17-point presets at 0 and 19,712,
// listed in the other order: past both, whatever the list order or `next` say.
void TestPresetRules::blocksEndAfterAMove()
{
    PresetFlashImage image;
    image.end = LowEnd;
    image.reset(LowBase);
    for (quint32 offset : {Lut17Span, 0u}) {
        PresetFlashEntry entry;
        entry.marker = PresetEntryMarker;
        entry.dataOffset = offset;
        entry.dataLength = Lut17Bytes;
        // Appended by hand, so next is still at base and the end can come from nothing but the
        // entries: 19,712 + 19,712 = 39,424.
        image.entries.append(entry);
        image.presets.append(Preset3DLUTStruct());
    }
    QCOMPARE(presetBlocksEnd(image), LowBase + 39424);
    // A next beyond the last block, here 65,536 past base, wins over the entries.
    image.next = LowBase + 0x10000;
    QCOMPARE(presetBlocksEnd(image), LowBase + 0x10000);

    Preset3DLUTStruct preset;
    PresetFlashEntry entry;
    entry.dataLength = Lut17Bytes;
    // With next back at base, inside the first block, appendPreset must still go past both blocks,
    // or it would overwrite a preset the unit holds. The slot is the number of presets already
    // there.
    image.next = LowBase;
    appendPreset(image, preset, entry);
    QCOMPARE(image.entries.last().dataOffset, 39424u);
    QCOMPARE(image.presets.last().slotIndex, quint8(2));
    QCOMPARE(image.next, LowBase + 39424 + Lut17Span);
}

void TestPresetRules::freeRoom_data()
{
    QTest::addColumn<quint32>("base");
    QTest::addColumn<quint32>("end");
    QTest::addColumn<quint32>("lutSize");
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("free");

    QTest::newRow("16 presets, 14 held") << LowBase << LowEnd << 17u << 14 << 16 << 2;
    QTest::newRow("16 presets, all held") << LowBase << LowEnd << 17u << 16 << 16 << 0;
    QTest::newRow("16 presets, more held") << LowBase << LowEnd << 17u << 18 << 16 << 0;
    QTest::newRow("30 presets, 16 held") << LowBase << LowEnd << 17u << 16 << 30 << 14;
    // The low window has 0x7F0000 - 0x320000 = 5,046,272 bytes below its entry table, exactly 256
    // spans of 19,712. At 49 points that is 10 spans of 470,784, and the high window's 16,711,680
    // bytes hold 35. The smaller of this and the free places counts, and it stops at 0 when more
    // presets are held than the limit.
    QTest::newRow("low window, 17 points, room for 256") << LowBase << LowEnd << 17u << 0 << 1000 << 256;
    QTest::newRow("low window, 49 points, room for 10") << LowBase << LowEnd << 49u << 0 << 16 << 10;
    QTest::newRow("low window, 49 points, all 10 held") << LowBase << LowEnd << 49u << 10 << 16 << 0;
    QTest::newRow("high window, 49 points, limit first") << HighBase << HighEnd << 49u << 0 << 30 << 30;
    QTest::newRow("high window, 49 points, room for 35") << HighBase << HighEnd << 49u << 0 << 100 << 35;
    QTest::newRow("LUT size from its low byte") << LowBase << LowEnd << 256u + 49u << 0 << 16 << 10;
}

void TestPresetRules::freeRoom()
{
    QFETCH(quint32, base);
    QFETCH(quint32, end);
    QFETCH(quint32, lutSize);
    QFETCH(int, held);
    QFETCH(int, limit);
    QFETCH(int, free);

    PresetFlashImage image;
    // In the last row the presets get the low byte of the size, 305 & 0xFF = 49, while the image
    // keeps the full number, so presetFreeRoom has to cut it down itself.
    fillImage(image, base, end, quint8(lutSize), held);
    image.presetLutSize = lutSize;
    QCOMPARE(presetFreeRoom(image, limit), free);
}

void TestPresetRules::dataFits_data()
{
    QTest::addColumn<quint32>("next");
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("fits");

    QTest::newRow("from base") << LowBase << Lut17Bytes << true;
    // The bytes themselves count here and not the block span: data may end exactly where the entry
    // table begins.
    QTest::newRow("ending at the entry table") << 0x7F0000u - Lut17Bytes << Lut17Bytes << true;
    QTest::newRow("one byte into the entry table") << 0x7F0000u - Lut17Bytes + 1 << Lut17Bytes << false;
    // In 32 bits this sum wraps to 0x4BC4, a small number that would seem to fit, so the check may
    // not rely on a plain 32-bit sum.
    QTest::newRow("past the window") << 0xFFFFFF00u << Lut17Bytes << false;
}

void TestPresetRules::dataFits()
{
    QFETCH(quint32, next);
    QFETCH(quint32, length);
    QFETCH(bool, fits);

    PresetFlashImage image;
    image.end = LowEnd;
    image.reset(LowBase);
    // Set after reset, which would put next back at base.
    image.next = next;
    QCOMPARE(presetDataFits(image, length), fits);
}

// Deleting the middle one of three presets: the last takes its data place and slot,
// and new data goes where the last one was.
void TestPresetRules::deleteMovesLaterBlocksDown()
{
    PresetFlashImage image;
    fillImage(image, LowBase, LowEnd, 17, 3);
    QCOMPARE(offsetsOf(image), (QList<quint32>{0, Lut17Span, 2 * Lut17Span}));

    QCOMPARE(removePresetAtSlot(image, 1), QStringLiteral("3D LUT"));
    QCOMPARE(offsetsOf(image), (QList<quint32>{0, Lut17Span}));
    QCOMPARE(slotsOf(image), (QList<int>{0, 1}));
    QCOMPARE(image.presets.at(1).name, QStringLiteral("P2"));
    // next moves back by one span too, so the room of the deleted preset can be used again.
    QCOMPARE(image.next, LowBase + 2 * Lut17Span);
    QVERIFY(sumsHold(image));
}

void TestPresetRules::moveKeepsTheData()
{
    PresetFlashImage image;
    fillImage(image, LowBase, LowEnd, 17, 3);
    swapPresets(image, 2, 1);
    QCOMPARE(slotsOf(image), (QList<int>{0, 1, 2}));
    QCOMPARE(image.presets.at(1).name, QStringLiteral("P2"));
    QCOMPARE(image.presets.at(2).name, QStringLiteral("P1"));
    // The offsets travel with the presets while the slots are numbered by place, so no LUT data
    // has to be moved in flash. From here on the list is out of offset order, which
    // presetBlocksEnd has to allow for.
    QCOMPARE(offsetsOf(image), (QList<quint32>{0, 2 * Lut17Span, Lut17Span}));
    // Shows that the entries were swapped along with the presets; the two lists are matched by
    // index.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(image.entries.at(1).name), 2), QByteArray("P2"));
    QVERIFY(sumsHold(image));
    QCOMPARE(image.next, LowBase + 3 * Lut17Span);
}

// Version parts compare as numbers: 1.10 is newer than 1.6 and 2.10.0 newer than 2.2.0, where text
// order would say the opposite. An empty text counts as too old, and a library model passes
// whatever the texts say.
void TestPresetRules::colourFirmwareGate_data()
{
    QTest::addColumn<bool>("library");
    QTest::addColumn<QString>("controller");
    QTest::addColumn<QString>("videoProcessor");
    QTest::addColumn<bool>("controllerOk");
    QTest::addColumn<bool>("videoProcessorOk");

    QTest::newRow("1.6 and 2.2.0") << false << "1.6" << "2.2.0" << true << true;
    QTest::newRow("controller 1.10") << false << "1.10" << "2.2.0" << true << true;
    QTest::newRow("controller 1.5") << false << "1.5" << "2.2.0" << false << true;
    QTest::newRow("video processor 10.0.0") << false << "1.6" << "10.0.0" << true << true;
    QTest::newRow("video processor 2.10.0") << false << "1.6" << "2.10.0" << true << true;
    QTest::newRow("video processor 2.1.9") << false << "1.6" << "2.1.9" << true << false;
    QTest::newRow("both too old") << false << "1.5" << "2.1.9" << false << false;
    QTest::newRow("empty texts") << false << "" << "" << false << false;
    QTest::newRow("library model, empty texts") << true << "" << "" << true << true;
    QTest::newRow("library model, old versions") << true << "1.5" << "2.1.9" << true << true;
}

void TestPresetRules::colourFirmwareGate()
{
    QFETCH(bool, library);
    QFETCH(QString, controller);
    QFETCH(QString, videoProcessor);
    QFETCH(bool, controllerOk);
    QFETCH(bool, videoProcessorOk);

    const ColourFirmware firmware = colourFirmware(library, controller, videoProcessor);
    QCOMPARE(firmware.controller, controllerOk);
    QCOMPARE(firmware.videoProcessor, videoProcessorOk);
    QCOMPARE(firmware.ready(), controllerOk && videoProcessorOk);
}

void TestPresetRules::areaHeader_data()
{
    using Change = std::function<void(QByteArray&)>;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<PresetAreaFault>("fault");
    QTest::addColumn<quint32>("base");

    const Change none = [](QByteArray&) {};
    QTest::newRow("low window") << header(LowBase, LowEnd, none, false) << PresetAreaFault::None << LowBase;
    QTest::newRow("high window") << header(HighBase, HighEnd, none, false) << PresetAreaFault::None << HighBase;
    // Bytes 4 and 5 are the top half of the base, big-endian: 0x0123 << 16 = 0x1230000.
    QTest::newRow("base from bytes 4 and 5")
        << header(LowBase, LowEnd, [](QByteArray& b) { b[4] = 0x01; b[5] = 0x23; }, true)
        << PresetAreaFault::None << 0x1230000u;
    QTest::newRow("bytes 1 to 3 and 6 to 7 not checked")
        << header(LowBase, LowEnd, [](QByteArray& b) { b[1] = b[2] = b[3] = b[6] = b[7] = 0x5A; }, true)
        << PresetAreaFault::None << LowBase;
    QTest::newRow("erased flash") << QByteArray(PresetAreaHeaderSize, char(0xFF)) << PresetAreaFault::NoMarker << 0u;
    QTest::newRow("marker with its sum made good")
        << header(LowBase, LowEnd, [](QByteArray& b) { b[0] = char(0xAB); }, true) << PresetAreaFault::NoMarker << 0u;
    // Both the marker and the sum are wrong here; the marker is the one reported.
    QTest::newRow("marker before sum")
        << header(LowBase, LowEnd, [](QByteArray& b) { b[0] = 0; b[8] = 0; }, false) << PresetAreaFault::NoMarker << 0u;
    // Byte 100 goes from 0xFF to 0 and the stored sum stays, so the two no longer agree.
    QTest::newRow("a byte of the filler")
        << header(LowBase, LowEnd, [](QByteArray& b) { b[100] = 0; }, false) << PresetAreaFault::BadSum << 0u;
    QTest::newRow("the sum itself")
        << header(LowBase, LowEnd, [](QByteArray& b) { b[255] = char(b.at(255) + 1); }, false)
        << PresetAreaFault::BadSum << 0u;
    QTest::newRow("one byte short") << header(LowBase, LowEnd, none, false).left(255) << PresetAreaFault::Short << 0u;
    QTest::newRow("nothing") << QByteArray() << PresetAreaFault::Short << 0u;
}

void TestPresetRules::areaHeader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(PresetAreaFault, fault);
    QFETCH(quint32, base);

    // The refusal rows expect 0, so a refused header may not leave its base behind.
    quint32 got = 0;
    QCOMPARE(parseAreaHeader(bytes, got), fault);
    QCOMPARE(got, base);
}

QTEST_GUILESS_MAIN(TestPresetRules)
#include "tst_presetrules.moc"
