#pragma once

#include <sys/types.h>

#include <string>

#include "UniqueFd.h"

namespace AgentSim {

/// A listening Unix-domain stream socket bound to a path. Replaces a stale socket file at that
/// path (but refuses any other kind of file) and removes its own socket file when destroyed.
class UnixListener {
  public:
    /// Binds and listens; throws std::system_error naming the failed call, or
    /// std::invalid_argument when `path` is too long or names a file that is not a socket.
    explicit UnixListener(const std::string& path);
    ~UnixListener();
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    /// The listening descriptor (non-blocking), for poll.
    int Fd() const noexcept { return m_fd.Get(); }
    /// Accepts one pending connection as a non-blocking socket; an invalid UniqueFd when none
    /// is pending or the peer already left. Throws std::system_error on other failures.
    UniqueFd Accept();

  private:
    std::string m_path;
    UniqueFd m_fd;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

}  // namespace AgentSim
