#pragma once

#include "eventinterface.h"

#include <cstdint>

// The event ids the reader thread signals and the sending side waits on.
enum LibraryEventId : uint8_t {
    EventProgress = 0,          // one byte: the upgrade percent
    EventResponse = 200,        // a command answer, an acknowledgement or a refusal
    EventBootloaderData = 201,  // a bootloader data packet
    EventBootloaderStatus = 202,
    EventAwaited = 203,
    EventPause = 204,           // never signalled: a timed wait on it is a pause
    EventDataTransfer = 205,
};

// True once waits are being aborted (the worker is stopping): a wait that cannot block
// tells, so a stopping link sends the chip nothing more.
inline bool waitsAborted(EventInterface& events)
{
    return events.Wait(EventPause, 0) == EventInterface::WaitAborted;
}
