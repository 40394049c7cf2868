#include "DataReader.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "FailureCause.h"
#include "Receipt.h"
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

void DataReader::SetReadBytes(size_t bytes) {
    if (bytes > 511) {
        m_readBuffer.assign(bytes + 1, '\0');
    } else {
        m_readBuffer.clear();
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

uint64_t DataReader::GetNumTagsRead() const { return m_counters->GetAcksRead(); }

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
    // At debug every line goes through HandleLine, which writes its debug lines. Otherwise a
    // success ack traces at most its tag's absence, which the batch writes after the lock in
    // line order; so the chunk's success acks settle under one hold of the cache's lock instead
    // of one hold each: the sending thread takes that lock for every record, and meeting it there
    // once per ack cost the two threads futex sleeps and wake-ups. Any other line first settles
    // the batch, so every effect and line keeps its order.
    const bool lineByLine = Trace::IsEnabled(TraceLevel::Debug);
    m_settleBatch.clear();
    size_t start = 0;
    while (start <= lastLf) {
        const size_t lf = data.find('\n', start);
        const std::string_view line(data.data() + start, lf - start);
        const AckLine ack = ClassifyAck(line);
        if (ack.kind == AckLine::Kind::Success && !lineByLine) {
            m_counters->AckLineRead();
            m_settleBatch.push_back(ack.tag);
        } else {
            SettleBatch();
            HandleLine(line, ack);
        }
        start = lf + 1;
    }
    SettleBatch();
}

DataReader::AckLine DataReader::ClassifyAck(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return AckLine{line.empty() ? AckLine::Kind::Empty : AckLine::Kind::Success, line, {}};
    }
    return ClassifySplit(line.substr(0, colon), line.substr(colon + 1));
}

DataReader::AckLine DataReader::ClassifySplit(std::string_view tag, std::string_view status) {
    AckLine::Kind kind = AckLine::Kind::Failure;
    if (tag.empty() || status.empty()) {
        kind = AckLine::Kind::Malformed;
    } else if (status == "0") {
        kind = AckLine::Kind::Success;
    }
    return AckLine{kind, tag, status};
}

void DataReader::SettleBatch() {
    if (m_settleBatch.empty()) {
        return;
    }
    if (m_cache) {
        const auto now = std::chrono::steady_clock::now();
        m_counters->AckTime(now);
        const bool ledgers = m_ledgers && !m_ledgers->Empty();
        if (ledgers) {
            SettleInLedgers(now);
        }
        const std::vector<std::string_view>& tags = ledgers ? m_cacheTags : m_settleBatch;
        m_absentTags.clear();
        if (!tags.empty()) {
            // The counters are atomics, so counting under the cache's lock costs no other lock.
            m_cache->EraseReleasingLater(
                tags, [this](const std::shared_ptr<LogItem>& item) { return Settled(item); },
                &m_absentTags);
        }
        for (const size_t at : m_absentTags) {
            ADD_TRACE(TraceLevel::Warn, "tag '" << tags[at] << "' is not found in backup cache");
        }
    }
    m_settleBatch.clear();
}

void DataReader::SettleInLedgers(std::chrono::steady_clock::time_point now) {
    m_tagNumbers.clear();
    m_numberPositions.clear();
    for (size_t k = 0; k < m_settleBatch.size(); ++k) {
        uint64_t tag = 0;
        if (LedgerIndex::TagNumber(m_settleBatch[k], tag)) {
            m_tagNumbers.push_back(tag);
            m_numberPositions.push_back(k);
        }
    }
    m_ledgerAbsent.clear();
    // Each ledger counts what it settled in the account and its receipt.
    m_ledgers->Acknowledge(m_tagNumbers, &m_ledgerAbsent, &m_counters->Latency(), now);
    // What no ledger held goes to the cache in line order: the tags that are no tag number and
    // those absent from the ledgers, both ascending.
    m_cacheTags.clear();
    size_t absent = 0;
    size_t number = 0;
    for (size_t k = 0; k < m_settleBatch.size(); ++k) {
        bool toCache = true;
        if (number < m_numberPositions.size() && m_numberPositions[number] == k) {
            toCache = absent < m_ledgerAbsent.size() && m_ledgerAbsent[absent] == number;
            absent += toCache ? 1 : 0;
            ++number;
        }
        if (toCache) {
            m_cacheTags.push_back(m_settleBatch[k]);
        }
    }
}

void DataReader::ProcessItem(const std::string& item) { HandleLine(item, ClassifyAck(item)); }

void DataReader::HandleLine(std::string_view line, const AckLine& ack) {
    // Under ProcessItem's name: the per-line trace lines have always carried it.
    ADD_SCOPE_TRACE_AS(TraceLevel::Debug, "ProcessItem");
    if (ack.kind == AckLine::Kind::Empty) {
        ADD_TRACE(TraceLevel::Warn, "unexpected empty ack item found.");
        return;
    }
    m_counters->AckLineRead();
    ADD_TRACE(TraceLevel::Debug, "Got item='" << line << "'");
    Apply(ack);
}

void DataReader::ProcessTag(const std::string& tag) {
    if (tag.empty()) {
        ADD_TRACE(TraceLevel::Warn, "unexpected empty tag found.");
        return;
    }
    SettleTag(tag);
}

void DataReader::ProcessTag(const std::string& tag, const std::string& status) {
    Apply(ClassifySplit(tag, status));
}

void DataReader::Apply(const AckLine& ack) {
    switch (ack.kind) {
        case AckLine::Kind::Success:
            SettleTag(ack.tag);
            return;
        case AckLine::Kind::Failure:
            // The item stays cached: the resender sends it again until it is acknowledged or
            // obsolete.
            m_counters->AckFailed();
            ADD_TRACE(TraceLevel::Error,
                      "unexpected qarv ack status: " << AckStatusName(std::string(ack.status))
                                                     << ", tag '" << ack.tag << "'");
            NoteRefusal(ack);
            return;
        case AckLine::Kind::Malformed:
            if (ack.tag.empty()) {
                ADD_TRACE(TraceLevel::Warn, "unexpected empty tag found");
            } else {
                ADD_TRACE(TraceLevel::Warn, "unexpected empty ack status string found");
            }
            return;
        case AckLine::Kind::Empty:
            return;
    }
}

void DataReader::SettleTag(std::string_view tag) {
    // A batch of one: every line that is not batched has settled the batch before it.
    m_settleBatch.push_back(tag);
    SettleBatch();
}

bool DataReader::Settled(const std::shared_ptr<LogItem>& item) {
    if (!item) {
        return true;
    }
    m_counters->Acked(*item);
    return item->GetDataLength() <= kKeptItemMaxBytes;
}

void DataReader::NoteRefusal(const AckLine& ack) {
    const std::string cause = FailureCause::AgentStatus(ack.status);
    if (m_cache) {
        std::shared_ptr<LogItem> item;
        try {
            item = m_cache->Get(std::string(ack.tag));
        } catch (const std::out_of_range&) {
            // settled or given up meanwhile
        } catch (const std::invalid_argument&) {
        }
        if (item) {
            item->Refused();
        } else if (m_ledgers && !m_ledgers->Empty()) {
            NoteLedgerRefusal(ack.tag, cause);
        }
    }
    // One line per change of cause: an agent refusing everything must not flood the trace.
    if (m_counters->Failed(cause) && m_warnOnNewCause) {
        ADD_TRACE(TraceLevel::Warn, "DataReader: " << cause << " (tag '" << ack.tag << "').");
    }
}

void DataReader::NoteLedgerRefusal(std::string_view tag, const std::string& cause) {
    uint64_t number = 0;
    if (!LedgerIndex::TagNumber(tag, number)) {
        return;
    }
    const std::shared_ptr<BatchLedger> ledger = m_ledgers->Find(number);
    if (ledger && ledger->Refused(number) && ledger->GetReceipt()) {
        ledger->GetReceipt()->Failed(cause);
    }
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
        char stackBuffer[512];
        char* const buffer = m_readBuffer.empty() ? stackBuffer : m_readBuffer.data();
        const size_t room = (m_readBuffer.empty() ? sizeof(stackBuffer) : m_readBuffer.size()) - 1;
        uint64_t connectionId = 0;
        // A read that filled the buffer most likely left more behind: read again at once.
        const bool pollFirst = !m_lastReadFull;
        m_lastReadFull = false;
        const ssize_t n = m_client->Read(buffer, room, 60000, connectionId, pollFirst);
        m_lastReadFull = n == static_cast<ssize_t>(room);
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
