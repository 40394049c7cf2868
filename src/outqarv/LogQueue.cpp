#include "LogQueue.h"

#include <memory>
#include <utility>

#include "ForkGeneration.h"

namespace EndpointLog {

namespace {

// Made on first use and never destroyed (see ForThisProcess).
std::atomic<LogQueue*> s_processQueue{nullptr};

}  // namespace

LogQueue::LogQueue(size_t capacity) : m_ring(capacity == 0 ? 1 : capacity) {}

LogQueue& LogQueue::ForThisProcess() {
    const uint64_t generation = ForkGeneration::Current();
    LogQueue* queue = s_processQueue.load(std::memory_order_acquire);
    if (queue != nullptr && queue->m_generation == generation) {
        return *queue;
    }
    auto fresh = std::make_unique<LogQueue>();
    fresh->m_generation = generation;
    LogQueue* expected = queue;
    if (s_processQueue.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
        // The inherited queue, if any, is leaked with the rest of the parent's copy.
        return *fresh.release();
    }
    return *expected;  // another thread of this process made it first
}

bool LogQueue::TryPush(uint64_t routeId, TraceLevel level, std::string& text) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_size == m_ring.size()) {
            m_refused.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        Line& slot = m_ring[(m_head + m_size) % m_ring.size()];
        slot.routeId = routeId;
        slot.level = level;
        // A swap: the slot's old buffer goes back to the caller, not to the allocator.
        slot.text.swap(text);
        ++m_size;
        m_queued.fetch_add(1, std::memory_order_release);
        wake = m_waiting;
    }
    if (wake) {
        m_ready.notify_one();
    }
    return true;
}

size_t LogQueue::PopAll(std::vector<Line>& out) {
    // Room for a full ring first: nothing allocates under the lock.
    out.reserve(out.size() + m_ring.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t count = m_size;
    for (size_t i = 0; i < count; ++i) {
        Line& slot = m_ring[m_head];
        out.emplace_back();
        Line& taken = out.back();
        taken.routeId = slot.routeId;
        taken.level = slot.level;
        taken.text.swap(slot.text);
        m_head = (m_head + 1) % m_ring.size();
    }
    m_size = 0;
    return count;
}

void LogQueue::RouteGone(uint64_t routeId) noexcept {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_goneRoutes.push_back(routeId);
    } catch (...) {
    }
}

void LogQueue::TakeGoneRoutes(std::vector<uint64_t>& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out.insert(out.end(), m_goneRoutes.begin(), m_goneRoutes.end());
    m_goneRoutes.clear();
}

bool LogQueue::WaitForLines() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waiting = true;
    m_ready.wait(lock, [this] { return m_size != 0 || m_woken; });
    m_waiting = false;
    m_woken = false;
    return m_size != 0;
}

void LogQueue::WakeConsumer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_ready.notify_all();
}

}  // namespace EndpointLog
