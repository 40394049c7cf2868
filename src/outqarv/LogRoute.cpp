/*
 * Keeps a route's level floor in step with the trace and copies posted lines into the process's
 * LogQueue; Post itself does not check the floor.
 */
#include "LogRoute.h"

#include <algorithm>

#include "LogQueue.h"

namespace EndpointLog {

namespace {

std::atomic<uint64_t> s_nextRouteId{0};

// Routed lines are cut as the trace file's lines are.
constexpr size_t kMaxLineBytes = 1023;

}  // namespace

LogRoute::LogRoute() : m_id(s_nextRouteId.fetch_add(1, std::memory_order_relaxed) + 1) {}

LogRoute::~LogRoute() {
    Detach();
    if (m_everAttached.load(std::memory_order_acquire)) {
        LogQueue::ForThisProcess().RouteGone(m_id);
    }
}

void LogRoute::Attach(TraceLevel level) {
    int to = static_cast<int>(level);
    // An out-of-range level becomes Warn; kNone stored here would leave the route detached.
    if (to < 0 || to >= kNone) {
        to = static_cast<int>(TraceLevel::Warn);
    }
    m_everAttached.store(true, std::memory_order_release);
    // The exchange returns the floor it replaced, so racing calls each report their own old-to-new
    // step.
    Trace::MoveRouteLevel(m_floor.exchange(to), to);
}

void LogRoute::Detach() { Trace::MoveRouteLevel(m_floor.exchange(kNone), kNone); }

void LogRoute::Post(TraceLevel level, const std::string& text) noexcept {
    try {
        // Cut by bytes: a 1500-byte text keeps its first 1023, even mid-character.
        std::string line(text.data(), std::min(text.size(), kMaxLineBytes));
        if (!LogQueue::ForThisProcess().TryPush(m_id, level, line)) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace EndpointLog
