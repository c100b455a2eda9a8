// The preset area's bytes: headers, entries, allocation and names, checked against
// images written by tests/areas/make_areas.py straight from the layout.

#include "presetflash.h"

#include <QFile>
#include <QtTest>

#include <cstring>

namespace {

// An image that can't be opened comes back as an empty array, not as an error, so a test sees it
// as a wrong size or a mismatch.
QByteArray areaFile(const char* name)
{
    QFile file(QStringLiteral(AREA_IMAGES "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Byte j of preset p, as the script makes it.
Preset3DLUTStruct scriptPreset(int p, const QString& name, quint8 fileSize, quint8 lutSize)
{
    Preset3DLUTStruct preset;
    preset.name = name;
    preset.fileLutSize = fileSize;
    preset.lutSize = lutSize;
    preset.slotIndex = quint8(p);
    // Fills the whole capacity, whatever length the preset's entry will have. The term 13 * p
    // shifts the pattern between presets, so a block read from the wrong place shows: byte 40 is
    // 280 & 0xFF = 24 in preset 0 and 293 & 0xFF = 37 in preset 1.
    for (int j = 0; j < PresetDataCapacity; ++j)
        preset.data[j] = char((7 * j + 13 * p) & 0xFF);
    return preset;
}

// Adds a preset the way the preset slots do: entry length, makeEntry, append.
void addPreset(PresetFlashImage& image, const Preset3DLUTStruct& preset, quint32 length)
{
    PresetFlashEntry entry;
    // The length goes in before makeEntry, which takes the offset from the image's next free
    // address and has to know how far to move it. The two appends keep presets and entries at the
    // same index.
    entry.dataLength = length;
    image.makeEntry(entry, preset);
    image.presets.append(preset);
    image.entries.append(entry);
}

// The three cases the script's images hold: a one-character name, a name longer than the 16-byte
// field, and a name with a character of two UTF-8 bytes whose data is exactly one 256-byte block.
// 19,652 is 17 * 17 * 17 * 4. A value changed here no longer matches the script's images.
void fillScriptImage(PresetFlashImage& image)
{
    addPreset(image, scriptPreset(0, QStringLiteral("A"), 17, 17), 19652);
    addPreset(image, scriptPreset(1, QStringLiteral("ABCDEFGHIJKLMNOPQRST"), 33, 17), 19652);
    addPreset(image, scriptPreset(2, QStringLiteral("Caf\u00e9"), 17, 17), 256);
}

} // namespace

class TestPresetFormat : public QObject
{
    Q_OBJECT

private slots:
    void headers_data();
    void headers();
    void windowsByModel();
    void allocation();
    void imageEqualsTheScriptsBytes();
    void readBackGivesThePresets();
    void names_data();
    void names();
    void tablesThatHoldNoEntries_data();
    void tablesThatHoldNoEntries();
    void shortDataNeverOverruns();
    void emptyImageRebuildsToNothing();
    void clearKeepsTheWindow();
    void entryBytes();
    void smallHelpers();
};

void TestPresetFormat::headers_data()
{
    QTest::addColumn<quint32>("base");
    QTest::addColumn<quint32>("end");
    QTest::addColumn<QString>("file");
    QTest::newRow("low window") << quint32(0x320000) << quint32(0x800000) << "header_low.bin";
    QTest::newRow("high window") << quint32(0x1000000) << quint32(0x2000000) << "header_high.bin";
}

void TestPresetFormat::headers()
{
    QFETCH(quint32, base);
    QFETCH(quint32, end);
    QFETCH(QString, file);
    PresetFlashImage image;
    image.end = end;
    image.reset(base);
    QCOMPARE(image.base, base);
    QCOMPARE(image.next, base);
    const QByteArray expected = areaFile(qPrintable(file));
    QCOMPARE(expected.size(), PresetAreaHeaderSize);
    QCOMPARE(image.header.toHex(), expected.toHex());
    // The reader's two checks pass on it.
    QCOMPARE(quint8(image.header.at(0)), quint8(0xAA));
    // The last four bytes hold the sum of the 252 before them, big-endian. For the low window that
    // is 426 for the first eight bytes and 244 * 255 for the filler, together 62,646 or
    // 0x0000F4B6.
    QCOMPARE(readUint32BE(image.header, 252),
             byteSumU8Len(reinterpret_cast<const quint8*>(image.header.constData()), 252));
}

// The first flag raises the limit from 16 entries to 30, and with the second one false it also
// moves the area to the high window. In both windows the entry table starts 0x10000 below the end
// and the header 0x100 below it, as in 0x800000 - 0x10000 = 0x7F0000.
void TestPresetFormat::windowsByModel()
{
    const PresetAreaWindow plain = presetAreaWindow(false, false);
    QCOMPARE(plain.base, quint32(0x320000));
    QCOMPARE(plain.end, quint32(0x800000));
    QCOMPARE(plain.entryTable, quint32(0x7F0000));
    QCOMPARE(plain.header, quint32(0x7FFF00));
    QCOMPARE(plain.maxEntries, 16);
    const PresetAreaWindow series = presetAreaWindow(true, true);
    QCOMPARE(series.end, quint32(0x800000));
    QCOMPARE(series.maxEntries, 30);
    const PresetAreaWindow library = presetAreaWindow(true, false);
    QCOMPARE(library.base, quint32(0x1000000));
    QCOMPARE(library.end, quint32(0x2000000));
    QCOMPARE(library.entryTable, quint32(0x1FF0000));
    QCOMPARE(library.header, quint32(0x1FFFF00));
    QCOMPARE(library.maxEntries, 30);
}

void TestPresetFormat::allocation()
{
    PresetFlashImage image;
    fillScriptImage(image);
    QCOMPARE(image.entries.at(0).dataOffset, 0u);
    // 19,652 bytes take 19652 / 256 + 1 = 77 blocks of 256, so the next preset starts at 77 * 256
    // = 19,712. Offsets count from base, while next is an absolute address.
    QCOMPARE(image.entries.at(1).dataOffset, 19712u);
    // A length that is already a multiple of 256 still takes a block more.
    QCOMPARE(image.entries.at(2).dataOffset, 39424u);
    QCOMPARE(image.next, image.base + 39424u + 512u);
    QCOMPARE(image.allocateData(19652), 39936u);
    QCOMPARE(image.next, image.base + 39936u + 19712u);
}

void TestPresetFormat::imageEqualsTheScriptsBytes()
{
    PresetFlashImage image;
    fillScriptImage(image);
    image.rebuild();
    QCOMPARE(image.entryTable.toHex(), areaFile("entries.bin").toHex());
    const QByteArray data = areaFile("data.bin");
    // The rebuilt data is packed end to end, without the padding that the offsets in the entries
    // allow for: the second preset starts at byte 19,652 here but has offset 19,712.
    QCOMPARE(image.data.size(), 19652 + 19652 + 256);
    QVERIFY(image.data == data);
    // A rebuild after an edit starts afresh rather than appending.
    image.rebuild();
    QCOMPARE(image.entryTable.size(), 3 * PresetEntrySize);
    QCOMPARE(image.data.size(), data.size());
}

void TestPresetFormat::readBackGivesThePresets()
{
    PresetFlashImage image;
    image.entryTable = areaFile("entries.bin");
    image.data = areaFile("data.bin");
    image.parse();
    QCOMPARE(image.entries.size(), 3);
    QCOMPARE(image.presets.size(), 3);
    QCOMPARE(image.presets.at(0).name, QStringLiteral("A") + QString(15, QChar(0)));
    QCOMPARE(image.presets.at(1).fileLutSize, quint8(33));
    QCOMPARE(image.presets.at(1).lutSize, quint8(17));
    QCOMPARE(image.presets.at(2).slotIndex, quint8(2));
    QVERIFY(image.presets.at(0).filePath.isEmpty());
    for (int p = 0; p < 3; ++p) {
        const quint32 length = image.entries.at(p).dataLength;
        // Just the byte pattern is wanted, so name and sizes are left blank. The comparison stops
        // at the entry's length, because the pattern goes on past it.
        const Preset3DLUTStruct expected = scriptPreset(p, QString(), 0, 0);
        QVERIFY2(image.presets.at(p).data.left(int(length)) == expected.data.left(int(length)), qPrintable(QString::number(p)));
        QCOMPARE(image.presetTypeName(image.entries.at(p)), QStringLiteral("3D LUT"));
        QCOMPARE(entryChecksum(image.entries.at(p)), image.entries.at(p).entrySum);
    }
    // Parsing again after a clear gives the same, not twice as many.
    const QByteArray table = image.entryTable;
    const QByteArray data = image.data;
    image.clear();
    image.entryTable = table;
    image.data = data;
    image.parse();
    QCOMPARE(image.presets.size(), 3);
}

// stored is the field's bytes without the zero padding, which names() adds. readBack has one
// character for each stored byte, so the two UTF-8 bytes of an e acute, C3 A9, return as two
// characters, and a name is 16 characters long after the trip.
void TestPresetFormat::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("readBack");
    QTest::newRow("five characters") << "Warm1" << QByteArray("Warm1") << QStringLiteral("Warm1") + QString(11, QChar(0));
    QTest::newRow("twenty characters") << "ABCDEFGHIJKLMNOPQRST" << QByteArray("ABCDEFGHIJKLMNOP")
                                       << "ABCDEFGHIJKLMNOP";
    QTest::newRow("e acute") << QStringLiteral("Caf\u00e9") << QByteArray("Caf\xc3\xa9")
                             << QStringLiteral("Caf\u00c3\u00a9") + QString(11, QChar(0));
    // Cut at 16 bytes, even inside a character.
    QTest::newRow("cut inside a character") << QStringLiteral("ABCDEFGHIJKLMNO\u00e9")
                                            << QByteArray("ABCDEFGHIJKLMNO\xc3")
                                            << QStringLiteral("ABCDEFGHIJKLMNO\u00c3");
    QTest::newRow("empty") << QString() << QByteArray() << QString(16, QChar(0));
}

void TestPresetFormat::names()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, stored);
    QFETCH(QString, readBack);
    Preset3DLUTStruct preset;
    preset.name = name;
    PresetFlashEntry entry;
    // Both fields start with bytes that are wrong for the result, so that anything fillEntryName
    // leaves untouched shows up: no 'x' may remain after a short name, and the reserved bytes have
    // to turn from 0 to 0xFF.
    std::memset(entry.name, 'x', sizeof entry.name);
    std::memset(entry.reserved, 0, sizeof entry.reserved);
    fillEntryName(preset, entry);
    QByteArray padded = stored;
    padded.append(QByteArray(16 - stored.size(), '\0'));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(entry.name), 16).toHex(), padded.toHex());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(entry.reserved), 27), QByteArray(27, char(0xFF)));
    Preset3DLUTStruct back;
    entryToPreset(back, entry);
    QCOMPARE(back.name.size(), 16);
    QCOMPARE(back.name, readBack);
}

void TestPresetFormat::tablesThatHoldNoEntries_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::newRow("erased") << QByteArray(256, char(0xFF));
    QTest::newRow("empty") << QByteArray();
    QByteArray other = areaFile("entries.bin");
    other[0] = char(0x5A);
    QTest::newRow("first byte not A5") << other;
    // An entry cut short is not an entry.
    QTest::newRow("a partial entry") << areaFile("entries.bin").left(63);
}

void TestPresetFormat::tablesThatHoldNoEntries()
{
    QFETCH(QByteArray, table);
    PresetFlashImage image;
    image.entryTable = table;
    image.data = areaFile("data.bin");
    image.parse();
    QVERIFY(image.entries.isEmpty());
    QVERIFY(image.presets.isEmpty());
}

void TestPresetFormat::shortDataNeverOverruns()
{
    PresetFlashImage image;
    QByteArray table = areaFile("entries.bin");
    // The second entry claims far more than a preset can hold or was read.
    table[6] = char(0x7F);
    image.entryTable = table;
    // 20,000 bytes hold the first preset's 19,652 and 348 more, so nothing from byte 400 of the
    // next preset on can have been read.
    image.data = areaFile("data.bin").left(20000);
    image.parse();
    QCOMPARE(image.presets.size(), 3);
    for (const Preset3DLUTStruct& preset : qAsConst(image.presets))
        QCOMPARE(preset.data.size(), PresetDataCapacity);
    QVERIFY(image.presets.at(0).data.left(19652) == areaFile("data.bin").left(19652));
    // What was not read stays zero.
    QCOMPARE(image.presets.at(1).data.mid(400), QByteArray(PresetDataCapacity - 400, '\0'));
}

void TestPresetFormat::emptyImageRebuildsToNothing()
{
    PresetFlashImage image;
    image.rebuild();
    QVERIFY(image.entryTable.isEmpty());
    QVERIFY(image.data.isEmpty());
    QCOMPARE(image.next, image.base);
    QVERIFY(image.uploadBuffer);
    QCOMPARE(int(sizeof(LutUploadBuffer)), 980004);
    QCOMPARE(image.presetLutSize, 17u);
}

void TestPresetFormat::clearKeepsTheWindow()
{
    PresetFlashImage image;
    image.end = 0x2000000;
    image.reset(0x1000000);
    fillScriptImage(image);
    image.rebuild();
    const QByteArray header = image.header;
    const quint32 next = image.next;
    QCOMPARE(image.clear(), 0);
    QVERIFY(image.entries.isEmpty() && image.presets.isEmpty());
    QVERIFY(image.entryTable.isEmpty() && image.data.isEmpty());
    QCOMPARE(image.base, 0x1000000u);
    QCOMPARE(image.end, 0x2000000u);
    // next stays past the cleared presets, so clear by itself does not make the space free again;
    // reset is what puts next back at base.
    QCOMPARE(image.next, next);
    QCOMPARE(image.header, header);
}

void TestPresetFormat::entryBytes()
{
    PresetFlashEntry entry;
    // The numbers have distinct bytes, so a swapped field or a little-endian write shows. entrySum
    // is arbitrary here and is written as given, not worked out.
    entry.marker = 0xA5;
    entry.type = 2;
    entry.dataOffset = 0x01020304;
    entry.dataLength = 0x0A0B0C0D;
    entry.dataSum = 0xF0E0D0C0;
    entry.entrySum = 0x11223344;
    const QByteArray bytes = serializeEntry(entry);
    QCOMPARE(bytes.size(), 64);
    QCOMPARE(bytes.mid(0, 14).toHex(), QByteArray("a50201020304" "0a0b0c0d" "f0e0d0c0"));
    QCOMPARE(bytes.mid(60).toHex(), QByteArray("11223344"));
    PresetFlashEntry back;
    parseEntry(back, bytes);
    QCOMPARE(serializeEntry(back), bytes);
    PresetFlashImage image;
    QCOMPARE(image.presetTypeName(back), QStringLiteral("UNKNOWN"));
    // A short array reads as zeros where it ends.
    PresetFlashEntry shortOne;
    // Eight bytes end in the middle of the length: 0A 0B are there, and the missing low half reads
    // as zero.
    parseEntry(shortOne, bytes.left(8));
    QCOMPARE(shortOne.marker, quint8(0xA5));
    QCOMPARE(shortOne.dataLength, 0x0A0B0000u);
    QCOMPARE(shortOne.entrySum, 0u);
}

void TestPresetFormat::smallHelpers()
{
    const QByteArray bytes = QByteArray::fromHex("0102030405");
    // Offset 1 is the last that leaves four bytes of the five. Past it the result is 0 as a whole,
    // unlike parseEntry, which keeps the bytes it has.
    QCOMPARE(readUint32BE(bytes, 1), 0x02030405u);
    QCOMPARE(readUint32BE(bytes, 2), 0u);  // past the end
    QCOMPARE(readUint32BE(bytes, -1), 0u);
    const quint8 some[] = {0xFF, 0x01, 0x80};
    QCOMPARE(byteSumU8Len(some, 3), 384u);
    QCOMPARE(byteSumU8Len(some, 0), 0u);

    quint8 table[3 * 64];
    std::memset(table, 0, sizeof table);
    // Slots are 64 bytes, and one is free when its first byte is 0xFF, so this frees slot 2 while
    // the zeroed slots count as taken. The call returns 1 when it places the entry and 0 once no
    // slot is free.
    table[128] = 0xFF;
    quint8 entry[64];
    std::memset(entry, 0xA5, sizeof entry);
    QCOMPARE(placeEntryInFreeSlot(entry, table, sizeof table), 1);
    QCOMPARE(table[128], quint8(0xA5));
    QCOMPARE(placeEntryInFreeSlot(entry, table, sizeof table), 0);
    fillErased(table, 10);
    QCOMPARE(table[9], quint8(0xFF));

    QVector<Preset3DLUTStruct> presets(3);
    presets[0].slotIndex = 2;
    presets[1].slotIndex = 0;
    presets[2].slotIndex = 1;
    presets[1].name = QStringLiteral("first");
    sortPresetsBySlot(presets);
    QCOMPARE(presets.at(0).name, QStringLiteral("first"));
    QCOMPARE(presets.at(2).slotIndex, quint8(2));
}

QTEST_APPLESS_MAIN(TestPresetFormat)
#include "tst_presetformat.moc"
