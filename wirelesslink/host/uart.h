#pragma once

#include "deviceinterface.h"

#include <cstdint>
#include <memory>

struct UsbDeviceHandle;

// The chip's byte link over the controller's bulk endpoints, through the
// process-wide usbTransport(). The device handle belongs to the worker, which
// opens, claims and closes it; the Uart only borrows it.
class Uart final : public DeviceInterface
{
public:
    Uart();
    ~Uart() override;

    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // One IN transfer of at most 100 ms. Bytes that arrived before a time-out
    // are returned; any other failure, or a closed Uart, gives 0.
    std::int16_t Read(std::uint8_t* buffer, std::uint16_t length) override;
    // 64-byte OUT pieces of at most 10 ms each, a zero-length transfer after a
    // final full piece. Returns the bytes sent; a failed piece makes the running
    // total -1 from where later pieces go on adding. A closed Uart gives 0.
    std::int16_t Write(const std::uint8_t* data, std::uint16_t length) override;

    bool Open(UsbDeviceHandle* handle);
    void Close();
    bool isOpen() const;

    // The transport's code for the last IN transfer: UsbSuccess after an open,
    // UsbErrorNoDevice for a read while closed. A failure comes back at once, so a
    // reader looks here before it reads again; UsbErrorNoDevice means the unit has
    // gone and no read on this handle will work.
    int lastReadResult() const;

private:
    struct Record;
    std::unique_ptr<Record> m_record;
};
