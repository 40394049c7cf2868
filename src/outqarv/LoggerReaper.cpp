#include "LoggerReaper.h"

#include <atomic>
#include <utility>

#include "ForkGeneration.h"
#include "SocketLogger.h"

namespace EndpointLog {

namespace {

// The reaper of the process that made it. Created on first use, later than the trace facility's
// statics, so that at exit it is destroyed, and finishes its loggers, before them.
struct ReaperSlot {
    ~ReaperSlot() {
        LoggerReaper* reaper = current.load();
        if (reaper != nullptr && generation == ForkGeneration::Current()) {
            std::unique_ptr<LoggerReaper> owned(reaper);
        }
        // A parent's reaper inherited by a fork is left alone: its lock and thread are not ours.
    }
    std::atomic<LoggerReaper*> current{nullptr};
    uint64_t generation = 0;
};

}  // namespace

LoggerReaper& LoggerReaper::ForThisProcess() {
    static ReaperSlot slot;
    const uint64_t generation = ForkGeneration::Current();
    LoggerReaper* reaper = slot.current.load(std::memory_order_acquire);
    if (reaper != nullptr && reaper->m_generation == generation) {
        return *reaper;
    }
    // The first use, or a forked child: the inherited reaper's lock may be held by a thread
    // that is not here, so the child leaves it (leaked) and makes its own.
    auto fresh = std::make_unique<LoggerReaper>();
    fresh->m_generation = generation;
    LoggerReaper* expected = reaper;
    if (slot.current.compare_exchange_strong(expected, fresh.get())) {
        slot.generation = generation;
        return *fresh.release();
    }
    return *expected;  // another thread made it first
}

void LoggerReaper::Retire(std::unique_ptr<SocketLogger> logger) noexcept {
    if (!logger) {
        return;
    }
    try {
        logger->RequestStop();
        ForThisProcess().Hand(std::move(logger));
    } catch (...) {
        // Destroyed here, the slow way, rather than leaked.
    }
}

void LoggerReaper::Hand(std::unique_ptr<SocketLogger> logger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { Run(); });
    }
    m_queue.push_back(std::move(logger));
    m_work.notify_one();
}

void LoggerReaper::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) {
            return;  // stopping, and everything handed over is finished
        }
        std::unique_ptr<SocketLogger> logger = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        logger.reset();  // stops and joins, without the lock
        lock.lock();
    }
}

LoggerReaper::~LoggerReaper() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_work.notify_one();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace EndpointLog
