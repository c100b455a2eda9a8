/*
 * Routes each link library call through one process-wide table of function objects, testing the
 * entry before calling it. An empty entry yields a fixed fallback, so callers need no check of
 * their own. The table starts empty, and resetLinkLibrary() returns it to that state.
 */
#include "linklibrary.h"

LinkLibraryEntryPoints& linkLibrary()
{
    // Built on the first call, so code running during static initialisation can already bind
    // entries.
    static LinkLibraryEntryPoints table;
    return table;
}

void resetLinkLibrary()
{
    // Assigns into the existing table, so references to it stay valid while every entry becomes
    // empty.
    linkLibrary() = LinkLibraryEntryPoints();
}

namespace linklib {

int setPersistentHandle(UsbDeviceHandle* h, bool on, const char* app, const char* mac)
{
    auto& f = linkLibrary().setPersistentHandle;
    // With nothing bound, switching on fails, but switching off succeeds because there is no
    // connection to end.
    return f ? f(h, on, app, mac) : (on ? -1 : 0);
}

int writeCommand(UsbDeviceHandle* h, int id, const quint8* data, int length, const char* app,
                 const char* mac)
{
    auto& f = linkLibrary().writeCommand;
    return f ? f(h, id, data, length, app, mac) : -1;
}

int readCommand(UsbDeviceHandle* h, int id, const quint8* data, int length, quint8* answer,
                int* answerLength, const char* app, const char* mac)
{
    auto& f = linkLibrary().readCommand;
    return f ? f(h, id, data, length, answer, answerLength, app, mac) : -1;
}

int getDeviceType(UsbDeviceHandle* h, int* type)
{
    auto& f = linkLibrary().getDeviceType;
    return f ? f(h, type) : -1;
}

int getMrnVersion(UsbDeviceHandle* h, quint8* parts, quint32* count)
{
    auto& f = linkLibrary().getMrnVersion;
    if (!f)
        return -1;
    // The entry overwrites *count, so the capacity is saved first: with room for 4 and 6 reported,
    // the caller gets 4.
    const quint32 capacity = *count;
    const int rc = f(h, parts, count);
    // Never more parts than the caller has room for.
    *count = qMin(*count, capacity);
    return rc;
}

bool persistentOpen()
{
    auto& f = linkLibrary().persistentOpen;
    return f && f();
}

int persistentWrite(const QByteArray& bytes)
{
    auto& f = linkLibrary().persistentWrite;
    // The result is a byte count, so an unbound entry reports 0 written rather than -1.
    return f ? f(bytes) : 0;
}

bool persistentLost()
{
    auto& f = linkLibrary().persistentLost;
    return f && f();
}

void forgetUnit()
{
    auto& f = linkLibrary().forgetUnit;
    if (f)
        f();
}

// Call this before writing the frame, then collect the answer with takeControllerAnswer().
void expectControllerAnswer(int command)
{
    auto& f = linkLibrary().expectControllerAnswer;
    if (f)
        f(command);
}

int takeControllerAnswer(int timeoutMs, quint8* answer, int* answerLength)
{
    auto& f = linkLibrary().takeControllerAnswer;
    // Nothing bound, nothing will answer.
    return f ? f(timeoutMs, answer, answerLength) : 3;
}

void restartTraceClock()
{
    auto& f = linkLibrary().restartTraceClock;
    if (f)
        f();
}

void abortWaits(bool on)
{
    auto& f = linkLibrary().abortWaits;
    if (f)
        f(on);
}

} // namespace linklib
