#include "uart.h"

#include "usbtransport.h"

#include <algorithm>
#include <atomic>

namespace {

constexpr unsigned int kReadTimeoutMs = 100;
constexpr unsigned int kWriteTimeoutMs = 10;
constexpr int kPieceSize = 64;

// Stands for "closed": the handle slot never goes back to null once opened.
UsbDeviceHandle* closedHandle()
{
    return reinterpret_cast<UsbDeviceHandle*>(static_cast<std::intptr_t>(-1));
}

} // namespace

struct Uart::Record
{
    UsbDeviceHandle* handle = nullptr;
    // Written by the reader thread, read by whoever watches the link.
    std::atomic<int> lastRead{UsbSuccess};
};

Uart::Uart() : m_record(std::make_unique<Record>()) {}

Uart::~Uart()
{
    Close();
}

bool Uart::Open(UsbDeviceHandle* handle)
{
    m_record->handle = handle;
    m_record->lastRead.store(UsbSuccess);
    return true;
}

void Uart::Close()
{
    m_record->handle = closedHandle();
}

bool Uart::isOpen() const
{
    // A Uart that was never given a handle has nothing to transfer on either.
    return m_record->handle != nullptr && m_record->handle != closedHandle();
}

int Uart::lastReadResult() const
{
    return m_record->lastRead.load();
}

std::int16_t Uart::Read(std::uint8_t* buffer, std::uint16_t length)
{
    if (!isOpen()) {
        m_record->lastRead.store(UsbErrorNoDevice);
        return 0;
    }
    if (buffer == nullptr)
        return 0;
    int transferred = 0;
    const int rc = usbTransport()->bulkTransfer(m_record->handle, UsbEndpointIn, buffer, length,
                                                &transferred, kReadTimeoutMs);
    m_record->lastRead.store(rc);
    // A time-out still reports what came before it; dropping those bytes would
    // cut a chip packet in two.
    if (rc != UsbSuccess && rc != UsbErrorTimeout)
        return 0;
    if (transferred <= 0)
        return 0;
    return static_cast<std::int16_t>(std::min<int>(transferred, length));
}

std::int16_t Uart::Write(const std::uint8_t* data, std::uint16_t length)
{
    if (!isOpen())
        return 0;
    UsbTransport* usb = usbTransport();
    unsigned char none = 0;
    if (length == 0 || data == nullptr) {
        int transferred = 0;
        usb->bulkTransfer(m_record->handle, UsbEndpointOut, &none, 0, &transferred, kWriteTimeoutMs);
        return 0;
    }

    std::uint16_t total = 0;
    std::uint16_t offset = 0;
    int piece = 0;
    while (offset < length) {
        piece = std::min<int>(kPieceSize, length - offset);
        int transferred = 0;
        // The transport takes a mutable pointer as libusb does; OUT transfers only read it.
        const int rc = usb->bulkTransfer(m_record->handle, UsbEndpointOut,
                                         const_cast<unsigned char*>(data + offset), piece,
                                         &transferred, kWriteTimeoutMs);
        if (rc == UsbSuccess)
            total = static_cast<std::uint16_t>(total + transferred);
        else
            total = static_cast<std::uint16_t>(-1);
        offset = static_cast<std::uint16_t>(offset + piece);
    }
    if (piece == kPieceSize) {
        int transferred = 0;
        usb->bulkTransfer(m_record->handle, UsbEndpointOut, &none, 0, &transferred, kWriteTimeoutMs);
    }
    return static_cast<std::int16_t>(total);
}
