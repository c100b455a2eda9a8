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
        environment.sharedMemoryKey = QStringLiteral("fernwheel-fuzz-%1").arg(QCoreApplication::applicationPid());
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
