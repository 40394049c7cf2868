#include "LogItem.h"

namespace EndpointLog {

std::atomic<uint64_t> LogItem::s_counter{0};

namespace {

std::string NextTag() {
    // Only uniqueness matters, so no ordering with other memory is needed.
    const uint64_t tag = LogItem::s_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return std::to_string(tag);
}

}  // namespace

LogItem::LogItem() : m_tag(NextTag()) { Touch(); }

LogItem::~LogItem() = default;

std::string LogItem::GetTag() const { return m_tag; }

void LogItem::Touch() { m_touchTime = std::chrono::steady_clock::now(); }

std::chrono::steady_clock::time_point LogItem::GetTouchTime() const { return m_touchTime; }

}  // namespace EndpointLog
