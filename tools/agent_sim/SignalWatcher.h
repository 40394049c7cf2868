#pragma once

#include <signal.h>

#include "UniqueFd.h"

namespace AgentSim {

/// Turns SIGINT, SIGTERM and SIGHUP into a readable descriptor (signalfd) so that the poll loop
/// sees them without a handler or global flag, and ignores SIGPIPE. Blocks those signals for the
/// process while it lives and restores the previous mask and SIGPIPE action when destroyed.
/// Create it before any other thread exists.
class SignalWatcher {
  public:
    /// Throws std::system_error when the mask or the signalfd cannot be set up.
    SignalWatcher();
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    /// The descriptor to poll for POLLIN.
    int Fd() const noexcept { return m_fd.Get(); }
    /// Consumes one pending signal; returns its number, or 0 when none is pending.
    int Take();

  private:
    sigset_t m_oldMask{};
    struct sigaction m_oldPipe {};
    UniqueFd m_fd;
};

}  // namespace AgentSim
