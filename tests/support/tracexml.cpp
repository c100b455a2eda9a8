/*
 * Builds input for trace decoding: an XML list of format definitions, and binary records that
 * refer to a format by index and carry its arguments. applicationTrace() and nativeTrace() wrap
 * their payload in the checksummed frame of tracePacket(), while macRecord() returns a bare
 * record. Byte order differs between them: the index is little-endian in application traces and
 * big-endian in the other record.
 */
#include "tracexml.h"

namespace tracexml {

namespace {

// CRC-8 with polynomial 0x07, start value 0 and the high bit first; the single byte 0x01 gives
// 0x07.
quint8 crc8(const QByteArray& bytes)
{
    quint8 crc = 0;
    for (char byte : bytes) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<quint8>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

QByteArray escaped(const QByteArray& text, Escaping escaping)
{
    QByteArray out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == ' ';
        // The unsigned cast keeps bytes from 0x80 up positive: 0xB0 becomes "&#176;", which
        // matches the ISO-8859-1 declaration.
        if (escaping == Escaping::Numeric && !plain)
            out += "&#" + QByteArray::number(static_cast<quint8>(c)) + ';';
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

} // namespace

QByteArray definitionFile(const QVector<Definition>& definitions, Escaping escaping)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<root>\n";
    for (const Definition& definition : definitions) {
        // Index and string are siblings without a common parent element, so only their order pairs
        // them.
        xml += "  <index>" + QByteArray::number(definition.index) + "</index>\n";
        xml += "  <string>" + escaped(definition.text, escaping) + "</string>\n";
    }
    xml += "</root>\n";
    return xml;
}

QByteArray tracePacket(const QByteArray& payload)
{
    QByteArray packet;
    packet += char(0x02);
    packet += char(0xA1);
    packet += char(1);
    // One byte holds the payload size plus 3, so 252 bytes is the longest payload it can express.
    packet += char((payload.size() + 3) & 0xFF);
    packet += char(1);
    packet += char(0);
    packet += char(crc8(packet));
    packet += payload;
    // Covers everything before it, the header's checksum included.
    packet += char(crc8(packet));
    return packet;
}

QByteArray applicationTrace(quint32 formatIndex, const QVector<QByteArray>& arguments)
{
    QByteArray payload;
    payload += char(0);
    payload += char(0x5A);
    for (int i = 0; i < 4; ++i)
        payload += char((formatIndex >> (8 * i)) & 0xFF);
    payload += char(0xA5);
    for (const QByteArray& argument : arguments) {
        // The length prefix is a single byte, so an argument can have at most 255 bytes.
        payload += char(argument.size());
        payload += argument;
    }
    return tracePacket(payload);
}

QByteArray nativeTrace(const QByteArray& text)
{
    return tracePacket(char(0xFF) + text);
}

// Index 0x0102 with the argument "abc" gives 01 02 33 44 00 03 61 62 63.
QByteArray macRecord(quint16 formatIndex, const QVector<QByteArray>& arguments)
{
    QByteArray record = bigEndian(formatIndex, 2);
    record += char(0x33);
    for (const QByteArray& argument : arguments) {
        record += char(0x44);
        record += bigEndian(quint32(argument.size()), 2);
        record += argument;
    }
    return record;
}

// Keeps the low `size` bytes of the value; size must not exceed 4, as the shift would then reach
// the width of the type.
QByteArray bigEndian(quint32 value, int size)
{
    QByteArray bytes;
    for (int i = size - 1; i >= 0; --i)
        bytes += char((value >> (8 * i)) & 0xFF);
    return bytes;
}

} // namespace tracexml
