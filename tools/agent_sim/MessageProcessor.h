#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "AckPolicy.h"
#include "FrameHandler.h"
#include "PeerIdentity.h"
#include "RecordWriter.h"
#include "SimOptions.h"
#include "SimStats.h"
#include "TagSet.h"

namespace AgentSim {

/// Handles parsed frames of every connection: counts them, dedups tags per sending process,
/// writes records, collects the ack lines of the current read batch and enforces --exit-after.
/// Single thread: the simulator's loop feeds one connection's read batch at a time.
class MessageProcessor {
  public:
    /// Keeps references to `stats` and `records` (null when records are not written); both must
    /// outlive the processor.
    MessageProcessor(const SimOptions& options, SimStats& stats, RecordWriter* records);

    /// The tags seen so far from `peer`'s sending process (all its connections), made empty on
    /// first use. The reference stays valid until ForgetSender for that key.
    TagSet& SenderTags(const PeerIdentity& peer);
    /// Frees the tags of a sender that can send no more: a connection that was its own sender
    /// (pid unknown) and has closed. A pid's tags are kept: the process may reconnect and resend.
    void ForgetSender(const PeerIdentity& peer);

    /// A record from the sender whose tags are `senderTags` (from SenderTags).
    FrameAction OnRecord(const Record& record, TagSet& senderTags);
    void OnMalformed(std::string_view body);

    /// Ends a read batch: writes its records to the records file (a write(2) that has returned),
    /// then hands out its ack lines, which the caller sends and clears. An ack therefore never
    /// leaves before its record is in the file. Throws std::system_error when the write fails.
    std::string& CommitBatch();
    /// True once --exit-after is reached.
    bool ExitRequested() const noexcept { return m_exitRequested; }

  private:
    SimStats& m_stats;
    RecordWriter* m_records;
    AckPolicy m_policy;
    // Sender key (PeerIdentity::key) to its tags. Nodes do not move, so connections hold
    // references to their sender's set.
    std::unordered_map<std::uint64_t, TagSet> m_senders;
    std::uint64_t m_exitAfter;
    bool m_exitRequested = false;
    std::string m_acks;
};

}  // namespace AgentSim
