#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "FrameHandler.h"
#include "FrameParser.h"

namespace EndpointLog {
namespace testing {

/// One record as the agent reads it off the stream.
struct Frame {
    std::string source;
    std::string tag;
    std::string payload;
    std::size_t wireSize;  ///< the whole frame on the wire, length prefix and line feed included
};

/// Reads the bytes the library sent to an agent with the agent simulator's parser, so that the
/// tests judge the stream by the agent's rules. Bytes may come in any pieces, one connection per
/// collector; a frame still incomplete waits for the rest. A malformed body or a bad length
/// prefix fails the running test (ADD_FAILURE, allowed on a helper thread) and is not returned;
/// after a bad prefix the rest of the stream is ignored. Single thread.
class FrameCollector : private AgentSim::FrameHandler {
  public:
    FrameCollector();

    /// Parses the next bytes of the stream and returns the frames they complete.
    std::vector<Frame> Feed(std::string_view bytes);

    /// True when the bytes fed so far end inside a frame.
    bool InFrame() const { return m_parser.InFrame(); }

    /// The complete frames of a whole stream; a frame cut off at its end is left out (the agent
    /// may still be reading it).
    static std::vector<Frame> Parse(std::string_view stream);

  private:
    AgentSim::FrameAction OnRecord(const AgentSim::Record& record) override;
    void OnMalformed(std::string_view body) override;

    AgentSim::FrameParser m_parser;
    std::size_t m_fed = 0;
    bool m_broken = false;  // reported once
    std::vector<Frame> m_completed;
};

}  // namespace testing
}  // namespace EndpointLog
