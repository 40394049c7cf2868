/*
 * Records when data arrives and renders the counters as a human-readable line or a JSON object.
 * NoteRead keeps the byte total and the two timestamps; ActiveSeconds turns those into the span
 * that both renderings report. The other counters are only printed here.
 */
#include "SimStats.h"

#include <cstdio>
#include <sstream>

namespace AgentSim {

void SimStats::NoteRead(std::size_t size, Clock::time_point now) {
    // Zero bytes means no data yet, so this test must come before the addition below.
    if (bytes == 0) firstRead = now;
    lastRead = now;
    bytes += size;
}

double SimStats::ActiveSeconds() const {
    if (bytes == 0) return 0.0;
    return std::chrono::duration<double>(lastRead - firstRead).count();
}

std::string SimStats::SummaryLine() const {
    const double seconds = ActiveSeconds();
    // A single read spans 0 seconds, so the rate is 0 instead of a division by zero; 500 messages
    // over 0.25 s give 2000/s.
    const double rate = seconds > 0 ? static_cast<double>(messages) / seconds : 0.0;
    std::ostringstream line;
    line << "agent_sim: messages=" << messages << " bytes=" << bytes << " distinct=" << distinctTags
         << " duplicates=" << duplicateTags << " malformed=" << malformed
         << " truncated=" << truncated << " connections=" << connections << " acks=" << acks;
    char tail[96];
    std::snprintf(tail, sizeof tail, " seconds=%.3f rate=%.0f/s", seconds, rate);
    // Added last, so that readers of the older line still find every figure where it was.
    line << tail << " senders=" << senders;
    return line.str();
}

std::string SimStats::ToJson() const {
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%.6f", ActiveSeconds());
    std::ostringstream json;
    json << "{\"messages\":" << messages << ",\"bytes\":" << bytes
         << ",\"distinct_tags\":" << distinctTags << ",\"duplicate_tags\":" << duplicateTags
         << ",\"malformed\":" << malformed << ",\"truncated\":" << truncated
         << ",\"broken_connections\":" << brokenConnections << ",\"connections\":" << connections
         << ",\"senders\":" << senders << ",\"acks\":" << acks << ",\"seconds\":" << seconds
         << "}\n";
    return json.str();
}

}  // namespace AgentSim
