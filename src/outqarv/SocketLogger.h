#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CancellableWait.h"
#include "LogItem.h"
#include "LogRoute.h"
#include "LoggerOptions.h"
#include "Receipt.h"

namespace EndpointLog {

class BatchLedger;
class LoggerParts;

/// Thrown by the waiting calls of a closed logger. Thread: any.
class LoggerClosedException : public std::runtime_error {
  public:
    LoggerClosedException() : std::runtime_error("closed logger") {}
};

/// The object the host drives, one per agent endpoint: its settings plus one set of working
/// parts (LoggerParts) per process. It frames records, sends them, keeps them pending until
/// acknowledged (when ackTimeoutMS is non-zero), and its parts' threads start on the first send.
/// Thread: every member from any host thread; the destructor after every call has returned.
/// Locks: none of its own; the parts lock themselves.
///
/// Fork: a logger copied into a forked child leaves the inherited parts alone (their threads
/// exist only in the parent, which keeps the connection and the pending records) and builds
/// fresh parts on the child's first send; until then its counters read 0 there.
class SocketLogger {
  public:
    /// A snapshot of the delivery account. Each figure is read on its own, so the identity
    /// sent == acked + dropped + pending holds only once traffic has stopped and every record is
    /// settled or dropped.
    struct Stats {
        uint64_t sent = 0;          // first sends that succeeded
        uint64_t sendFailures = 0;  // SendDjson calls that returned false
        uint64_t resent = 0;        // GetTotalResend()
        uint64_t acksRead = 0;      // GetNumTagsRead()
        uint64_t acked = 0;         // pending records settled by a success ack
        uint64_t ackFailures = 0;   // ack lines with a failure status
        uint64_t dropped = 0;       // pending records given up (ack timeout or close)
        uint64_t pending = 0;       // records waiting for their ack now
        uint64_t pendingBytes = 0;  // framed message lengths of the pending records
        uint64_t connects = 0;      // connections opened
        bool connected = false;     // a connection is open now
        uint64_t overflows = 0;     // sends refused because the pending bytes bound was reached
        uint64_t inFlight = 0;      // cached records whose first send is under way (not pending)
        double ackLatencyP50 = -1;  // seconds from a record's Touch to its success ack; < 0: none
        double ackLatencyP99 = -1;
        uint64_t logLinesDropped = 0;  // diagnostic lines for the route the full queue refused
    };

    /// One record of a batch: views that must stay valid for the call.
    using Record = std::pair<std::string_view, std::string_view>;

    /// The specified constructor: the specified back-off, resend passes and unbounded cache.
    /// Opens nothing and starts no thread. Throws std::invalid_argument for a bad socket path, a
    /// zero connRetryTimeoutMS, or a zero resendIntervalMS with a non-zero ackTimeoutMS.
    SocketLogger(const std::string& socketFile, unsigned int ackTimeoutMS,
                 unsigned int resendIntervalMS, unsigned int connRetryTimeoutMS = 60000);
    /// A logger with every behaviour chosen; throws as above.
    explicit SocketLogger(const LoggerOptions& options);
    /// Stops the parts and joins their threads (unless inherited by a forked child). Never
    /// throws.
    ~SocketLogger();
    SocketLogger(const SocketLogger&) = delete;
    SocketLogger& operator=(const SocketLogger&) = delete;

    /// True when the record was handed to the socket. Never throws; failures are traced. A
    /// source that SourceRefusal refuses is traced and gives false before a tag is taken. Waits
    /// through `wait`: a wake-up its host does not let pass, or its deadline, ends any wait of
    /// the send; the record is then kept only if it was written whole. Never waits for room
    /// under a pending bytes bound when `wait` is CancellableWait::Never().
    bool SendDjson(const std::string& source, const std::string& schemaAndData,
                   CancellableWait& wait = CancellableWait::Never());
    /// SendDjson for texts the caller owns elsewhere: they are read only during the call and
    /// copied once, into the message.
    bool SendDjsonView(std::string_view source, std::string_view schemaAndData,
                       CancellableWait& wait = CancellableWait::Never());
    /// SendDjson for a record composed already (by DjsonLogItem::Make from non-empty texts
    /// that SourceRefusal accepts), so that the send reads no memory of the caller's: the scope
    /// trace, the trace lines and the counts are SendDjson's.
    bool SendComposed(std::shared_ptr<LogItem> item, CancellableWait& wait);

    /// Sends records under consecutive tags, framed and counted as SendDjson does each, kept in
    /// one batch ledger (their frames in one buffer, a state byte each) rather than an item each
    /// in the cache, in as few send calls as the socket allows and under one hold of the send
    /// lock per run (one run unless a pending bytes bound splits the batch). Returns the
    /// batch's receipt: records written whole stay pending and belong to it; the others are
    /// counted as unsent (a failed connection, the deadline, no room under the pending bytes
    /// bound, a close meanwhile). Throws std::invalid_argument, before a tag is taken, for an
    /// empty source or text or a source that SourceRefusal refuses; LoggerClosedException on a
    /// closed logger; WaitEndedException when a wake-up ended the call (the receipt is settled
    /// as above first).
    std::shared_ptr<Receipt> SendBatch(const std::vector<Record>& records, CancellableWait& wait);
    /// A ledger for a batch of `records` records under consecutive tags taken now, with its
    /// receipt (BatchLedger::GetReceipt); the caller appends every record and sends it with
    /// SendLedger. Thread: any; the ledger is the caller's until sent.
    std::shared_ptr<BatchLedger> NewBatch(size_t records) const;
    /// SendBatch for a ledger composed already (NewBatch, then each record appended from
    /// non-empty texts whose source SourceRefusal accepts), so that the send reads no memory of
    /// the caller's. The ledger's receipt is settled as SendBatch settles it, also when the call
    /// throws. Throws LoggerClosedException on a closed logger.
    void SendLedger(const std::shared_ptr<BatchLedger>& ledger, CancellableWait& wait);

    /// Refuses new sends at once, waits through `wait` (its deadline) until nothing is pending,
    /// then stops the connection (failing every send in progress), stops and joins the workers
    /// and gives up what is still pending (counted as dropped). Returns the number given up; a
    /// later call returns 0 at once. In a forked child it closes only the child's own state.
    /// A WaitEndedException from `wait` (woken) propagates and leaves the logger open.
    uint64_t Close(CancellableWait& wait);
    bool IsClosed() const { return m_closeState.load(std::memory_order_acquire) != kOpen; }
    /// Asks the parts to stop without waiting for anything (no lock a connect cycle holds, no
    /// join): the destructor then finishes quickly. Sends after it fail. Thread: any.
    void RequestStop();
    /// True once nothing is pending (every record acknowledged); false when the wait's deadline
    /// passes first or Close gives records up. Waits through
    /// `wait`; a wake-up that ends the call propagates as WaitEndedException.
    bool Flush(CancellableWait& wait);
    /// Why `source` must not be sent, or "" when it may. A double quote or a backslash could
    /// end or escape the quoted source and so rewrite the tag a reader of the body sees; the
    /// text names the first such byte's offset, never the source itself. Every sending path
    /// checks this before it takes a tag. Thread: any. Locks: none.
    static std::string SourceRefusal(std::string_view source);

    uint64_t GetNumTagsRead() const;
    /// First sends that succeeded plus resends.
    uint64_t GetTotalSend() const;
    uint64_t GetTotalResend() const;
    uint64_t GetNumItemsInCache() const;
    /// Pending records given up after the ack timeout or by Close.
    uint64_t GetTotalDropped() const;
    /// Thread: any. Locks: none; never waits behind a send or a connect.
    Stats GetStats() const;
    /// The cause of the latest failure (a send, an agent's failure status, a drop at the ack
    /// timeout), "" while nothing failed. Thread: any. Locks: the cause's own leaf lock only.
    std::string GetLastError() const;
    const LoggerOptions& Options() const { return m_options; }
    /// Where this logger's diagnostic lines go besides the trace file: those written by its
    /// worker threads and by host threads during a call into it. Thread: any.
    LogRoute& Route() const { return *m_route; }

    /// Starts the workers on first use, caches (with acks) and sends the item, waiting through
    /// `wait`. Throws on failure, after taking the item back out of the cache.
    void SendData(std::shared_ptr<LogItem> item, CancellableWait& wait = CancellableWait::Never());

  private:
    bool TrySendDjson(std::string_view source, std::string_view schemaAndData,
                      CancellableWait& wait);
    /// Keeps the cause of a failed send in the account and in receipt (if any) and, for a
    /// collector, traces it as a warning; returns the cause's text.
    std::string NoteFailure(const std::exception& e, Receipt* receipt) noexcept;
    /// SendData with SendDjson's trace lines for its failures; false after a failure.
    bool SendItemTraced(std::shared_ptr<LogItem> item, CancellableWait& wait);
    void CacheItem(LoggerParts& parts, const std::string& tag, std::shared_ptr<LogItem> item,
                   CancellableWait& wait);
    /// Counts bytes (one record) into the pending account, waiting through `wait` for room under
    /// the pending bytes bound; throws std::runtime_error (counted as an overflow) when no room
    /// comes, at once for a wait that never ends or a record larger than the bound.
    void ReserveRoom(LoggerParts& parts, uint64_t bytes, CancellableWait& wait);
    /// ReserveRoom for a batch of count records of bytes in all.
    void ReserveRoomFor(LoggerParts& parts, uint64_t bytes, uint64_t count, CancellableWait& wait);
    /// The end of the run of records from next that fits under the pending bytes bound (all of
    /// them without a bound or a cache); next when record next alone is larger.
    size_t RunEnd(const BatchLedger& ledger, size_t next, bool cached) const;
    /// Writes records [from, to) under one hold of the send lock; `written` grows by the records
    /// written whole, also when it throws.
    void SendLedgerRun(LoggerParts& parts, const std::shared_ptr<BatchLedger>& ledger, size_t from,
                       size_t to, CancellableWait& wait, size_t& written);
    /// The count records from `from` were written whole: their ages start now, and they count
    /// as sent (and become resendable) before the rest of the batch goes out.
    void LedgerRunWritten(LoggerParts& parts, const std::shared_ptr<BatchLedger>& ledger,
                          size_t from, size_t count);
    /// Settles a batch's records after the first `written` as unsent (those of them admitted,
    /// counted into the pending account, leave it again) and the receipt's sizes.
    void SettleLedger(LoggerParts& parts, const std::shared_ptr<BatchLedger>& ledger,
                      size_t admitted, size_t written);
    /// The parts of the calling process, built on a forked child's first use. Throws
    /// LoggerClosedException once closed.
    LoggerParts& PartsForSend();
    /// True when the parts belong to the calling process (it is not a fork that has not sent).
    bool OwnsParts() const;
    /// In a forked child, on first use: replaces the inherited parts. Thread: any; the first
    /// caller builds, the others wait for it.
    void AdoptAfterFork(uint64_t generation);
    /// Gives up whatever is still pending after the parts stopped (counted as dropped); returns
    /// how many.
    uint64_t GiveUpPending();

    const LoggerOptions m_options;
    // Before the parts: their threads post through it until they are joined.
    const std::shared_ptr<LogRoute> m_route;
    std::unique_ptr<LoggerParts> m_parts;
    // The fork generation whose process owns the parts, and the one whose adoption has begun.
    std::atomic<uint64_t> m_partsGeneration;
    std::atomic<uint64_t> m_claimedGeneration;
    // kOpen; kClosing (refusing sends, waiting for nothing pending); kStopping (stopping the
    // parts, giving up what is left); kClosed, or kClosedPending when records were still
    // pending as the parts stopped.
    static constexpr uint8_t kOpen = 0;
    static constexpr uint8_t kClosing = 1;
    static constexpr uint8_t kStopping = 2;
    static constexpr uint8_t kClosed = 3;
    static constexpr uint8_t kClosedPending = 4;
    std::atomic<uint8_t> m_closeState{kOpen};
};

}  // namespace EndpointLog
