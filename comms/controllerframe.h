#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// The controller's request and answer frames. Built and parsed here only.
//   request: 12 34 cmd lenHi lenLo payload[len] 00 00
//   answer:  12 34 cmd lenHi lenLo data[len]

constexpr int ControllerFrameOverhead = 7;
constexpr int ControllerAnswerHeader = 5;
constexpr int UsbPacketSize = 64;

enum ControllerCommand : quint8 {
    CmdPing = 0,
    CmdReadByte = 1,
    CmdIdentity = 2,
    CmdFanMode = 3,
    CmdAudioPhase = 4,
    CmdConsoleWrite = 6,
    CmdConsoleRead = 8,
    CmdControllerVersion = 16,
    CmdControllerImageStart = 17,
    CmdControllerImageData = 18,
    CmdControllerImageEnd = 19,
    CmdUpgradeBegin = 20,
    CmdUpgradeEnd = 21,
    CmdUserSignature = 22,
    CmdHardwareRevision = 23,
    CmdConsoleData = 26,
    CmdConsoleFetch = 27,
    CmdVideoProcessorVersion = 32,
    CmdVideoProcessorImageStart = 33,
    CmdVideoProcessorImageData = 34,
    CmdVideoProcessorImageEnd = 35,
    CmdVideoProcessorRestart = 39,
    CmdPresetLutSize = 40,
    CmdWirelessPairMode = 42,
    CmdPassThroughOn = 49,
    CmdPassThroughOff = 50,
    CmdSecondRadioUpgrade = 51,
    CmdSecondRadioUpgradeEnd = 52,
    CmdRadioAppUpgrade = 53,
    CmdLibrarySessionOpen = 54,
    CmdLibrarySessionClose = 55,
    CmdSecondRadioUpgradeStart = 62,
    CmdUsbDriverVersion = 64,
    CmdUsbDriverImageStart = 65,
    CmdUsbDriverImageData = 66,
    CmdUsbDriverImageEnd = 67,
    CmdBleVersion = 77,
    CmdPresetErase = 80,
    CmdPresetWriteStart = 81,
    CmdPresetWriteData = 82,
    CmdPresetWriteEnd = 83,
    CmdPresetReadStart = 84,
    CmdPresetReadData = 85,
    CmdPresetReadEnd = 86,
    CmdLutOn = 96,
    CmdLutOff = 97,
    CmdSplitScreen = 98,
    CmdLutUploadStart = 106,
    CmdLutUploadData = 107,
    CmdLutUploadEnd = 108,
    CmdWiredPairRx = 112,
    CmdWiredPairGetData = 114,
    CmdWiredPairSetData = 115,
    CmdWiredPairPoll = 116,
    CmdWiredPairEnd = 118,
    CmdUnpairAll = 120,
    CmdWiredPairLibraryRx = 121,
    CmdWiredPairLibraryTx = 122,
    CmdBleDfuMode = 132,
};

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
