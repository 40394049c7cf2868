#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "AckOutput.h"
#include "FrameParser.h"
#include "MessageProcessor.h"
#include "PeerIdentity.h"
#include "SimOptions.h"
#include "SimStats.h"
#include "UniqueFd.h"

namespace AgentSim {

/// One accepted agent connection: reads and parses the stream, hands its frames to the shared
/// processor, counts its own messages for --close-after, queues the ack lines of each read batch
/// and writes them, and drains its acks before closing. Owns the socket. Single thread: the
/// simulator's loop calls PollEvents/TimeoutMs for every connection, polls, then Service.
class Connection : private FrameHandler {
  public:
    using Clock = std::chrono::steady_clock;

    /// Takes the non-blocking socket `fd`, whose sender is `peer`; `options` and `processor`
    /// must outlive the connection, and so must the sender's tag set, taken from `processor`.
    Connection(UniqueFd fd, std::uint64_t id, PeerIdentity peer, const SimOptions& options,
               MessageProcessor& processor);

    /// The socket, for poll.
    int Fd() const noexcept { return m_fd.Get(); }
    /// Connection number, from 1.
    std::uint64_t Id() const noexcept { return m_id; }
    /// The sending process (or this connection, when its pid is unknown).
    const PeerIdentity& Peer() const noexcept { return m_peer; }
    /// The poll events wanted at `now` (may be 0: hang-ups are reported regardless).
    short PollEvents(Clock::time_point now) const;
    /// Milliseconds until a timed action (a due ack, the next allowed read), or -1 for none.
    int TimeoutMs(Clock::time_point now) const;
    /// Handles `revents` from poll and any timed work that has come due.
    void Service(short revents, SimStats& stats, Clock::time_point now);
    /// Reads nothing more; the acks already owed are still written before the connection ends.
    void StopReading(const char* reason);
    /// True once the connection has nothing more to do and can be closed.
    bool Done() const noexcept { return m_state == State::Done; }
    /// Why the connection ended or is ending (empty while it reads).
    const std::string& Reason() const noexcept { return m_reason; }
    /// Well-formed records read on this connection.
    std::uint64_t Messages() const noexcept { return m_messages; }
    /// Malformed bodies read on this connection.
    std::uint64_t Malformed() const noexcept { return m_malformed; }

  private:
    enum class State { Reading, Draining, Done };

    FrameAction OnRecord(const Record& record) override;
    void OnMalformed(std::string_view body) override;
    bool ReadAllowed(Clock::time_point now) const;
    void ReadOnce(SimStats& stats, Clock::time_point now);
    void QueueAcks(std::string& acks, Clock::time_point now);
    void WriteDue(Clock::time_point now);
    void Finish(State state, const char* reason);

    UniqueFd m_fd;
    std::uint64_t m_id;
    PeerIdentity m_peer;
    const SimOptions& m_options;
    MessageProcessor& m_processor;
    TagSet& m_senderTags;
    FrameParser m_parser;
    AckOutput m_output;
    std::vector<char> m_buffer;
    State m_state = State::Reading;
    bool m_writeBlocked = false;
    Clock::time_point m_nextRead{};
    std::string m_reason;
    std::uint64_t m_messages = 0;
    std::uint64_t m_malformed = 0;
    bool m_closeAfterReached = false;
};

}  // namespace AgentSim
