#include "DeliveryCounters.h"

namespace EndpointLog {

size_t DeliveryCounters::BytesOf(const std::shared_ptr<LogItem>& item) {
    return item ? item->GetDataLength() : 0;
}

void DeliveryCounters::Cached(size_t bytes) {
    m_pendingBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void DeliveryCounters::Uncached(size_t bytes) {
    m_pendingBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

void DeliveryCounters::Acked(size_t bytes) {
    m_acked.fetch_add(1, std::memory_order_relaxed);
    m_pendingBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

void DeliveryCounters::AckFailed() { m_ackFailures.fetch_add(1, std::memory_order_relaxed); }

void DeliveryCounters::Dropped(size_t count, size_t bytes) {
    m_dropped.fetch_add(count, std::memory_order_relaxed);
    m_pendingBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace EndpointLog
