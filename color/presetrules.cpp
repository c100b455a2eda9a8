/*
 * Works out data places and slot numbers as presets are added, removed or swapped, changing only
 * the image in memory. `presets` and `entries` are edited together so that an index means the same
 * preset in both. The slot index is also part of each entry's checksum, so a change of slot is
 * followed by fillEntryName() and entryChecksum().
 */
#include "presetrules.h"

#include <algorithm>

namespace {

// The entry table takes the window's top 64 KiB.
constexpr quint32 EntryTableSpan = 0x10000;

} // namespace

quint32 presetBlocksEnd(const PresetFlashImage& image)
{
    quint32 top = image.next;
    for (const PresetFlashEntry& e : image.entries)
        top = std::max(top, image.base + e.dataOffset + presetBlockSpan(e.dataLength));
    return top;
}

int presetFreeRoom(const PresetFlashImage& image, int limit)
{
    // Every preset made here has the image's LUT size, so each takes the same span.
    const quint32 lutSize = quint8(image.presetLutSize);
    const quint32 length = lutSize * lutSize * lutSize * 4;
    const quint32 start = presetBlocksEnd(image);
    const quint32 table = image.end - EntryTableSpan;
    // The last block needs only its length below the table, not its whole span, hence the + 1. For
    // 17 points, from 0x320000 to 0x7F0000, (5,046,272 - 19,652) / 19,712 + 1 is 256, which
    // `limit` then caps. The test before it keeps the unsigned subtraction from wrapping.
    const qint64 room = start + qint64(length) > table ? 0 : (table - start - length) / presetBlockSpan(length) + 1;
    return int(std::max<qint64>(0, std::min<qint64>(limit - image.presets.size(), room)));
}

bool presetDataFits(const PresetFlashImage& image, quint32 length)
{
    return quint64(image.next) + length <= quint64(image.end) - EntryTableSpan;
}

int presetAtSlot(const PresetFlashImage& image, int slot)
{
    for (int i = 0; i < image.presets.size() && i < image.entries.size(); ++i) {
        if (image.presets.at(i).slotIndex == slot)
            return i;
    }
    return -1;
}

void appendPreset(PresetFlashImage& image, Preset3DLUTStruct& preset, PresetFlashEntry& entry)
{
    // makeEntry() places the block at `next`, so that is raised first. The slot must also be set
    // before the call, which copies it into the entry.
    image.next = presetBlocksEnd(image);
    preset.slotIndex = quint8(image.presets.size());
    image.makeEntry(entry, preset);
    image.entries.append(entry);
    image.presets.append(preset);
}

QString removePresetAtSlot(PresetFlashImage& image, int slot)
{
    QString label;
    quint32 offset = 0;
    const int found = presetAtSlot(image, slot);
    if (found >= 0) {
        label = image.presetTypeName(image.entries.at(found));
        offset = image.entries.at(found).dataOffset;
        image.presets.removeAt(found);
        image.entries.removeAt(found);
    }
    for (int i = 0; i < image.presets.size() && i < image.entries.size(); ++i) {
        Preset3DLUTStruct& preset = image.presets[i];
        if (preset.slotIndex < slot)
            continue;
        PresetFlashEntry& entry = image.entries[i];
        // Hands each later preset the place freed before it. With offsets 0, 0x4D00, 0x9A00 and
        // 0xE700, removing slot 1 gives 0x4D00 to the third preset and 0x9A00 to the fourth,
        // leaving 0xE700 as the free offset.
        std::swap(entry.dataOffset, offset);
        --preset.slotIndex;
        fillEntryName(preset, entry);
        entry.entrySum = entryChecksum(entry);
    }
    image.next = image.base + offset;
    return label;
}

void swapPresets(PresetFlashImage& image, int row, int other)
{
    Preset3DLUTStruct p = image.presets.at(row);
    Preset3DLUTStruct q = image.presets.at(other);
    PresetFlashEntry ep = image.entries.at(row);
    PresetFlashEntry eq = image.entries.at(other);
    // Only the slots are exchanged; each `dataOffset` travels with its preset to the new row.
    std::swap(p.slotIndex, q.slotIndex);
    fillEntryName(p, ep);
    ep.entrySum = entryChecksum(ep);
    fillEntryName(q, eq);
    eq.entrySum = entryChecksum(eq);
    image.presets[other] = p;
    image.entries[other] = ep;
    image.presets[row] = q;
    image.entries[row] = eq;
}
