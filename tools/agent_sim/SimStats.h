#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace AgentSim {

/// The figures reported on exit. Plain counters updated by the simulator's single thread.
struct SimStats {
    using Clock = std::chrono::steady_clock;

    std::uint64_t messages = 0;           ///< well-formed records, duplicates included
    std::uint64_t bytes = 0;              ///< bytes read from all connections
    std::uint64_t distinctTags = 0;       ///< (sender, tag) pairs seen for the first time
    std::uint64_t duplicateTags = 0;      ///< deliveries of a tag its sender delivered before
    std::uint64_t malformed = 0;          ///< bad bodies plus bad length prefixes
    std::uint64_t truncated = 0;          ///< connections that ended inside a frame
    std::uint64_t brokenConnections = 0;  ///< connections closed for a bad length prefix
    std::uint64_t connections = 0;        ///< connections accepted
    std::uint64_t senders = 0;            ///< sending processes that delivered a record
    std::uint64_t acks = 0;               ///< ack lines produced
    Clock::time_point firstRead{};        ///< time of the first read with data
    Clock::time_point lastRead{};         ///< time of the latest read with data

    /// Accounts `size` bytes read at `now`.
    void NoteRead(std::size_t size, Clock::time_point now);
    /// Seconds from the first to the latest read with data (0 before two reads).
    double ActiveSeconds() const;
    /// One line of human text, without line feed.
    std::string SummaryLine() const;
    /// One JSON object with every figure, with a final line feed.
    std::string ToJson() const;
};

}  // namespace AgentSim
