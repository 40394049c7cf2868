/*
 * Keeps the delivery account as pairs of totals that only grow, one for what entered and one for
 * what left, so pending and in-flight figures are differences of two atomics. An acked or dropped
 * item leaves the pending totals at once. Its acked or dropped count waits while its first send is
 * under way: the item remembers the outcome and FirstSendDone counts it once that send has
 * succeeded.
 */
#include "DeliveryCounters.h"

namespace EndpointLog {

size_t DeliveryCounters::BytesOf(const std::shared_ptr<LogItem>& item) {
    return item ? item->GetDataLength() : 0;
}

bool DeliveryCounters::TryCache(uint64_t bytes, uint64_t bound) {
    uint64_t in = m_bytesIn.load(std::memory_order_relaxed);
    for (;;) {
        // Out read after in: a stale out only overstates what is pending, never admits too much.
        const uint64_t out = m_bytesOut.load(std::memory_order_acquire);
        // Items entering and leaving after in was read can push out past it. The zero used then
        // admits nothing by itself: m_bytesIn has moved, so the exchange below fails and reloads
        // in. With in 900, out 600 and bound 400, a record of 100 bytes just fits and one of 101
        // is refused.
        const uint64_t pending = in >= out ? in - out : 0;
        if (pending + bytes > bound) {
            return false;
        }
        if (m_bytesIn.compare_exchange_weak(in, in + bytes, std::memory_order_relaxed)) {
            m_countIn.fetch_add(1, std::memory_order_relaxed);
            m_inFlightIn.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
}

uint64_t DeliveryCounters::GetPendingBytes() const {
    const uint64_t out = m_bytesOut.load(std::memory_order_acquire);
    return m_bytesIn.load(std::memory_order_relaxed) - out;
}

uint64_t DeliveryCounters::GetPending() const {
    const uint64_t out = m_countOut.load(std::memory_order_acquire);
    const uint64_t in = m_countIn.load(std::memory_order_relaxed);
    return in >= out ? in - out : 0;
}

uint64_t DeliveryCounters::GetInFlight() const {
    const uint64_t out = m_inFlightOut.load(std::memory_order_acquire);
    const uint64_t in = m_inFlightIn.load(std::memory_order_relaxed);
    return in >= out ? in - out : 0;
}

void DeliveryCounters::FirstSendDone(LogItem& item) {
    m_inFlightOut.fetch_add(1, std::memory_order_release);
    const LogItem::Account before = item.FirstSendDone();
    if (before == LogItem::Account::kAckedEarly) {
        m_acked.fetch_add(1, std::memory_order_relaxed);
    } else if (before == LogItem::Account::kDroppedEarly) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void DeliveryCounters::Acked(LogItem& item) {
    m_countOut.fetch_add(1, std::memory_order_release);
    m_bytesOut.fetch_add(item.GetDataLength(), std::memory_order_release);
    m_latency.Record(m_ackTime - item.GetTouchTime());
    if (!item.SettleBeforeFirstSend(LogItem::Account::kAckedEarly)) {
        m_acked.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t DeliveryCounters::Dropped(const std::vector<std::shared_ptr<LogItem>>& items) {
    uint64_t count = 0;
    uint64_t present = 0;
    size_t bytes = 0;
    for (const auto& item : items) {
        if (!item) {
            continue;
        }
        // Counted even if the first send is under way: of three items with one such, m_countOut
        // grows by 3 while m_dropped grows by 2 and 2 is returned.
        ++present;
        bytes += item->GetDataLength();
        if (!item->SettleBeforeFirstSend(LogItem::Account::kDroppedEarly)) {
            ++count;
        }
    }
    m_dropped.fetch_add(count, std::memory_order_relaxed);
    m_countOut.fetch_add(present, std::memory_order_release);
    m_bytesOut.fetch_add(bytes, std::memory_order_release);
    return count;
}

}  // namespace EndpointLog
