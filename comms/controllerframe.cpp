/*
 * Packs a command and payload into a length-prefixed frame, splits it into USB packets, and checks
 * and measures the answers.
 */
#include "controllerframe.h"

QByteArray buildControllerFrame(quint8 command, const void* payload, int payloadLength)
{
    // The length field has two bytes, so a longer payload is silently cut to 65535.
    const int n = (payload && payloadLength > 0) ? qMin(payloadLength, 0xFFFF) : 0;
    // The zero fill also supplies the two trailing bytes, which no later line writes.
    QByteArray frame(n + ControllerFrameOverhead, '\0');
    frame[0] = char(0x12);
    frame[1] = char(0x34);
    frame[2] = char(command);
    frame[3] = char((n >> 8) & 0xFF);
    frame[4] = char(n & 0xFF);
    if (n > 0)
        memcpy(frame.data() + ControllerAnswerHeader, payload, size_t(n));
    return frame;
}

QList<QByteArray> controllerFramePieces(const QByteArray& frame)
{
    QList<QByteArray> pieces;
    for (int offset = 0; offset < frame.size(); offset += UsbPacketSize)
        pieces.append(frame.mid(offset, UsbPacketSize));
    // A short packet ends a USB transfer, so 128 bytes go out as 64, 64 and 0.
    if (!frame.isEmpty() && frame.size() % UsbPacketSize == 0)
        pieces.append(QByteArray());
    return pieces;
}

bool isControllerAnswer(const quint8* data, int length, quint8 command)
{
    return data && length >= ControllerAnswerHeader && data[0] == 0x12 && data[1] == 0x34
        && data[2] == command;
}

int controllerAnswerCopyLength(const quint8* data, int length, int capacity)
{
    if (!data || length < ControllerAnswerHeader || capacity <= 0)
        return 0;
    const int declared = (int(data[3]) << 8) | int(data[4]);
    // With 10 declared, 12 received and room for 64, the result is 7.
    return qMin(qMin(declared, length - ControllerAnswerHeader), capacity);
}

bool controllerAnswerComplete(const quint8* data, int length)
{
    if (!data || length < ControllerAnswerHeader)
        return false;
    const int declared = (int(data[3]) << 8) | int(data[4]);
    // Surplus bytes still count as complete; marker and command are not checked here.
    return length - ControllerAnswerHeader >= declared;
}
