/*
 * Holds ack bytes until their time comes and sends them in order. Add queues at the back, while
 * WriteDue sends from the front until a chunk is not yet due, the socket is full or the send
 * fails. Both keep the pending byte count in step.
 */
#include "AckOutput.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace AgentSim {

AckOutput::AckOutput(bool coalesce) : m_coalesce(coalesce) {}

void AckOutput::Add(std::string_view bytes, Clock::time_point due, Clock::duration gap) {
    if (bytes.empty()) return;
    m_pending += bytes.size();
    // The due time and gap of appended bytes are dropped; the last chunk's own apply. Its offset
    // stays valid even when it is partly sent.
    if (m_coalesce && !m_chunks.empty()) {
        m_chunks.back().bytes.append(bytes.data(), bytes.size());
        return;
    }
    m_chunks.push_back(Chunk{std::string(bytes), 0, due, gap});
}

WriteResult AckOutput::WriteDue(int fd, Clock::time_point now) {
    while (!m_chunks.empty()) {
        Chunk& chunk = m_chunks.front();
        if (now < *NextDue()) return WriteResult::Idle;
        const ssize_t n = ::send(fd, chunk.bytes.data() + chunk.offset,
                                 chunk.bytes.size() - chunk.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return WriteResult::Blocked;
            return WriteResult::Failed;
        }
        m_lastWrite = now;
        m_pending -= static_cast<std::size_t>(n);
        chunk.offset += static_cast<std::size_t>(n);
        if (chunk.offset < chunk.bytes.size()) {
            // The rest of a partly written chunk goes out as soon as the socket takes it.
            chunk.gap = Clock::duration::zero();
            return WriteResult::Blocked;
        }
        m_chunks.pop_front();
    }
    return WriteResult::Idle;
}

std::optional<AckOutput::Clock::time_point> AckOutput::NextDue() const {
    if (m_chunks.empty()) return std::nullopt;
    const Chunk& chunk = m_chunks.front();
    // With a due time of 100 ms, a last write at 90 ms and a gap of 20 ms, the chunk waits until
    // 110 ms.
    return std::max(chunk.due, m_lastWrite + chunk.gap);
}

}  // namespace AgentSim
