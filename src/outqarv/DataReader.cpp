#include "DataReader.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "SocketClient.h"
#include "SocketException.h"
#include "Trace.h"

namespace EndpointLog {

namespace {

const std::unordered_map<std::string, std::string>& GetAckStatusMap() {
    static const std::unordered_map<std::string, std::string> statusMap{
        {"0", "ACK_SUCCESS"},      {"1", "ACK_FAILED"},         {"2", "ACK_UNKNOWN_SCHEMA_ID"},
        {"3", "ACK_DECODE_ERROR"}, {"4", "ACK_INVALID_SOURCE"}, {"5", "ACK_DUPLICATE_SCHEMA_ID"}};
    return statusMap;
}

const std::string& AckStatusName(const std::string& status) {
    static const std::string unknown("Unknown-ACK-CODE");
    const auto& statusMap = GetAckStatusMap();
    auto it = statusMap.find(status);
    return it != statusMap.end() ? it->second : unknown;
}

}  // namespace

DataReader::DataReader(const std::shared_ptr<SocketClient>& client,
                       const std::shared_ptr<PendingCache>& cache,
                       std::shared_ptr<DeliveryCounters> counters)
    : m_client(client), m_cache(cache), m_counters(std::move(counters)) {}

DataReader::~DataReader() {
    try {
        Stop();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "~DataReader() exception: " << e.what());
    } catch (...) {
    }
}

void DataReader::Stop() {
    ADD_SCOPE_TRACE(TraceLevel::Info);
    m_interrupted.exchange(true);
}

void DataReader::InterruptPoint() const {
    if (m_interrupted.load()) {
        throw ReaderInterruptException();
    }
}

uint64_t DataReader::GetNumTagsRead() const { return m_numTagsRead.load(); }

std::string DataReader::ProcessData(const std::string& data) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    ADD_TRACE(TraceLevel::Debug, "ProcessData: '" << data << "'.");
    if (data.empty()) {
        return std::string();
    }
    const size_t lastLf = data.rfind('\n');
    if (lastLf == std::string::npos) {
        return data;
    }
    ProcessLines(data, lastLf);
    return data.substr(lastLf + 1);
}

void DataReader::ProcessLines(const std::string& data, size_t lastLf) {
    // At debug every line goes through ProcessItem, which writes its debug lines. Otherwise a
    // success ack traces at most its tag's absence, which the batch writes after the lock in
    // line order; so the chunk's success acks settle under one hold of the cache's lock instead
    // of one hold each: the sending thread takes that lock for every record, and meeting it there
    // once per ack cost the two threads futex sleeps and wake-ups. Any other line first settles
    // the batch, so every effect and line keeps its order.
    const bool lineByLine = Trace::IsEnabled(TraceLevel::Debug);
    std::string item;  // one buffer for the lines ProcessItem takes
    m_settleBatch.clear();
    size_t start = 0;
    while (start <= lastLf) {
        const size_t lf = data.find('\n', start);
        const std::string_view line(data.data() + start, lf - start);
        const std::string_view tag = lineByLine ? std::string_view() : SuccessTag(line);
        if (!tag.empty()) {
            m_numTagsRead.fetch_add(1);
            m_settleBatch.push_back(tag);
        } else {
            SettleBatch();
            item.assign(line);
            ProcessItem(item);
        }
        start = lf + 1;
    }
    SettleBatch();
}

std::string_view DataReader::SuccessTag(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return line;
    }
    return line.substr(colon + 1) == "0" ? line.substr(0, colon) : std::string_view();
}

void DataReader::SettleBatch() {
    if (m_settleBatch.empty()) {
        return;
    }
    if (m_cache) {
        m_absentTags.clear();
        m_cache->EraseOnNextAdd(
            m_settleBatch, [this](const std::shared_ptr<LogItem>& item) { CountAcked(item); },
            &m_absentTags);
        for (const size_t at : m_absentTags) {
            WarnNotPending(m_settleBatch[at]);
        }
    }
    m_settleBatch.clear();
}

void DataReader::ProcessItem(const std::string& item) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (item.empty()) {
        ADD_TRACE(TraceLevel::Warn, "unexpected empty ack item found.");
        return;
    }
    m_numTagsRead.fetch_add(1);
    ADD_TRACE(TraceLevel::Debug, "Got item='" << item << "'");
    const size_t colon = item.find(':');
    if (colon == std::string::npos) {
        ProcessTag(item);
    } else {
        ProcessTag(item.substr(0, colon), item.substr(colon + 1));
    }
}

void DataReader::ProcessTag(const std::string& tag) {
    if (tag.empty()) {
        ADD_TRACE(TraceLevel::Warn, "unexpected empty tag found.");
        return;
    }
    SettleTag(tag);
}

void DataReader::ProcessTag(const std::string& tag, const std::string& status) {
    if (tag.empty()) {
        ADD_TRACE(TraceLevel::Warn, "unexpected empty tag found");
        return;
    }
    if (status.empty()) {
        ADD_TRACE(TraceLevel::Warn, "unexpected empty ack status string found");
        return;
    }
    if (status == "0") {
        SettleTag(tag);
        return;
    }
    // The item stays cached: the resender sends it again until it is acknowledged or obsolete.
    m_counters->AckFailed();
    ADD_TRACE(TraceLevel::Error,
              "unexpected qarv ack status: " << AckStatusName(status) << ", tag '" << tag << "'");
}

void DataReader::SettleTag(const std::string& tag) {
    if (!m_cache) {
        return;
    }
    // The sending thread made the item; it releases it too, on its next Add. The counters are
    // atomics, so counting under the cache's lock costs no other lock.
    const bool erased = m_cache->EraseOnNextAdd(
        tag, [this](const std::shared_ptr<LogItem>& item) { CountAcked(item); });
    if (!erased) {
        WarnNotPending(tag);
    }
}

void DataReader::CountAcked(const std::shared_ptr<LogItem>& item) {
    if (item) {
        m_counters->Acked(*item);
    }
}

void DataReader::WarnNotPending(std::string_view tag) {
    // One statement for both ways of settling, so that the line names the same place.
    ADD_TRACE(TraceLevel::Warn, "tag '" << tag << "' is not found in backup cache");
}

void DataReader::ForgetOtherConnection(uint64_t connectionId, std::string& partialData) {
    if (connectionId == m_connectionId) {
        return;
    }
    // The rest of that line died with its connection; glued to the new stream it could name a
    // tag the agent never acknowledged. Dropping it costs at most a resend.
    if (!partialData.empty()) {
        ADD_TRACE(TraceLevel::Warn, "DataReader drops unfinished ack text of a closed connection: '"
                                        << partialData << "'.");
        partialData.clear();
    }
    m_connectionId = connectionId;
}

void DataReader::Run() {
    ADD_SCOPE_TRACE(TraceLevel::Info);
    try {
        std::string partialData;
        while (DoRead(partialData)) {
        }
    } catch (const ReaderInterruptException&) {
        ADD_TRACE(TraceLevel::Info, "DataReader is interrupted. Abort reader thread.");
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "DataReader unexpected exception: " << e.what());
    }
}

bool DataReader::DoRead(std::string& partialData) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    try {
        InterruptPoint();
        char buffer[512];
        uint64_t connectionId = 0;
        const ssize_t n = m_client->Read(buffer, sizeof(buffer) - 1, 60000, connectionId);
        if (n == -1) {
            ADD_TRACE(TraceLevel::Debug, "SocketClient is stopped. Abort read.");
            return false;
        }
        if (n <= 0) {
            return true;
        }
        InterruptPoint();
        ForgetOtherConnection(connectionId, partialData);
        buffer[n] = '\0';
        // The chunk ends at its first zero byte. Appended in place and the rest copied back, so
        // partialData keeps its buffer from one read to the next.
        partialData.append(buffer, strnlen(buffer, n));
        const std::string rest = ProcessData(partialData);
        partialData.assign(rest);
        ADD_TRACE(TraceLevel::Debug, "DoRead partialData='" << partialData << "'.");
    } catch (const SocketException& e) {
        ADD_TRACE(TraceLevel::Info, "SocketException " << e.what());
    }
    return true;
}

}  // namespace EndpointLog
