#include "LogItem.h"

#include <algorithm>
#include <utility>

#include "ForkGeneration.h"
#include "Receipt.h"
#include "Trace.h"

namespace EndpointLog {

std::atomic<uint64_t> LogItem::s_counter{0};

namespace {

constexpr uint64_t kTagLimit = uint64_t{1} << 53;
constexpr uint64_t kLargestChildRange = uint64_t{1} << 40;

// The end of this process's range; the counter starts at its bottom.
std::atomic<uint64_t> s_tagEnd{kTagLimit};
std::atomic<bool> s_exhaustionWarned{false};

// Written by the prepare hook, read by the child hook in the child's copy of memory. Forks run
// one at a time (ForkGeneration), so one pair is enough.
uint64_t s_childNext = 0;
uint64_t s_childEnd = 0;

void CutChildRange() {
    const uint64_t next = LogItem::s_counter.load(std::memory_order_relaxed) + 1;
    const uint64_t end = s_tagEnd.load(std::memory_order_relaxed);
    const uint64_t remaining = end > next ? end - next : 0;
    // Half at most, so a child of a child of ... still leaves its parent tags to go on with.
    const uint64_t size = std::min(kLargestChildRange, remaining / 2);
    s_childNext = end - size;
    s_childEnd = end;
    s_tagEnd.store(end - size, std::memory_order_relaxed);
}

void EnterChildRange() {
    LogItem::s_counter.store(s_childNext - 1, std::memory_order_relaxed);
    s_tagEnd.store(s_childEnd, std::memory_order_relaxed);
    s_exhaustionWarned.store(false, std::memory_order_relaxed);
}

constexpr ForkHooks kTagHooks{&CutChildRange, nullptr, &EnterChildRange};
const ForkHookInstaller s_tagHooks(ForkSlot::Tags, kTagHooks);

__attribute__((noinline, cold)) void WarnExhausted(uint64_t tag) {
    if (!s_exhaustionWarned.exchange(true, std::memory_order_relaxed)) {
        ADD_TRACE(TraceLevel::Warn, "Tag range of this process used up at tag "
                                        << tag
                                        << "; tags from here on may repeat another process's.");
    }
}

}  // namespace

uint64_t LogItem::NextTag() {
    // Only uniqueness matters, so no ordering with other memory is needed.
    const uint64_t tag = s_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (tag >= s_tagEnd.load(std::memory_order_relaxed)) {
        WarnExhausted(tag);
    }
    return tag;
}

uint64_t LogItem::NextTags(uint64_t count) {
    // One step of the counter for the whole run: the tags are consecutive.
    const uint64_t first = s_counter.fetch_add(count, std::memory_order_relaxed) + 1;
    if (first + count - 1 >= s_tagEnd.load(std::memory_order_relaxed)) {
        WarnExhausted(first + count - 1);
    }
    return first;
}

LogItem::Account LogItem::FirstSendDone() {
    return static_cast<Account>(m_account.exchange(static_cast<uint8_t>(Account::kFirstSendDone),
                                                   std::memory_order_acq_rel));
}

bool LogItem::SettleBeforeFirstSend(Account settled) {
    // Nearly always the first send is done: reading first leaves the item's line shared with
    // the sending thread instead of taking it over.
    auto state = m_account.load(std::memory_order_relaxed);
    if (state != static_cast<uint8_t>(Account::kFirstSendUnderWay)) {
        return false;
    }
    return m_account.compare_exchange_strong(state, static_cast<uint8_t>(settled),
                                             std::memory_order_relaxed);
}

uint64_t LogItem::TagRangeEnd() { return s_tagEnd.load(std::memory_order_relaxed); }

void LogItem::SetTagRangeForTesting(uint64_t next, uint64_t end) {
    s_counter.store(next - 1, std::memory_order_relaxed);
    s_tagEnd.store(end, std::memory_order_relaxed);
    s_exhaustionWarned.store(false, std::memory_order_relaxed);
}

LogItem::LogItem() : LogItem(NextTag()) {}

LogItem::LogItem(uint64_t tag) : m_tag(tag) { Touch(); }

LogItem::~LogItem() = default;

std::string LogItem::GetTag() const { return std::to_string(m_tag); }

void LogItem::Touch() { Touch(std::chrono::steady_clock::now()); }

std::chrono::steady_clock::time_point LogItem::GetTouchTime() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_touchTime.load(std::memory_order_relaxed)));
}

}  // namespace EndpointLog
