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

/// Handles parsed frames of every connection: counts them, dedups tags, writes records, collects
/// the ack lines of the current read batch and enforces --exit-after. Single thread: the
/// simulator's loop feeds one connection's read batch at a time.
class MessageProcessor : public FrameHandler {
  public:
    /// Keeps references to `stats` and `records` (null when records are not written); both must
    /// outlive the processor.
    MessageProcessor(const SimOptions& options, SimStats& stats, RecordWriter* records);

    FrameAction OnRecord(const Record& record) override;
    void OnMalformed(std::string_view body) override;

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
    TagSet m_tags;
    std::uint64_t m_exitAfter;
    bool m_exitRequested = false;
    std::string m_acks;
};

}  // namespace AgentSim
