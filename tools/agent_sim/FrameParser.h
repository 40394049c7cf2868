#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FrameHandler.h"

namespace AgentSim {

/// Outcome of one FrameParser::Feed call.
enum class FeedResult {
    Consumed,  ///< all input used; a partial frame may be kept for the next call
    Stopped,   ///< the handler asked to stop; the rest of the input was dropped
    Broken,    ///< a bad length prefix: the stream cannot be resynchronised
};

/// Incremental parser of the framed stream: decimal length (no sign, no leading zeros), line
/// feed, then that many body bytes. Keeps an unfinished frame between calls. Single thread.
class FrameParser {
  public:
    /// `maxFrame` is the largest body length accepted; a longer prefix breaks the stream.
    explicit FrameParser(std::uint64_t maxFrame);

    /// Parses `size` bytes and reports every complete frame to `handler`. Once Broken, every
    /// later call returns Broken without looking at its input.
    FeedResult Feed(const char* data, std::size_t size, FrameHandler& handler);

    /// True when part of a frame (length digits or body bytes) has been read.
    bool InFrame() const noexcept { return m_inBody || m_digits > 0; }

    /// Checks the shape `["source",tag,payload]` of one body and fills `record` with views
    /// into it. The source ends at the first `",`; the tag is a decimal u64 without leading
    /// zeros. Returns false (leaving `record` unspecified) when the shape is wrong.
    static bool ParseBody(std::string_view body, Record& record);

  private:
    bool ConsumeLength(const char* data, std::size_t size, std::size_t& pos);
    FrameAction Deliver(std::string_view body, FrameHandler& handler);

    std::uint64_t m_maxFrame;
    std::uint64_t m_length = 0;
    std::size_t m_digits = 0;
    bool m_inBody = false;
    bool m_broken = false;
    std::string m_body;
};

}  // namespace AgentSim
