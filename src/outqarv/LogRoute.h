#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Trace.h"

namespace EndpointLog {

/// One logger's way into its host-side sink: an id the host maps to its logger object, the
/// sink's level and the count of lines the full queue refused. Detached (wanting nothing) until
/// the host attaches a sink. Shared through std::shared_ptr by the logger, its parts and their
/// worker threads, so it outlives every thread that may post through it.
/// Thread: any. Locks: none of its own (Post takes the queue's).
class LogRoute {
  public:
    /// Takes a process-unique id; detached.
    LogRoute();
    /// Detaches (the trace stops composing lines for it) and, if it ever had a sink, tells the
    /// queue's consumer that it is gone.
    ~LogRoute();
    LogRoute(const LogRoute&) = delete;
    LogRoute& operator=(const LogRoute&) = delete;

    uint64_t Id() const { return m_id; }

    /// Lines at level and above go to the sink from now on. Thread: any.
    void Attach(TraceLevel level);
    /// No line goes to the sink from now on (lines queued already stay queued). Thread: any.
    void Detach();
    bool IsAttached() const { return m_floor.load(std::memory_order_relaxed) != kNone; }

    /// Whether the sink takes a line at this level. Thread: any. Locks: none.
    bool Wants(TraceLevel level) const {
        return static_cast<int>(level) >= m_floor.load(std::memory_order_relaxed);
    }

    /// Queues a copy of text (cut to the trace's line length) for the sink; counts it as dropped
    /// when the queue is full or the copy fails. Never waits, never throws. Thread: any.
    void Post(TraceLevel level, const std::string& text) noexcept;

    /// Lines refused because the queue was full. Thread: any.
    uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }

    /// The level of no line: a detached route's floor, and the trace's route floor when no
    /// route is attached.
    static constexpr int kNone = static_cast<int>(TraceLevel::Fatal) + 1;

  private:
    const uint64_t m_id;
    std::atomic<int> m_floor{kNone};
    std::atomic<bool> m_everAttached{false};
    std::atomic<uint64_t> m_dropped{0};
};

}  // namespace EndpointLog
