#include "SocketLogger.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "BatchLedger.h"
#include "DataReader.h"
#include "DataResender.h"
#include "DjsonLogItem.h"
#include "FailureCause.h"
#include "ForkGeneration.h"
#include "LogSinkScope.h"
#include "LoggerParts.h"
#include "SocketClient.h"
#include "SocketException.h"
#include "Trace.h"

namespace EndpointLog {

namespace {

// How often a wait for room, for nothing pending or for a receipt looks again: these waits are
// rare and short, and polling spares the reader a notification per acknowledgement.
constexpr int kSettlePollMS = 5;

const char* const kOverflowText = "pending bytes bound reached";

}  // namespace

SocketLogger::SocketLogger(const std::string& socketFile, unsigned int ackTimeoutMS,
                           unsigned int resendIntervalMS, unsigned int connRetryTimeoutMS)
    : SocketLogger(LoggerOptions{socketFile, ackTimeoutMS, resendIntervalMS, connRetryTimeoutMS}) {}

SocketLogger::SocketLogger(const LoggerOptions& options)
    : m_options(options),
      m_route(std::make_shared<LogRoute>()),
      m_parts(std::make_unique<LoggerParts>(m_options, m_route)),
      m_partsGeneration(ForkGeneration::Current()),
      m_claimedGeneration(m_partsGeneration.load()) {}

SocketLogger::~SocketLogger() {
    if (!OwnsParts()) {
        // Inherited by a forked child that never sent: the parts and their threads are the
        // parent's.
        LoggerParts::Abandon(std::move(m_parts));
        return;
    }
    const LogSinkScope scope(*m_route, LogSinkScope::IfAttached{});
    try {
        ADD_SCOPE_TRACE(TraceLevel::Info);
        m_parts->Stop();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "unexpected exception: " << e.what());
    } catch (...) {
    }
    try {
        // What is still pending can never be acknowledged now: counted as given up, so that
        // receipts held elsewhere settle.
        GiveUpPending();
    } catch (...) {
    }
    m_parts.reset();
}

bool SocketLogger::OwnsParts() const {
    return m_partsGeneration.load(std::memory_order_acquire) == ForkGeneration::Current();
}

void SocketLogger::AdoptAfterFork(uint64_t generation) {
    for (;;) {
        if (m_partsGeneration.load(std::memory_order_acquire) == generation) {
            return;
        }
        uint64_t claimed = m_claimedGeneration.load();
        if (claimed != generation &&
            m_claimedGeneration.compare_exchange_strong(claimed, generation)) {
            try {
                auto fresh = std::make_unique<LoggerParts>(m_options, m_route);
                LoggerParts::Abandon(std::exchange(m_parts, std::move(fresh)));
            } catch (...) {
                m_claimedGeneration.store(claimed);  // the next call tries again
                throw;
            }
            m_partsGeneration.store(generation, std::memory_order_release);
            return;
        }
        std::this_thread::yield();
    }
}

LoggerParts& SocketLogger::PartsForSend() {
    if (IsClosed()) {
        throw LoggerClosedException();
    }
    const uint64_t generation = ForkGeneration::Current();
    if (m_partsGeneration.load(std::memory_order_acquire) != generation) {
        AdoptAfterFork(generation);
    }
    return *m_parts;
}

bool SocketLogger::SendDjson(const std::string& source, const std::string& schemaAndData,
                             CancellableWait& wait) {
    return SendDjsonView(source, schemaAndData, wait);
}

bool SocketLogger::SendDjsonView(std::string_view source, std::string_view schemaAndData,
                                 CancellableWait& wait) {
    const LogSinkScope scope(*m_route, LogSinkScope::IfAttached{});
    // The trace shows the call the host made, whichever of the two it was.
    ADD_SCOPE_TRACE_AS(TraceLevel::Debug, "SendDjson");
    if (TrySendDjson(source, schemaAndData, wait)) {
        return true;
    }
    // A forked child counts from its own parts on; a refusal before its first send is not its.
    // A closed logger's figures are final.
    if (OwnsParts() && !IsClosed()) {
        m_parts->Account().SendFailed(1);
    }
    return false;
}

bool SocketLogger::SendComposed(std::shared_ptr<LogItem> item, CancellableWait& wait) {
    const LogSinkScope scope(*m_route, LogSinkScope::IfAttached{});
    ADD_SCOPE_TRACE_AS(TraceLevel::Debug, "SendDjson");
    if (SendItemTraced(std::move(item), wait)) {
        return true;
    }
    if (OwnsParts() && !IsClosed()) {
        m_parts->Account().SendFailed(1);
    }
    return false;
}

bool SocketLogger::TrySendDjson(std::string_view source, std::string_view schemaAndData,
                                CancellableWait& wait) {
    if (source.empty()) {
        ADD_TRACE(TraceLevel::Error, "SendDjson: unexpected empty source name.");
        return false;
    }
    if (schemaAndData.empty()) {
        ADD_TRACE(TraceLevel::Error, "SendDjson: unexpected empty schemaAndData string.");
        return false;
    }
    const std::string refusal = SourceRefusal(source);
    if (!refusal.empty()) {
        ADD_TRACE(TraceLevel::Error, "SendDjson: " << refusal);
        return false;
    }
    if (IsClosed()) {
        ADD_TRACE(TraceLevel::Error, "SendDjson: closed logger.");
        return false;
    }
    std::shared_ptr<LogItem> item;
    try {
        // One allocation holds the item and its message, composed from the caller's texts.
        item = DjsonLogItem::Make(source, schemaAndData);
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "SendDjson exception: " << e.what());
        return false;
    }
    return SendItemTraced(std::move(item), wait);
}

bool SocketLogger::SendItemTraced(std::shared_ptr<LogItem> item, CancellableWait& wait) {
    try {
        SendData(std::move(item), wait);
        return true;
    } catch (const LoggerClosedException&) {
        ADD_TRACE(TraceLevel::Error, "SendDjson: closed logger.");
    } catch (const SocketException& e) {
        ADD_TRACE(TraceLevel::Error, "SendDjson SocketException: " << e.what());
        NoteFailure(e, nullptr);
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "SendDjson exception: " << e.what());
        NoteFailure(e, nullptr);
    } catch (...) {
        ADD_TRACE(TraceLevel::Error, "SendDjson hit unknown exception");
    }
    return false;
}

std::string SocketLogger::NoteFailure(const std::exception& e, Receipt* receipt) noexcept {
    try {
        std::string cause = FailureCause::Of(e);
        if (receipt != nullptr) {
            receipt->Failed(cause);
        }
        if (OwnsParts()) {
            m_parts->Account().Failed(cause);
        }
        if (m_options.failFastConnect) {
            ADD_TRACE(TraceLevel::Warn, "send failed: " << cause);
        }
        return cause;
    } catch (...) {
        return std::string();
    }
}

std::string SocketLogger::SourceRefusal(std::string_view source) {
    // A plain scan: find_first_of calls memchr once per byte of the source.
    size_t pos = 0;
    while (pos < source.size() && source[pos] != '"' && source[pos] != '\\') {
        ++pos;
    }
    if (pos == source.size()) {
        return std::string();
    }
    const char* what = source[pos] == '"' ? "double quote" : "backslash";
    return std::string("source name refused: ") + what + " at byte offset " + std::to_string(pos) +
           ".";
}

void SocketLogger::SendData(std::shared_ptr<LogItem> item, CancellableWait& wait) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (!item) {
        throw std::invalid_argument("SendData(): unexpected NULL in input parameter.");
    }
    LoggerParts& parts = PartsForSend();
    parts.EnsureStarted();
    DeliveryCounters& account = parts.Account();
    if (parts.Cache() == nullptr) {
        const char* data = item->GetData();
        parts.Client().Send(data, item->GetDataLength(), wait);
        account.FirstSent(1);
        return;
    }
    const std::string tag = item->GetTag();
    // Our own reference keeps the item alive through the send even if an ack erases it
    // meanwhile; it is the one the cache holds, without a second locked lookup.
    const std::shared_ptr<LogItem> cached = item;
    CacheItem(parts, tag, std::move(item), wait);
    try {
        const char* data = cached->GetData();
        parts.Client().Send(data, cached->GetDataLength(), wait);
        // The ack timeout counts from the write: a send that waited for the socket must not eat
        // the agent's time to answer.
        cached->Touch();
        account.FirstSendDone(*cached);
    } catch (...) {
        const std::vector<std::shared_ptr<LogItem>> erased = parts.Cache()->Extract({tag});
        const size_t nErased = erased.size();
        account.Uncached(nErased != 0 ? DeliveryCounters::BytesOf(erased.front()) : 0, nErased);
        account.FirstSendEnded(1);
        ADD_TRACE(TraceLevel::Trace,
                  "Send() failed on msgid='" << tag << "'; Try to erase. nErased=" << nErased);
        throw;
    }
    account.FirstSent(1);
}

void SocketLogger::ReserveRoom(LoggerParts& parts, uint64_t bytes, CancellableWait& wait) {
    DeliveryCounters& account = parts.Account();
    const uint64_t bound = m_options.maxPendingBytes;
    if (bound == 0) {
        account.Cached(bytes, 1);
        return;
    }
    // A record the bound can never hold, and a caller that must not wait, are refused at once.
    const bool mayWait = &wait != &CancellableWait::Never() && bytes <= bound;
    while (!account.TryCache(bytes, bound)) {
        if (!mayWait) {
            account.Overflowed();
            throw std::runtime_error(kOverflowText);
        }
        if (IsClosed()) {
            throw LoggerClosedException();
        }
        try {
            wait.Sleep(kSettlePollMS);
        } catch (const WaitEndedException&) {
            if (!wait.Expired()) {
                throw;  // woken for good: the caller's interrupt
            }
            account.Overflowed();
            throw std::runtime_error(kOverflowText);
        }
    }
}

void SocketLogger::CacheItem(LoggerParts& parts, const std::string& tag,
                             std::shared_ptr<LogItem> item, CancellableWait& wait) {
    // Composed before it is cached, so its length is fixed while the pending bytes count it, and
    // counted before, so an ack or a drop never takes it off the count before it is on.
    const size_t bytes = item->GetDataLength();
    ReserveRoom(parts, bytes, wait);
    DeliveryCounters& account = parts.Account();
    std::shared_ptr<LogItem> replaced;
    try {
        replaced = parts.Cache()->Add(tag, std::move(item));
    } catch (...) {
        account.Uncached(bytes, 1);
        account.FirstSendEnded(1);
        throw;
    }
    if (replaced) {
        account.Uncached(DeliveryCounters::BytesOf(replaced), 1);
    }
}

std::shared_ptr<Receipt> SocketLogger::SendBatch(const std::vector<Record>& records,
                                                 CancellableWait& wait) {
    size_t bytes = 0;
    for (const Record& record : records) {
        if (record.first.empty() || record.second.empty()) {
            throw std::invalid_argument("SendBatch(): unexpected empty source or text.");
        }
        const std::string refusal = SourceRefusal(record.first);
        if (!refusal.empty()) {
            throw std::invalid_argument(refusal);
        }
        bytes += record.first.size() + record.second.size();
    }
    if (IsClosed()) {
        throw LoggerClosedException();
    }
    const std::shared_ptr<BatchLedger> ledger = NewBatch(records.size());
    ledger->Reserve(records.size(), bytes);
    for (const Record& record : records) {
        ledger->Append(record.first, record.second);
    }
    SendLedger(ledger, wait);
    return ledger->GetReceipt();
}

std::shared_ptr<BatchLedger> SocketLogger::NewBatch(size_t records) const {
    const uint64_t first = records == 0 ? 0 : LogItem::NextTags(records);
    return std::make_shared<BatchLedger>(
        first, std::make_shared<Receipt>(first, m_options.ackTimeoutMS != 0));
}

void SocketLogger::SendLedger(const std::shared_ptr<BatchLedger>& ledger, CancellableWait& wait) {
    const LogSinkScope scope(*m_route, LogSinkScope::IfAttached{});
    ADD_SCOPE_TRACE_AS(TraceLevel::Debug, "SendBatch");
    Receipt& receipt = *ledger->GetReceipt();
    const size_t count = ledger->Size();
    if (count == 0) {
        receipt.Written(0, 0);
        return;
    }
    LoggerParts& parts = PartsForSend();
    parts.EnsureStarted();
    LedgerIndex* index = parts.Ledgers();
    if (index != nullptr) {
        ledger->CountIn(parts.SharedAccount());
        index->Add(ledger);  // before the first write: its acks may come back during it
    }
    size_t admitted = 0;  // records whose room was taken
    size_t written = 0;
    try {
        // One run when nothing bounds the pending bytes; else runs that each fit under the
        // bound, each waiting for room as one record would.
        while (written < count) {
            const size_t end = RunEnd(*ledger, written, index != nullptr);
            if (end == written) {
                parts.Account().Overflowed();
                throw std::runtime_error(kOverflowText);  // a record larger than the bound
            }
            if (index != nullptr) {
                const std::string_view frames = ledger->Frames(written, end);
                ReserveRoomFor(parts, frames.size(), end - written, wait);
                index->Admit(end - written);
            }
            admitted = end;
            const size_t before = written;
            SendLedgerRun(parts, ledger, written, end, wait, written);
            if (written - before < end - before) {
                break;
            }
        }
    } catch (const std::exception& e) {
        SettleLedger(parts, ledger, admitted, written);
        // Kept before the trace line, which the trace level may leave out.
        const std::string cause = NoteFailure(e, &receipt);
        ADD_TRACE(TraceLevel::Error,
                  "SendBatch: " << written << " of " << count
                                << " records written, the rest not kept: " << cause);
        // Only an interrupt leaves the call; every other failure is in the receipt.
        if (dynamic_cast<const WaitEndedException*>(&e) != nullptr && wait.Woken()) {
            throw;
        }
        return;
    }
    SettleLedger(parts, ledger, admitted, written);
}

size_t SocketLogger::RunEnd(const BatchLedger& ledger, size_t next, bool cached) const {
    const uint64_t bound = m_options.maxPendingBytes;
    if (!cached || bound == 0) {
        return ledger.Size();
    }
    const std::vector<size_t>& ends = ledger.Ends();
    const size_t base = next == 0 ? 0 : ends[next - 1];
    // The frames' ends ascend: the run is the records whose end lies within bound of its start.
    const auto it = std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(next), ends.end(),
                                     base + bound);
    return static_cast<size_t>(it - ends.begin());
}

void SocketLogger::SendLedgerRun(LoggerParts& parts, const std::shared_ptr<BatchLedger>& ledger,
                                 size_t from, size_t to, CancellableWait& wait, size_t& written) {
    const size_t base = from == 0 ? 0 : ledger->Ends()[from - 1];
    size_t sent = 0;
    try {
        parts.Client().SendAll(ledger->Data() + base, ledger->Ends().data() + from, to - from, base,
                               wait, sent);
    } catch (...) {
        LedgerRunWritten(parts, ledger, from, sent);
        written += sent;
        throw;
    }
    LedgerRunWritten(parts, ledger, from, sent);
    written += sent;
}

void SocketLogger::LedgerRunWritten(LoggerParts& parts, const std::shared_ptr<BatchLedger>& ledger,
                                    size_t from, size_t count) {
    DeliveryCounters& account = parts.Account();
    account.FirstSent(count);
    LedgerIndex* index = parts.Ledgers();
    if (index == nullptr || count == 0) {
        return;
    }
    // One clock read for the run: their ages start together, when the run's send returned.
    const BatchLedger::Settled settled =
        ledger->RunWritten(from, from + count, std::chrono::steady_clock::now());
    account.FirstSendEnded(count);
    index->Account(ledger, settled);
}

void SocketLogger::SettleLedger(LoggerParts& parts, const std::shared_ptr<BatchLedger>& ledger,
                                size_t admitted, size_t written) {
    DeliveryCounters& account = parts.Account();
    const size_t count = ledger->Size();
    if (LedgerIndex* index = parts.Ledgers()) {
        if (admitted > written) {
            // Counted in, never written whole: out again without counting as sent.
            const BatchLedger::Settled unsent = ledger->RunNotWritten(written, admitted);
            account.Uncached(unsent.unsentBytes, unsent.unsent);
            account.FirstSendEnded(admitted - written);
            index->Account(ledger, unsent);
        }
        if (count > admitted) {
            // Never counted in (no room came, or an earlier run failed).
            index->Account(ledger, ledger->RunNotWritten(admitted, count), false);
        }
    }
    account.SendFailed(count - written);
    ledger->GetReceipt()->Written(written, count - written);
}

void SocketLogger::ReserveRoomFor(LoggerParts& parts, uint64_t bytes, uint64_t count,
                                  CancellableWait& wait) {
    ReserveRoom(parts, bytes, wait);
    // ReserveRoom counted one record; the batch is count of them.
    parts.Account().Cached(0, count - 1);
}

bool SocketLogger::Flush(CancellableWait& wait) {
    if (!OwnsParts()) {
        return true;  // a forked child that has not sent has nothing of its own pending
    }
    LoggerParts* parts = m_parts.get();
    if (parts->Cache() == nullptr) {
        return true;
    }
    // Emptiness is read before the close state: Close enters kStopping before it stops the
    // connection, so a cache seen empty while the state was below that was emptied by
    // acknowledgements. Once Close stops, the flush is over: true only if nothing was pending.
    const auto settled = [this, parts](bool& flushed) {
        const bool empty = parts->Unsettled() == 0;
        uint8_t state = m_closeState.load(std::memory_order_acquire);
        if (state < kStopping) {
            flushed = empty;
            return empty;
        }
        while (state < kClosed) {  // Close is stopping the parts: a moment
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state = m_closeState.load(std::memory_order_acquire);
        }
        flushed = state == kClosed;  // close found nothing pending
        return true;
    };
    bool flushed = false;
    wait.PollUntil([&settled, &flushed] { return settled(flushed); }, kSettlePollMS);
    return flushed;
}

uint64_t SocketLogger::Close(CancellableWait& wait) {
    // The first call closes; a later or concurrent one returns at once.
    uint8_t open = kOpen;
    if (!m_closeState.compare_exchange_strong(open, kClosing, std::memory_order_acq_rel)) {
        return 0;
    }
    if (!OwnsParts()) {
        m_closeState.store(kClosed, std::memory_order_release);
        return 0;  // the inherited parts are the parent's
    }
    const LogSinkScope scope(*m_route, LogSinkScope::IfAttached{});
    LoggerParts* parts = m_parts.get();
    const bool cached = parts->Cache() != nullptr;
    std::exception_ptr interrupted;
    if (cached) {
        try {
            wait.PollUntil([parts] { return parts->Unsettled() == 0; }, kSettlePollMS);
        } catch (...) {
            // Closed all the same: an interrupt must not leave a half-closed logger.
            interrupted = std::current_exception();
        }
    }
    const bool leftPending = parts->Unsettled() != 0;
    m_closeState.store(kStopping, std::memory_order_release);
    try {
        m_parts->Stop();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "unexpected exception: " << e.what());
    }
    const uint64_t gaveUp = GiveUpPending();
    m_closeState.store(leftPending ? kClosedPending : kClosed, std::memory_order_release);
    if (interrupted) {
        std::rethrow_exception(interrupted);
    }
    return gaveUp;
}

void SocketLogger::RequestStop() {
    if (OwnsParts()) {
        m_parts->RequestStop();
    }
}

uint64_t SocketLogger::GiveUpPending() {
    PendingCache* cache = m_parts->Cache();
    if (cache == nullptr) {
        return 0;
    }
    const std::vector<std::string> keys =
        cache->FilterKeys([](const std::shared_ptr<LogItem>&) { return true; });
    const std::vector<std::shared_ptr<LogItem>> given = cache->Extract(keys);
    // A record whose first send is still failing on the stopped connection counts as a send
    // failure, not as given up: its sender settles it.
    uint64_t dropped = given.empty() ? 0 : m_parts->Account().Dropped(given);
    LedgerIndex& ledgers = *m_parts->Ledgers();
    for (const std::shared_ptr<BatchLedger>& ledger : ledgers.Snapshot()) {
        const BatchLedger::Settled settled = ledger->GiveUp();
        ledgers.Account(ledger, settled);
        dropped += settled.dropped;
    }
    if (given.empty() && dropped == 0) {
        return 0;
    }
    ADD_TRACE(TraceLevel::Warn,
              "SocketLogger closed with " << dropped << " records unacknowledged.");
    return dropped;
}

// In a forked child that has not sent yet the counters read 0: the inherited figures are the
// parent's, and the inherited cache's lock may be held by a thread that is not there.

uint64_t SocketLogger::GetNumTagsRead() const {
    return OwnsParts() ? m_parts->Reader().GetNumTagsRead() : 0;
}

uint64_t SocketLogger::GetTotalSend() const {
    return OwnsParts() ? m_parts->Account().GetSent() + GetTotalResend() : 0;
}

uint64_t SocketLogger::GetTotalResend() const {
    return OwnsParts() && m_parts->Resender() != nullptr ? m_parts->Resender()->GetTotalResend()
                                                         : 0;
}

uint64_t SocketLogger::GetNumItemsInCache() const { return OwnsParts() ? m_parts->Unsettled() : 0; }

uint64_t SocketLogger::GetTotalDropped() const {
    return OwnsParts() ? m_parts->Account().GetDropped() : 0;
}

SocketLogger::Stats SocketLogger::GetStats() const {
    Stats stats;
    if (!OwnsParts()) {
        return stats;
    }
    // One read of one object: the delivery account.
    const DeliveryCounters& account = m_parts->Account();
    stats.sent = account.GetSent();
    stats.sendFailures = account.GetSendFailures();
    stats.resent = account.GetResent();
    stats.acksRead = account.GetAcksRead();
    stats.acked = account.GetAcked();
    stats.ackFailures = account.GetAckFailures();
    stats.dropped = account.GetDropped();
    stats.pending = account.GetPending();
    stats.pendingBytes = account.GetPendingBytes();
    stats.overflows = account.GetOverflows();
    stats.connects = account.GetConnects();
    stats.connected = account.IsConnected();
    // Records in flight are in the cache too; counted apart, they are no part of pending.
    stats.inFlight = account.GetInFlight();
    stats.pending = stats.pending > stats.inFlight ? stats.pending - stats.inFlight : 0;
    stats.ackLatencyP50 = account.Latency().Percentile(0.50);
    stats.ackLatencyP99 = account.Latency().Percentile(0.99);
    stats.logLinesDropped = m_route->Dropped();
    return stats;
}

std::string SocketLogger::GetLastError() const {
    return OwnsParts() ? m_parts->Account().GetLastError() : std::string();
}

}  // namespace EndpointLog
