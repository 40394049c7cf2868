/*
 * Counts each record, checks its tag against the sender's set, writes it and lets the policy add
 * an ack line. Acks gather in m_acks across OnRecord calls until CommitBatch has flushed the
 * records.
 */
#include "MessageProcessor.h"

namespace AgentSim {

MessageProcessor::MessageProcessor(const SimOptions& options, SimStats& stats,
                                   RecordWriter* records)
    : m_stats(stats), m_records(records), m_policy(options), m_exitAfter(options.exitAfter) {}

TagSet& MessageProcessor::SenderTags(const PeerIdentity& peer) { return m_senders[peer.key]; }

void MessageProcessor::ForgetSender(const PeerIdentity& peer) {
    // Erasing ends the life of the set, so no reference from SenderTags may be used afterwards.
    if (!peer.PidKnown()) m_senders.erase(peer.key);
}

FrameAction MessageProcessor::OnRecord(const Record& record, TagSet& senderTags) {
    ++m_stats.messages;
    if (senderTags.Insert(record.tag)) {
        ++m_stats.distinctTags;
        // The first tag in a sender's set is that sender's first record.
        if (senderTags.Size() == 1) ++m_stats.senders;
    } else {
        ++m_stats.duplicateTags;
    }
    // Duplicates are written and offered to the ack policy too.
    if (m_records != nullptr) m_records->Write(record);
    if (m_policy.AppendAck(record, m_acks)) ++m_stats.acks;
    // The record that reaches the limit is fully handled before Stop.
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
