// The built-in radio bootloader images, generated at compile time.
//
// PLACEHOLDERS until the radio firmware's own images are supplied: they have the
// layout of the real ones (an empty first line, an extended linear address record
// for 0x0800, data records of at most 16 bytes from 0x08005800, the start linear
// address 0x08005985 and the end-of-file record, every line ended by a line feed)
// and the same record counts, data sizes and text lengths, but their data is a
// marker text, so a module that received one is easy to recognise in a dump.
// To put the real images in, replace this file's generated arrays by their text.

#include "radiobootloaderimages.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

namespace {

constexpr quint32 BootloaderBase = 0x08005800;
constexpr quint32 BootloaderEntry = 0x08005985;
constexpr int RecordBytes = 16;
constexpr int FillerLength = 32;

struct Section {
    quint32 address;
    int length;
};

// Each image is one or two linker sections; the filler repeats over the data.
struct Layout {
    Section sections[2];
    int sectionCount;
    const char* filler;  // FillerLength characters
};

// The receiver's code ends off a record boundary and a short second section
// follows it, as a linker lays them out: 244 records where 243 would do.
constexpr Layout RxLayout{{{BootloaderBase, 3880}, {BootloaderBase + 3880, 6}}, 2,
                          "RADIO BOOTLOADER PLACEHOLDER RX "};
constexpr Layout TxLayout{{{BootloaderBase, 4350}, {0, 0}}, 1, "RADIO BOOTLOADER PLACEHOLDER TX "};

constexpr int recordCount(const Layout& layout)
{
    int n = 0;
    for (int s = 0; s < layout.sectionCount; ++s)
        n += (layout.sections[s].length + RecordBytes - 1) / RecordBytes;
    return n;
}

constexpr int dataBytes(const Layout& layout)
{
    int n = 0;
    for (int s = 0; s < layout.sectionCount; ++s)
        n += layout.sections[s].length;
    return n;
}

// ":" count(2) address(4) type(2) data(2n) checksum(2) "\n"
constexpr int recordChars(int count)
{
    return 12 + 2 * count;
}

constexpr int textLength(const Layout& layout)
{
    // Empty first line, address record, data, start address record, end of file.
    return 1 + recordChars(2) + 2 * dataBytes(layout) + 12 * recordCount(layout) + recordChars(4)
        + recordChars(0);
}

template <int N>
struct HexText {
    char text[N + 1] = {};
    int at = 0;
    quint8 sum = 0;

    constexpr void put(char c) { text[at++] = c; }
    constexpr void byte(int value)
    {
        const char digits[] = "0123456789ABCDEF";
        put(digits[(value >> 4) & 0xF]);
        put(digits[value & 0xF]);
        sum = quint8(sum + value);
    }
    constexpr void begin(int count, int address, int type)
    {
        sum = 0;
        put(':');
        byte(count);
        byte((address >> 8) & 0xFF);
        byte(address & 0xFF);
        byte(type);
    }
    constexpr void end()
    {
        byte(quint8(0x100 - sum));
        put('\n');
    }
};

template <int N>
constexpr HexText<N> buildImage(const Layout& layout)
{
    HexText<N> hex;
    hex.put('\n');
    hex.begin(2, 0, 4);
    hex.byte(int(BootloaderBase >> 24));
    hex.byte(int((BootloaderBase >> 16) & 0xFF));
    hex.end();
    int filled = 0;
    for (int s = 0; s < layout.sectionCount; ++s) {
        const Section section = layout.sections[s];
        for (int offset = 0; offset < section.length; offset += RecordBytes) {
            const int count = section.length - offset < RecordBytes ? section.length - offset : RecordBytes;
            hex.begin(count, int((section.address + quint32(offset)) & 0xFFFF), 0);
            for (int i = 0; i < count; ++i)
                hex.byte(quint8(layout.filler[filled++ % FillerLength]));
            hex.end();
        }
    }
    hex.begin(4, 0, 5);
    for (int shift = 24; shift >= 0; shift -= 8)
        hex.byte(int((BootloaderEntry >> shift) & 0xFF));
    hex.end();
    hex.begin(0, 0, 1);
    hex.end();
    return hex;
}

// The sizes the radio firmware's images have.
static_assert(recordCount(RxLayout) == 244 && dataBytes(RxLayout) == 3886, "receiver layout");
static_assert(recordCount(TxLayout) == 272 && dataBytes(TxLayout) == 4350, "transmitter layout");
static_assert(textLength(RxLayout) == 10749 && textLength(TxLayout) == 12013, "image text lengths");

constexpr auto RxImage = buildImage<textLength(RxLayout)>(RxLayout);
constexpr auto TxImage = buildImage<textLength(TxLayout)>(TxLayout);
static_assert(RxImage.at == textLength(RxLayout) && TxImage.at == textLength(TxLayout),
              "generated text fills the image exactly");

} // namespace

const char* const radioBootloaderImageRx = RxImage.text;
const int radioBootloaderImageRxLength = textLength(RxLayout);
const char* const radioBootloaderImageTx = TxImage.text;
const int radioBootloaderImageTxLength = textLength(TxLayout);

namespace {

QMutex testImagesMutex;
bool testImagesSet = false;
QByteArray testImageRx;
QByteArray testImageTx;

} // namespace

QByteArray radioBootloaderImageFor(bool receiver)
{
    {
        QMutexLocker lock(&testImagesMutex);
        if (testImagesSet)
            return receiver ? testImageRx : testImageTx;
    }
    if (radioBootloaderImagesArePlaceholders)
        return QByteArray();
    return receiver ? QByteArray(radioBootloaderImageRx, radioBootloaderImageRxLength)
                    : QByteArray(radioBootloaderImageTx, radioBootloaderImageTxLength);
}

RadioBootloaderImagesForTest::RadioBootloaderImagesForTest(const QByteArray& rx, const QByteArray& tx)
{
    QMutexLocker lock(&testImagesMutex);
    testImagesSet = true;
    testImageRx = rx;
    testImageTx = tx;
}

RadioBootloaderImagesForTest::~RadioBootloaderImagesForTest()
{
    QMutexLocker lock(&testImagesMutex);
    testImagesSet = false;
    testImageRx.clear();
    testImageTx.clear();
}
