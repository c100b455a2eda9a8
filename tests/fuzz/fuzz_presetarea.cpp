// The preset area as the worker's read hands it over: the entry table (at most the 30
// entries the read takes) and the data behind it; the image parses it into presets.
// Input: the number of table bytes (two bytes, little-endian), the table, then the data.
#include "fuzzsupport.h"
#include "presetflash.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const int tableBytes = (in.byte() | in.byte() << 8) % (30 * PresetEntrySize + 1);
    PresetFlashImage image;
    image.entryTable = in.take(size_t(tableBytes));
    image.data = in.rest();
    const QByteArray table = image.entryTable;
    const QByteArray bytes = image.data;
    image.parse();

    // One entry per whole 64 bytes while the marker holds, and one preset per entry.
    int expected = 0;
    while ((expected + 1) * PresetEntrySize <= table.size() && quint8(table.at(expected * PresetEntrySize)) == 0xA5)
        ++expected;
    FUZZ_CHECK(image.entries.size() == expected && image.presets.size() == expected);
    qint64 offset = 0;
    for (int i = 0; i < expected; ++i) {
        const PresetFlashEntry& entry = image.entries.at(i);
        const Preset3DLUTStruct& preset = image.presets.at(i);
        // The entry reads back to the bytes it came from.
        FUZZ_CHECK(serializeEntry(entry) == table.mid(i * PresetEntrySize, PresetEntrySize));
        FUZZ_CHECK(entry.dataOffset == readUint32BE(table, i * PresetEntrySize + 2));
        FUZZ_CHECK(preset.data.size() == PresetDataCapacity);
        FUZZ_CHECK(preset.name.size() <= 16);
        // Each preset holds its own slice of the data, never more than was read.
        const qint64 available = qMax<qint64>(0, bytes.size() - offset);
        const qint64 length = qMin<qint64>(qMin<qint64>(entry.dataLength, available), PresetDataCapacity);
        if (length > 0)
            FUZZ_CHECK(std::memcmp(preset.data.constData(), bytes.constData() + offset, size_t(length)) == 0);
        offset += entry.dataLength;
    }
    return 0;
}
