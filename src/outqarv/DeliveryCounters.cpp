#include "DeliveryCounters.h"

namespace EndpointLog {

size_t DeliveryCounters::BytesOf(const std::shared_ptr<LogItem>& item) {
    return item ? item->GetDataLength() : 0;
}

namespace {

// The states of LogItem::m_account. Each item is cached once, so each state is left once.
constexpr uint8_t kFirstSendUnderWay = 0;
constexpr uint8_t kFirstSendDone = 1;
constexpr uint8_t kAckedEarly = 2;
constexpr uint8_t kDroppedEarly = 3;

}  // namespace

bool DeliveryCounters::SettleBeforeFirstSend(LogItem& item, uint8_t settled) {
    // Nearly always the first send is done: reading first leaves the item's line shared with
    // the sending thread instead of taking it over.
    uint8_t state = item.m_account.load(std::memory_order_relaxed);
    if (state != kFirstSendUnderWay) {
        return false;
    }
    return item.m_account.compare_exchange_strong(state, settled, std::memory_order_relaxed);
}

uint64_t DeliveryCounters::GetPendingBytes() const {
    const uint64_t out = m_bytesOut.load(std::memory_order_acquire);
    return m_bytesIn.load(std::memory_order_relaxed) - out;
}

void DeliveryCounters::FirstSendDone(LogItem& item) {
    const uint8_t before = item.m_account.exchange(kFirstSendDone, std::memory_order_relaxed);
    if (before == kAckedEarly) {
        m_acked.fetch_add(1, std::memory_order_relaxed);
    } else if (before == kDroppedEarly) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void DeliveryCounters::Acked(LogItem& item) {
    m_bytesOut.fetch_add(item.GetDataLength(), std::memory_order_release);
    if (!SettleBeforeFirstSend(item, kAckedEarly)) {
        m_acked.fetch_add(1, std::memory_order_relaxed);
    }
}

void DeliveryCounters::Dropped(const std::vector<std::shared_ptr<LogItem>>& items) {
    uint64_t count = 0;
    size_t bytes = 0;
    for (const auto& item : items) {
        if (!item) {
            continue;
        }
        bytes += item->GetDataLength();
        if (!SettleBeforeFirstSend(*item, kDroppedEarly)) {
            ++count;
        }
    }
    m_dropped.fetch_add(count, std::memory_order_relaxed);
    m_bytesOut.fetch_add(bytes, std::memory_order_release);
}

}  // namespace EndpointLog
