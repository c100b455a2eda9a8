/*
 * Fills the link library's table with the ostra functions and routes their reports to the current
 * worker. Progress and trace lines pass through one stateless sink, which drops them when no
 * worker is set. The clock and the sink are installed before the table is filled. Entries without
 * a direct counterpart are small lambdas over the persistent handle.
 */
#include "linkbinding.h"

#include "eventmanager.h"
#include "linklibrary.h"
#include "ostrahandle.h"
#include "pylocommsthread.h"
#include "pylotypes.h"
#include "uart.h"

#include <QString>

static_assert(int(linklib::TimedOut) == int(EventInterface::WaitTimedOut)
                  && int(linklib::Aborted) == int(EventInterface::WaitAborted),
              "the worker reads the library's wait results by these names");

namespace {

// The worker is looked up at each report: it is set and cleared while the
// library stays bound.
class WorkerSink final : public LinkHostSink
{
public:
    void progress(int percent) const override
    {
        PyloCommsThread* worker = commsThreadInstance;
        if (!worker)
            return;
        const qint64 size = worker->dualImageSize();
        // Turns the percentage into bytes of the dual image: 25 percent of 200000 is reported as
        // 50000. Multiplying before dividing keeps percentages below 100 from truncating to 0.
        worker->reportProgress(size * percent / 100, size, UpgradeRequestBits::Dual);
    }

    void traceLine(Trace kind, const QString& line) const override
    {
        PyloCommsThread* worker = commsThreadInstance;
        if (!worker)
            return;
        if (kind == Trace::App)
            emit worker->sendAppLogOutput(line);
        else
            emit worker->sendMacLogOutput(line);
    }
};

// Trivially destroyed, so a reader still running at exit never reports to a
// destroyed sink.
const WorkerSink workerSink;

} // namespace

void bindLinkLibrary(Clock* clock)
{
    ostraSetClock(clock);
    ostraSetSink(&workerSink);

    LinkLibraryEntryPoints& table = linkLibrary();
    table.setPersistentHandle = ostraSetPersistentHandle;
    table.writeCommand = ostraWriteCommand;
    table.readCommand = ostraReadCommand;
    table.getDeviceType = ostraGetDeviceType;
    table.getMrnVersion = ostraGetMrnVersion;
    table.waitReady = ostraWaitReady;
    table.mrnFirmwareUpgrade = ostraMrnFirmwareUpgrade;
    // The lambdas read the handle at each call, so opening or replacing it needs no new binding.
    table.persistentOpen = [] { return ostraPersistentHandle != nullptr; };
    table.persistentWrite = [](const QByteArray& bytes) {
        OstraHandle* handle = ostraPersistentHandle;
        // The device takes a 16-bit length, and 65536 bytes would be cast to 0. A longer array is
        // refused whole, with the same 0 as a missing handle or device.
        if (!handle || !handle->device || bytes.size() > 0xFFFF)
            return 0;
        return int(handle->device->Write(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                         static_cast<uint16_t>(bytes.size())));
    };
    // False also when there is no handle, so this alone doesn't tell a closed link from a working
    // one; persistentOpen does.
    table.persistentLost = [] {
        const OstraHandle* handle = ostraPersistentHandle;
        return handle && handle->linkLost.load();
    };
    // The side word of trace lines belongs to the unit that was linked.
    table.forgetUnit = [] { ostraDeviceType.store(0); };
    table.expectControllerAnswer = ostraExpectControllerAnswer;
    table.takeControllerAnswer = ostraTakeControllerAnswer;
    table.restartTraceClock = ostraRestartTraceClock;
    table.abortWaits = ostraAbortWaits;
}
