#pragma once

#include "LogRoute.h"

namespace EndpointLog {

/// Names the logger whose work the calling thread does for as long as the scope lives: trace
/// lines written meanwhile also go to that logger's route. Set for their whole run on a logger's
/// worker threads, and on a host thread for the length of a call into a logger; scopes nest, and
/// a null route means "no logger". Thread: the calling thread only. Locks: none.
class LogSinkScope {
  public:
    /// For a call into a logger: sets the scope only while the route is attached, so that a
    /// call into a logger without a sink costs one load.
    struct IfAttached {};

    explicit LogSinkScope(LogRoute* route) : m_set(true), m_previous(s_current) {
        s_current = route;
    }
    LogSinkScope(LogRoute& route, IfAttached) : m_set(route.IsAttached()) {
        if (m_set) {
            m_previous = s_current;
            s_current = &route;
        }
    }
    ~LogSinkScope() {
        if (m_set) {
            s_current = m_previous;
        }
    }
    LogSinkScope(const LogSinkScope&) = delete;
    LogSinkScope& operator=(const LogSinkScope&) = delete;

    /// The route of the innermost scope of the calling thread, or null.
    static LogRoute* Current() { return s_current; }

  private:
    // Constant-initialised and trivial: read without a thread-local wrapper call.
    static inline thread_local LogRoute* s_current = nullptr;

    bool m_set;
    LogRoute* m_previous = nullptr;
};

}  // namespace EndpointLog
