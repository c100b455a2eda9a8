#pragma once

#include "fuzzsupport.h"
#include "pylocommsthread.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <memory>

namespace fuzz {

constexpr quint16 ControllerVendor = 0x03EB;
constexpr quint16 ControllerProduct = 0x2FDE;
constexpr quint16 RadioVendor = 0x22CA;
constexpr quint16 RadioProduct = 0x1111;

// The radio application the HEX download sends: the start of the fixture application
// (objcopy -O ihex), cut to a few records.
inline const char HexImage[] =
    ":020000040801F1\r\n"
    ":100000004645524E574845454C205445535420527E\r\n"
    ":100010004144494F204150504C49434154494F4E6F\r\n"
    ":100020000B30557A9FC4E90E33587DA2C7EC1136C8\r\n"
    ":0400000508010000EE\r\n"
    ":00000001FF\r\n";

// The image the image routines send: three pieces and a blank tail the timed images leave off.
inline QByteArray imageBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 600; ++i)
        bytes.append(char(i * 37 + 11));
    return bytes + QByteArray(300, char(0xFF));
}

// A worker on one fuzzed unit, driven on the fuzzer's own thread.
struct WorkerRig {
    WorkerRig(quint16 vendor, quint16 product, const uint8_t* data, size_t size)
        : usb(&clock, vendor, product)
    {
        ensureApplication();
        usb.setInput(data, size);
        PyloCommsEnvironment environment;
        environment.usb = &usb;
        environment.clock = &clock;
        // No cross-instance stamp: the fuzzed runs share no file with each other or the program.
        environment.sharedMemoryKey = QString();
        worker = std::make_unique<PyloCommsThread>(environment);
    }

    void pend(quint64 bits)
    {
        QMutexLocker lock(&worker->mutex);
        worker->upgradeRequests = bits;
    }

    StepClock clock;
    InTransferTransport usb;
    std::unique_ptr<PyloCommsThread> worker;
};

} // namespace fuzz
