/*
 * Passes signals and their data between threads through entries keyed by id, all under one mutex.
 * A signal may come before its wait: the entry keeps it until a wait consumes it and drops the
 * entry from the map. Waiters hold a shared pointer, so an erased entry outlives the erasure while
 * they still use it. AbortAll reaches only entries that exist at that moment, while the latch also
 * ends later waits until it is cleared.
 */
#include "eventmanager.h"

#include "clock.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstring>

EventManager::EventManager(Clock* clock)
    : m_clock(clock)
{
}

EventManager::~EventManager() = default;

int EventManager::Set(std::uint8_t id)
{
    return SetWithData(id, nullptr, 0);
}

int EventManager::SetWithData(std::uint8_t id, const std::uint8_t* data, std::uint16_t length)
{
    QMutexLocker lock(&m_mutex);
    const std::shared_ptr<Entry> entry = entryFor(id);
    entry->signalled = true;
    // Signals don't queue: a second one before the wait replaces the first one's bytes. Null data
    // with a length gives that many zeros.
    entry->data.assign(length, 0);
    if (data && length != 0)
        std::memcpy(entry->data.data(), data, length);
    entry->condition.wakeOne();
    return 0;
}

int EventManager::Reset(std::uint8_t id)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_entries.find(id);
    if (it != m_entries.end()) {
        it->second->signalled = false;
        it->second->aborted = false;
    }
    return 0;
}

int EventManager::Wait(std::uint8_t id, int timeoutMs)
{
    return WaitWithData(id, timeoutMs, nullptr, 0, nullptr);
}

int EventManager::WaitWithData(std::uint8_t id, int timeoutMs, std::uint8_t* buffer,
                               std::uint16_t capacity, std::uint16_t* lengthOut)
{
    QMutexLocker lock(&m_mutex);
    qint64 remaining = timeoutMs;
    std::shared_ptr<Entry> entry = entryFor(id);
    for (;;) {
        if (entry->signalled) {
            if (buffer) {
                // Bytes beyond the capacity are lost: a 10-byte signal read into 4 bytes stores 4,
                // and no later wait gets the other 6.
                const std::size_t n = std::min<std::size_t>(capacity, entry->data.size());
                if (lengthOut)
                    *lengthOut = static_cast<std::uint16_t>(n);
                if (n != 0)
                    std::memcpy(buffer, entry->data.data(), n);
            }
            // Consumed: no other waiter that still holds the entry may take it again.
            entry->signalled = false;
            eraseIfCurrent(id, entry);
            return WaitSignalled;
        }
        // An abort stays on the entry so that every waiter woken by it ends.
        if (entry->aborted) {
            eraseIfCurrent(id, entry);
            return WaitAborted;
        }
        // Tested after the entry's flags, so a signal already present is still delivered while the
        // latch is set.
        if (m_abortLatch)
            return WaitAborted;
        // A time-out of 0 tests the entry once; the reader thread polls this way.
        if (remaining <= 0)
            return WaitTimedOut;

        const qint64 start = m_clock->steadyMs();
        m_clock->wait(entry->condition, m_mutex, remaining);
        const qint64 passed = m_clock->steadyMs() - start;
        if (m_abortLatch && !entry->signalled)
            return WaitAborted;
        // A signal that came with the deadline still counts.
        if (passed >= remaining && !entry->signalled)
            return WaitTimedOut;
        // A wake without a signal uses up only its own time: of 500 ms, one after 200 leaves 300.
        remaining -= passed;
        // Another waiter may have consumed and erased this entry. Looking the id up again joins
        // the entry the next Set will signal, where the old one would only time out.
        if (!entry->signalled && !entry->aborted)
            entry = entryFor(id);
    }
}

void EventManager::AbortAll()
{
    QMutexLocker lock(&m_mutex);
    for (auto& item : m_entries) {
        item.second->aborted = true;
        item.second->condition.wakeAll();
    }
}

void EventManager::setAbortLatch(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_abortLatch = on;
    if (on) {
        for (auto& item : m_entries)
            item.second->condition.wakeAll();
    }
}

bool EventManager::abortLatched() const
{
    QMutexLocker lock(&m_mutex);
    return m_abortLatch;
}

std::shared_ptr<EventManager::Entry> EventManager::entryFor(std::uint8_t id)
{
    std::shared_ptr<Entry>& slot = m_entries[id];
    if (!slot)
        slot = std::make_shared<Entry>();
    return slot;
}

void EventManager::eraseIfCurrent(std::uint8_t id, const std::shared_ptr<Entry>& entry)
{
    const auto it = m_entries.find(id);
    // The id may already have a newer entry; erasing by id alone would drop its pending signal.
    if (it != m_entries.end() && it->second == entry)
        m_entries.erase(it);
}
