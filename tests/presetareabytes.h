#pragma once

// Preset area bytes written out by hand, independent of the product's own builder,
// so a test can tell whether the worker wrote what the unit expects.

#include <QByteArray>

namespace presetbytes {

inline void putBigEndian32(QByteArray& bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (24 - 8 * i)) & 0xFF);
}

inline quint32 sumOf(const QByteArray& bytes, int count)
{
    quint32 sum = 0;
    for (int i = 0; i < count; ++i)
        sum += quint8(bytes.at(i));
    return sum;
}

// The 256-byte header of an area from `base` to `end`, its table in the last 64 KiB.
inline QByteArray areaHeader(quint32 base, quint32 end)
{
    QByteArray h(256, char(0xFF));
    h[0] = char(0xAA);
    h[1] = char(0x01);
    const quint32 table = (end - 0x10000) >> 16;
    const quint32 blocks = (end >> 16) - (base >> 16);
    h[2] = char(table >> 8), h[3] = char(table);
    h[4] = char(base >> 24), h[5] = char(base >> 16);
    h[6] = char(blocks >> 8), h[7] = char(blocks);
    putBigEndian32(h, 252, sumOf(h, 252));
    return h;
}

// The 64-byte table entry of a 17-point preset named "preset <slot>".
inline QByteArray entryBytes(quint32 offset, const QByteArray& data, int slot)
{
    QByteArray e(64, char(0xFF));
    e[0] = char(0xA5);
    e[1] = char(1);
    putBigEndian32(e, 2, offset);
    putBigEndian32(e, 6, quint32(data.size()));
    putBigEndian32(e, 10, sumOf(data, data.size()));
    const QByteArray name = QByteArray("preset ") + QByteArray::number(slot);
    for (int i = 0; i < 16; ++i)
        e[14 + i] = i < name.size() ? name.at(i) : '\0';
    e[30] = char(17), e[31] = char(17), e[32] = char(slot);
    putBigEndian32(e, 60, sumOf(e, 60));
    return e;
}

} // namespace presetbytes
