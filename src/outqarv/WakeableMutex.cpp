/*
 * Builds the lock from the m_held flag, so m_mutex is taken only to read or change state and not
 * for as long as the lock is owned. Waiters sleep on m_released until the flag clears. The
 * cancellable path sleeps in short slices and checks its wait between them.
 */
#include "WakeableMutex.h"

#include <algorithm>
#include <chrono>

#include "CancellableWait.h"

namespace EndpointLog {

namespace {

// How often a waiter without a slice of its own looks at its wait: a condition variable cannot
// be woken through the wait's descriptor.
constexpr int kLockSliceMS = 20;

}  // namespace

void WakeableMutex::lock() {
    std::unique_lock<std::mutex> inner(m_mutex);
    ++m_waiters;
    m_released.wait(inner, [this] { return !m_held; });
    --m_waiters;
    m_held = true;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool WakeableMutex::try_lock() {
    std::lock_guard<std::mutex> inner(m_mutex);
    if (m_held) {
        return false;
    }
    m_held = true;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void WakeableMutex::unlock() {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> inner(m_mutex);
        // Cleared under m_mutex, before the next holder can store its own id; a later clear could
        // wipe that id.
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_held = false;
        waiting = m_waiters != 0;
    }
    if (waiting) {
        m_released.notify_one();
    }
}

void WakeableMutex::Lock(CancellableWait& wait) {
    if (&wait == &CancellableWait::Never()) {
        lock();
        return;
    }
    for (;;) {
        // May throw, so it runs while m_mutex is free and this thread is not counted in m_waiters.
        wait.Check();
        const int slice = wait.SliceMS();
        // A slice of -1 gives 20 ms, 5 gives 5 and 100 gives 20.
        const int sliceMS = slice < 0 ? kLockSliceMS : std::min(slice, kLockSliceMS);
        std::unique_lock<std::mutex> inner(m_mutex);
        ++m_waiters;
        // wait_for runs on the steady clock.
        const bool free = m_released.wait_for(inner, std::chrono::milliseconds(sliceMS),
                                              [this] { return !m_held; });
        --m_waiters;
        if (free) {
            m_held = true;
            m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace EndpointLog
