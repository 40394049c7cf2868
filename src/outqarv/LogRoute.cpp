#include "LogRoute.h"

#include <algorithm>

#include "LogQueue.h"

namespace EndpointLog {

namespace {

std::atomic<uint64_t> s_nextRouteId{0};

// Attached routes per level: the trace's route floor is the lowest level with one.
constexpr int kLevels = LogRoute::kNone;
std::atomic<int> s_attached[kLevels];

// Routed lines are cut as the trace file's lines are.
constexpr size_t kMaxLineBytes = 1023;

}  // namespace

LogRoute::LogRoute() : m_id(s_nextRouteId.fetch_add(1, std::memory_order_relaxed) + 1) {}

LogRoute::~LogRoute() { Detach(); }

void LogRoute::Attach(TraceLevel level) {
    int to = static_cast<int>(level);
    if (to < 0 || to >= kNone) {
        to = static_cast<int>(TraceLevel::Warn);
    }
    MoveFloor(m_floor.exchange(to), to);
}

void LogRoute::Detach() { MoveFloor(m_floor.exchange(kNone), kNone); }

void LogRoute::MoveFloor(int from, int to) {
    if (from == to) {
        return;
    }
    if (from != kNone) {
        s_attached[from].fetch_sub(1, std::memory_order_acq_rel);
    }
    if (to != kNone) {
        s_attached[to].fetch_add(1, std::memory_order_acq_rel);
    }
    // The gate carries a version above the floor: a recount that read the counts before another
    // route's change cannot store over that route's own recount, which comes after it.
    uint64_t gate = Trace::s_routeGate.load(std::memory_order_acquire);
    for (;;) {
        int floor = kNone;
        for (int level = 0; level < kLevels; ++level) {
            if (s_attached[level].load(std::memory_order_acquire) > 0) {
                floor = level;
                break;
            }
        }
        const uint64_t next = (((gate >> 8) + 1) << 8) | static_cast<uint64_t>(floor);
        if (Trace::s_routeGate.compare_exchange_weak(gate, next, std::memory_order_acq_rel)) {
            return;
        }
    }
}

void LogRoute::Post(TraceLevel level, const std::string& text) noexcept {
    try {
        std::string line(text.data(), std::min(text.size(), kMaxLineBytes));
        if (!LogQueue::ForThisProcess().TryPush(m_id, level, line)) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace EndpointLog
