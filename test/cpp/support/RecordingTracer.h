#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Trace.h"

namespace EndpointLog {
namespace testing {

/// Lines captured by a RecordingTracer; outlives the tracer, which the trace facility owns.
class TraceLines {
  public:
    void Add(const std::string& line);
    std::vector<std::string> All() const;
    /// Number of lines containing text.
    size_t Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    void Clear();

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/// A sink that stores every line in memory.
class RecordingTracer : public ITracer {
  public:
    explicit RecordingTracer(std::shared_ptr<TraceLines> lines) : m_lines(std::move(lines)) {}
    void WriteLog(const std::string& line) override { m_lines->Add(line); }

  private:
    std::shared_ptr<TraceLines> m_lines;
};

/// A sink whose every write fails as a full disk would.
class FailingTracer : public ITracer {
  public:
    void WriteLog(const std::string& line) override;
};

/// Installs a RecordingTracer at the given minimum level for one test; restores level info after.
class TraceCapture {
  public:
    explicit TraceCapture(TraceLevel minLevel = TraceLevel::Trace);
    ~TraceCapture();
    TraceLines& Lines() { return *m_lines; }

  private:
    std::shared_ptr<TraceLines> m_lines;
};

}  // namespace testing
}  // namespace EndpointLog
