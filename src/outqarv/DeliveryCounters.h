#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "LogItem.h"

namespace EndpointLog {

/// The delivery account of one logger's pending item cache, kept by whoever moves an item in or
/// out of it: the logger (cached, failed first send), the reader (acked, failure status) and the
/// resender (dropped). Shared through std::shared_ptr by the three. Thread: any. Locks: none;
/// every update and read is one relaxed atomic operation, so no path waits on another for it.
class DeliveryCounters {
  public:
    /// The bytes an item counts for while pending: its framed message length, 0 for an empty
    /// pointer. The item must be composed already, as every item is once it has been cached.
    static size_t BytesOf(const std::shared_ptr<LogItem>& item);

    /// An item of `bytes` entered the cache.
    void Cached(size_t bytes) { m_pendingBytes.fetch_add(bytes, std::memory_order_relaxed); }
    /// An item of `bytes` left the cache without being settled (its first send failed, or
    /// another value replaced it).
    void Uncached(size_t bytes) { m_pendingBytes.fetch_sub(bytes, std::memory_order_relaxed); }
    /// A pending item of `bytes` was settled by a success ack.
    void Acked(size_t bytes) {
        m_acked.fetch_add(1, std::memory_order_relaxed);
        m_pendingBytes.fetch_sub(bytes, std::memory_order_relaxed);
    }
    /// An ack line carried a failure status.
    void AckFailed() { m_ackFailures.fetch_add(1, std::memory_order_relaxed); }
    /// `count` pending items of `bytes` in all were given up after the ack timeout.
    void Dropped(size_t count, size_t bytes);

    uint64_t GetAcked() const { return m_acked.load(std::memory_order_relaxed); }
    uint64_t GetAckFailures() const { return m_ackFailures.load(std::memory_order_relaxed); }
    uint64_t GetDropped() const { return m_dropped.load(std::memory_order_relaxed); }
    uint64_t GetPendingBytes() const { return m_pendingBytes.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> m_acked{0};
    std::atomic<uint64_t> m_ackFailures{0};
    std::atomic<uint64_t> m_dropped{0};
    // One counter, not separate in and out totals: each item's subtraction follows its addition
    // through the cache's lock, so a reader never sees the sum below zero.
    std::atomic<uint64_t> m_pendingBytes{0};
};

}  // namespace EndpointLog
