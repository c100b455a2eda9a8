#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

// Opaque records of one transport: a device on the bus and an open handle to it.
struct UsbDevice;
struct UsbDeviceHandle;

// Result codes, numerically identical to libusb's so callers and logs speak one language.
enum UsbResult : int {
    UsbSuccess = 0,
    UsbErrorIo = -1,
    UsbErrorInvalidParam = -2,
    UsbErrorAccess = -3,
    UsbErrorNoDevice = -4,
    UsbErrorNotFound = -5,
    UsbErrorBusy = -6,
    UsbErrorTimeout = -7,
    UsbErrorOverflow = -8,
    UsbErrorPipe = -9,
    UsbErrorInterrupted = -10,
    UsbErrorNoMem = -11,
    UsbErrorNotSupported = -12,
    UsbErrorOther = -99,
};

struct UsbDeviceDescriptor {
    quint16 vendorId = 0;
    quint16 productId = 0;
    quint16 bcdDevice = 0;
    quint8 deviceClass = 0;
    // Which device this is: each plug, and each restart, gets a new address on its bus.
    quint8 busNumber = 0;
    quint8 deviceAddress = 0;
    // Where it is plugged: the port numbers from the root hub down (portCount 0: not
    // known). A unit that restarts comes back on the same ports.
    static constexpr int MaxPortDepth = 7;
    quint8 portNumbers[MaxPortDepth] = {};
    quint8 portCount = 0;
};

// The same device instance: one plug of one unit.
bool sameUsbInstance(const UsbDeviceDescriptor& a, const UsbDeviceDescriptor& b);
// Plugged in the same place; false when either place is not known.
bool sameUsbPlace(const UsbDeviceDescriptor& a, const UsbDeviceDescriptor& b);
// "bus 1 port 3.2 address 9", for the status log.
QString usbPlaceText(const UsbDeviceDescriptor& d);

constexpr unsigned char UsbEndpointOut = 0x02;
constexpr unsigned char UsbEndpointIn = 0x81;

// The only road to USB. Mirrors the synchronous libusb calls the worker and the
// link library's Uart use. Implementations must allow one thread to read the IN
// endpoint of a handle while another writes its OUT endpoint.
class UsbTransport
{
public:
    virtual ~UsbTransport() = default;

    virtual int init() = 0;
    virtual void exit() = 0;
    // What a result code means, for the user: the USB library's own words where it has
    // them, else the bare code.
    virtual QString resultText(int result) const;

    // Fills `devices` with referenced devices; returns their count or a negative code.
    // Every successful call is paired with freeDeviceList.
    virtual int getDeviceList(std::vector<UsbDevice*>& devices) = 0;
    virtual void freeDeviceList(std::vector<UsbDevice*>& devices) = 0;
    virtual int getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out) = 0;

    virtual int open(UsbDevice* device, UsbDeviceHandle** handle) = 0;
    virtual void close(UsbDeviceHandle* handle) = 0;
    virtual int kernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int detachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int claimInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int resetDevice(UsbDeviceHandle* handle) = 0;

    // timeoutMs 0 means "wait forever", as in libusb; callers avoid it.
    virtual int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data,
                             int length, int* transferred, unsigned int timeoutMs) = 0;
};

// The process-wide transport: libusb unless a test installed another one.
UsbTransport* usbTransport();
// Installs `transport` (not owned) as the process-wide one; null restores libusb.
void setUsbTransport(UsbTransport* transport);
