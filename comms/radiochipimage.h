#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The radio chip image: three parts (transmitter, receiver, daemon), each a 33-byte
// header and its data. Headers 1 and 2 give their part's length (bytes 25 to 28,
// little-endian); the daemon runs to the end of the image. The image carries no
// checksum of its own: the chip's bootloader checks what it pulls.

constexpr int ChipHeaderBytes = 33;
constexpr int ChipStartPayloadBytes = 29;
constexpr int ChipHeaderStartBytes = 6;   // header bytes 6 to 32 go into the start frame
constexpr int ChipHeaderLengthOffset = 25;

// Where the three parts of a radio chip image lie; index 0 transmitter, 1 receiver,
// 2 daemon.
struct ChipImageParts {
    qint64 header[3] = {};
    qint64 data[3] = {};
    qint64 length[3] = {};
};

// Why an image cannot be split.
enum class ChipImageFault {
    None,
    ShorterThanHeader,      // not even the first header
    FirstLengthTooLong,     // part 1 leaves no room for header 2
    SecondLengthTooLong,    // part 2 leaves no room for header 3
};
// For the debug log.
QString chipImageFaultText(ChipImageFault fault);

// The 32-bit little-endian value at `at`; the caller keeps four bytes there.
quint32 le32(const QByteArray& bytes, qint64 at);

// Splits `image`; on a fault `parts` is left as it was.
ChipImageFault readChipImageParts(const QByteArray& image, ChipImageParts* parts);

// The part sent after the daemon: the receiver's for side 2, else the transmitter's.
int chipSidePart(int side);

// The 0x7B start payload: 1 when the module is attached directly, 0, then header bytes
// 6 to 32 of the side part.
QByteArray chipStartPayload(const QByteArray& image, const ChipImageParts& parts, int sidePart, bool direct);
