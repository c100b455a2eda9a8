/*
 * Stands in front of a transport and relays calls to it with arguments and results untouched.
 * Device and handle pointers are the inner transport's own, not wrapped, so one opened here also
 * works in direct calls on the inner transport, and the other way round.
 */
#pragma once

#include "usbtransport.h"

namespace sim {

// Passes every call to another transport; a test derives from it to watch or bend
// the bulk transfers alone.
class ForwardingTransport : public UsbTransport
{
public:
    // The pointer is stored unchecked; null fails only at the first forwarded call.
    explicit ForwardingTransport(UsbTransport* inner) : m_inner(inner) {}

    int init() override { return m_inner->init(); }
    void exit() override { m_inner->exit(); }
    QString resultText(int result) const override { return m_inner->resultText(result); }
    int getDeviceList(std::vector<UsbDevice*>& devices) override { return m_inner->getDeviceList(devices); }
    void freeDeviceList(std::vector<UsbDevice*>& devices) override { m_inner->freeDeviceList(devices); }
    int getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out) override
    {
        return m_inner->getDeviceDescriptor(device, out);
    }
    int open(UsbDevice* device, UsbDeviceHandle** handle) override { return m_inner->open(device, handle); }
    void close(UsbDeviceHandle* handle) override { m_inner->close(handle); }
    int kernelDriverActive(UsbDeviceHandle* handle, int n) override { return m_inner->kernelDriverActive(handle, n); }
    int detachKernelDriver(UsbDeviceHandle* handle, int n) override { return m_inner->detachKernelDriver(handle, n); }
    int claimInterface(UsbDeviceHandle* handle, int n) override { return m_inner->claimInterface(handle, n); }
    int releaseInterface(UsbDeviceHandle* handle, int n) override { return m_inner->releaseInterface(handle, n); }
    int resetDevice(UsbDeviceHandle* handle) override { return m_inner->resetDevice(handle); }
    // Carries both directions; `endpoint` tells them apart. An override must look at
    // `*transferred` even on an error: a SimBus read cut after 10 bytes returns UsbErrorTimeout
    // with 10 set.
    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        return m_inner->bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
    }

private:
    // Not owned: never deleted here, so it must outlive this object.
    UsbTransport* m_inner;
};

} // namespace sim
