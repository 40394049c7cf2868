#include "support/FrameCollector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace EndpointLog {
namespace testing {

namespace {

// Larger than any record a test sends; a longer prefix is a misframed stream.
constexpr std::uint64_t kMaxFrame = 64 * 1024 * 1024;
// How much of a bad spot a failure message shows.
constexpr std::size_t kShown = 80;

std::string Shown(std::string_view bytes) {
    return std::string(bytes.substr(0, kShown)) + (bytes.size() > kShown ? "..." : "");
}

}  // namespace

FrameCollector::FrameCollector() : m_parser(kMaxFrame) {}

std::vector<Frame> FrameCollector::Feed(std::string_view bytes) {
    const auto result = m_parser.Feed(bytes.data(), bytes.size(), *this);
    if (result == AgentSim::FeedResult::Broken && !m_broken) {
        m_broken = true;
        ADD_FAILURE() << "bad length prefix in the stream, in the bytes from offset " << m_fed
                      << " on: '" << Shown(bytes) << "'";
    }
    m_fed += bytes.size();
    return std::exchange(m_completed, {});
}

std::vector<Frame> FrameCollector::Parse(std::string_view stream) {
    return FrameCollector().Feed(stream);
}

AgentSim::FrameAction FrameCollector::OnRecord(const AgentSim::Record& record) {
    // The parser accepted the body ["source",tag,payload] exactly (six bytes around the fields)
    // after a length prefix without leading zeros.
    const std::size_t body =
        record.source.size() + record.tagText.size() + record.payload.size() + 6;
    m_completed.push_back({std::string(record.source), std::string(record.tagText),
                           std::string(record.payload), std::to_string(body).size() + 1 + body});
    return AgentSim::FrameAction::Continue;
}

void FrameCollector::OnMalformed(std::string_view body) {
    ADD_FAILURE() << "malformed frame body '" << Shown(body) << "'";
}

}  // namespace testing
}  // namespace EndpointLog
