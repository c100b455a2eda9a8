#pragma once

// Builds ".mrn" chip firmware files in memory for the tests: a 256-byte header with
// version, product id, mode byte and entries, then the sections' data. Faults are
// planted on purpose through the setters; nothing checks them here.

#include <QByteArray>
#include <QList>

class MrnBuilder
{
public:
    static constexpr int kHeaderSize = 256;
    static constexpr int kEntrySize = 15;
    static constexpr int kMinEntries = 4;

    enum SectionType : quint8 { Mac = 0, Application = 1, Configuration = 4 };
    enum Side : quint8 { Transmitter = 1, Receiver = 2 };

    struct Section
    {
        quint8 typeByte = Mac;   // the entry's whole first byte, high nibble included
        quint8 deviceType = Transmitter;
        QByteArray data;
        qint64 declaredSize = -1;  // -1: the data's size
        quint32 trailing = 0;      // the entry's last four bytes; not 0 is a fault
        quint8 byte2 = 0;
        quint32 bigEndianValue = 0;
    };

    MrnBuilder();

    MrnBuilder& setVersion(const QByteArray& four);
    // Sixteen bytes; fewer are padded with 0. Byte 0 of 0xFF means none.
    MrnBuilder& setProductId(const QByteArray& id);
    MrnBuilder& setNoProductId();
    MrnBuilder& setMode(quint8 mode);
    // The count written into the header, whatever entries there are.
    MrnBuilder& setEntryCount(quint32 count);
    MrnBuilder& addSection(const Section& section);
    MrnBuilder& addSection(quint8 typeByte, quint8 deviceType, const QByteArray& data);

    // Fewer than four sections are padded with empty entries for no device.
    QByteArray build() const;
    // Where the sections' data begin.
    static int dataOffset() { return kHeaderSize; }

    // Bytes of a given length with a pattern that differs at every offset.
    static QByteArray image(int size, quint8 seed = 1);

private:
    QByteArray m_version;
    QByteArray m_productId;
    quint8 m_mode = 0;
    qint64 m_count = -1;
    QList<Section> m_sections;
};
