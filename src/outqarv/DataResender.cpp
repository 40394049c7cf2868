#include "DataResender.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "SocketClient.h"
#include "SocketException.h"
#include "Trace.h"

namespace EndpointLog {

DataResender::DataResender(const std::shared_ptr<SocketClient>& client,
                           const std::shared_ptr<PendingCache>& cache, unsigned int ackTimeoutMS,
                           unsigned int resendIntervalMS,
                           std::shared_ptr<DeliveryCounters> counters)
    : m_client(client),
      m_cache(cache),
      m_counters(std::move(counters)),
      m_ackTimeoutMS(ackTimeoutMS),
      m_resendIntervalMS(resendIntervalMS) {
    if (ackTimeoutMS == 0) {
        throw std::invalid_argument("DataResender: ack timeout must be a positive integer.");
    }
    if (resendIntervalMS == 0) {
        throw std::invalid_argument("DataResender: resend interval must be a positive integer.");
    }
}

DataResender::~DataResender() {
    try {
        Stop();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "~DataResender() exception: " << e.what());
    } catch (...) {
    }
}

void DataResender::Run() {
    ADD_SCOPE_TRACE(TraceLevel::Info);
    uint64_t passes = 0;
    while (!m_stopFlag) {
        WaitForNextResend();
        if (m_stopFlag) {
            break;
        }
        ResendOnce();
        ++passes;
    }
    ADD_TRACE(TraceLevel::Debug, "DataResender finished: total resend round: " << passes << ".");
}

void DataResender::Stop() {
    ADD_SCOPE_TRACE(TraceLevel::Info);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopFlag.exchange(true);
    m_cv.notify_one();
}

void DataResender::WaitForNextResend() {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_resendIntervalMS);
    m_cv.wait_until(lock, deadline, [this] { return m_stopFlag.load(); });
}

void DataResender::ResendOnce() {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    try {
        // What the reader left to be freed by the sending thread is freed here if no send has
        // reused it since the last pass, so it waits one interval at most.
        m_cache->ReleaseDeferred();
        if (m_cache->Size() > 0) {
            ResendData();
        }
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "DataResender send failed: " << e.what());
    }
}

bool DataResender::IsObsolete(const std::shared_ptr<LogItem>& item) const {
    if (!item) {
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - item->GetTouchTime());
    return static_cast<uint32_t>(age.count()) > m_ackTimeoutMS;
}

void DataResender::DropObsolete() {
    // The predicate runs under the copy's lock, which nobody else contends for.
    const std::vector<std::string> obsolete = PendingCache(*m_cache).FilterKeys(
        [this](const std::shared_ptr<LogItem>& item) { return IsObsolete(item); });
    if (obsolete.empty()) {
        return;
    }
    // Keys acknowledged since the snapshot are not in `dropped`: only these were lost.
    const std::vector<std::shared_ptr<LogItem>> dropped = m_cache->Extract(obsolete);
    for (const auto& key : obsolete) {
        ADD_TRACE(TraceLevel::Trace, "obsolete key erased: '" << key << "'.");
    }
    if (dropped.empty()) {
        return;
    }
    m_counters->Dropped(dropped);
    ADD_TRACE(TraceLevel::Warn,
              "DataResender dropped " << dropped.size() << " records past the ack timeout.");
}

void DataResender::ResendData() {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    DropObsolete();
    try {
        // Records first sent less than one interval ago wait for the next pass, when asked:
        // their acknowledgement is most likely on its way.
        const auto freshSince =
            std::chrono::steady_clock::now() - std::chrono::milliseconds(m_resendIntervalMS);
        m_cache->ForEach([this, freshSince](const std::shared_ptr<LogItem>& item) {
            if (!item || (m_resendOnlyStale && item->GetTouchTime() > freshSince)) {
                return;
            }
            // A batch's record (or a collector's) is resent only once its first send returned:
            // until then the sender may still report it unsent, and it must not arrive.
            if ((m_resendOnlyStale || item->GetReceipt() != nullptr) && item->FirstSendUnderWay()) {
                return;
            }
            const char* data = item->GetData();
            m_client->Send(data, item->GetDataLength());
            m_counters->Resent();
        });
        ADD_TRACE(TraceLevel::Trace, "ResendData(): m_totalSend=" << m_counters->GetResent());
    } catch (const SocketException& e) {
        ADD_TRACE(TraceLevel::Info, "SocketException: " << e.what());
    }
}

}  // namespace EndpointLog
