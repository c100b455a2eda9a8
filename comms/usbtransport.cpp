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

// In libusb's words, so a transport without its own reads as libusb does.
QString UsbTransport::resultText(int result) const
{
    switch (result) {
    case UsbSuccess: return QStringLiteral("Success");
    case UsbErrorIo: return QStringLiteral("Input/Output Error");
    case UsbErrorInvalidParam: return QStringLiteral("Invalid parameter");
    case UsbErrorAccess: return QStringLiteral("Access denied (insufficient permissions)");
    case UsbErrorNoDevice: return QStringLiteral("No such device (it may have been disconnected)");
    case UsbErrorNotFound: return QStringLiteral("Entity not found");
    case UsbErrorBusy: return QStringLiteral("Resource busy");
    case UsbErrorTimeout: return QStringLiteral("Operation timed out");
    case UsbErrorOverflow: return QStringLiteral("Overflow");
    case UsbErrorPipe: return QStringLiteral("Pipe error");
    case UsbErrorInterrupted: return QStringLiteral("System call interrupted (perhaps due to signal)");
    case UsbErrorNoMem: return QStringLiteral("Insufficient memory");
    case UsbErrorNotSupported: return QStringLiteral("Operation not supported or unimplemented on this platform");
    case UsbErrorOther: return QStringLiteral("Other error");
    }
    return QStringLiteral("USB result %1").arg(result);
}

bool sameUsbInstance(const UsbDeviceDescriptor& a, const UsbDeviceDescriptor& b)
{
    return a.busNumber == b.busNumber && a.deviceAddress == b.deviceAddress && a.vendorId == b.vendorId
        && a.productId == b.productId && a.bcdDevice == b.bcdDevice
        && (a.portCount == 0 || b.portCount == 0 || sameUsbPlace(a, b));
}

bool sameUsbPlace(const UsbDeviceDescriptor& a, const UsbDeviceDescriptor& b)
{
    if (a.portCount == 0 || a.portCount != b.portCount || a.busNumber != b.busNumber)
        return false;
    for (int i = 0; i < a.portCount && i < UsbDeviceDescriptor::MaxPortDepth; ++i) {
        if (a.portNumbers[i] != b.portNumbers[i])
            return false;
    }
    return true;
}

QString usbPlaceText(const UsbDeviceDescriptor& d)
{
    QString ports;
    for (int i = 0; i < d.portCount && i < UsbDeviceDescriptor::MaxPortDepth; ++i)
        ports += (i ? QStringLiteral(".") : QString()) + QString::number(d.portNumbers[i]);
    if (ports.isEmpty())
        ports = QStringLiteral("?");
    return QStringLiteral("bus %1 port %2 address %3").arg(d.busNumber).arg(ports).arg(d.deviceAddress);
}
