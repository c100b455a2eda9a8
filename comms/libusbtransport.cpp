/*
 * Adapts synchronous libusb calls to the transport interface by casting opaque device and handle
 * pointers to libusb's own types and passing result codes back unchanged. The class holds no data;
 * its state is libusb's default context, so init() must succeed before the other calls and exit()
 * comes last. Devices from getDeviceList() carry a reference that freeDeviceList() drops, and
 * handles from open() end in close().
 */
#include "libusbtransport.h"

#include <libusb.h>

// The methods return libusb's codes without translation, so a differing enumerator would make
// callers misread a failure; the build stops instead.
static_assert(int(UsbErrorIo) == int(LIBUSB_ERROR_IO)
                  && int(UsbErrorTimeout) == int(LIBUSB_ERROR_TIMEOUT)
                  && int(UsbErrorNoDevice) == int(LIBUSB_ERROR_NO_DEVICE)
                  && int(UsbErrorNotFound) == int(LIBUSB_ERROR_NOT_FOUND)
                  && int(UsbErrorBusy) == int(LIBUSB_ERROR_BUSY)
                  && int(UsbErrorOverflow) == int(LIBUSB_ERROR_OVERFLOW)
                  && int(UsbErrorNotSupported) == int(LIBUSB_ERROR_NOT_SUPPORTED)
                  && int(UsbErrorOther) == int(LIBUSB_ERROR_OTHER),
              "our result codes are libusb's");

namespace {
// UsbDevice is only another type for a libusb pointer: nothing may dereference it, and casting
// back here undoes the cast made in getDeviceList().
libusb_device* dev(UsbDevice* d) { return reinterpret_cast<libusb_device*>(d); }
libusb_device_handle* hnd(UsbDeviceHandle* h) { return reinterpret_cast<libusb_device_handle*>(h); }
} // namespace

int LibusbTransport::init()
{
    return libusb_init(nullptr);
}

void LibusbTransport::exit()
{
    libusb_exit(nullptr);
}

QString LibusbTransport::resultText(int result) const
{
    return QString::fromUtf8(libusb_strerror(result));
}

// Returns the device count or a negative libusb code, with the vector left empty on failure.
// Clearing drops old pointers without releasing them, so pass an earlier list through
// freeDeviceList() first.
int LibusbTransport::getDeviceList(std::vector<UsbDevice*>& devices)
{
    devices.clear();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0)
        return static_cast<int>(count);
    // Keep our own reference to each device so the list itself can go at once.
    for (ssize_t i = 0; i < count; ++i)
        devices.push_back(reinterpret_cast<UsbDevice*>(libusb_ref_device(list[i])));
    // The 1 drops the list's own reference to each device; the one taken in the loop keeps the
    // device valid.
    libusb_free_device_list(list, 1);
    return static_cast<int>(devices.size());
}

void LibusbTransport::freeDeviceList(std::vector<UsbDevice*>& devices)
{
    for (UsbDevice* d : devices)
        libusb_unref_device(dev(d));
    devices.clear();
}

// On failure `out` is left untouched.
int LibusbTransport::getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out)
{
    libusb_device_descriptor desc{};
    const int rc = libusb_get_device_descriptor(dev(device), &desc);
    if (rc != 0)
        return rc;
    out->vendorId = desc.idVendor;
    out->productId = desc.idProduct;
    out->bcdDevice = desc.bcdDevice;
    out->deviceClass = desc.bDeviceClass;
    out->busNumber = libusb_get_bus_number(dev(device));
    out->deviceAddress = libusb_get_device_address(dev(device));
    // A negative result means the port path could not be read and 0 means there is none; both
    // store a portCount of 0, while a depth of 3 stores 3. The call still succeeds.
    const int depth = libusb_get_port_numbers(dev(device), out->portNumbers, UsbDeviceDescriptor::MaxPortDepth);
    out->portCount = quint8(depth > 0 ? depth : 0);
    return 0;
}

// An open handle holds its own device reference, so the device list may be freed while it is in
// use.
int LibusbTransport::open(UsbDevice* device, UsbDeviceHandle** handle)
{
    libusb_device_handle* h = nullptr;
    const int rc = libusb_open(dev(device), &h);
    *handle = rc == 0 ? reinterpret_cast<UsbDeviceHandle*>(h) : nullptr;
    return rc;
}

void LibusbTransport::close(UsbDeviceHandle* handle)
{
    if (handle)
        libusb_close(hnd(handle));
}

// Not a plain result code: 1 means a kernel driver is attached, 0 none, and negative values are
// errors.
int LibusbTransport::kernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber)
{
    return libusb_kernel_driver_active(hnd(handle), interfaceNumber);
}

int LibusbTransport::detachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber)
{
    return libusb_detach_kernel_driver(hnd(handle), interfaceNumber);
}

int LibusbTransport::claimInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    return libusb_claim_interface(hnd(handle), interfaceNumber);
}

int LibusbTransport::releaseInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    return libusb_release_interface(hnd(handle), interfaceNumber);
}

int LibusbTransport::resetDevice(UsbDeviceHandle* handle)
{
    return libusb_reset_device(hnd(handle));
}

// Blocks until done or timed out; a timeout of 0 waits without limit. The endpoint's top bit sets
// the direction. Check `transferred` even after a timeout, since part of the data may have moved.
int LibusbTransport::bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint,
                                  unsigned char* data, int length, int* transferred,
                                  unsigned int timeoutMs)
{
    return libusb_bulk_transfer(hnd(handle), endpoint, data, length, transferred, timeoutMs);
}
