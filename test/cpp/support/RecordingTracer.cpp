/*
 * Keeps trace lines in a mutex-guarded list that TraceCapture shares with the tracer it installs,
 * and offers a tracer whose writes throw.
 */
#include "support/RecordingTracer.h"

#include <cerrno>
#include <system_error>

namespace EndpointLog {
namespace testing {

void TraceLines::Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
}

std::vector<std::string> TraceLines::All() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can walk it while other threads keep adding.
    return m_lines;
}

size_t TraceLines::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& line : m_lines) {
        if (line.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void TraceLines::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

void FailingTracer::WriteLog(const std::string&) {
    throw std::system_error(ENOSPC, std::system_category(), "write() failing-sink failed");
}

TraceCapture::TraceCapture(TraceLevel minLevel) : m_lines(std::make_shared<TraceLines>()) {
    Trace::SetTracer(new RecordingTracer(m_lines));
    Trace::SetMinLevel(minLevel);
}

// Only the level is reset; the tracer holds its own reference to the lines, so they outlive this
// object as long as it does.
TraceCapture::~TraceCapture() { Trace::SetMinLevel(TraceLevel::Info); }

}  // namespace testing
}  // namespace EndpointLog
