#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CancellableWait.h"
#include "ConcurrentMap.h"
#include "DeliveryCounters.h"
#include "LedgerIndex.h"
#include "LogItem.h"

namespace EndpointLog {

class SocketClient;

/// Resends every pending item once per resend interval and drops items older than the ack
/// timeout (counted from the end of their first send; never one whose first send is under way).
/// Runs on its own worker thread (Run); Stop and GetTotalResend may be called from any thread.
/// The owner joins the thread before destroying the resender.
///
/// A resend waits for the send lock and the socket like any send, but giving up needs only the
/// cache: while a resend waits, the wait's host gives obsolete items up once per interval, so
/// the ack timeout holds while another sender is stuck on an agent that does not read.
class DataResender : private WaitHost {
  public:
    /// Throws std::invalid_argument for a zero ack timeout or a zero resend interval. Dropped
    /// items are counted in counters.
    DataResender(const std::shared_ptr<SocketClient>& client,
                 const std::shared_ptr<PendingCache>& cache, unsigned int ackTimeoutMS,
                 unsigned int resendIntervalMS,
                 std::shared_ptr<DeliveryCounters> counters = std::make_shared<DeliveryCounters>());
    /// Stops; never throws; does not wait for the thread.
    ~DataResender();
    DataResender(const DataResender&) = delete;
    DataResender& operator=(const DataResender&) = delete;

    /// Makes the wait its resends go through (it holds a descriptor), so that a started
    /// resender opens nothing later on its own thread; Run makes it when this was not called.
    /// Never throws: without it resends wait as plainly as any send. Thread: the one that starts
    /// Run, before it. Locks: the wait mutex.
    void PrepareRun();
    /// Thread: resender. Waits, passes, until stopped.
    void Run();
    /// Thread: any. Locks: the wait mutex. Ends a waiting Run at once, and a resend waiting for
    /// the send lock or the socket; a pass in progress ends at its next resend.
    void Stop();
    /// Thread: resender. Waits one interval or until stopped.
    void WaitForNextResend();
    /// Thread: resender. One pass, shielded against std::exception.
    void ResendOnce();
    /// Thread: resender. Drops obsolete items, then resends the rest; a SocketException ends it.
    void ResendData();
    /// Thread: any. Items resent successfully so far.
    uint64_t GetTotalResend() const { return m_counters->GetResent(); }
    /// A pass skips records first sent less than one resend interval ago (off by default: every
    /// pending record is resent at each pass). Thread: before Run starts.
    void SetResendOnlyStale(bool onlyStale) { m_resendOnlyStale = onlyStale; }
    /// Records the agent refused (LogItem::Refusals) wait before each resend: one interval after
    /// the first refusal, then twice as long after each further one, never longer than the ack
    /// timeout (off by default: every pass resends them). Thread: before Run starts.
    void SetBackOffRefused(bool backOff) { m_backOffRefused = backOff; }
    /// The batch ledgers are swept beside the cache: their pending records resent from their
    /// buffers, a range of consecutive ones per send, and given up by their run's age. Thread:
    /// before Run starts.
    void ShareLedgers(std::shared_ptr<LedgerIndex> ledgers) { m_ledgers = std::move(ledgers); }
    /// Resend passes an item refused `refusals` times skips before its next resend (pure).
    static uint16_t PassesToSkip(unsigned refusals, unsigned int ackTimeoutMS,
                                 unsigned int resendIntervalMS);

  private:
    bool IsObsolete(const std::shared_ptr<LogItem>& item) const;
    /// Gives up the cache's obsolete items and the ledgers' obsolete records.
    void DropObsolete();
    void DropObsoleteItems();
    /// Records [from, to) of a ledger, to go out again from its buffer.
    struct LedgerRange {
        std::shared_ptr<BatchLedger> ledger;
        size_t from;
        size_t to;
    };
    /// One sweep of every ledger: gives up its obsolete records and, with resend, returns the
    /// ranges of the others due for a resend. Sends nothing, so every ledger is swept.
    std::vector<LedgerRange> SweepLedgers(bool resend);
    /// Resends a range from its ledger's buffer. Throws SocketException.
    void ResendRange(const LedgerRange& range);
    /// The rules of a sweep now; without resend nothing is resent.
    BatchLedger::SweepRules RulesNow(bool resend) const;
    /// Counts and traces what a pass gave up.
    void NoteDropped(uint64_t dropped);
    /// Whether this pass resends item (stale enough, first send done, not backing off).
    bool ShouldResend(LogItem& item, std::chrono::steady_clock::time_point freshSince);
    // WaitHost of the resend's wait: due to look again, or stopped.
    bool InterruptPending() noexcept override;
    // Gives obsolete items up while a resend waits; ends the resend once stopped.
    bool InterruptsEndCall() noexcept override;

    std::shared_ptr<SocketClient> m_client;
    std::shared_ptr<PendingCache> m_cache;
    std::shared_ptr<LedgerIndex> m_ledgers;
    std::shared_ptr<DeliveryCounters> m_counters;
    unsigned int m_ackTimeoutMS;
    unsigned int m_resendIntervalMS;
    std::atomic<bool> m_stopFlag{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_resendOnlyStale = false;
    bool m_backOffRefused = false;
    // The wait of every resend while Run runs (its descriptor lives no longer than the thread):
    // woken by Stop; its host (this) gives up obsolete items. Set and reset by Run under m_mutex.
    std::unique_ptr<CancellableWait> m_sendWait;
    // When the host gives up obsolete items next; the resender thread's own.
    std::chrono::steady_clock::time_point m_nextDropLook;
};

}  // namespace EndpointLog
