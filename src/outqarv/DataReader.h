#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ConcurrentMap.h"
#include "DeliveryCounters.h"
#include "LedgerIndex.h"
#include "LogItem.h"

namespace EndpointLog {

class SocketClient;

/// Thrown by DataReader::InterruptPoint once Stop has been called; carries nothing and is
/// deliberately not a std::exception, so only the reader's own handler catches it.
class ReaderInterruptException {};

/// Reads the agent's acknowledgement stream and settles the pending item cache: each line is a
/// tag, optionally followed by a colon and a status ("0" is success). Holds no lock of its own.
class DataReader {
  public:
    /// Copies the pointers; cache is empty when acknowledgements are disabled. Settled items and
    /// failure statuses are counted in counters. Starts no thread.
    DataReader(const std::shared_ptr<SocketClient>& client,
               const std::shared_ptr<PendingCache>& cache,
               std::shared_ptr<DeliveryCounters> counters = std::make_shared<DeliveryCounters>());
    /// Stops the reader (never throws). Does not wait: the owner joins the thread first.
    ~DataReader();
    DataReader(const DataReader&) = delete;
    DataReader& operator=(const DataReader&) = delete;

    /// Thread body: reads and processes until the client is stopped, the reader is interrupted or
    /// an unexpected std::exception ends it. Thread: reader.
    void Run();

    /// One read step; false once the client is stopped. partialData carries the unfinished line
    /// and is emptied when the bytes come from another connection than it did. Thread: reader.
    bool DoRead(std::string& partialData);

    /// Asks the reader thread to end at its next interrupt point; does not block or wake it.
    /// Thread: any, any number of times.
    void Stop();

    /// Throws ReaderInterruptException once Stop has been called. Thread: reader.
    void InterruptPoint() const;

    /// A failure status whose cause differs from the latest one is also traced as a warning
    /// (a collector's choice; the specified logger traces its error line alone). Thread: before
    /// Run starts.
    void SetWarnOnNewCause(bool warn) { m_warnOnNewCause = warn; }

    /// Acks whose tag a batch ledger of ledgers holds settle there, the others in the cache.
    /// Thread: before Run starts.
    void ShareLedgers(std::shared_ptr<LedgerIndex> ledgers) { m_ledgers = std::move(ledgers); }

    /// Reads of up to bytes (more than the specified 511) go into a buffer of the reader's own
    /// instead of the stack's 512 bytes. Thread: before Run starts.
    void SetReadBytes(size_t bytes);

    /// The number of non-empty ack lines read so far, whatever their status. Thread: any.
    uint64_t GetNumTagsRead() const;

    /// Processes every complete line of data (the previous rest followed by the new chunk) and
    /// returns the text after the last line feed, to be passed in again with the next chunk.
    /// Throws only what the cache or allocation throws. Thread: reader.
    std::string ProcessData(const std::string& data);

    /// Handles one ack line without its line feed; empty lines are traced and not counted.
    /// Thread: reader.
    void ProcessItem(const std::string& item);

    /// Success ack of tag: erases it from the cache, if there is one. Thread: reader.
    void ProcessTag(const std::string& tag);

    /// Ack of tag with a status: "0" settles it like ProcessTag(tag); any other status is traced
    /// as an error and leaves the item pending for the resender. Thread: reader.
    void ProcessTag(const std::string& tag, const std::string& status);

    /// An ack line as ClassifyAck reads it. The views point into the line.
    struct AckLine {
        enum class Kind {
            Empty,      // no text at all
            Success,    // "tag" or "tag:0"
            Failure,    // "tag:status", any status but "0"
            Malformed,  // a colon with nothing before it, or nothing after it
        };
        Kind kind;
        std::string_view tag;     // the text before the first colon, or the whole line
        std::string_view status;  // the text after the first colon; empty without one
    };

    /// The one parse of an ack line (without its line feed): split at the first colon, and
    /// "0" alone is success. Thread: any.
    static AckLine ClassifyAck(std::string_view line);

    /// Acknowledged items whose message is at most this long wait in the cache for the sending
    /// thread to free (ConcurrentMap::EraseReleasingLater): below glibc's mmap threshold (128 KiB
    /// until a larger mmapped block is freed) a block comes from the sender's arena, and a free
    /// here would contend for its lock with the sender's next malloc. Longer ones come from mmap
    /// and are freed by the reader at once, so at most 64 such blocks wait after an ack.
    static constexpr size_t kKeptItemMaxBytes = 128 * 1024;

  private:
    /// The lines of data up to lastLf: each through HandleLine at debug; otherwise success acks
    /// in batches, with the same effects and trace lines, and the other lines through HandleLine.
    void ProcessLines(const std::string& data, size_t lastLf);
    /// ClassifyAck of a line with a colon, given the text before and after the first one.
    static AckLine ClassifySplit(std::string_view tag, std::string_view status);
    /// ProcessItem of a line ClassifyAck has read: its scope and debug lines, then its effect.
    void HandleLine(std::string_view line, const AckLine& ack);
    /// The effect of a classified, non-empty ack: settle, report a failure status or warn.
    void Apply(const AckLine& ack);
    /// Settles the collected tags under one lock of the cache, then warns of those not pending,
    /// in order, and empties the batch.
    void SettleBatch();
    /// Settles the batch's tags that a ledger holds, and leaves the others in m_cacheTags, in
    /// order.
    void SettleInLedgers(std::chrono::steady_clock::time_point now);
    void SettleTag(std::string_view tag);
    /// Counts an item an ack took out of the cache and tells whether it may wait for reuse;
    /// runs under the cache's lock.
    bool Settled(const std::shared_ptr<LogItem>& item);
    void ForgetOtherConnection(uint64_t connectionId, std::string& partialData);
    /// A failure status marks its record (LogItem::Refused, for a resender's back-off) and keeps
    /// its cause in the record's receipt and the account.
    void NoteRefusal(const AckLine& ack);
    /// NoteRefusal of a tag a batch ledger may hold.
    void NoteLedgerRefusal(std::string_view tag, const std::string& cause);

    std::shared_ptr<SocketClient> m_client;
    std::shared_ptr<PendingCache> m_cache;
    std::shared_ptr<LedgerIndex> m_ledgers;
    std::shared_ptr<DeliveryCounters> m_counters;
    std::atomic<bool> m_interrupted{false};
    bool m_warnOnNewCause = false;
    // Whether the last read filled the read buffer, so the next one skips the poll; reader
    // thread only.
    bool m_lastReadFull = false;
    // The buffer of reads larger than the stack's (SetReadBytes): its size less one, for the
    // terminating zero. Empty: the stack's.
    std::vector<char> m_readBuffer;
    // The connection partialData came from; reader thread only.
    uint64_t m_connectionId = 0;
    // Success tags of the chunk being processed, views into its text; reader thread only.
    std::vector<std::string_view> m_settleBatch;
    // Positions in m_settleBatch of the tags that were not pending; reader thread only.
    std::vector<size_t> m_absentTags;
    // The batch's tags as numbers for the ledgers, their positions in it, the positions (in
    // m_tagNumbers) of those no ledger held, and what is left for the cache; reader thread only.
    std::vector<uint64_t> m_tagNumbers;
    std::vector<size_t> m_numberPositions;
    std::vector<size_t> m_ledgerAbsent;
    std::vector<std::string_view> m_cacheTags;
};

}  // namespace EndpointLog
