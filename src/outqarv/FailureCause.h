#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace EndpointLog {

/// The latest failure of a logger or of one batch, as the short text the host is shown: a
/// system call with its error ("connect(): Not a directory (ENOTDIR)"), an agent's answer
/// ("agent answered status 9"), a timeout. Neither copyable nor movable.
/// Thread: any. Locks: its own mutex, a leaf held only to copy the text; failures are rare, so
/// no path that runs per record takes it.
class FailureCause {
  public:
    FailureCause() = default;
    FailureCause(const FailureCause&) = delete;
    FailureCause& operator=(const FailureCause&) = delete;

    /// Replaces the text; true when it differs from the one before.
    bool Set(const std::string& text);
    /// Sets the text only when none is kept yet.
    void SetIfNone(const std::string& text);
    /// The text; empty when nothing failed.
    std::string Get() const;

    /// The text of a failure caught as e: a system error names its call, its message and its
    /// error number's name; a wait that ended says why. Never throws but std::bad_alloc.
    static std::string Of(const std::exception& e);
    /// "agent answered status S".
    static std::string AgentStatus(std::string_view status);
    /// The text of records given up because the agent did not acknowledge them in time.
    static const char* const kAckTimeout;

  private:
    mutable std::mutex m_mutex;
    std::string m_text;              // guarded by m_mutex
    std::atomic<bool> m_set{false};  // nothing to copy while false
};

}  // namespace EndpointLog
