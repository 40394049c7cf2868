#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Trace.h"

namespace EndpointLog {

/// The bounded queue that carries diagnostic lines from any thread to the one consumer that
/// hands them to the host's loggers (a Ruby thread: the library's threads never call the host).
/// A line that finds the queue full is refused, never waited for. One queue per process, made on
/// first use and never destroyed: a library thread may post while the process exits.
/// Thread: any. Locks: m_mutex, only to move one line in or a batch out; nothing waits or calls
/// out while holding it, and a line's move allocates nothing.
class LogQueue {
  public:
    /// One line for one logger's sink.
    struct Line {
        uint64_t routeId = 0;
        TraceLevel level = TraceLevel::Info;
        std::string text;
    };

    static constexpr size_t kDefaultCapacity = 1024;

    explicit LogQueue(size_t capacity = kDefaultCapacity);
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    /// The queue of the calling process. A forked child makes its own on first use and leaves
    /// the inherited one alone: its lock may be held by a thread that is not there, and its lines
    /// are the parent's. Thread: any. Locks: none.
    static LogQueue& ForThisProcess();

    /// Queues the line (its text is moved from) and wakes a waiting consumer; false, touching
    /// nothing, when the queue is full. Thread: any. Locks: m_mutex briefly.
    bool TryPush(uint64_t routeId, TraceLevel level, std::string& text);

    /// Moves every queued line, oldest first, to the end of out (which keeps its buffer from
    /// one call to the next); returns how many. Thread: the consumer. Locks: m_mutex briefly.
    size_t PopAll(std::vector<Line>& out);

    /// Waits until a line is queued or WakeConsumer is called; true when lines are there. A
    /// wake-up is consumed by the wait it ends (or the next one). Thread: the consumer, without
    /// any lock of the host's. Locks: m_mutex while waiting.
    bool WaitForLines();
    /// Ends the consumer's WaitForLines. Thread: any (an unblocking function); not a signal
    /// handler. Locks: m_mutex briefly.
    void WakeConsumer();

    /// A route that had a sink is gone: its id goes to the consumer after every line queued
    /// for it, so that the host can forget its sink. Thread: any. Locks: m_mutex briefly. Never
    /// throws (without memory the id is lost, and the host keeps the sink).
    void RouteGone(uint64_t routeId) noexcept;
    /// Moves the ids of gone routes to the end of out. Take them before the lines (PopAll): every
    /// line of theirs is queued by then. Thread: the consumer.
    void TakeGoneRoutes(std::vector<uint64_t>& out);

    /// Lines queued so far in this process. Thread: any. Locks: none.
    uint64_t Queued() const { return m_queued.load(std::memory_order_acquire); }
    /// Lines the consumer has finished with (handed over, or found without a sink).
    uint64_t Finished() const { return m_finished.load(std::memory_order_acquire); }
    /// The consumer finished count lines more. Thread: the consumer.
    void MarkFinished(uint64_t count) { m_finished.fetch_add(count, std::memory_order_release); }
    /// Lines refused because the queue was full, in this process.
    uint64_t Refused() const { return m_refused.load(std::memory_order_relaxed); }

    size_t Capacity() const { return m_ring.size(); }

  private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<Line> m_ring;            // guarded by m_mutex; its slots keep their buffers
    size_t m_head = 0;                   // guarded by m_mutex: the oldest line
    size_t m_size = 0;                   // guarded by m_mutex
    bool m_waiting = false;              // guarded by m_mutex: the consumer sleeps in WaitForLines
    bool m_woken = false;                // guarded by m_mutex
    std::vector<uint64_t> m_goneRoutes;  // guarded by m_mutex
    uint64_t m_generation = 0;
    std::atomic<uint64_t> m_queued{0};
    std::atomic<uint64_t> m_finished{0};
    std::atomic<uint64_t> m_refused{0};
};

}  // namespace EndpointLog
