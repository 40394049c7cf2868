#include "LogItem.h"

#include <pthread.h>
#include <unistd.h>

namespace EndpointLog {

std::atomic<uint64_t> LogItem::s_counter{0};

namespace {

// A forked child inherits the counter and would repeat the parent's next tags; an agent that
// tells records apart by tag could drop them as resends. The child numbers its records from its
// process id times 2^40 instead (process ids stay below 2^22), clear of its parent's range.
constexpr int kChildTagShift = 40;

struct TagForkGuard {
    TagForkGuard() {
        pthread_atfork(nullptr, nullptr, [] {
            LogItem::s_counter.store(static_cast<uint64_t>(getpid()) << kChildTagShift,
                                     std::memory_order_relaxed);
        });
    }
};

const TagForkGuard s_tagForkGuard;

}  // namespace

uint64_t LogItem::NextTag() {
    // Only uniqueness matters, so no ordering with other memory is needed.
    return s_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

LogItem::LogItem() : LogItem(NextTag()) {}

LogItem::LogItem(uint64_t tag) : m_tag(tag) { Touch(); }

LogItem::~LogItem() = default;

std::string LogItem::GetTag() const { return std::to_string(m_tag); }

void LogItem::Touch() { m_touchTime = std::chrono::steady_clock::now(); }

std::chrono::steady_clock::time_point LogItem::GetTouchTime() const { return m_touchTime; }

}  // namespace EndpointLog
