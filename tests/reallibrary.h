#pragma once

#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "workerharness.h"

// The real link library and host layer on a harness's simulated bus: a library unit's
// chip answers only what reaches it through that unit's own controller.
struct RealLibrary {
    WorkerHarness& h;
    // The library's answer time-outs run in real time unless the harness clock's
    // library() is given: on the plain fast clock a loaded machine could miss a chip's
    // answer that came at once.
    explicit RealLibrary(WorkerHarness& harness, Clock* libraryClock = Clock::system()) : h(harness)
    {
        setUsbTransport(&h.bus);
        ostraEventManager().setAbortLatch(false);
        ostraDeviceType.store(0);
        bindLinkLibrary(libraryClock);
    }
    // The worker goes first: no library call may be under way.
    ~RealLibrary()
    {
        h.stop();
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }
    RealLibrary(const RealLibrary&) = delete;
    RealLibrary& operator=(const RealLibrary&) = delete;
};
