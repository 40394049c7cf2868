#pragma once

#include <cstdint>
#include <string_view>

namespace AgentSim {

/// One well-formed message body `["source",tag,payload]`. The views point into the parser's
/// input and are valid only during the callback that receives them.
struct Record {
    std::uint64_t tag = 0;
    std::string_view tagText;
    std::string_view source;
    std::string_view payload;
};

/// What the parser does after a record.
enum class FrameAction { Continue, Stop };

/// Receives what FrameParser finds in the stream, on the thread that feeds the parser.
class FrameHandler {
  public:
    virtual ~FrameHandler() = default;
    /// A well-formed record; returning Stop makes the parser drop the rest of its input.
    virtual FrameAction OnRecord(const Record& record) = 0;
    /// A frame whose length prefix was valid but whose body has the wrong shape.
    virtual void OnMalformed(std::string_view body) = 0;
};

}  // namespace AgentSim
