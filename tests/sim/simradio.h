#pragma once

// Private to the simulated bus: the seam where a model of the unit's radio module
// plugs in. No model exists yet, so bytes meant for the radio are logged and dropped.

#include <QByteArray>
#include <QtGlobal>

namespace sim {

class RadioModel
{
public:
    // Where the radio's answers go: IN transfers of the USB link it is reached
    // through (the controller's while it relays, or its own when attached directly).
    class Sink
    {
    public:
        virtual void queueIn(const QByteArray& transfer, qint64 delayMs) = 0;

    protected:
        ~Sink() = default;
    };

    virtual ~RadioModel() = default;

    // One OUT transfer of raw bytes for the radio. Runs with the bus lock held, so
    // it must not call back into the bus; answers go through `sink` only.
    virtual void receive(const QByteArray& bytes, Sink& sink) = 0;
};

} // namespace sim
