/*
 * Hands out the process-wide USB transport and tells device records apart by instance and by port
 * path. An installed transport takes precedence over the built-in libusb one, which serves again
 * once null is installed.
 */
#include "usbtransport.h"

#include "libusbtransport.h"

#include <atomic>

namespace {
std::atomic<UsbTransport*> installed{nullptr};
}

UsbTransport* usbTransport()
{
    // Built on the first call, even if another transport is installed by then.
    static LibusbTransport libusb;
    UsbTransport* t = installed.load();
    return t ? t : &libusb;
}

void setUsbTransport(UsbTransport* transport)
{
    installed.store(transport);
}

QString UsbTransport::resultText(int result) const
{
    return QStringLiteral("USB result %1").arg(result);
}

bool sameUsbInstance(const UsbDeviceDescriptor& a, const UsbDeviceDescriptor& b)
{
    // A port path not known on either side does not rule out a match: bus, address and ids then
    // decide alone.
    return a.busNumber == b.busNumber && a.deviceAddress == b.deviceAddress && a.vendorId == b.vendorId
        && a.productId == b.productId && a.bcdDevice == b.bcdDevice
        && (a.portCount == 0 || b.portCount == 0 || sameUsbPlace(a, b));
}

bool sameUsbPlace(const UsbDeviceDescriptor& a, const UsbDeviceDescriptor& b)
{
    // Paths of different depth never match, so port 3 and port 3.2 are two places.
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
