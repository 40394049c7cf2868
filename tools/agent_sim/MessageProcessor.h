#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "AckPolicy.h"
#include "FrameHandler.h"
#include "RecordWriter.h"
#include "SimOptions.h"
#include "SimStats.h"
#include "TagSet.h"

namespace AgentSim {

/// Handles parsed frames: counts them, dedups tags, writes records, collects the ack lines of
/// the current read batch and enforces --close-after and --exit-after. Single thread.
class MessageProcessor : public FrameHandler {
  public:
    /// Keeps references to `stats` and `records` (null when records are not written); both must
    /// outlive the processor.
    MessageProcessor(const SimOptions& options, SimStats& stats, RecordWriter* records);

    /// Starts the per-connection counts of a new connection.
    void BeginConnection();
    FrameAction OnRecord(const Record& record) override;
    void OnMalformed(std::string_view body) override;

    /// Ack lines collected since the caller last cleared this string.
    std::string& BatchAcks() noexcept { return m_acks; }
    /// True once --exit-after is reached.
    bool ExitRequested() const noexcept { return m_exitRequested; }
    /// Records on the current connection.
    std::uint64_t ConnectionMessages() const noexcept { return m_connectionMessages; }
    /// Malformed bodies on the current connection.
    std::uint64_t ConnectionMalformed() const noexcept { return m_connectionMalformed; }

  private:
    SimStats& m_stats;
    RecordWriter* m_records;
    AckPolicy m_policy;
    TagSet m_tags;
    std::uint64_t m_closeAfter;
    std::uint64_t m_exitAfter;
    std::uint64_t m_connectionMessages = 0;
    std::uint64_t m_connectionMalformed = 0;
    bool m_exitRequested = false;
    std::string m_acks;
};

}  // namespace AgentSim
