#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "AckLatency.h"
#include "BatchLedger.h"
#include "FailureCause.h"
#include "LogItem.h"

namespace EndpointLog {

/// The delivery account of one logger's parts: every count of what was sent, failed, cached,
/// acknowledged, refused or given up, kept by whoever moves a record: the logger (sent, failed,
/// cached, first send done), the reader (acked, failure status) and the resender and Close
/// (dropped), and a batch's ledger for its records, which it counts here before their receipt,
/// so the receipts of a logger add up to its account. Shared through
/// std::shared_ptr by the three. Thread: any. Locks: none; every update and read is an atomic
/// operation, so no path waits on another for it (the last failure's text, which failures
/// alone set, takes its own leaf lock). A record is counted as acked or dropped only
/// after its first send succeeded, so that once all is settled, first sends that succeeded =
/// acked + dropped + pending.
class DeliveryCounters {
  public:
    /// The bytes an item counts for while pending: its framed message length, 0 for an empty
    /// pointer. The item must be composed already, as every item is once it has been cached.
    static size_t BytesOf(const std::shared_ptr<LogItem>& item);

    /// count records of `bytes` in all entered the cache; their first send is under way until
    /// FirstSendDone or FirstSendEnded.
    void Cached(uint64_t bytes, uint64_t count) {
        m_bytesIn.fetch_add(bytes, std::memory_order_relaxed);
        m_countIn.fetch_add(count, std::memory_order_relaxed);
        m_inFlightIn.fetch_add(count, std::memory_order_relaxed);
    }
    /// Cached, unless the pending bytes would then exceed bound: false, counting nothing.
    bool TryCache(uint64_t bytes, uint64_t bound);
    /// count records of `bytes` left the cache without being settled (their first send failed,
    /// or another value replaced them).
    void Uncached(uint64_t bytes, uint64_t count) {
        m_countOut.fetch_add(count, std::memory_order_release);
        m_bytesOut.fetch_add(bytes, std::memory_order_release);
    }
    /// The first sends of count cached records failed or never began. Counted by records, not
    /// by what left the cache: a resender may have dropped some of them meanwhile.
    void FirstSendEnded(uint64_t count) {
        m_inFlightOut.fetch_add(count, std::memory_order_release);
    }
    /// count first sends succeeded (with or without a cache).
    void FirstSent(uint64_t count) { m_sent.fetch_add(count, std::memory_order_relaxed); }
    /// count records were not sent (a false SendDjson, a batch's unsent records).
    void SendFailed(uint64_t count) { m_sendFailures.fetch_add(count, std::memory_order_relaxed); }
    /// A send was refused because the pending bytes bound was reached.
    void Overflowed() { m_overflows.fetch_add(1, std::memory_order_relaxed); }
    /// The first send of a cached item succeeded. An ack or a drop of the item that came while
    /// that send was under way is counted now.
    void FirstSendDone(LogItem& item);
    /// A pending item was settled by a success ack. It counts as acked now, or, while its first
    /// send is under way, once that send succeeds (a failed one makes it a send failure only).
    /// Its age (since its Touch, where its first send began) at the last AckTime goes into
    /// the latency histogram.
    void Acked(LogItem& item);
    /// The time of the acks that follow: one clock read for a chunk of them. Thread: reader.
    void AckTime(std::chrono::steady_clock::time_point now) { m_ackTime = now; }
    /// An ack line carried a failure status.
    void AckFailed() { m_ackFailures.fetch_add(1, std::memory_order_relaxed); }
    /// Pending items were given up (ack timeout, Close); counted as dropped like Acked counts.
    /// Returns how many count as dropped now (not those whose first send is under way).
    uint64_t Dropped(const std::vector<std::shared_ptr<LogItem>>& items);
    /// Records of a batch ledger left the account settled: acked ones (ackedBytes in all) and
    /// dropped ones, once per ledger call rather than per record (BatchLedger counts them).
    void LedgerSettled(const BatchLedger::Settled& settled) {
        m_acked.fetch_add(settled.acked, std::memory_order_relaxed);
        m_dropped.fetch_add(settled.dropped, std::memory_order_relaxed);
        m_countOut.fetch_add(settled.acked + settled.dropped, std::memory_order_release);
        m_bytesOut.fetch_add(settled.ackedBytes + settled.droppedBytes, std::memory_order_release);
    }

    /// A non-empty ack line was read, whatever its status.
    void AckLineRead() { m_acksRead.fetch_add(1, std::memory_order_relaxed); }
    /// count pending records were resent.
    void Resent(uint64_t count = 1) { m_resent.fetch_add(count, std::memory_order_relaxed); }
    /// A connection to the agent opened (true) or closed (false).
    void ConnectionOpened() {
        m_connects.fetch_add(1, std::memory_order_relaxed);
        m_connected.store(true, std::memory_order_relaxed);
    }
    void ConnectionClosed() { m_connected.store(false, std::memory_order_relaxed); }

    uint64_t GetAcksRead() const { return m_acksRead.load(std::memory_order_relaxed); }
    uint64_t GetResent() const { return m_resent.load(std::memory_order_relaxed); }
    uint64_t GetConnects() const { return m_connects.load(std::memory_order_relaxed); }
    bool IsConnected() const { return m_connected.load(std::memory_order_relaxed); }
    uint64_t GetSent() const { return m_sent.load(std::memory_order_relaxed); }
    uint64_t GetSendFailures() const { return m_sendFailures.load(std::memory_order_relaxed); }
    uint64_t GetOverflows() const { return m_overflows.load(std::memory_order_relaxed); }
    uint64_t GetAcked() const { return m_acked.load(std::memory_order_relaxed); }
    uint64_t GetAckFailures() const { return m_ackFailures.load(std::memory_order_relaxed); }
    uint64_t GetDropped() const { return m_dropped.load(std::memory_order_relaxed); }
    /// The cause of the latest failure (a send, an agent's refusal, a drop); true when the text
    /// changed. Thread: any.
    bool Failed(const std::string& cause) { return m_lastError.Set(cause); }
    /// The latest failure's text; empty when nothing failed.
    std::string GetLastError() const { return m_lastError.Get(); }
    uint64_t GetPendingBytes() const;
    /// Records in the cache now, read without its lock; those whose first send is under way
    /// included.
    uint64_t GetPending() const;
    /// Cached records whose first send has not returned yet.
    uint64_t GetInFlight() const;
    /// Success acks by latency.
    const AckLatency& Latency() const { return m_latency; }
    /// For the reader's records of batch ledgers. Thread: reader.
    AckLatency& Latency() { return m_latency; }

  private:
    // Bytes into the cache are counted by the sending threads, bytes out mostly by the reader:
    // two totals on their own cache lines, so that neither thread's count takes the line from
    // the other on every record. Each item leaves after it entered (through the cache's lock),
    // and the out total is read first, so their difference never reads below zero.
    alignas(64) std::atomic<uint64_t> m_bytesIn{0};
    std::atomic<uint64_t> m_countIn{0};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_sendFailures{0};
    std::atomic<uint64_t> m_overflows{0};
    std::atomic<uint64_t> m_inFlightIn{0};
    alignas(64) std::atomic<uint64_t> m_bytesOut{0};
    std::atomic<uint64_t> m_countOut{0};
    std::atomic<uint64_t> m_acked{0};
    std::atomic<uint64_t> m_ackFailures{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_acksRead{0};
    std::atomic<uint64_t> m_resent{0};
    std::atomic<uint64_t> m_connects{0};
    std::atomic<bool> m_connected{false};
    FailureCause m_lastError;
    std::atomic<uint64_t> m_inFlightOut{0};
    AckLatency m_latency;
    std::chrono::steady_clock::time_point m_ackTime;  // reader only
};

}  // namespace EndpointLog
