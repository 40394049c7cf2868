#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "LogItem.h"

namespace EndpointLog {

/// The delivery account of one logger's pending item cache, kept by whoever moves an item in or
/// out of it: the logger (cached, first send done or failed), the reader (acked, failure status)
/// and the resender (dropped). Shared through std::shared_ptr by the three. Thread: any. Locks:
/// none; every update and read is a relaxed atomic operation, so no path waits on another for it.
/// An item is counted as acked or dropped only after its first send succeeded, so that once all
/// is settled, first sends that succeeded = acked + dropped + pending.
class DeliveryCounters {
  public:
    /// The bytes an item counts for while pending: its framed message length, 0 for an empty
    /// pointer. The item must be composed already, as every item is once it has been cached.
    static size_t BytesOf(const std::shared_ptr<LogItem>& item);

    /// An item of `bytes` entered the cache.
    void Cached(size_t bytes) { m_bytesIn.fetch_add(bytes, std::memory_order_relaxed); }
    /// An item of `bytes` left the cache without being settled (its first send failed, or
    /// another value replaced it).
    void Uncached(size_t bytes) { m_bytesOut.fetch_add(bytes, std::memory_order_release); }
    /// The first send of a cached item succeeded. An ack or a drop of the item that came while
    /// that send was under way is counted now.
    void FirstSendDone(LogItem& item);
    /// A pending item was settled by a success ack. It counts as acked now, or, while its first
    /// send is under way, once that send succeeds (a failed one makes it a send failure only).
    void Acked(LogItem& item);
    /// An ack line carried a failure status.
    void AckFailed() { m_ackFailures.fetch_add(1, std::memory_order_relaxed); }
    /// Pending items were given up after the ack timeout; counted as dropped like Acked counts.
    void Dropped(const std::vector<std::shared_ptr<LogItem>>& items);

    uint64_t GetAcked() const { return m_acked.load(std::memory_order_relaxed); }
    uint64_t GetAckFailures() const { return m_ackFailures.load(std::memory_order_relaxed); }
    uint64_t GetDropped() const { return m_dropped.load(std::memory_order_relaxed); }
    uint64_t GetPendingBytes() const;

  private:
    /// Moves an item whose first send is under way to `settled` (true), else tells that the item
    /// can be counted at once (false).
    static bool SettleBeforeFirstSend(LogItem& item, uint8_t settled);

    // Bytes into the cache are counted by the sending threads, bytes out mostly by the reader:
    // two totals on their own cache lines, so that neither thread's count takes the line from
    // the other on every record. Each item leaves after it entered (through the cache's lock),
    // and the out total is read first, so their difference never reads below zero.
    alignas(64) std::atomic<uint64_t> m_bytesIn{0};
    alignas(64) std::atomic<uint64_t> m_bytesOut{0};
    std::atomic<uint64_t> m_acked{0};
    std::atomic<uint64_t> m_ackFailures{0};
    std::atomic<uint64_t> m_dropped{0};
};

}  // namespace EndpointLog
