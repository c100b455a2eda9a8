#pragma once

#include "bufferedfilereader.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <cstdio>

class Clock;
class DeviceInterface;
class EventInterface;
class EventManager;
class LockFactory;
class MemoryManager;
class MrnLibrary;
class QString;
class Uart;
struct UsbDeviceHandle;

// The one connection record: the host objects, a library object and a reader thread.
struct OstraHandle
{
    FILE* firmwareFile = nullptr;  // the ".mrn" being burnt
    FILE* traceFile = nullptr;     // the trace definitions being loaded
    DeviceInterface* device = nullptr;
    MrnLibrary* library = nullptr;
    // Written by the worker thread, read by the reader thread.
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    EventInterface* events = nullptr;
    int baudFrameOff = 0;
    // Set by the reader when it ended because the unit went: its handle reads no more
    // and the worker has to drop the link. Cleared when the connection opens.
    std::atomic<bool> linkLost{false};
    // The file callbacks read the two files through these.
    BufferedFileReader firmwareReader;
    BufferedFileReader traceReader;
};

// Where the host layer reports what the worker shows: a dual image burn's progress
// and the chip's trace lines. Called on the reader thread and the worker thread.
class LinkHostSink
{
public:
    enum class Trace { App, Mac };

    virtual void progress(int percent) const = 0;
    virtual void traceLine(Trace kind, const QString& line) const = 0;

protected:
    ~LinkHostSink() = default;
};

// The open persistent connection, or null. Opened and closed on the worker thread only.
extern OstraHandle* ostraPersistentHandle;
// The chip's side for trace lines: 0 unknown, 1 TX, 2 RX.
extern std::atomic<int> ostraDeviceType;

// The process-wide host objects.
LockFactory& ostraLockFactory();
MemoryManager& ostraMemoryManager();
EventManager& ostraEventManager();
Uart& ostraUart();
// While on, every library wait of every open connection ends at once.
void ostraAbortWaits(bool on);
// The clock every library wait and the trace clock run on; null means real time.
// Changed only while no connection is open.
void ostraSetClock(Clock* clock);

// The sink every connection reports to; null drops the reports. Changed only while
// no connection is open.
void ostraSetSink(const LinkHostSink* sink);

// The trace clock: a steady timer on the host clock, restarted by the worker and
// read by the reader thread. 0 until the first restart.
void ostraRestartTraceClock();
qint64 ostraTraceClockMs();

// Entry points; the device handle is the worker's open controller handle.
OstraHandle* ostraOpen(UsbDeviceHandle* device, const char* appTrace, const char* macTrace);
void ostraClose(OstraHandle* handle);
int ostraSetPersistentHandle(UsbDeviceHandle* device, bool on, const char* appTrace,
                             const char* macTrace);
// A controller command's answer on the persistent connection: armed before its frame
// is written, then taken (0 answered, 1 aborted, 3 time-out). `*answerLength`: the
// room in `answer` on entry, the bytes copied on return.
void ostraExpectControllerAnswer(int command);
int ostraTakeControllerAnswer(int timeoutMs, uint8_t* answer, int* answerLength);
int ostraWriteCommand(UsbDeviceHandle* device, int id, const uint8_t* data, int length,
                      const char* appTrace, const char* macTrace);
int ostraReadCommand(UsbDeviceHandle* device, int id, const uint8_t* data, int length,
                     uint8_t* answer, int* answerLength, const char* appTrace,
                     const char* macTrace);
int ostraGetDeviceType(UsbDeviceHandle* device, int* type);
// `*count`: the room in `parts` on entry, the parts stored on return.
int ostraGetMrnVersion(UsbDeviceHandle* device, uint8_t* parts, uint32_t* count);
int ostraWaitReady(UsbDeviceHandle* device);
int ostraMrnFirmwareUpgrade(UsbDeviceHandle* device, const char* mrnPath, const char* appTrace,
                            const char* macTrace);
int ostraUpgradeApplication(UsbDeviceHandle* device, const char* mrnPath, const char* appTrace,
                            const char* macTrace);
int ostraUpgradeMac(UsbDeviceHandle* device, const char* mrnPath, const char* appTrace,
                    const char* macTrace);

// Trace definition files parsed since start; an unchanged file is not parsed again.
quint64 ostraTraceFilesParsed();

// Host callbacks given to the library, and the line emitters.
int ostraWriteBytes(const uint8_t* data, uint32_t length, void* user);
uint32_t ostraReadTraceFile(uint32_t offset, uint8_t* buffer, uint32_t length, void* user);
uint32_t ostraReadFirmwareFile(uint32_t offset, uint8_t* buffer, uint32_t length, void* user);
int ostraSetBaudRate(uint32_t baud);
void ostraAppTraceLine(const uint8_t* packet, uint32_t length);
void ostraMacTraceLine(const uint8_t* record, uint32_t length);
void ostraEmitAppLog(const char* text);
void ostraEmitMacLog(const char* text);
void ostraDataTransferDump(const uint8_t* data, uint32_t length);

// The longest command data the library carries.
constexpr int OstraMaxCommandData = 247;
// The library's answer room.
constexpr int OstraAnswerCapacity = 128;
