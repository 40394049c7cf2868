#include "SocketLogger.h"

#include <stdexcept>

#include "DataReader.h"
#include "DataResender.h"
#include "DeliveryCounters.h"
#include "DjsonLogItem.h"
#include "SocketClient.h"
#include "SocketException.h"
#include "Trace.h"

namespace EndpointLog {

SocketLogger::SocketLogger(const std::string& socketFile, unsigned int ackTimeoutMS,
                           unsigned int resendIntervalMS, unsigned int connRetryTimeoutMS)
    : m_socketClient(std::make_shared<SocketClient>(socketFile, connRetryTimeoutMS)),
      m_counters(std::make_shared<DeliveryCounters>()) {
    // Room for both futures up front: a failed push_back would block on the started task.
    m_workers.reserve(2);
    if (ackTimeoutMS != 0) {
        m_dataCache = std::make_shared<PendingCache>();
    }
    m_dataReader = std::make_unique<DataReader>(m_socketClient, m_dataCache, m_counters);
    if (ackTimeoutMS != 0) {
        m_dataResender = std::make_unique<DataResender>(m_socketClient, m_dataCache, ackTimeoutMS,
                                                        resendIntervalMS, m_counters);
    }
}

SocketLogger::~SocketLogger() {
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

bool SocketLogger::SendDjson(const std::string& source, const std::string& schemaAndData) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (TrySendDjson(source, schemaAndData)) {
        return true;
    }
    m_sendFailures.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool SocketLogger::TrySendDjson(const std::string& source, const std::string& schemaAndData) {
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
        SendData(std::make_shared<DjsonLogItem>(source, schemaAndData));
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

std::string SocketLogger::SourceRefusal(const std::string& source) {
    const size_t pos = source.find_first_of("\"\\");
    if (pos == std::string::npos) {
        return std::string();
    }
    const char* what = source[pos] == '"' ? "double quote" : "backslash";
    return std::string("source name refused: ") + what + " at byte offset " + std::to_string(pos) +
           ".";
}

void SocketLogger::SendData(std::shared_ptr<LogItem> item) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (!item) {
        throw std::invalid_argument("SendData(): unexpected NULL in input parameter.");
    }
    std::call_once(m_startOnce, [this] { StartWorkers(); });
    if (!m_dataCache) {
        const char* data = item->GetData();
        m_socketClient->Send(data, item->GetDataLength());
        m_sendCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    item->Touch();
    const std::string tag = item->GetTag();
    CacheItem(tag, std::move(item));
    try {
        // Get keeps the item alive through the send even if an ack erases it meanwhile.
        std::shared_ptr<LogItem> cached = m_dataCache->Get(tag);
        const char* data = cached->GetData();
        m_socketClient->Send(data, cached->GetDataLength());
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
}

uint64_t SocketLogger::GetNumTagsRead() const { return m_dataReader->GetNumTagsRead(); }

uint64_t SocketLogger::GetTotalSend() const {
    return m_sendCount.load(std::memory_order_relaxed) + GetTotalResend();
}

uint64_t SocketLogger::GetTotalResend() const {
    return m_dataResender ? m_dataResender->GetTotalResend() : 0;
}

uint64_t SocketLogger::GetNumItemsInCache() const { return m_dataCache ? m_dataCache->Size() : 0; }

uint64_t SocketLogger::GetTotalDropped() const { return m_counters->GetDropped(); }

SocketLogger::Stats SocketLogger::GetStats() const {
    Stats stats;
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
