#include "linkbinding.h"

#include "eventmanager.h"
#include "linklibrary.h"
#include "ostrahandle.h"
#include "uart.h"

void bindLinkLibrary(Clock* clock)
{
    ostraSetClock(clock);

    LinkLibraryEntryPoints& table = linkLibrary();
    table.setPersistentHandle = ostraSetPersistentHandle;
    table.writeCommand = ostraWriteCommand;
    table.readCommand = ostraReadCommand;
    table.getDeviceType = ostraGetDeviceType;
    table.getMrnVersion = ostraGetMrnVersion;
    table.waitReady = ostraWaitReady;
    table.mrnFirmwareUpgrade = ostraMrnFirmwareUpgrade;
    table.persistentOpen = [] { return ostraPersistentHandle != nullptr; };
    table.persistentWrite = [](const QByteArray& bytes) {
        OstraHandle* handle = ostraPersistentHandle;
        if (!handle || !handle->device || bytes.size() > 0xFFFF)
            return 0;
        return int(handle->device->Write(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                         static_cast<uint16_t>(bytes.size())));
    };
    table.expectControllerAnswer = ostraExpectControllerAnswer;
    table.takeControllerAnswer = ostraTakeControllerAnswer;
    table.restartTraceClock = ostraRestartTraceClock;
    table.abortWaits = ostraAbortWaits;
}
