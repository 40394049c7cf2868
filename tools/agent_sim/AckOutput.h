#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace AgentSim {

/// Outcome of AckOutput::WriteDue.
enum class WriteResult {
    Idle,     ///< every chunk that is due was written (later ones may wait)
    Blocked,  ///< the socket is full; wait for it to become writable
    Failed,   ///< the peer is gone
};

/// Queue of ack bytes waiting to be written to a non-blocking socket. Each chunk is one send
/// and may have a due time and a gap after the previous chunk's write. Single thread.
class AckOutput {
  public:
    using Clock = std::chrono::steady_clock;

    /// With `coalesce`, bytes added are appended to the last queued chunk, so one send carries
    /// everything pending; use it only when chunks have no due time or gap.
    explicit AckOutput(bool coalesce);
    /// Queues `bytes` to be written no earlier than `due`, and no earlier than `gap` after the
    /// previous chunk was written.
    void Add(std::string_view bytes, Clock::time_point due, Clock::duration gap);
    /// Writes the chunks whose time has come, in order, one send each.
    WriteResult WriteDue(int fd, Clock::time_point now);
    /// Earliest time the first chunk may be written, or nothing when the queue is empty.
    std::optional<Clock::time_point> NextDue() const;
    /// True when nothing is queued.
    bool Empty() const noexcept { return m_chunks.empty(); }
    /// Bytes queued and not yet written.
    std::size_t PendingBytes() const noexcept { return m_pending; }

  private:
    struct Chunk {
        std::string bytes;
        std::size_t offset;
        Clock::time_point due;
        Clock::duration gap;
    };

    bool m_coalesce;
    std::deque<Chunk> m_chunks;
    std::size_t m_pending = 0;
    Clock::time_point m_lastWrite{};
};

}  // namespace AgentSim
