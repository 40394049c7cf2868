#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "SocketException.h"

namespace EndpointLog {

/// Thrown where a CancellableWait ends a wait: error number ECANCELED after Wake, ETIMEDOUT once
/// the deadline has passed. A SocketException, so every handler of transport failures sees it.
class WaitEndedException : public SocketException {
  public:
    using SocketException::SocketException;
    ~WaitEndedException() override;
};

/// What lets one blocking call be woken from another thread and bounded by a deadline: an
/// eventfd that each of its waits polls beside what it waits for. One call at a time uses it
/// (Arm, then the waits); Wake may come from any thread at any moment. Not copyable.
///
///     wait.Arm(CancellableWait::Clock::now() + std::chrono::seconds(2));
///     client.Send(data, size, &wait);   // throws WaitEndedException when woken or late
class CancellableWait {
  public:
    using Clock = std::chrono::steady_clock;
    /// No deadline.
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    /// Creates the eventfd. Throws std::system_error when it cannot.
    CancellableWait();
    /// Closes the eventfd. Nothing may wait on it or wake it any more.
    ~CancellableWait();
    CancellableWait(const CancellableWait&) = delete;
    CancellableWait& operator=(const CancellableWait&) = delete;

    /// Starts a call: forgets an earlier wake-up and sets the deadline (kNever for none). A wake-up
    /// that arrives after Arm counts. Thread: the calling thread. Costs no system call unless the
    /// previous call was woken.
    void Arm(Clock::time_point deadline);

    /// Ends the current or the next wait of the armed call. Thread: any; async-signal-safe; never
    /// throws. Locks: none.
    void Wake() noexcept;

    /// True once the armed call has been woken (whether or not a wait has seen it yet).
    bool Woken() const { return m_woken.load(std::memory_order_acquire); }
    /// True once the armed call's deadline has passed.
    bool Expired() const { return m_deadline != kNever && Clock::now() >= m_deadline; }

    /// Throws WaitEndedException when the call has been woken or its deadline has passed.
    void Check() const;

    /// Sleeps waitMS milliseconds, or less when woken or when the deadline comes first, and then
    /// throws as Check does.
    void Sleep(int waitMS) const;

    /// poll() on entry (at once, and when it has to wait, together with the wake descriptor)
    /// without a time limit of its own. Returns as poll does once entry has events or poll failed
    /// (errno is poll's); throws as Check does when woken (also if entry is ready at the same
    /// time, except on the first look) or when the deadline passes.
    int Poll(pollfd& entry) const;

    /// Locks mutex, testing for a wake-up and the deadline while it waits (every 20 ms); throws as
    /// Check does, without the lock.
    void Lock(std::unique_lock<std::timed_mutex>& lock) const;

  private:
    /// Milliseconds poll may wait before the deadline (rounded up; -1 without one).
    int PollTimeoutMS() const;
    void ThrowWoken() const;
    void ThrowExpired() const;

    int m_fd;
    std::atomic<bool> m_woken{false};
    Clock::time_point m_deadline = kNever;
};

}  // namespace EndpointLog
