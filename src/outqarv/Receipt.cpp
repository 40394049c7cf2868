#include "Receipt.h"

#include "CancellableWait.h"

namespace EndpointLog {

uint64_t Receipt::Pending() const {
    if (!m_written.load(std::memory_order_acquire) || !m_tracked) {
        return m_tracked ? Size() : 0;
    }
    // Settled records are counted after they are settled, so the difference never goes below 0.
    const uint64_t settled =
        m_acked.load(std::memory_order_acquire) + m_dropped.load(std::memory_order_acquire);
    const uint64_t size = Size();
    return settled >= size ? 0 : size - settled;
}

bool Receipt::Delivered() const {
    if (Unsent() != 0) {
        return false;
    }
    return m_tracked ? m_written.load(std::memory_order_acquire) && Acked() == Size() : true;
}

bool Receipt::Wait(CancellableWait& wait) const {
    // Polled: a notification per acknowledgement would cost the reader for every record.
    constexpr int kPollMS = 5;
    return wait.PollUntil([this] { return Settled(); }, kPollMS);
}

void Receipt::Written(uint64_t written, uint64_t unsent) {
    m_size.store(written, std::memory_order_release);
    m_unsent.store(unsent, std::memory_order_release);
    m_written.store(true, std::memory_order_release);
}

}  // namespace EndpointLog
