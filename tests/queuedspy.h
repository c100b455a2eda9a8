#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

// Records a signal of an object running in another thread, as QSignalSpy's list of
// argument lists, but in the thread that reads it. QSignalSpy appends in the emitting
// thread, so a test reading it while the worker still runs races with the worker.
// The calls arrive by the event loop, in the order they were emitted.
class QueuedSpy : public QObject, public QList<QList<QVariant>>
{
public:
    template <typename Sender, typename... Args>
    QueuedSpy(const Sender* sender, void (Sender::*signal)(Args...))
    {
        connect(sender, signal, this,
                [this](Args... args) { append(QList<QVariant>{QVariant::fromValue(args)...}); },
                Qt::QueuedConnection);
    }
};
