#pragma once

#include "usbtransport.h"

namespace sim {

// A transport with no bus behind it: a test that speaks to one already open handle
// derives from it and answers the bulk transfers alone.
class BulkOnlyTransport : public UsbTransport
{
public:
    int init() override { return 0; }
    void exit() override {}
    int getDeviceList(std::vector<UsbDevice*>&) override { return 0; }
    void freeDeviceList(std::vector<UsbDevice*>&) override {}
    int getDeviceDescriptor(UsbDevice*, UsbDeviceDescriptor*) override { return UsbErrorNotSupported; }
    int open(UsbDevice*, UsbDeviceHandle**) override { return UsbErrorNotSupported; }
    void close(UsbDeviceHandle*) override {}
    int kernelDriverActive(UsbDeviceHandle*, int) override { return 0; }
    int detachKernelDriver(UsbDeviceHandle*, int) override { return 0; }
    int claimInterface(UsbDeviceHandle*, int) override { return 0; }
    int releaseInterface(UsbDeviceHandle*, int) override { return 0; }
    int resetDevice(UsbDeviceHandle*) override { return 0; }
};

} // namespace sim
