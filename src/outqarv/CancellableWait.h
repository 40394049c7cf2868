#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

/// What a host offers the waits of its calls: a cheap look for pending interrupts (signals,
/// Thread#raise) and a way to run them. A wait that is woken asks the host before it gives up, so
/// a wake-up that raises nothing (a trap handler that returns, Thread#wakeup) lets the call go on
/// where it was. Thread: the waiting thread.
class WaitHost {
  public:
    virtual ~WaitHost();
    /// Whether the host has interrupts waiting for this call's thread; runs without the host's
    /// lock, so it only reads. Polled once per slice while a wait blocks, so that an interrupt
    /// whose wake-up never reaches the wait (the host delivered it to nobody) is seen anyway.
    virtual bool InterruptPending() noexcept = 0;
    /// Runs the host's pending interrupts; true when one of them ends the call (the host keeps
    /// what it must raise), false to go on waiting.
    virtual bool InterruptsEndCall() noexcept = 0;
};

/// What lets one blocking call be woken from another thread and bounded by a deadline: an
/// eventfd that each of its waits polls beside what it waits for. One call at a time uses it
/// (Arm, then the waits); Wake may come from any thread at any moment. Not copyable. Never() is
/// the wait of a call that nothing interrupts, so that no wait parameter is ever null.
///
///     wait.Arm(CancellableWait::Clock::now() + std::chrono::seconds(2));
///     client.Send(data, size, wait);   // throws WaitEndedException when woken or late
class CancellableWait {
  public:
    using Clock = std::chrono::steady_clock;
    /// No deadline.
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    /// Creates the eventfd. Throws std::system_error when it cannot.
    CancellableWait();
    /// Closes the eventfd, unless this is a forked child of the process that made it: the fork
    /// closed it there already. Nothing may wait on it or wake it any more.
    ~CancellableWait();
    CancellableWait(const CancellableWait&) = delete;
    CancellableWait& operator=(const CancellableWait&) = delete;

    /// The process-wide wait that is never woken and has no deadline: its waits block plainly.
    /// Never armed. Thread: any number at once.
    static CancellableWait& Never();

    /// Starts a call: forgets an earlier wake-up and sets the deadline (kNever for none) and the
    /// host to consult on a wake-up (none: every wake-up ends the call). A wake-up that arrives
    /// after Arm counts. Thread: the calling thread. Costs no system call unless the previous
    /// call was woken.
    void Arm(Clock::time_point deadline, WaitHost* host = nullptr);

    /// Ends the current or the next wait of the armed call, unless its host lets it go on. Thread:
    /// any; async-signal-safe; never throws. Locks: none.
    void Wake() noexcept;

    /// True once the armed call has been woken (whether or not a wait has seen it yet).
    bool Woken() const { return m_woken.load(std::memory_order_acquire); }
    /// True once the armed call's deadline has passed.
    bool Expired() const { return m_deadline != kNever && Clock::now() >= m_deadline; }
    /// The armed deadline (kNever for none).
    Clock::time_point Deadline() const { return m_deadline; }

    /// Throws WaitEndedException when the call has been woken, or its host has an interrupt
    /// pending, and the host (if any) says the call ends; or when its deadline has passed.
    void Check();

    /// Sleeps waitMS milliseconds, or less when the deadline comes first, and then throws as
    /// Check does; a wake-up ends it as Check says.
    void Sleep(int waitMS);

    /// poll() on entry (at once, and when it has to wait, together with the wake descriptor)
    /// without a time limit of its own. Returns as poll does once entry has events or poll failed
    /// (errno is poll's); throws as Check does when woken (also if entry is ready at the same
    /// time, except on the first look) or when the deadline passes.
    int Poll(pollfd& entry);

    /// Returns true once done() holds, looking every intervalMS; done() once the deadline has
    /// passed. A wake-up that ends the call propagates as Check says. For rare waits on state
    /// that no descriptor announces (a notification per change would cost its writer).
    bool PollUntil(const std::function<bool()>& done, int intervalMS);

    /// How long one blocking step of a wait may last before it looks for the host's pending
    /// interrupts and the deadline again, in ms (-1: no limit).
    int SliceMS() const;

  private:
    struct NeverTag {};
    explicit CancellableWait(NeverTag);

    /// A wake-up was seen: throws unless the host lets the call go on.
    void OnWoken();
    /// Forgets a wake-up, draining the descriptor.
    void ClearWake();
    /// Milliseconds poll may wait before the deadline (rounded up; -1 without one).
    int PollTimeoutMS() const;
    [[noreturn]] void ThrowWoken() const;
    [[noreturn]] void ThrowExpired() const;

    int m_fd;
    // The fork generation that made m_fd: only that process closes it.
    uint64_t m_generation = 0;
    std::atomic<bool> m_woken{false};
    Clock::time_point m_deadline = kNever;
    WaitHost* m_host = nullptr;
};

}  // namespace EndpointLog
