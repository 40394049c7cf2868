#include "SocketLogger.h"

#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "CancellableWait.h"
#include "DataReader.h"
#include "DataResender.h"
#include "DeliveryCounters.h"
#include "DjsonLogItem.h"
#include "ForkGeneration.h"
#include "SocketClient.h"
#include "SocketException.h"
#include "Trace.h"

namespace EndpointLog {

namespace {

// Keeps an inherited part referenced for ever: destroying it could lock what a thread of the
// parent held at the fork, join a thread that does not exist here, or shut the parent's
// connection down. The memory is the child's copy, so the parent loses nothing.
template <typename T>
void Abandon(T&& part) {
    static_cast<void>(std::make_unique<std::decay_t<T>>(std::forward<T>(part)).release());
}

}  // namespace

SocketLogger::SocketLogger(const std::string& socketFile, unsigned int ackTimeoutMS,
                           unsigned int resendIntervalMS, unsigned int connRetryTimeoutMS)
    : m_socketFile(socketFile),
      m_ackTimeoutMS(ackTimeoutMS),
      m_resendIntervalMS(resendIntervalMS),
      m_connRetryTimeoutMS(connRetryTimeoutMS),
      m_partsGeneration(ForkGeneration::Current()),
      m_claimedGeneration(m_partsGeneration.load()) {
    BuildParts();
}

void SocketLogger::BuildParts() {
    m_socketClient = std::make_shared<SocketClient>(m_socketFile, m_connRetryTimeoutMS);
    m_counters = std::make_shared<DeliveryCounters>();
    // Room for both futures up front: a failed push_back would block on the started task.
    m_workers.reserve(2);
    if (m_ackTimeoutMS != 0) {
        m_dataCache = std::make_shared<PendingCache>();
    }
    m_dataReader = std::make_unique<DataReader>(m_socketClient, m_dataCache, m_counters);
    if (m_ackTimeoutMS != 0) {
        m_dataResender = std::make_unique<DataResender>(m_socketClient, m_dataCache, m_ackTimeoutMS,
                                                        m_resendIntervalMS, m_counters);
    }
    m_startOnce.emplace();
    m_readerStarted = false;
    m_resenderStarted = false;
    m_workersStarted.store(false, std::memory_order_release);
    m_sendCount.store(0, std::memory_order_relaxed);
    m_sendFailures.store(0, std::memory_order_relaxed);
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
                AbandonInheritedParts();
                BuildParts();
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

void SocketLogger::AbandonInheritedParts() {
    if (m_socketClient) {
        m_socketClient->ReleaseInheritedDescriptor();
    }
    Abandon(std::move(m_socketClient));
    Abandon(std::move(m_dataCache));
    Abandon(std::move(m_counters));
    Abandon(std::move(m_workers));
    Abandon(std::move(m_dataReader));
    Abandon(std::move(m_dataResender));
    // Moved from, all six are empty now: their destructors and BuildParts find nothing.
}

SocketLogger::~SocketLogger() {
    if (!OwnsParts()) {
        // Inherited by a forked child that never sent: the parts and their threads are the
        // parent's.
        AbandonInheritedParts();
        return;
    }
    try {
        ADD_SCOPE_TRACE(TraceLevel::Info);
        StopAndJoin();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "unexpected exception: " << e.what());
    } catch (...) {
    }
    // Every worker has ended before the reader and resender go away, even after a failure above.
    for (auto& worker : m_workers) {
        if (worker.valid()) {
            worker.wait();
        }
    }
    m_dataResender.reset();
    m_dataReader.reset();
    m_workers.clear();
    m_dataCache.reset();
    m_counters.reset();
    m_socketClient.reset();
}

void SocketLogger::StopAndJoin() {
    m_socketClient->Stop();
    if (m_dataResender) {
        m_dataResender->Stop();
    }
    m_dataReader->Stop();
    std::exception_ptr firstError;
    for (auto& worker : m_workers) {
        if (!worker.valid()) {
            continue;
        }
        try {
            worker.get();
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

bool SocketLogger::SendDjson(const std::string& source, const std::string& schemaAndData,
                             CancellableWait* wait) {
    return SendDjsonView(source, schemaAndData, wait);
}

bool SocketLogger::SendDjsonView(std::string_view source, std::string_view schemaAndData,
                                 CancellableWait* wait) {
    // The trace shows the call the host made, whichever of the two it was.
    ADD_SCOPE_TRACE_AS(TraceLevel::Debug, "SendDjson");
    if (TrySendDjson(source, schemaAndData, wait)) {
        return true;
    }
    // A forked child counts from its own parts on; a refusal before its first send is not its.
    if (OwnsParts()) {
        m_sendFailures.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
}

bool SocketLogger::TrySendDjson(std::string_view source, std::string_view schemaAndData,
                                CancellableWait* wait) {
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
    try {
        // One allocation holds the item and its message, composed from the caller's texts.
        SendData(DjsonLogItem::Make(source, schemaAndData), wait);
        return true;
    } catch (const SocketException& e) {
        ADD_TRACE(TraceLevel::Error, "SendDjson SocketException: " << e.what());
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "SendDjson exception: " << e.what());
    } catch (...) {
        ADD_TRACE(TraceLevel::Error, "SendDjson hit unknown exception");
    }
    return false;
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

void SocketLogger::SendData(std::shared_ptr<LogItem> item, CancellableWait* wait) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (!item) {
        throw std::invalid_argument("SendData(): unexpected NULL in input parameter.");
    }
    const uint64_t generation = ForkGeneration::Current();
    if (m_partsGeneration.load(std::memory_order_acquire) != generation) {
        AdoptAfterFork(generation);
    }
    // call_once alone would set two thread-local variables on every send.
    if (!m_workersStarted.load(std::memory_order_acquire)) {
        std::call_once(*m_startOnce, [this] { StartWorkers(); });
    }
    if (!m_dataCache) {
        const char* data = item->GetData();
        m_socketClient->Send(data, item->GetDataLength(), wait);
        m_sendCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    item->Touch();
    const std::string tag = item->GetTag();
    // Our own reference keeps the item alive through the send even if an ack erases it
    // meanwhile; it is the one the cache holds, without a second locked lookup.
    const std::shared_ptr<LogItem> cached = item;
    CacheItem(tag, std::move(item));
    try {
        const char* data = cached->GetData();
        m_socketClient->Send(data, cached->GetDataLength(), wait);
        m_counters->FirstSendDone(*cached);
    } catch (...) {
        std::shared_ptr<LogItem> erased;
        const size_t nErased = m_dataCache->Extract(tag, erased) ? 1 : 0;
        m_counters->Uncached(DeliveryCounters::BytesOf(erased));
        ADD_TRACE(TraceLevel::Trace,
                  "Send() failed on msgid='" << tag << "'; Try to erase. nErased=" << nErased);
        throw;
    }
    m_sendCount.fetch_add(1, std::memory_order_relaxed);
}

void SocketLogger::CacheItem(const std::string& tag, std::shared_ptr<LogItem> item) {
    // Composed before it is cached, so its length is fixed while the pending bytes count it, and
    // counted before, so an ack or a drop never takes it off the count before it is on.
    const size_t bytes = item->GetDataLength();
    m_counters->Cached(bytes);
    std::shared_ptr<LogItem> replaced;
    try {
        replaced = m_dataCache->Add(tag, std::move(item));
    } catch (...) {
        m_counters->Uncached(bytes);
        throw;
    }
    if (replaced) {
        m_counters->Uncached(DeliveryCounters::BytesOf(replaced));
    }
}

void SocketLogger::StartWorkers() {
    // After a failed start, call_once runs this again: start only what is not running yet.
    if (!m_readerStarted) {
        DataReader* reader = m_dataReader.get();
        m_workers.push_back(std::async(std::launch::async, [reader] { reader->Run(); }));
        m_readerStarted = true;
    }
    if (m_dataResender && !m_resenderStarted) {
        DataResender* resender = m_dataResender.get();
        m_workers.push_back(std::async(std::launch::async, [resender] { resender->Run(); }));
        m_resenderStarted = true;
    }
    m_workersStarted.store(true, std::memory_order_release);
}

// In a forked child that has not sent yet the counters read 0: the inherited figures are the
// parent's, and the inherited cache's lock may be held by a thread that is not there.

uint64_t SocketLogger::GetNumTagsRead() const {
    return OwnsParts() ? m_dataReader->GetNumTagsRead() : 0;
}

uint64_t SocketLogger::GetTotalSend() const {
    return OwnsParts() ? m_sendCount.load(std::memory_order_relaxed) + GetTotalResend() : 0;
}

uint64_t SocketLogger::GetTotalResend() const {
    return OwnsParts() && m_dataResender ? m_dataResender->GetTotalResend() : 0;
}

uint64_t SocketLogger::GetNumItemsInCache() const {
    return OwnsParts() && m_dataCache ? m_dataCache->Size() : 0;
}

uint64_t SocketLogger::GetTotalDropped() const {
    return OwnsParts() ? m_counters->GetDropped() : 0;
}

SocketLogger::Stats SocketLogger::GetStats() const {
    Stats stats;
    if (!OwnsParts()) {
        return stats;
    }
    stats.sent = m_sendCount.load(std::memory_order_relaxed);
    stats.sendFailures = m_sendFailures.load(std::memory_order_relaxed);
    stats.resent = GetTotalResend();
    stats.acksRead = GetNumTagsRead();
    stats.acked = m_counters->GetAcked();
    stats.ackFailures = m_counters->GetAckFailures();
    stats.dropped = m_counters->GetDropped();
    stats.pending = GetNumItemsInCache();
    stats.pendingBytes = m_counters->GetPendingBytes();
    stats.connects = m_socketClient->GetNumConnects();
    stats.connected = m_socketClient->IsConnected();
    return stats;
}

}  // namespace EndpointLog
