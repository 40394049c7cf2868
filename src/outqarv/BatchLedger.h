#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AdaptiveMutex.h"

namespace EndpointLog {

class AckLatency;
class DeliveryCounters;
class Receipt;

/// The records of one batch send kept as one block instead of an item per record: their framed
/// messages back to back in one buffer (as they go on the wire), the first tag (a batch's tags are
/// consecutive), one state byte per record, the write time of each run and the receipt. The
/// reader settles acks by tag number with plain stores under the ledger's own lock, once per run
/// of acks; the resender resends frames from the buffer and gives up by run age. Every operation
/// returns what it settled (counts and bytes); the logger's account (CountIn) and the receipt
/// are counted once per call, the account first, as a record of the per-record path is.
///
/// Life: composed by one sending thread (Append), then shared (std::shared_ptr, through
/// LedgerIndex) with the reader and the resender until every record is final (acknowledged, given
/// up or not written); Open() is then 0 and the index lets it go with its buffer.
///
/// Thread: Append and the Frame accessors by the composing thread before the ledger is shared;
/// the frame bytes never change afterwards, so any thread may read them. Everything else from any
/// thread. Locks: m_mutex (an AdaptiveMutex) per call, for a few stores per record; no other lock
/// is taken while it is held.
class BatchLedger {
  public:
    using Clock = std::chrono::steady_clock;

    /// What one call settled. `acked` and `dropped` count records that count now (their first
    /// send went out whole), with their framed bytes; `unsent` records leave without counting
    /// (never written whole).
    struct Settled {
        uint64_t acked = 0;
        uint64_t ackedBytes = 0;
        uint64_t dropped = 0;
        uint64_t droppedBytes = 0;
        uint64_t unsent = 0;
        uint64_t unsentBytes = 0;
        uint64_t open = 0;  // Open() after the call: 0 once every record is final
    };

    /// A batch whose record i will carry tag firstTag + i. The receipt (may be null) is settled
    /// with the records: acked and dropped counts as they happen.
    BatchLedger(uint64_t firstTag, std::shared_ptr<Receipt> receipt);
    BatchLedger(const BatchLedger&) = delete;
    BatchLedger& operator=(const BatchLedger&) = delete;

    /// What the calls settle is counted in account (may be null) before the receipt. Thread:
    /// the composing thread, before the ledger is shared.
    void CountIn(std::shared_ptr<DeliveryCounters> account) { m_account = std::move(account); }
    /// Room for records more records whose sources and texts have textBytes in all, so that
    /// Append does not grow the buffer.
    void Reserve(size_t records, size_t textBytes);
    /// Frames the next record, `N\n["source",tag,schemaAndData]`, behind the others. The texts
    /// are copied once. Thread: the composing thread, before the ledger is shared.
    void Append(std::string_view source, std::string_view schemaAndData);

    uint64_t FirstTag() const { return m_firstTag; }
    /// One past the last record's tag.
    uint64_t EndTag() const { return m_firstTag + m_ends.size(); }
    size_t Size() const { return m_ends.size(); }
    bool Holds(uint64_t tag) const { return tag >= m_firstTag && tag < EndTag(); }
    /// The framed bytes of records [from, to), contiguous.
    std::string_view Frames(size_t from, size_t to) const;
    std::string_view Frame(size_t i) const { return Frames(i, i + 1); }
    /// Framed bytes of all records.
    size_t Bytes() const { return m_frames.size(); }
    /// The end offset of each record's frame in the buffer Frames views.
    const std::vector<size_t>& Ends() const { return m_ends; }
    /// The buffer's first byte; Frames(0, Size()) starts there.
    const char* Data() const { return m_frames.data(); }
    const std::shared_ptr<Receipt>& GetReceipt() const { return m_receipt; }

    /// Records [from, to) (one run) went out whole at `written`: they are pending from then, and
    /// those acknowledged while the run was being written count as acked now.
    Settled RunWritten(size_t from, size_t to, Clock::time_point written);
    /// Records [from, to) will not go out whole (a failed or ended send): they leave, and an ack
    /// that came for one of them meanwhile counts for nothing.
    Settled RunNotWritten(size_t from, size_t to);

    /// Success acks for tags[0, count) (each within Holds): a pending record is acknowledged; one
    /// whose first send is under way is marked and counts once its run is written. A tag whose
    /// record is neither (acknowledged already, given up, not written) leaves its position
    /// (positionBase + its index) in `absent`, in order, when given. With latency, each acked
    /// record's age at `now` since its run's write is recorded there (0 for one still being
    /// written).
    Settled Acknowledge(const uint64_t* tags, size_t count, std::vector<size_t>* absent = nullptr,
                        size_t positionBase = 0, AckLatency* latency = nullptr,
                        Clock::time_point now = Clock::time_point());

    /// The agent refused tag's record (a failure status): it stays pending, and a sweep with a
    /// back-off holds its resends back by its refusal count. False when the record is not
    /// waiting (settled or not written). Thread: any.
    bool Refused(uint64_t tag);

    /// What a resender's pass asks of Sweep.
    struct SweepRules {
        Clock::time_point dropUpTo;    // pending records of runs written at or before it go
        Clock::time_point resendUpTo;  // pending records of runs written at or before it resend
        // Set as the account's latest cause and the receipt's (if it has none) before drops are
        // counted in them.
        std::string dropCause;
        // Passes a record refused n times skips before its next resend; empty: no back-off.
        std::function<uint16_t(unsigned)> passesToSkip;
    };
    /// The resender's pass: gives up the pending records of runs written at or before
    /// rules.dropUpTo, and appends to `resend` the ranges [from, to) of consecutive pending
    /// records of runs written at or before rules.resendUpTo (after the drops) that are not
    /// backing off, for their frames to go out again.
    Settled Sweep(const SweepRules& rules, std::vector<std::pair<size_t, size_t>>& resend);
    /// Sweep without a back-off or a cause.
    Settled Sweep(Clock::time_point dropUpTo, Clock::time_point resendUpTo,
                  std::vector<std::pair<size_t, size_t>>& resend);
    /// Gives up every written record still pending (Close, a stopped logger).
    Settled GiveUp();

    /// Records that are not final yet: written and waiting, or not yet known written.
    uint64_t Open() const;

  private:
    // One byte per record; written under m_mutex.
    enum State : uint8_t {
        kWriting,     // first send under way
        kAckedEarly,  // acknowledged while its first send was under way
        kPending,     // written whole, waiting for its ack
        kAcked,
        kDropped,
        kUnsent,  // never written whole: not kept
    };
    struct Run {
        size_t from;
        size_t to;
        Clock::time_point written;
    };

    // Refusals of one record and the resend passes it still skips; under m_mutex.
    struct BackOff {
        unsigned refusals = 0;
        uint16_t skip = 0;
    };

    size_t FrameBytes(size_t i) const { return m_ends[i] - (i == 0 ? 0 : m_ends[i - 1]); }
    // The write time of the run holding record i (written already). Under m_mutex.
    Clock::time_point WrittenAt(size_t i, size_t& run) const;
    // Whether a pending record's resend waits this pass (its back-off); counts the pass down.
    bool HeldBack(size_t i, const SweepRules& rules);
    // Receipt and open count for what a call settled. Under m_mutex.
    void Count(Settled& settled);

    const uint64_t m_firstTag;
    const std::shared_ptr<Receipt> m_receipt;
    std::shared_ptr<DeliveryCounters> m_account;
    std::string m_frames;
    std::vector<size_t> m_ends;  // end offset of each record's frame in m_frames
    mutable AdaptiveMutex m_mutex;
    std::vector<State> m_states;  // guarded by m_mutex
    std::vector<Run> m_runs;      // guarded by m_mutex, in write order
    uint64_t m_open = 0;          // guarded by m_mutex
    // Records the agent refused, by index: refusals are rare, so a record carries no count of
    // its own. Guarded by m_mutex.
    std::unordered_map<size_t, BackOff> m_backOff;
};

}  // namespace EndpointLog
