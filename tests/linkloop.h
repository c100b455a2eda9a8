#pragma once

// The link library's workers on the simulated chip: what the library writes goes
// to the chip, and what the chip sends comes back on a reader thread of its own,
// as it does on the unit. Header only; test support.

#include "appboardworker.h"
#include "bootloaderboardworker.h"
#include "host/eventmanager.h"
#include "host/memorymanager.h"
#include "lastcommandrecord.h"
#include "mrnlibraryconfig.h"
#include "packetreader.h"
#include "simbus.h"
#include "simchip.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>
#include <QStringList>
#include <QWaitCondition>

#include <functional>
#include <thread>
#include <utility>

namespace linkloop {

using Receiver = std::function<void(const uint8_t* bytes, uint32_t count)>;

// Collects the text of every debug message while it lives; the library logs from
// both the sending and the reader thread.
class LogCapture
{
public:
    LogCapture()
    {
        m_outer = instance();
        instance() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        instance() = m_outer;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // Messages equal to `text` (the library's texts without their line feed).
    int count(const QString& text) const { return lines().count(text); }
    int countStartingWith(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : lines())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }
    // Waits until `n` messages start with `prefix`; false if that takes a minute.
    bool waitForCount(const QString& prefix, int n)
    {
        QDeadlineTimer deadline(60000);
        QMutexLocker lock(&m_mutex);
        for (;;) {
            int seen = 0;
            for (const QString& line : m_lines)
                seen += line.startsWith(prefix) ? 1 : 0;
            if (seen >= n)
                return true;
            if (!m_added.wait(&m_mutex, deadline))
                return false;
        }
    }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        LogCapture* self = instance();
        if (self && type == QtDebugMsg) {
            QMutexLocker lock(&self->m_mutex);
            self->m_lines << text;
            self->m_added.wakeAll();
        } else if (self && self->m_previous) {
            self->m_previous(type, context, text);
        }
    }

    mutable QMutex m_mutex;
    QWaitCondition m_added;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
    LogCapture* m_outer = nullptr;
};

// The chip, the host objects the library is given, and the reader thread. The
// library's lines are collected in `log` while the loop lives.
class ChipLoop
{
public:
    explicit ChipLoop(double speedup = 20.0)
        : clock(speedup), events(clock.library())
    {
        // An answer is on its way while the reader thread has it queued or in hand,
        // unless a receiver holds it back for the worker (see setHeld).
        clock.setDeliveryPending([this] {
            std::function<bool()> held;
            {
                QMutexLocker lock(&m_mutex);
                if (m_queue.isEmpty() && !m_busy)
                    return false;
                held = m_held;
            }
            return !held || !held();
        });
        config.events = &events;
        config.memory = &memory;
        config.write = [this](const uint8_t* data, uint32_t length, void*) {
            const QByteArray bytes(reinterpret_cast<const char*>(data), int(length));
            {
                QMutexLocker lock(&m_mutex);
                m_written << bytes;
            }
            chip.receive(bytes);
            return int(length);
        };
        // Never called; its presence turns the library's diagnostics on.
        config.logSink = [](const char*) {};
        chip.setOutput([this](int channel, const QByteArray& bytes) { enqueue(channel, bytes); });
        m_thread = std::thread([this] { run(); });
    }

    virtual ~ChipLoop() { stop(); }

    ChipLoop(const ChipLoop&) = delete;
    ChipLoop& operator=(const ChipLoop&) = delete;

    // Channel 0 (the chip's packets) and channel 1 (MAC trace records) go to these,
    // on the reader thread. Set them before traffic starts.
    void setReceiver(Receiver receiver)
    {
        QMutexLocker lock(&m_mutex);
        m_receiver = std::move(receiver);
    }
    void setMacReceiver(Receiver receiver)
    {
        QMutexLocker lock(&m_mutex);
        m_macReceiver = std::move(receiver);
    }
    // While `held` answers true, a receiver keeps what the reader has until the worker
    // has done something first: that is no answer on its way, and the worker's waits
    // run out on the clock as usual. Called on the waiting thread, no lock held.
    void setHeld(std::function<bool()> held)
    {
        QMutexLocker lock(&m_mutex);
        m_held = std::move(held);
    }

    // Every write of the library, in order: one packet each.
    QList<QByteArray> written() const
    {
        QMutexLocker lock(&m_mutex);
        return m_written;
    }
    void clearWritten()
    {
        QMutexLocker lock(&m_mutex);
        m_written.clear();
    }

    // Blocks until the reader thread has handed on everything the chip sent so far.
    void waitIdle()
    {
        QMutexLocker lock(&m_mutex);
        while (!m_queue.isEmpty() || m_busy)
            m_idle.wait(&m_mutex);
    }

    // Ends the reader thread; bytes the chip sends afterwards are dropped.
    void stop()
    {
        {
            QMutexLocker lock(&m_mutex);
            if (m_stopped)
                return;
            m_stopped = true;
            m_wake.wakeAll();
        }
        m_thread.join();
    }

    LogCapture log;
    sim::FastClock clock;
    EventManager events;
    MemoryManager memory;
    sim::SimChip chip;
    MrnLibraryConfig config;

private:
    void enqueue(int channel, const QByteArray& bytes)
    {
        QMutexLocker lock(&m_mutex);
        if (m_stopped)
            return;
        m_queue.enqueue({channel, bytes});
        m_wake.wakeOne();
    }

    void run()
    {
        QMutexLocker lock(&m_mutex);
        for (;;) {
            while (m_queue.isEmpty() && !m_stopped)
                m_wake.wait(&m_mutex);
            if (m_stopped)
                break;
            const std::pair<int, QByteArray> item = m_queue.dequeue();
            const Receiver receiver = item.first == 1 ? m_macReceiver : m_receiver;
            m_busy = true;
            lock.unlock();
            if (receiver)
                receiver(reinterpret_cast<const uint8_t*>(item.second.constData()),
                         uint32_t(item.second.size()));
            lock.relock();
            m_busy = false;
            if (m_queue.isEmpty())
                m_idle.wakeAll();
        }
        m_queue.clear();
        m_busy = false;
        m_idle.wakeAll();
    }

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QWaitCondition m_idle;
    QQueue<std::pair<int, QByteArray>> m_queue;
    Receiver m_receiver;
    Receiver m_macReceiver;
    std::function<bool()> m_held;
    QList<QByteArray> m_written;
    bool m_busy = false;
    bool m_stopped = false;
    std::thread m_thread;
};

// The workers wired as the library's context wires them: the reader hands every
// packet to both, the bootloader side first.
class LinkLoop : public ChipLoop
{
public:
    explicit LinkLoop(double speedup = 20.0)
        : ChipLoop(speedup),
          reader(&memory, &app, &bootloader, config.LogFlag()),
          app(&config, &memory, &events, &reader, &record),
          bootloader(&config, &memory, &events, &reader, &record)
    {
        setReceiver([this](const uint8_t* bytes, uint32_t count) { app.ReceiveData(bytes, count); });
    }

    // The reader thread must be gone before the workers it calls.
    ~LinkLoop() override { stop(); }

    PacketReader reader;
    LastCommandRecord record;
    AppBoardWorker app;
    BootloaderBoardWorker bootloader;
};

} // namespace linkloop
