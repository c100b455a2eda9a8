#pragma once

// The unit's preset area in memory: a 256-byte header, a table of 64-byte entries and
// the presets' packed LUT data, all multi-byte values big-endian in flash.

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <memory>

#include "hwlayout.h"
#include "lutreader.h"

// Bytes a preset's packed LUT can hold (a 49-point LUT takes 470,596): what the reader packs.
constexpr int PresetDataCapacity = kPackedLutMaxBytes;
constexpr int PresetAreaHeaderSize = 256;
constexpr int PresetEntrySize = 64;
constexpr quint8 PresetAreaHeaderMarker = 0xAA;
constexpr quint8 PresetEntryMarker = 0xA5;

// Why a header read back from the unit is refused.
enum class PresetAreaFault {
    None,
    Short,     // fewer than PresetAreaHeaderSize bytes
    NoMarker,  // byte 0 is not the header marker
    BadSum,    // the sum in bytes 252 to 255 is not that of bytes 0 to 251
};

// Where the area lies in the unit's flash, by model.
struct PresetAreaWindow {
    quint32 base;        // first data byte
    quint32 end;         // one past the window
    quint32 entryTable;  // end - 0x10000
    quint32 header;      // end - 0x100
    int maxEntries;
};

// `libraryModel` and `model2201Series` are the model predicates of comms/pylomodels.h.
PresetAreaWindow presetAreaWindow(bool libraryModel, bool model2201Series);

// One entry, in host byte order.
struct PresetFlashEntry {
    quint8 marker = 0;
    quint8 type = 0;
    quint32 dataOffset = 0;
    quint32 dataLength = 0;
    quint32 dataSum = 0;
    quint8 name[16] = {};
    quint8 fileLutSize = 0;
    quint8 lutSize = 0;
    quint8 slotIndex = 0;
    quint8 reserved[27] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    quint32 entrySum = 0;
};

// One preset. `data` always holds PresetDataCapacity bytes; its entry's dataLength
// says how many are valid.
struct Preset3DLUTStruct {
    Preset3DLUTStruct();

    QString filePath;  // the LUT file it was made from; empty for presets read back
    QString name;
    quint8 fileLutSize = 0;
    quint8 lutSize = 0;
    quint8 slotIndex = 0;
    QByteArray data;
};

// The live LUT on its way to the unit.
struct LutUploadBuffer {
    quint8 packedLut[PresetDataCapacity];
    quint8 hardwareImage[kHardwareLutImageBytes];
    quint32 length;
};

class PresetFlashImageBase
{
public:
    PresetFlashImageBase() = default;
    virtual ~PresetFlashImageBase();

    quint32 base = 0x320000;
    quint32 next = 0x320000;
    quint32 end = 0x800000;
    quint32 presetLutSize = 17;
    QByteArray header;
    QByteArray entryTable;
    QByteArray data;
};

class PresetFlashImage : public PresetFlashImageBase
{
public:
    PresetFlashImage();
    ~PresetFlashImage() override;
    PresetFlashImage(const PresetFlashImage&) = delete;
    PresetFlashImage& operator=(const PresetFlashImage&) = delete;

    QVector<Preset3DLUTStruct> presets;
    QVector<PresetFlashEntry> entries;
    std::unique_ptr<LutUploadBuffer> uploadBuffer;

    int buildAreaHeader();
    int reset(quint32 address);
    // `entry.dataLength` is set by the caller.
    int makeEntry(PresetFlashEntry& entry, const Preset3DLUTStruct& preset);
    int buildEntryTable();
    int buildDataBlocks();
    int rebuild();
    int parseEntryTable();
    int buildPresetsFromData();
    int parse();
    int clear();
    QString presetTypeName(PresetFlashEntry entry) const;

    // Kept for completeness; nothing calls them.
    int clearTableAndData();
    quint32 allocateData(quint32 length);
    int setBase(quint32 address);
    QString presetTypeName(quint8 type) const;
    int validate() const;
};

// Reads a header as buildAreaHeader lays it out. Only byte 0 and the sum are checked;
// `base` is set from bytes 4 and 5 when the header is accepted.
PresetAreaFault parseAreaHeader(const QByteArray& header, quint32& base);

// Flash a data block of `length` bytes takes: the length rounded down to 256 bytes, plus 256.
quint32 presetBlockSpan(quint32 length);

QByteArray serializeEntry(const PresetFlashEntry& entry);
// Missing bytes of a short array read as 0.
void parseEntry(PresetFlashEntry& entry, const QByteArray& bytes);
quint32 entryChecksum(const PresetFlashEntry& entry);
void fillEntryName(const Preset3DLUTStruct& preset, PresetFlashEntry& entry);
void entryToPreset(Preset3DLUTStruct& preset, const PresetFlashEntry& entry);
// 0 where the four bytes are not all inside the array.
quint32 readUint32BE(const QByteArray& bytes, int offset);
quint32 byteSumU8Len(const quint8* bytes, quint8 length);

// Kept for completeness; nothing calls them.
void fillErased(quint8* bytes, quint16 count);
int placeEntryInFreeSlot(const quint8* entry, quint8* table, quint16 tableLength);
bool compareSlotIndex(quint8 a, quint8 b);
void sortPresetsBySlot(QVector<Preset3DLUTStruct>& presets);
