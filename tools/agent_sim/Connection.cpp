/*
 * Moves one socket through three states: Reading, Draining once no more input is wanted, and Done.
 * PollEvents and TimeoutMs tell the loop what to wait for, and Service then reads at most once and
 * writes what is due. Each read is parsed with this object as the frame handler, so records reach
 * the shared processor during the parse, and the acks of the whole batch are queued after it.
 * Finish records every change of state that carries a reason.
 */
#include "Connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace AgentSim {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// Above this many unsent ack bytes the connection stops reading until the peer takes them.
constexpr std::size_t kMaxPendingAcks = 4 * 1024 * 1024;
// With --read-rate, one read takes at most a twentieth of a second's allowance.
constexpr std::uint64_t kReadSlicesPerSecond = 20;

// Rounds up, so 0.2 ms becomes 1; rounding down to 0 would make poll return at once, again and
// again, until the time came. The cap of one hour keeps the value within int, and an early wake-up
// only leads to a new calculation.
int CeilMs(Connection::Clock::duration d) {
    if (d <= Connection::Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::min<long long>(ms, 60 * 60 * 1000));
}

}  // namespace

// The tag set is looked up with m_peer, not the moved-from parameter, which works because m_peer
// is declared earlier. Acks are coalesced only without delay and splitting, as merged chunks would
// lose their separate times.
Connection::Connection(UniqueFd fd, std::uint64_t id, PeerIdentity peer, const SimOptions& options,
                       MessageProcessor& processor)
    : m_fd(std::move(fd)),
      m_id(id),
      m_peer(std::move(peer)),
      m_options(options),
      m_processor(processor),
      m_senderTags(processor.SenderTags(m_peer)),
      m_parser(options.maxFrame),
      m_output(options.delayMs == 0 && !options.splitAcks),
      m_buffer(kReadBuffer) {}

short Connection::PollEvents(Clock::time_point now) const {
    short events = 0;
    if (m_state == State::Reading && m_output.PendingBytes() < kMaxPendingAcks &&
        ReadAllowed(now)) {
        events |= POLLIN;
    }
    if (m_writeBlocked) events |= POLLOUT;
    return events;
}

int Connection::TimeoutMs(Clock::time_point now) const {
    int timeout = -1;
    // While the socket is full, POLLOUT does the waking; a due time already past would give a
    // timeout of 0 and a busy loop.
    if (!m_writeBlocked) {
        if (auto due = m_output.NextDue()) timeout = CeilMs(*due - now);
    }
    if (m_state == State::Reading && !ReadAllowed(now)) {
        const int wait = CeilMs(m_nextRead - now);
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    return timeout;
}

// Reading comes before writing, so acks without a delay are due at this same `now` and can leave
// in the same pass. A hang-up while draining ends the connection with its remaining acks unsent.
void Connection::Service(short revents, SimStats& stats, Clock::time_point now) {
    const bool hangup = (revents & (POLLHUP | POLLERR)) != 0;
    if (m_state == State::Reading && ((revents & POLLIN) != 0 || hangup)) {
        // After a hang-up the rest is read at once: the peer cannot wait for a slow reader.
        ReadOnce(stats, now);
    } else if (hangup && m_state == State::Draining) {
        Finish(State::Done, "peer gone");
    }
    if (m_state != State::Done && (!m_writeBlocked || (revents & POLLOUT) != 0)) WriteDue(now);
    if (m_state == State::Draining && m_output.Empty()) m_state = State::Done;
}

// May be called on every pass: after the first call the state is no longer Reading, and only the
// check for an empty queue is repeated.
void Connection::StopReading(const char* reason) {
    if (m_state == State::Reading) Finish(State::Draining, reason);
    if (m_state == State::Draining && m_output.Empty()) m_state = State::Done;
}

FrameAction Connection::OnRecord(const Record& record) {
    ++m_messages;
    if (m_processor.OnRecord(record, m_senderTags) == FrameAction::Stop) return FrameAction::Stop;
    // The record that reaches the limit has already been processed: with a limit of 3, the third
    // is handled and then parsing stops.
    if (m_options.closeAfter > 0 && m_messages >= m_options.closeAfter) {
        m_closeAfterReached = true;
        return FrameAction::Stop;
    }
    return FrameAction::Continue;
}

void Connection::OnMalformed(std::string_view body) {
    ++m_malformed;
    m_processor.OnMalformed(body);
}

bool Connection::ReadAllowed(Clock::time_point now) const {
    return m_options.readRate == 0 || now >= m_nextRead;
}

void Connection::ReadOnce(SimStats& stats, Clock::time_point now) {
    std::size_t want = m_buffer.size();
    if (m_options.readRate > 0) {
        // A rate of 1000 bytes per second allows 50 bytes a read; a rate of 10 would give 0, which
        // read would report like an end of stream, so the minimum is 1.
        want = static_cast<std::size_t>(std::clamp<std::uint64_t>(
            m_options.readRate / kReadSlicesPerSecond, 1, m_buffer.size()));
    }
    const ssize_t n = ::read(m_fd.Get(), m_buffer.data(), want);
    if (n < 0) {
        const int err = errno;
        // Transient errors leave the state at Reading, and a later poll tries again.
        if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) Finish(State::Done, "read error");
        return;
    }
    if (n == 0) {
        if (m_parser.InFrame()) ++stats.truncated;
        // End of input leads to Draining, not Done, because a peer that has shut down only its
        // sending side can still receive acks.
        Finish(State::Draining, m_parser.InFrame() ? "peer closed inside a frame" : "peer closed");
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    stats.NoteRead(size, now);
    if (m_options.readRate > 0) {
        const auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(size) / static_cast<double>(m_options.readRate)));
        // At 1000 bytes per second, a read of 50 bytes moves the next one 50 ms on. Taking the
        // later of the two times means idle time earns no credit, while a read made early after a
        // hang-up still adds to the schedule.
        m_nextRead = std::max(now, m_nextRead) + cost;
    }
    const FeedResult result = m_parser.Feed(m_buffer.data(), size, *this);
    // Runs whatever the parse result, so records ahead of a broken prefix or a stop still get
    // their acks queued before the state changes.
    QueueAcks(m_processor.CommitBatch(), now);
    if (result == FeedResult::Broken) {
        ++stats.malformed;
        ++stats.brokenConnections;
        Finish(State::Draining, "malformed length prefix");
    } else if (result == FeedResult::Stopped) {
        Finish(State::Draining, m_closeAfterReached ? "close-after" : "exit-after");
    }
}

void Connection::QueueAcks(std::string& acks, Clock::time_point now) {
    const Clock::time_point due = now + std::chrono::milliseconds(m_options.delayMs);
    if (!m_options.splitAcks) {
        m_output.Add(acks, due, Clock::duration::zero());
        // The string is the processor's, passed by reference, so it is emptied once its bytes are
        // queued; otherwise they could be queued again with a later batch.
        acks.clear();
        return;
    }
    const auto pause = std::chrono::milliseconds(m_options.splitPauseMs);
    std::string_view rest(acks);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        // The line "17:0" with its line feed has 5 bytes and goes out as "17", then the other 3
        // after the pause. A lone line feed gives a first half of 1 and an empty second half,
        // which Add ignores.
        const std::size_t half = std::max<std::size_t>(length / 2, 1);
        m_output.Add(rest.substr(0, half), due, Clock::duration::zero());
        m_output.Add(rest.substr(half, length - half), due, pause);
        rest.remove_prefix(length);
    }
    acks.clear();
}

void Connection::WriteDue(Clock::time_point now) {
    switch (m_output.WriteDue(m_fd.Get(), now)) {
        case WriteResult::Idle:
            m_writeBlocked = false;
            break;
        case WriteResult::Blocked:
            // Remembered across passes: it makes PollEvents ask for POLLOUT and keeps Service from
            // writing until that arrives.
            m_writeBlocked = true;
            break;
        case WriteResult::Failed:
            Finish(State::Done, "peer gone");
            break;
    }
}

void Connection::Finish(State state, const char* reason) {
    // The first reason is the one worth reporting; a later failure while draining follows it.
    if (m_reason.empty()) m_reason = reason;
    m_state = state;
}

}  // namespace AgentSim
