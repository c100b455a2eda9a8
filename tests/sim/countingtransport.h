#pragma once

#include "forwardingtransport.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

#include <atomic>
#include <functional>

namespace sim {

// Counts the IN reads by handle and result, so a test sees how often a reader
// read a unit that had gone. It can also fail every IN read with one code, and run
// a hook after each OUT transfer (no lock held: the hook may unplug a unit).
class CountingTransport final : public ForwardingTransport
{
public:
    using ForwardingTransport::ForwardingTransport;

    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        if (endpoint != UsbEndpointIn) {
            const int rc = ForwardingTransport::bulkTransfer(handle, endpoint, data, length, transferred,
                                                             timeoutMs);
            if (afterOut)
                afterOut(handle);
            return rc;
        }
        int rc = inFailure.load();
        if (rc == UsbSuccess)
            rc = ForwardingTransport::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
        else if (transferred)
            *transferred = 0;
        QMutexLocker lock(&m_mutex);
        ++m_reads[qMakePair(handle, rc)];
        return rc;
    }

    // IN reads of `handle` (null: of every handle) that came back with `result`.
    int inReads(UsbDeviceHandle* handle, int result) const
    {
        QMutexLocker lock(&m_mutex);
        int n = 0;
        for (auto it = m_reads.cbegin(); it != m_reads.cend(); ++it) {
            if ((!handle || it.key().first == handle) && it.key().second == result)
                n += it.value();
        }
        return n;
    }

    // Set before the transport is in use.
    std::function<void(UsbDeviceHandle*)> afterOut;
    // Non-zero: every IN read fails with this code at once.
    std::atomic<int> inFailure{UsbSuccess};

private:
    mutable QMutex m_mutex;
    QMap<QPair<UsbDeviceHandle*, int>, int> m_reads;
};

} // namespace sim
