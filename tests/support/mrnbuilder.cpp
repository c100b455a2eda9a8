/*
 * Lays out a 256-byte header followed by the data of the sections, in the order they were added.
 * The setters only store what they are given and return the builder, so calls chain. Offsets,
 * padding and defaults are worked out in build(), which is const and can be called again after
 * further changes.
 */
#include "mrnbuilder.h"

namespace {

void putLittle32(QByteArray& out, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = char((value >> (8 * i)) & 0xFF);
}

void putBig32(QByteArray& out, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = char((value >> (8 * (3 - i))) & 0xFF);
}

} // namespace

MrnBuilder::MrnBuilder()
    : m_version(QByteArray::fromHex("01020304")), m_productId(16, '\0')
{
    m_productId[0] = char(0xFF);
}

MrnBuilder& MrnBuilder::setVersion(const QByteArray& four)
{
    // Exactly four bytes must be stored, because build() puts them in with a replace of length 4
    // and any other size would shift the fields behind them.
    m_version = four.left(4).leftJustified(4, '\0');
    return *this;
}

MrnBuilder& MrnBuilder::setProductId(const QByteArray& id)
{
    m_productId = id.left(16).leftJustified(16, '\0');
    return *this;
}

MrnBuilder& MrnBuilder::setNoProductId()
{
    m_productId = QByteArray(16, '\0');
    m_productId[0] = char(0xFF);
    return *this;
}

MrnBuilder& MrnBuilder::setMode(quint8 mode)
{
    m_mode = mode;
    return *this;
}

MrnBuilder& MrnBuilder::setEntryCount(quint32 count)
{
    m_count = count;
    return *this;
}

MrnBuilder& MrnBuilder::addSection(const Section& section)
{
    m_sections << section;
    return *this;
}

MrnBuilder& MrnBuilder::addSection(quint8 typeByte, quint8 deviceType, const QByteArray& data)
{
    Section section;
    section.typeByte = typeByte;
    section.deviceType = deviceType;
    section.data = data;
    return addSection(section);
}

QByteArray MrnBuilder::build() const
{
    QList<Section> entries = m_sections;
    while (entries.size() < kMinEntries) {
        Section empty;
        empty.deviceType = 0;
        entries << empty;
    }
    // A negative m_count means none was set, so an explicit 0 is still written as 0. The derived
    // count includes the padding entries.
    const quint32 count = m_count >= 0 ? quint32(m_count) : quint32(entries.size());

    QByteArray header(kHeaderSize, '\0');
    header.replace(1, 4, m_version);
    header.replace(5, 16, m_productId);
    header[22] = char(m_mode);
    putLittle32(header, 23, count);

    // Entries that do not fit into the header are left out; the count still says so.
    QByteArray data;
    for (int i = 0; i < entries.size(); ++i) {
        const Section& s = entries.at(i);
        const int at = 27 + kEntrySize * i;
        // Entry i starts at 27 + 15 * i, so i = 14 ends at 252 and is the last to fit.
        if (at + kEntrySize <= kHeaderSize) {
            header[at] = char(s.typeByte);
            header[at + 1] = char(s.deviceType);
            header[at + 2] = char(s.byte2);
            putBig32(header, at + 3, s.bigEndianValue);
            putLittle32(header, at + 7,
                        s.declaredSize >= 0 ? quint32(s.declaredSize) : quint32(s.data.size()));
            putLittle32(header, at + 11, s.trailing);
        }
        // Data is appended even for an entry left out of the header.
        data += s.data;
    }
    return header + data;
}

QByteArray MrnBuilder::image(int size, quint8 seed)
{
    QByteArray out(size, '\0');
    // 31 * i alone repeats every 256 bytes, so the second term shifts each block: with seed 1,
    // byte 0 is 13 and byte 256 is 20.
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 31 + (i >> 8) * 7 + seed * 13) & 0xFF);
    return out;
}
