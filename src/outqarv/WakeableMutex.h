#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace EndpointLog {

class CancellableWait;

/// A mutex whose waiters can give up: Lock(wait) ends as the wait says (woken, deadline), and
/// every wait runs on the steady clock, so a step of the wall clock never stretches it. Meets the
/// standard Lockable requirements, so lock guards and std::condition_variable_any take it. Not
/// copyable. Thread: any. Locks: its own inner mutex, only for a few instructions.
class WakeableMutex {
  public:
    WakeableMutex() = default;
    WakeableMutex(const WakeableMutex&) = delete;
    WakeableMutex& operator=(const WakeableMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    /// Locks, looking at the wait (wake-up, host interrupts, deadline) at least every slice of
    /// it; throws as wait.Check does, without the lock.
    void Lock(CancellableWait& wait);

    /// Whether the calling thread holds the lock: a handler that the holder's own wait runs (a
    /// signal trap) must not take it again. Thread: any. Locks: none.
    bool HeldByThisThread() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  private:
    std::atomic<std::thread::id> m_owner{};  // set and cleared under m_mutex
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;     // guarded by m_mutex
    unsigned m_waiters = 0;  // guarded by m_mutex; unlock notifies only when someone waits
};

}  // namespace EndpointLog
