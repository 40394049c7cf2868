#include "DeliveryCounters.h"

namespace EndpointLog {

size_t DeliveryCounters::BytesOf(const std::shared_ptr<LogItem>& item) {
    return item ? item->GetDataLength() : 0;
}

void DeliveryCounters::Dropped(size_t count, size_t bytes) {
    m_dropped.fetch_add(count, std::memory_order_relaxed);
    m_pendingBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace EndpointLog
