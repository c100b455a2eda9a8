#pragma once

#include "clock.h"
#include "usbtransport.h"

#include <QByteArray>
#include <QMutex>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

// A rule of the target that the input broke: report it the way a sanitizer would, so
// libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "fuzz rule broken at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

// Qt wants an application object for settings, files and the network; made once.
void ensureApplication();
// Points QSettings and the standard folders at a scratch place, never the user's.
void useScratchSettings();

// Reads the fuzzer's bytes front to back; past the end it yields zeros.
class InputReader
{
public:
    InputReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    size_t left() const { return m_size - m_pos; }
    uint8_t byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    QByteArray take(size_t n)
    {
        n = n < left() ? n : left();
        QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), int(n));
        m_pos += n;
        return out;
    }
    QByteArray rest() { return take(left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A clock that never sleeps: time moves only when the code sleeps, waits or a
// transfer takes time, so every time-out runs out at once and each input ends.
class StepClock final : public Clock
{
public:
    qint64 steadyMs() const override;
    qint64 utcSeconds() const override;
    void sleepMs(qint64 ms) override;
    bool wait(QWaitCondition& condition, QMutex& mutex, qint64 ms) override;
    void advance(qint64 ms);

private:
    mutable QMutex m_mutex;
    qint64 m_now = 1000;
};

// One unit on the bus whose IN transfers are the fuzzer's bytes. The input is a
// sequence of transfers, each a control byte and its data:
//   0x00-0xEF  a transfer of that many bytes (cut to what the caller asked for)
//   0xF0 lo hi a transfer of up to 1024 bytes, its length little-endian
//   0xF1       time-out     0xF2  I/O error     0xF3  unplugged     0xF4  stall
//   others     time-out
// Once the input is used up the unit is unplugged. OUT transfers all succeed.
class InTransferTransport final : public UsbTransport
{
public:
    enum Control : uint8_t {
        LongTransfer = 0xF0,
        TimeOut = 0xF1,
        IoError = 0xF2,
        Unplugged = 0xF3,
        Stall = 0xF4,
    };

    InTransferTransport(StepClock* clock, quint16 vendor, quint16 product, quint16 release = 0,
                        quint8 deviceClass = 0);
    void setInput(const uint8_t* data, size_t size);

    // Bytes handed out in IN transfers since the last reset, and the largest one.
    qint64 inBytes() const;
    void resetInBytes();
    bool exhausted() const;

    int init() override { return UsbSuccess; }
    void exit() override {}
    int getDeviceList(std::vector<UsbDevice*>& devices) override;
    void freeDeviceList(std::vector<UsbDevice*>& devices) override { devices.clear(); }
    int getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out) override;
    int open(UsbDevice* device, UsbDeviceHandle** handle) override;
    void close(UsbDeviceHandle*) override {}
    int kernelDriverActive(UsbDeviceHandle*, int) override { return 0; }
    int detachKernelDriver(UsbDeviceHandle*, int) override { return UsbSuccess; }
    int claimInterface(UsbDeviceHandle* handle, int) override;
    int releaseInterface(UsbDeviceHandle*, int) override { return UsbSuccess; }
    int resetDevice(UsbDeviceHandle*) override { return UsbSuccess; }
    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override;

private:
    mutable QMutex m_mutex;
    StepClock* m_clock;
    UsbDeviceDescriptor m_descriptor;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
    bool m_unplugged = false;
    qint64 m_inBytes = 0;
    int m_device = 0;  // its address names the one device and handle
};

} // namespace fuzz
