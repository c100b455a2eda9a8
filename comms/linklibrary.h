#pragma once

#include "usbtransport.h"

#include <QByteArray>
#include <QtGlobal>

#include <functional>

// The wireless chip's link library as the worker calls it: its C-style entry points
// on the worker's controller handle. Unbound entries answer -1 (no link), which is
// what the library answers when it cannot open a connection.
struct LinkLibraryEntryPoints {
    std::function<int(UsbDeviceHandle*, bool on, const char* appTrace, const char* macTrace)>
        setPersistentHandle;
    std::function<int(UsbDeviceHandle*, int id, const quint8* data, int length,
                      const char* appTrace, const char* macTrace)>
        writeCommand;
    std::function<int(UsbDeviceHandle*, int id, const quint8* data, int length, quint8* answer,
                      int* answerLength, const char* appTrace, const char* macTrace)>
        readCommand;
    std::function<int(UsbDeviceHandle*, int* type)> getDeviceType;
    // *count: on entry the capacity of `parts`, on return the parts stored.
    std::function<int(UsbDeviceHandle*, quint8* parts, quint32* count)> getMrnVersion;
    std::function<int(UsbDeviceHandle*)> waitReady;
    std::function<int(UsbDeviceHandle*, const char* mrnPath, const char* appTrace,
                      const char* macTrace)>
        mrnFirmwareUpgrade;
    // The persistent connection: whether it is open, and its raw write (bytes written).
    std::function<bool()> persistentOpen;
    std::function<int(const QByteArray& bytes)> persistentWrite;
    // The persistent connection's reader found its unit gone and ended.
    std::function<bool()> persistentLost;
    // The unit's link has gone: what the library learnt of the unit goes with it.
    std::function<void()> forgetUnit;
    // A controller frame's answer on the persistent connection: the reader thread
    // keeps the answer to `command` for the worker once armed (before the frame is
    // written); take waits for it: 0 answered, 1 aborted, 3 time-out, and
    // *answerLength holds the room in `answer` on entry, the bytes copied on return.
    std::function<void(int command)> expectControllerAnswer;
    std::function<int(int timeoutMs, quint8* answer, int* answerLength)> takeControllerAnswer;
    std::function<void()> restartTraceClock;
    // While on, every library wait ends at once: the worker is stopping.
    std::function<void(bool on)> abortWaits;
};

// The process-wide table; the library binds it, tests fill it.
LinkLibraryEntryPoints& linkLibrary();
void resetLinkLibrary();

// Calls that tolerate unbound entries.
namespace linklib {
// What an entry point answers besides 0: no connection to the chip, the chip refused
// (or the command did not fit), the command did not go out, no answer came in time,
// or a stop ended the wait.
enum Result : int { NoConnection = -1, Refused = 1, NotWritten = 2, TimedOut = 3, Aborted = 4 };
int setPersistentHandle(UsbDeviceHandle* h, bool on, const char* app, const char* mac);
int writeCommand(UsbDeviceHandle* h, int id, const quint8* data, int length, const char* app,
                 const char* mac);
int readCommand(UsbDeviceHandle* h, int id, const quint8* data, int length, quint8* answer,
                int* answerLength, const char* app, const char* mac);
int getDeviceType(UsbDeviceHandle* h, int* type);
int getMrnVersion(UsbDeviceHandle* h, quint8* parts, quint32* count);
bool persistentOpen();
int persistentWrite(const QByteArray& bytes);
bool persistentLost();
void forgetUnit();
void expectControllerAnswer(int command);
int takeControllerAnswer(int timeoutMs, quint8* answer, int* answerLength);
void restartTraceClock();
void abortWaits(bool on);
} // namespace linklib
