#include "usbtransport.h"

#include "libusbtransport.h"

#include <atomic>

namespace {
std::atomic<UsbTransport*> installed{nullptr};
}

UsbTransport* usbTransport()
{
    static LibusbTransport libusb;
    UsbTransport* t = installed.load();
    return t ? t : &libusb;
}

void setUsbTransport(UsbTransport* transport)
{
    installed.store(transport);
}
