/*
 * Declares a stateless transport whose calls block the calling thread. A session runs from init()
 * through listing, opening and claiming an interface to transfers, then unwinds with release,
 * close and exit(). libusb types stay out of this header, so code including it sees only opaque
 * pointers.
 */
#pragma once

#include "usbtransport.h"

// The product transport: synchronous libusb-1.0 on its default context.
class LibusbTransport final : public UsbTransport
{
public:
    int init() override;
    void exit() override;
    QString resultText(int result) const override;
    int getDeviceList(std::vector<UsbDevice*>& devices) override;
    // Releases the references getDeviceList() took and empties the vector, so a second call does
    // nothing.
    void freeDeviceList(std::vector<UsbDevice*>& devices) override;
    int getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out) override;
    int open(UsbDevice* device, UsbDeviceHandle** handle) override;
    void close(UsbDeviceHandle* handle) override;
    int kernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber) override;
    int detachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) override;
    int claimInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int releaseInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int resetDevice(UsbDeviceHandle* handle) override;
    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data,
                     int length, int* transferred, unsigned int timeoutMs) override;
};
