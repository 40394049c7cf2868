#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "AdaptiveMutex.h"
#include "BatchLedger.h"

namespace EndpointLog {

/// The batch ledgers with records not yet final, ordered by first tag, so that the reader finds
/// a tag's batch by number (tags of one batch are a range; ranges never overlap) and settles a
/// run of acks with one call per batch. Keeps the count of open records over all ledgers (for
/// the pending count: only records admitted, whose room under a pending bound was taken) and lets
/// a ledger go, with its buffer, once its last record is final.
///
/// Thread: any. Locks: m_mutex (an AdaptiveMutex) for each look-up, entry and retirement, never
/// while a ledger's own lock is held; a ledger's lock is taken after it, outside it.
class LedgerIndex {
  public:
    LedgerIndex() = default;
    LedgerIndex(const LedgerIndex&) = delete;
    LedgerIndex& operator=(const LedgerIndex&) = delete;

    /// Enters a composed ledger before its first write; its records count as open once
    /// admitted. An empty ledger is not entered. Throws std::invalid_argument when its range
    /// overlaps an entered one's.
    void Add(std::shared_ptr<BatchLedger> ledger);
    /// count more records of an entered ledger count as open (a run about to be written).
    void Admit(uint64_t count) { m_open.fetch_add(count, std::memory_order_acq_rel); }
    /// The entered ledger holding tag, or null.
    std::shared_ptr<BatchLedger> Find(uint64_t tag) const;

    /// Success acks by tag number, in ack order: consecutive tags of one ledger are settled by
    /// one BatchLedger::Acknowledge. A tag that no entered ledger holds, or whose record is not
    /// waiting, leaves its position in tags in `absent` (ascending), when given. Returns the sum
    /// of what was settled (its `open` is the index's open count after the call).
    /// With latency, each acked record's age at `now` is recorded there.
    BatchLedger::Settled Acknowledge(const std::vector<uint64_t>& tags,
                                     std::vector<size_t>* absent = nullptr,
                                     AckLatency* latency = nullptr,
                                     BatchLedger::Clock::time_point now = {});
    /// Accounts for what a call on one of its ledgers settled (RunWritten, RunNotWritten, Sweep,
    /// GiveUp) and lets the ledger go when settled.open is 0. Records settled as unsent count
    /// off the open ones only when admitted: pass admitted = false for those never admitted.
    void Account(const std::shared_ptr<BatchLedger>& ledger, const BatchLedger::Settled& settled,
                 bool admitted = true);

    /// The number an ack line's tag text names, when it is a tag's canonical text (decimal
    /// digits, no sign, no leading zero, no overflow): only that text is the tag's, as the
    /// per-record cache keys tags by their text and "007" is not the key of tag 7. Thread: any.
    static bool TagNumber(std::string_view text, uint64_t& tag);

    /// The entered ledgers, in tag order (for the resender and Close).
    std::vector<std::shared_ptr<BatchLedger>> Snapshot() const;
    /// Records of all entered ledgers that are not final. Locks: none.
    uint64_t OpenRecords() const { return m_open.load(std::memory_order_acquire); }
    /// Entered ledgers.
    size_t Size() const;
    /// True when no ledger is entered. Locks: none.
    bool Empty() const { return m_entered.load(std::memory_order_acquire) == 0; }

  private:
    // The ledger at first tag `first`, if it is `ledger`, leaves the map; released by the caller
    // after the lock.
    std::shared_ptr<BatchLedger> TakeOut(const std::shared_ptr<BatchLedger>& ledger);

    mutable AdaptiveMutex m_mutex;
    std::map<uint64_t, std::shared_ptr<BatchLedger>> m_ledgers;  // by first tag; m_mutex
    std::atomic<uint64_t> m_open{0};
    std::atomic<size_t> m_entered{0};  // m_ledgers.size(), for a look without the lock
};

}  // namespace EndpointLog
