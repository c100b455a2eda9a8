#pragma once

#include "eventinterface.h"

#include <QMutex>
#include <QWaitCondition>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class Clock;

// Events keyed by an 8-bit id. An entry is made on first Set or Wait and lives
// until a wait sees it signalled or aborted; an entry that timed out stays.
// All waiting runs on the given clock.
class EventManager final : public EventInterface
{
public:
    explicit EventManager(Clock* clock);
    ~EventManager() override;

    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    int Set(std::uint8_t id) override;
    // `data` may be null; wakes one waiter. Returns 0.
    int SetWithData(std::uint8_t id, const std::uint8_t* data, std::uint16_t length) override;
    // Clears both flags of an existing entry; never makes one. Returns 0.
    int Reset(std::uint8_t id) override;
    int Wait(std::uint8_t id, int timeoutMs) override;
    // Returns 0 (signalled), 3 (time-out) or 4 (aborted). With a buffer, copies at
    // most `capacity` bytes of the signal's data and stores the count in `lengthOut`;
    // without one, `lengthOut` is left alone.
    int WaitWithData(std::uint8_t id, int timeoutMs, std::uint8_t* buffer,
                     std::uint16_t capacity, std::uint16_t* lengthOut) override;

    // Marks every existing entry aborted and wakes all of its waiters.
    void AbortAll();
    // While set, every wait that would block ends at once as aborted, current ones
    // included: a stopping worker must not sit out a library time-out.
    void setAbortLatch(bool on);
    bool abortLatched() const;

private:
    struct Entry
    {
        QWaitCondition condition;
        bool signalled = false;
        bool aborted = false;
        std::vector<std::uint8_t> data;
    };

    // Shared so a waiter's condition survives another thread erasing the entry.
    std::shared_ptr<Entry> entryFor(std::uint8_t id);
    void eraseIfCurrent(std::uint8_t id, const std::shared_ptr<Entry>& entry);

    Clock* m_clock;
    mutable QMutex m_mutex;
    std::map<std::uint8_t, std::shared_ptr<Entry>> m_entries;
    bool m_abortLatch = false;
};
