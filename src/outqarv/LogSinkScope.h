#pragma once

namespace EndpointLog {

class LogRoute;

/// Names the logger whose work the calling thread does for as long as the scope lives: trace
/// lines written meanwhile also go to that logger's route. Set for their whole run on a logger's
/// worker threads, and on a host thread for the length of a call into a logger; scopes nest, and
/// a null route means "no logger". Thread: the calling thread only. Locks: none.
class LogSinkScope {
  public:
    explicit LogSinkScope(LogRoute* route) : m_previous(s_current) { s_current = route; }
    ~LogSinkScope() { s_current = m_previous; }
    LogSinkScope(const LogSinkScope&) = delete;
    LogSinkScope& operator=(const LogSinkScope&) = delete;

    /// The route of the innermost scope of the calling thread, or null.
    static LogRoute* Current() { return s_current; }

  private:
    // Constant-initialised and trivial: read without a thread-local wrapper call.
    static inline thread_local LogRoute* s_current = nullptr;

    LogRoute* m_previous;
};

}  // namespace EndpointLog
