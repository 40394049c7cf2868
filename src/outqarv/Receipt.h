#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FailureCause.h"

namespace EndpointLog {

class CancellableWait;

/// An entry of a chunk that made no record: its index in the chunk (from 0), its bytes (to the
/// chunk's end for one whose end is unknown) and why, a static text.
struct EntryRefusal {
    uint64_t entry;
    size_t offset;
    size_t size;
    const char* reason;
};

/// What became of the records of one batch send: how many went out whole, how many did not, and
/// of those written how many the agent acknowledged or the logger gave up (at the ack timeout or
/// by close). One object per batch, shared through std::shared_ptr by the caller and by every
/// pending record of the batch; the reader and the resender settle it by counts only.
/// Thread: any; every figure is an atomic read. Locks: none.
class Receipt {
  public:
    /// A batch whose records carry tags firstTag, firstTag + 1, ...; tracked is false for a
    /// logger without acknowledgements (then nothing is ever pending).
    Receipt(uint64_t firstTag, bool tracked) : m_firstTag(firstTag), m_tracked(tracked) {}
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;

    /// Records written whole.
    uint64_t Size() const { return m_size.load(std::memory_order_acquire); }
    /// Records of the batch that were not written, and so are not kept.
    uint64_t Unsent() const { return m_unsent.load(std::memory_order_acquire); }
    uint64_t Acked() const { return m_acked.load(std::memory_order_acquire); }
    uint64_t Dropped() const { return m_dropped.load(std::memory_order_acquire); }
    /// Written records still waiting for their acknowledgement.
    uint64_t Pending() const;
    /// Every written record is acknowledged or given up.
    bool Settled() const { return Pending() == 0; }
    /// Every record of the batch was written and acknowledged (written, without acknowledgements).
    bool Delivered() const;
    uint64_t FirstTag() const { return m_firstTag; }
    bool Tracked() const { return m_tracked; }

    /// Waits through `wait` until Settled (every record is acknowledged or given up: the
    /// logger's Close gives up what is pending, so it ends this too); returns Settled() once the
    /// wait's deadline passes. Looks every few milliseconds. A wake-up that ends the call
    /// propagates as WaitEndedException.
    bool Wait(CancellableWait& wait) const;
    /// count written records of a batch ledger were acknowledged, or given up, at once.
    void AckedSome(uint64_t count) { m_acked.fetch_add(count, std::memory_order_acq_rel); }
    void DroppedSome(uint64_t count) { m_dropped.fetch_add(count, std::memory_order_acq_rel); }

    /// The send's outcome, once: written records and unsent ones. Thread: the sending thread.
    void Written(uint64_t written, uint64_t unsent);
    /// For a batch made from a chunk: the entries refused (in chunk order) and the records that
    /// had invalid UTF-8 replaced. Thread: the sending thread, before the receipt is handed out.
    void SetChunkOutcome(std::vector<EntryRefusal> refusals, uint64_t repaired) {
        m_refusals = std::move(refusals);
        m_repaired = repaired;
    }
    const std::vector<EntryRefusal>& Refusals() const { return m_refusals; }
    uint64_t Repaired() const { return m_repaired; }

    /// A written record was acknowledged, or given up.

    /// Why records of the batch were not written, refused or given up: the latest cause, empty
    /// while nothing failed. Thread: any.
    std::string Error() const { return m_error.Get(); }
    void Failed(const std::string& cause) { m_error.Set(cause); }
    /// Failed, unless a cause is kept already (a more telling one came first).
    void FailedIfNone(const std::string& cause) { m_error.SetIfNone(cause); }

  private:
    const uint64_t m_firstTag;
    const bool m_tracked;
    std::atomic<uint64_t> m_size{0};
    std::atomic<uint64_t> m_unsent{0};
    std::atomic<uint64_t> m_acked{0};
    std::atomic<uint64_t> m_dropped{0};
    // Until Written, a record acknowledged early must not make the receipt look settled.
    std::atomic<bool> m_written{false};
    FailureCause m_error;
    // Set once before the receipt is handed out, read only after.
    std::vector<EntryRefusal> m_refusals;
    uint64_t m_repaired = 0;
};

}  // namespace EndpointLog
