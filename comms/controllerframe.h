#pragma once

#include "pyloids.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// The controller's request and answer frames. Built and parsed here only.
//   request: 12 34 cmd lenHi lenLo payload[len] 00 00
//   answer:  12 34 cmd lenHi lenLo data[len]

constexpr int ControllerFrameOverhead = 7;
constexpr int ControllerAnswerHeader = 5;
constexpr int UsbPacketSize = 64;

QByteArray buildControllerFrame(quint8 command, const void* payload, int payloadLength);

// The OUT transfers that carry `frame`: pieces of at most 64 bytes, and one empty
// piece after a frame whose length is an exact multiple of 64.
QList<QByteArray> controllerFramePieces(const QByteArray& frame);

// A read is the answer to `command` only when it holds the whole header and names
// that command.
bool isControllerAnswer(const quint8* data, int length, quint8 command);

// Answer bytes to copy: the declared length, cut to the bytes that arrived after
// the header and to the caller's capacity.
int controllerAnswerCopyLength(const quint8* data, int length, int capacity);

// Whether the answer whose first `length` bytes are at `data` holds all its declared bytes.
bool controllerAnswerComplete(const quint8* data, int length);
