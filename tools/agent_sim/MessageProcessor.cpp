#include "MessageProcessor.h"

namespace AgentSim {

MessageProcessor::MessageProcessor(const SimOptions& options, SimStats& stats,
                                   RecordWriter* records)
    : m_stats(stats), m_records(records), m_policy(options), m_exitAfter(options.exitAfter) {}

FrameAction MessageProcessor::OnRecord(const Record& record) {
    ++m_stats.messages;
    if (m_tags.Insert(record.tag)) {
        ++m_stats.distinctTags;
    } else {
        ++m_stats.duplicateTags;
    }
    if (m_records != nullptr) m_records->Write(record);
    if (m_policy.AppendAck(record, m_acks)) ++m_stats.acks;
    if (m_exitAfter > 0 && m_stats.messages >= m_exitAfter) {
        m_exitRequested = true;
        return FrameAction::Stop;
    }
    return FrameAction::Continue;
}

void MessageProcessor::OnMalformed(std::string_view /*body*/) { ++m_stats.malformed; }

std::string& MessageProcessor::CommitBatch() {
    if (m_records != nullptr) m_records->Flush();
    return m_acks;
}

}  // namespace AgentSim
