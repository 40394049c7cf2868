/*
 * Turns a byte stream that may be cut at any point into handler callbacks. Feed alternates between
 * reading length digits and gathering body bytes, with m_inBody telling which; m_length, m_digits
 * and m_body carry an unfinished frame over to the next call. A complete body goes through Deliver
 * to ParseBody. A wrong shape there costs only that frame, while a bad prefix sets m_broken for
 * good.
 */
#include "FrameParser.h"

#include <algorithm>
#include <limits>

namespace AgentSim {

namespace {

// A body kept across reads that grew beyond this is released rather than kept as capacity.
constexpr std::size_t kKeepCapacity = 1024 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FrameParser::FrameParser(std::uint64_t maxFrame) : m_maxFrame(maxFrame) {}

FeedResult FrameParser::Feed(const char* data, std::size_t size, FrameHandler& handler) {
    if (m_broken) return FeedResult::Broken;
    std::size_t pos = 0;
    while (true) {
        if (!m_inBody) {
            if (!ConsumeLength(data, size, pos)) {
                m_broken = true;
                return FeedResult::Broken;
            }
            // The input ended inside the prefix; the digits read so far stay in m_length and
            // m_digits.
            if (!m_inBody) return FeedResult::Consumed;
        }
        const std::size_t avail = size - pos;
        std::string_view body;
        // A length of 0 also passes here, even with no input left, and gives an empty body that
        // ParseBody rejects.
        if (m_body.empty() && avail >= m_length) {
            // Common case: the whole body is in this read, so no copy is made.
            body = std::string_view(data + pos, m_length);
            pos += m_length;
        } else {
            // Takes only what the body still lacks: with length 10, 4 bytes kept and 20 available,
            // it takes 6 and leaves 14 for the next frame.
            const std::size_t take = std::min<std::size_t>(m_length - m_body.size(), avail);
            m_body.append(data + pos, take);
            pos += take;
            if (m_body.size() < m_length) return FeedResult::Consumed;
            body = m_body;
        }
        // The prefix state is reset before the callback, but m_body must wait until after it,
        // because body may be a view into it.
        m_inBody = false;
        m_length = 0;
        m_digits = 0;
        const FrameAction action = Deliver(body, handler);
        m_body.clear();
        if (m_body.capacity() > kKeepCapacity) m_body.shrink_to_fit();
        if (action == FrameAction::Stop) return FeedResult::Stopped;
    }
}

bool FrameParser::ConsumeLength(const char* data, std::size_t size, std::size_t& pos) {
    while (pos < size) {
        const char c = data[pos++];
        if (c == '\n') {
            if (m_digits == 0) return false;
            m_inBody = true;
            return true;
        }
        // A second digit after a leading 0 is a leading zero.
        if (!IsDigit(c) || (m_digits > 0 && m_length == 0)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying so that no --max-frame value can overflow.
        if (digit > m_maxFrame || m_length > (m_maxFrame - digit) / 10) return false;
        m_length = m_length * 10 + digit;
        ++m_digits;
    }
    return true;
}

FrameAction FrameParser::Deliver(std::string_view body, FrameHandler& handler) {
    Record record;
    if (!ParseBody(body, record)) {
        handler.OnMalformed(body);
        return FrameAction::Continue;
    }
    return handler.OnRecord(record);
}

bool FrameParser::ParseBody(std::string_view body, Record& record) {
    constexpr std::size_t kMinBody = 7;  // ["",0,]
    if (body.size() < kMinBody || body[0] != '[' || body[1] != '"' || body.back() != ']') {
        return false;
    }
    // In `["a",12,{}]` quote is 3, start is 5, the tag ends at the comma at 7 and the payload is
    // `{}`.
    const std::size_t quote = body.find("\",", 2);
    if (quote == std::string_view::npos) return false;
    const std::size_t close = body.size() - 1;
    const std::size_t start = quote + 2;
    std::size_t pos = start;
    std::uint64_t tag = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos < close && IsDigit(body[pos])) {
        const auto digit = static_cast<std::uint64_t>(body[pos] - '0');
        if (tag > (kMax - digit) / 10) return false;
        tag = tag * 10 + digit;
        ++pos;
    }
    if (pos == start || pos >= close || body[pos] != ',') return false;
    if (body[start] == '0' && pos - start > 1) return false;
    record.tag = tag;
    record.tagText = body.substr(start, pos - start);
    record.source = body.substr(2, quote - 2);
    record.payload = body.substr(pos + 1, close - pos - 1);
    return true;
}

}  // namespace AgentSim
