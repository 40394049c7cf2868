#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace AgentSim {

/// Who sends on an accepted connection: the process that called connect(), by the pid that
/// getsockopt(SO_PEERCRED) reports, read once at accept. When no pid can be had, the connection
/// stands for its own sender. Tags are deduplicated per sender.
struct PeerIdentity {
    /// Key of the sender's tag set: the pid, or kConnectionKey | the connection number when the
    /// pid is unknown (pids are below 2^22, so the two never meet).
    std::uint64_t key = 0;
    /// The peer's pid, or 0 when it is unknown.
    pid_t pid = 0;
    /// Why the pid is unknown, for the log line (empty when it is known).
    std::string problem;

    static constexpr std::uint64_t kConnectionKey = std::uint64_t{1} << 63;

    /// True when the sender is a process, false when it is the connection alone.
    bool PidKnown() const noexcept { return pid > 0; }
    /// Reads the peer of the connected Unix socket `fd`, connection number `connection`.
    static PeerIdentity Read(int fd, std::uint64_t connection);
};

}  // namespace AgentSim
