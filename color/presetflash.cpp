/*
 * Builds and reads the preset area of the unit's flash as byte arrays. For writing, reset() fixes
 * the base address and the header, makeEntry() then gives a preset its block and checksums, and
 * rebuild() turns `entries` and `presets` into `entryTable` and `data`. For reading, parse() goes
 * the other way, table first, because the entries hold the lengths by which `data` is cut up.
 * `entries` and `presets` are parallel lists matched by index, and `next` is the running free
 * address from which space is reserved.
 */
#include "presetflash.h"


#include <algorithm>
#include <cstring>

namespace {

void putUint32BE(quint8* out, quint32 value)
{
    out[0] = quint8(value >> 24);
    out[1] = quint8(value >> 16);
    out[2] = quint8(value >> 8);
    out[3] = quint8(value);
}

// Only the low 16 bits of the value are stored, so buildAreaHeader() shifts addresses down first:
// 0x320000 becomes 0x32 and is stored as 00 32.
void putUint16BE(quint8* out, quint32 value)
{
    out[0] = quint8(value >> 8);
    out[1] = quint8(value);
}

quint32 sumOf(const QByteArray& bytes, int from, int count)
{
    quint32 sum = 0;
    for (int i = from; i < from + count && i < bytes.size(); ++i)
        sum += quint8(bytes.at(i));
    return sum;
}

} // namespace

PresetAreaWindow presetAreaWindow(bool libraryModel, bool model2201Series)
{
    // A library model of the 2201 series shares the smaller window with the other models but keeps
    // the limit of 30 entries.
    if (libraryModel && !model2201Series)
        return {0x1000000, 0x2000000, 0x1FF0000, 0x1FFFF00, 30};
    return {0x320000, 0x800000, 0x7F0000, 0x7FFF00, libraryModel ? 30 : 16};
}

quint32 presetBlockSpan(quint32 length)
{
    // Even an exact multiple of 256 gains a further 256: 256 gives 512, and 0 gives 256. A
    // 17-point LUT of 19,652 bytes takes 19,712.
    return (length & ~quint32(0xFF)) + 256;
}

Preset3DLUTStruct::Preset3DLUTStruct()
    : data(PresetDataCapacity, '\0')
{
}

PresetFlashImageBase::~PresetFlashImageBase() = default;

PresetFlashImage::PresetFlashImage()
    : uploadBuffer(new LutUploadBuffer)
{
}

PresetFlashImage::~PresetFlashImage() = default;

int PresetFlashImage::buildAreaHeader()
{
    quint8 out[PresetAreaHeaderSize];
    std::memset(out, 0xFF, sizeof out);
    out[0] = PresetAreaHeaderMarker;
    out[1] = 0x01;
    // Addresses are held in units of 64 KiB, so their low 16 bits are not recorded. The default
    // base 0x320000 and end 0x800000 give 0x7F, 0x32 and 0x4E in these three fields.
    putUint16BE(out + 2, (end - 0x10000) >> 16);
    putUint16BE(out + 4, base >> 16);
    putUint16BE(out + 6, (end >> 16) - (base >> 16));
    // The sum must come last, as it covers bytes 0 to 251 with the 0xFF filler among them.
    putUint32BE(out + 252, byteSumU8Len(out, 252));
    header = QByteArray(reinterpret_cast<const char*>(out), PresetAreaHeaderSize);
    return 1;
}

int PresetFlashImage::reset(quint32 address)
{
    // buildAreaHeader() reads `base`, so it is set first. The entries and presets stay as they
    // were.
    base = next = address;
    header.clear();
    return buildAreaHeader();
}

int PresetFlashImage::makeEntry(PresetFlashEntry& entry, const Preset3DLUTStruct& preset)
{
    entry.marker = PresetEntryMarker;
    entry.type = 1;
    // Offsets count from `base`, so the first preset after reset() gets 0. The offset is taken
    // before `next` moves past the block.
    entry.dataOffset = next - base;
    next += presetBlockSpan(entry.dataLength);
    const int length = int(std::min<quint32>(entry.dataLength, quint32(preset.data.size())));
    entry.dataSum = quint32(byteSum(reinterpret_cast<const quint8*>(preset.data.constData()), length));
    fillEntryName(preset, entry);
    // This sum covers the fields set above, `dataSum` and the name included. Changing one of them
    // later calls for a new sum.
    entry.entrySum = entryChecksum(entry);
    return 1;
}

int PresetFlashImage::buildEntryTable()
{
    entryTable.clear();
    for (const PresetFlashEntry& entry : qAsConst(entries))
        entryTable.append(serializeEntry(entry));
    return 1;
}

int PresetFlashImage::buildDataBlocks()
{
    data.clear();
    for (int i = 0; i < presets.size() && i < entries.size(); ++i) {
        const int length = int(std::min<quint32>(entries.at(i).dataLength, quint32(presets.at(i).data.size())));
        // Blocks are joined without the gaps that presetBlockSpan() leaves in flash, so a position
        // in `data` is not a `dataOffset`. buildPresetsFromData() relies on this packing.
        data.append(presets.at(i).data.constData(), length);
    }
    return 1;
}

int PresetFlashImage::rebuild()
{
    entryTable.clear();
    data.clear();
    buildEntryTable();
    buildDataBlocks();
    return 1;
}

// Stops at the first slot that does not start with the marker, such as an erased one. Entries are
// added to those already in `entries`, so the list must be empty beforehand to mirror the table.
int PresetFlashImage::parseEntryTable()
{
    // A trailing piece shorter than an entry is not one.
    for (int offset = 0; offset + PresetEntrySize <= entryTable.size()
                         && quint8(entryTable.at(offset)) == PresetEntryMarker;
         offset += PresetEntrySize) {
        PresetFlashEntry entry;
        parseEntry(entry, entryTable.mid(offset, PresetEntrySize));
        entries.append(entry);
    }
    return 1;
}

int PresetFlashImage::buildPresetsFromData()
{
    presets.clear();
    qint64 offset = 0;
    for (const PresetFlashEntry& entry : qAsConst(entries)) {
        Preset3DLUTStruct preset;
        entryToPreset(preset, entry);
        // Never past what was read, nor past what a preset holds.
        const qint64 available = std::max<qint64>(0, data.size() - offset);
        const qint64 length = std::min<qint64>({qint64(entry.dataLength), available, qint64(PresetDataCapacity)});
        if (length > 0)
            std::memcpy(preset.data.data(), data.constData() + offset, size_t(length));
        // Moves on by the full length even when the copy was cut short, so the next preset still
        // starts at its own bytes. The 64-bit offset keeps large lengths from wrapping.
        offset += entry.dataLength;
        presets.append(preset);
    }
    return 1;
}

int PresetFlashImage::parse()
{
    parseEntryTable();
    return buildPresetsFromData();
}

int PresetFlashImage::clear()
{
    // The header and addresses survive, and `next` is not wound back; reset() does that.
    entries.clear();
    presets.clear();
    entryTable.clear();
    data.clear();
    return 0;
}

QString PresetFlashImage::presetTypeName(PresetFlashEntry entry) const
{
    return presetTypeName(entry.type);
}

int PresetFlashImage::clearTableAndData()
{
    entryTable.clear();
    data.clear();
    return 1;
}

quint32 PresetFlashImage::allocateData(quint32 length)
{
    const quint32 offset = next - base;
    next += presetBlockSpan(length);
    return offset;
}

int PresetFlashImage::setBase(quint32 address)
{
    base = next = address;
    return 1;
}

QString PresetFlashImage::presetTypeName(quint8 type) const
{
    return type == 1 ? QStringLiteral("3D LUT") : QStringLiteral("UNKNOWN");
}

int PresetFlashImage::validate() const
{
    return 1;
}

PresetAreaFault parseAreaHeader(const QByteArray& header, quint32& base)
{
    // The size is checked first because the later tests read up to byte 255. On a refusal `base`
    // keeps its old value.
    if (header.size() < PresetAreaHeaderSize)
        return PresetAreaFault::Short;
    const auto* in = reinterpret_cast<const quint8*>(header.constData());
    if (in[0] != PresetAreaHeaderMarker)
        return PresetAreaFault::NoMarker;
    if (readUint32BE(header, 252) != byteSumU8Len(in, 252))
        return PresetAreaFault::BadSum;
    base = (quint32(in[4]) << 8 | in[5]) << 16;
    return PresetAreaFault::None;
}

QByteArray serializeEntry(const PresetFlashEntry& entry)
{
    // Fields are written one by one because the struct is in host order and may contain padding.
    // The name fills bytes 14 to 29, the reserved bytes 33 to 59.
    quint8 out[PresetEntrySize];
    out[0] = entry.marker;
    out[1] = entry.type;
    putUint32BE(out + 2, entry.dataOffset);
    putUint32BE(out + 6, entry.dataLength);
    putUint32BE(out + 10, entry.dataSum);
    std::memcpy(out + 14, entry.name, 16);
    out[30] = entry.fileLutSize;
    out[31] = entry.lutSize;
    out[32] = entry.slotIndex;
    std::memcpy(out + 33, entry.reserved, 27);
    putUint32BE(out + 60, entry.entrySum);
    return QByteArray(reinterpret_cast<const char*>(out), PresetEntrySize);
}

void parseEntry(PresetFlashEntry& entry, const QByteArray& bytes)
{
    QByteArray whole = bytes.left(PresetEntrySize);
    // Zero padding makes the array exactly 64 bytes, so the fixed offsets below stay inside it.
    // Neither the marker nor the sum is checked here.
    whole.append(QByteArray(PresetEntrySize - whole.size(), '\0'));
    const auto* in = reinterpret_cast<const quint8*>(whole.constData());
    entry.marker = in[0];
    entry.type = in[1];
    entry.dataOffset = readUint32BE(whole, 2);
    entry.dataLength = readUint32BE(whole, 6);
    entry.dataSum = readUint32BE(whole, 10);
    std::memcpy(entry.name, in + 14, 16);
    entry.fileLutSize = in[30];
    entry.lutSize = in[31];
    entry.slotIndex = in[32];
    std::memcpy(entry.reserved, in + 33, 27);
    entry.entrySum = readUint32BE(whole, 60);
}

quint32 entryChecksum(const PresetFlashEntry& entry)
{
    // Stops before byte 60, where the sum itself is stored, so an old `entrySum` does not affect
    // the result.
    return sumOf(serializeEntry(entry), 0, 60);
}

void fillEntryName(const Preset3DLUTStruct& preset, PresetFlashEntry& entry)
{
    std::memset(entry.name, 0, sizeof entry.name);
    const QByteArray utf8 = preset.name.toUtf8();
    // The limit counts UTF-8 bytes, not characters. A name of 16 bytes or more leaves no
    // terminating zero.
    std::memcpy(entry.name, utf8.constData(), size_t(std::min(utf8.size(), 16)));
    entry.fileLutSize = preset.fileLutSize;
    entry.lutSize = preset.lutSize;
    entry.slotIndex = preset.slotIndex;
    std::memset(entry.reserved, 0xFF, sizeof entry.reserved);
}

void entryToPreset(Preset3DLUTStruct& preset, const PresetFlashEntry& entry)
{
    // The name comes out 16 characters long, with any zero padding kept.
    QString name(16, QChar(0));
    for (int i = 0; i < 16; ++i)
        name[i] = QChar(ushort(entry.name[i]));
    preset.name = name;
    preset.fileLutSize = entry.fileLutSize;
    preset.lutSize = entry.lutSize;
    preset.slotIndex = entry.slotIndex;
}

quint32 readUint32BE(const QByteArray& bytes, int offset)
{
    // The subtraction is signed, so an array shorter than four bytes gives a negative bound and
    // every offset is refused.
    if (offset < 0 || offset > bytes.size() - 4)
        return 0;
    const auto* in = reinterpret_cast<const quint8*>(bytes.constData()) + offset;
    return quint32(in[0]) << 24 | quint32(in[1]) << 16 | quint32(in[2]) << 8 | quint32(in[3]);
}

quint32 byteSumU8Len(const quint8* bytes, quint8 length)
{
    quint32 sum = 0;
    for (int i = 0; bytes && i < length; ++i)
        sum += bytes[i];
    return sum;
}

void fillErased(quint8* bytes, quint16 count)
{
    if (bytes)
        std::memset(bytes, 0xFF, count);
}

int placeEntryInFreeSlot(const quint8* entry, quint8* table, quint16 tableLength)
{
    for (int offset = 0; entry && table && offset + PresetEntrySize <= tableLength; offset += PresetEntrySize) {
        // A slot counts as free by its first byte alone: a stored entry starts with 0xA5, an
        // erased one with 0xFF.
        if (table[offset] == 0xFF) {
            std::memcpy(table + offset, entry, PresetEntrySize);
            return 1;
        }
    }
    return 0;
}

bool compareSlotIndex(quint8 a, quint8 b)
{
    return a < b;
}

void sortPresetsBySlot(QVector<Preset3DLUTStruct>& presets)
{
    std::stable_sort(presets.begin(), presets.end(),
                     [](const Preset3DLUTStruct& a, const Preset3DLUTStruct& b) {
                         return compareSlotIndex(a.slotIndex, b.slotIndex);
                     });
}
