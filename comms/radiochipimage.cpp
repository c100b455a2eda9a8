/*
 * Splits a radio chip image into its three header-and-data parts and builds the start payload from
 * one part's header. readChipImageParts has to succeed first, because chipStartPayload copies from
 * the offsets it stored without checking them again. chipSidePart gives the index that picks the
 * header.
 */
#include "radiochipimage.h"

#include "pylomodels.h"

#include <cstring>

QString chipImageFaultText(ChipImageFault fault)
{
    switch (fault) {
    case ChipImageFault::None:
        return QStringLiteral("no fault");
    case ChipImageFault::ShorterThanHeader:
        return QStringLiteral("shorter than a header");
    case ChipImageFault::FirstLengthTooLong:
        return QStringLiteral("first part longer than the image");
    case ChipImageFault::SecondLengthTooLong:
        return QStringLiteral("second part longer than the image");
    }
    return QString();
}

quint32 le32(const QByteArray& bytes, qint64 at)
{
    // Unsigned bytes keep a value of 0x80 or more from sign-extending over the higher bits;
    // reading bytewise also works at odd offsets.
    const auto* p = reinterpret_cast<const quint8*>(bytes.constData() + at);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

ChipImageFault readChipImageParts(const QByteArray& image, ChipImageParts* parts)
{
    const qint64 size = image.size();
    if (size < ChipHeaderBytes)
        return ChipImageFault::ShorterThanHeader;
    // Held in 64 bits so that a length near 0xFFFFFFFF cannot wrap the sums below and pass the
    // size checks.
    const qint64 l1 = le32(image, ChipHeaderLengthOffset);
    // Header 2 must lie inside the image before its length is read.
    if (size < 2 * ChipHeaderBytes + l1)
        return ChipImageFault::FirstLengthTooLong;
    const qint64 l2 = le32(image, ChipHeaderBytes + l1 + ChipHeaderLengthOffset);
    if (size < 3 * ChipHeaderBytes + l1 + l2)
        return ChipImageFault::SecondLengthTooLong;
    parts->header[0] = 0;
    parts->length[0] = l1;
    parts->header[1] = ChipHeaderBytes + l1;
    parts->length[1] = l2;
    parts->header[2] = 2 * ChipHeaderBytes + l1 + l2;
    // With l1 = 100, l2 = 50 and 300 bytes, header 3 is at 216, its data at 249, and 51 bytes
    // remain. An image ending right after header 3 gives 0.
    parts->length[2] = size - (3 * ChipHeaderBytes + l1 + l2);
    for (int i = 0; i < 3; ++i)
        parts->data[i] = parts->header[i] + ChipHeaderBytes;
    return ChipImageFault::None;
}

int chipSidePart(int side)
{
    return side == SideRx ? 1 : 0;
}

QByteArray chipStartPayload(const QByteArray& image, const ChipImageParts& parts, int sidePart, bool direct)
{
    QByteArray start(ChipStartPayloadBytes, '\0');
    start[0] = char(direct ? 1 : 0);
    // Copies 27 bytes, up to the header's last; byte 1 stays zero from the fill.
    std::memcpy(start.data() + 2, image.constData() + parts.header[sidePart] + ChipHeaderStartBytes,
                size_t(ChipStartPayloadBytes - 2));
    return start;
}
