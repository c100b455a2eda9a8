#pragma once

#include "pyloids.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The radio module's frames.
//   command: AA BB cmd L payload[L] check   (check = XOR of every byte before it)
//   answer:  00 '$' x status x echo x L payload[L] trailing   (status 1|3 answer, 2 NAK;
//            L = 0x8E counts as 0)
//   trace:   B7 BB|AA x x x c records[7c] D9

constexpr int RadioFrameOverhead = 5;
constexpr int RadioMaxPayload = 255;
constexpr int RadioAnswerCapacity = 128;

// A complete command frame, ready for pylo_radio_send or the wire; a payload beyond
// RadioMaxPayload is cut there. Every radio frame the program sends is built here.
QByteArray buildRadioFrame(quint8 command, const quint8* payload, int length);
QByteArray buildRadioFrame(quint8 command, const QByteArray& payload = QByteArray());
// Fills bytes 0, 1 and the check of a frame whose command, length and payload are set;
// a complete frame stays as it is.
void completeRadioFrame(quint8* frame);

// The writable bytes of a built frame, for the sender that completes frames in place.
inline quint8* radioFrameBytes(QByteArray& frame)
{
    return reinterpret_cast<quint8*>(frame.data());
}

// Scans the reads of one exchange for the answer that echoes `expected`, skipping
// answers to other commands and trace output, across reads that split frames.
class RadioAnswerScanner
{
public:
    enum Result {
        NeedMore,  // read again
        Answer,    // payload() holds the answer
        Nak,       // the module refused
        Overflow,  // more bytes than the window holds without an answer
        Invalid,   // the name reader's short form held unprintable bytes
    };

    // The name reader knows only status 1, no NAK and no trace frames, holds less and
    // looks at its twelfth read for the module's short form.
    RadioAnswerScanner(quint8 expected, bool nameReader = false);

    Result feed(const quint8* data, int length);

    // Bounded by the bytes received; declaredLength() is what the module claimed.
    QByteArray payload() const { return m_payload; }
    int declaredLength() const { return m_declared; }

private:
    Result scan();
    Result shortForm(const quint8* data, int length);

    quint8 m_expected;
    bool m_nameReader;
    int m_windowMax;
    QByteArray m_window;
    int m_resume = -1;  // start of an incomplete frame, -1 none
    int m_reads = 0;
    QByteArray m_payload;
    int m_declared = 0;
};

// Why an Intel HEX line is not a record the module can take.
enum class HexLineFault {
    None,
    Empty,          // nothing but blanks
    NoColon,        // does not start with ':'
    Short,          // fewer characters than its byte count needs
    NotHex,         // a character that is not a hex digit
    TooLong,        // more than 128 data bytes
    BadChecksum,    // the bytes do not sum to zero
    ShortAddress,   // an extended linear address record without its two bytes
    UnknownType,    // a record type other than 0, 1, 3, 4 and 5
};
// For the debug log.
QString hexLineFaultText(HexLineFault fault);

// One Intel HEX line as the module's 0x8E record. The upper address of the most
// recent type-4 record is kept in `upperAddress` across lines.
struct HexRecordFrame {
    int result = -1;    // 0 data (frame set), 1 end of file, 3, 4, 5 as the type, -1 bad line
    QByteArray frame;   // for type 0
    HexLineFault fault = HexLineFault::None;  // why, for result -1
};
HexRecordFrame hexLineToRadioFrame(const QByteArray& line, quint16& upperAddress);

// Walks an application text as the download will, without sending: every line up to
// the end-of-file record (or the end of the text) must be a sound record. On a bad
// line, *badLine gets its number (1 first) and *fault, when given, the reason.
bool hexTextIsSound(const QByteArray& text, int* badLine, HexLineFault* fault = nullptr);
