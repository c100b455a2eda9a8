#pragma once

// Private to the simulated bus: the unit's radio module. It runs with the bus lock
// held and never calls back into the bus; what it sends goes through a Sink.

#include "simbus.h"
#include "simradioupgrade.h"

#include <QByteArray>
#include <QList>
#include <QMap>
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
        // The module restarts once the host has the transfer queued last (its answer to 0xFF).
        virtual void restartAfterLastIn() = 0;
        // The whole unit leaves the bus now.
        virtual void unplugUnit() = 0;

    protected:
        ~Sink() = default;
    };

    // One OUT transfer of raw bytes for the radio.
    void receive(const QByteArray& bytes, Sink& sink);
    // Power cycle: a half-received frame is lost.
    void reset() { m_pending.clear(); }
    // A trace frame of `records` records, different from the ones before it.
    QByteArray traceFrame(int records);

    RadioState state;
    QMap<int, QList<RadioRule>> rules;
    QList<QByteArray> frames;
    QList<qint64> frameTimes;  // kept by the bus, which has the clock
    QList<int> commands;
    QList<int> apiIds;
    QList<int> apiOperations;
    bool traceStream = false;
    int restartDelayMs = 3000;
    RadioUpgradeModel upgrade;
    // SimUnit::faultAtRadioFrame: frames left until the fault (0: none), and the
    // command that starts the count (-1: counting).
    int faultFrames = 0;
    int faultFromCommand = -1;
    RadioRule faultRule;

private:
    bool takeFault(quint8 command, RadioRule* rule);
    void handleFrame(const QByteArray& frame, Sink& sink);
    bool takeRule(quint8 command, int apiId, int cell, RadioRule* rule);

    QByteArray m_pending;
    quint32 m_traceSequence = 0;
};

} // namespace sim
