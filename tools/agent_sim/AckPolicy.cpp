#include "AckPolicy.h"

namespace AgentSim {

AckPolicy::AckPolicy(const SimOptions& options)
    : m_mode(options.ackMode),
      m_status(options.status),
      m_failFirst(options.failFirst),
      m_every(options.every) {}

bool AckPolicy::AppendAck(const Record& record, std::string& out) {
    ++m_delivered;
    // Counted before the every-K check so that a skipped delivery still uses up a failure.
    const bool fails = Fails(record.tag);
    if (m_mode == AckMode::None || m_delivered % m_every != 0) return false;
    out.append(record.tagText.data(), record.tagText.size());
    if (fails) {
        out += ':';
        out += m_status;
    } else if (m_mode == AckMode::Ok) {
        out += ":0";
    }
    out += '\n';
    return true;
}

bool AckPolicy::Fails(std::uint64_t tag) {
    if (m_failFirst == 0) return !m_status.empty();
    return ++m_deliveries[tag] <= m_failFirst;
}

}  // namespace AgentSim
