#pragma once

// The worker looping on a simulated library-model unit with the real link library
// bound to it. With tracing on, the library's persistent connection holds the IN
// endpoint and the worker's controller frames go through it; with tracing off the
// worker reads its answers from the endpoint itself.

#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "presetflash.h"
#include "pylocommsthread.h"
#include "simbus.h"
#include "simchip.h"
#include "workerharness.h"

#include <QMutex>
#include <QStringList>

struct SessionRig {
    PresetFlashImage image;  // outlives the worker
    WorkerHarness h;
    sim::SimUnit* unit;
    QStringList appLines;    // the APP trace lines the worker emitted
    mutable QMutex linesMutex;

    explicit SessionRig(quint32 serial)
    {
        setUsbTransport(&h.bus);
        // The library clock: a reader thread starved past a library time-out does not
        // turn an answer the unit already sent into a failure.
        bindLinkLibrary(h.clock.library());
        commsThreadInstance = h.worker.get();
        unit = h.bus.addController(serial);
        unit->chip().setSide(1);
        h.worker->setPresetImage(&image);
        QObject::connect(
            h.worker.get(), &PyloCommsThread::sendAppLogOutput, h.worker.get(),
            [this](const QString& line) {
                QMutexLocker lock(&linesMutex);
                appLines << line;
            },
            Qt::DirectConnection);
    }
    ~SessionRig()
    {
        h.stop();
        commsThreadInstance = nullptr;
        resetLinkLibrary();
        ostraSetClock(nullptr);
        setUsbTransport(nullptr);
    }
    int appLineCount() const
    {
        QMutexLocker lock(&linesMutex);
        return appLines.size();
    }
    bool answered(const QString& line, int count = 1)
    {
        return h.waitFor([&] { return h.recorder->count(line) >= count; }, 60000);
    }
    // Through the first information pass, then with the library's connection open
    // when `tracing`.
    bool start(bool tracing)
    {
        h.start();
        if (!h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }))
            return false;
        if (!tracing)
            return !ostraPersistentHandle;
        h.worker->requestTraceMode(true);
        return answered(QStringLiteral("setFinished true TraceMode")) && ostraPersistentHandle;
    }
};
