#pragma once

#include <QByteArray>
#include <QVector>

// Fixtures for the trace tests: definition files and the chip's trace bytes, built here
// byte by byte rather than by the library's own packet classes.
namespace tracexml {

struct Definition
{
    quint16 index;
    QByteArray text;
};

enum class Escaping {
    Named,    // & < > as &amp; &lt; &gt;
    Numeric,  // every character that is not a letter, digit or blank as &#n;
};

// A root "root" holding an "index" and a "string" element per definition, in the given order.
QByteArray definitionFile(const QVector<Definition>& definitions,
                          Escaping escaping = Escaping::Named);

// A whole application trace packet (header, payload, trailing CRC-8) of a formatted trace:
// arguments each one length byte and its bytes.
QByteArray applicationTrace(quint32 formatIndex, const QVector<QByteArray>& arguments);
// A native trace: the marker and then the text as given (bring the NUL when it should print).
QByteArray nativeTrace(const QByteArray& text);
// Any application packet of type 1 around `payload`.
QByteArray tracePacket(const QByteArray& payload);
// A MAC trace record: arguments each a tag byte, a big-endian 16-bit length and the bytes.
QByteArray macRecord(quint16 formatIndex, const QVector<QByteArray>& arguments);

// An argument's bytes: `value` big-endian in `size` bytes.
QByteArray bigEndian(quint32 value, int size);

} // namespace tracexml
