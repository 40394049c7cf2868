#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "FrameHandler.h"
#include "SimOptions.h"

namespace AgentSim {

/// Decides the acknowledgement line of each delivery from the ack options: its form (ok, bare,
/// status, none), every-K thinning and fail-first per tag. Single thread.
class AckPolicy {
  public:
    /// Copies what it needs from `options`.
    explicit AckPolicy(const SimOptions& options);
    /// Counts one delivery of `record` and appends its ack line (with line feed) to `out` when
    /// this delivery is acknowledged. Returns whether a line was appended.
    bool AppendAck(const Record& record, std::string& out);

  private:
    bool Fails(std::uint64_t tag);

    AckMode m_mode;
    std::string m_status;
    std::uint64_t m_failFirst;
    std::uint64_t m_every;
    std::uint64_t m_delivered = 0;
    // Deliveries per tag; filled only with --fail-first.
    std::unordered_map<std::uint64_t, std::uint64_t> m_deliveries;
};

}  // namespace AgentSim
