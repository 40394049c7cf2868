#pragma once

#include <string>

#include "Trace.h"

namespace EndpointLog {

/// The trace sink: appends each line to a file through one append-mode descriptor, which it owns
/// and closes on destruction. Thread: any; takes no lock (one write per line on O_APPEND).
class FileTracer : public ITracer {
  public:
    /// Opens (and with createIfNotExists creates, mode 0644) the file for appending.
    /// Throws std::invalid_argument for an empty path, std::system_error when open fails.
    FileTracer(const std::string& filepath, bool createIfNotExists);
    ~FileTracer() override;
    FileTracer(const FileTracer&) = delete;
    FileTracer& operator=(const FileTracer&) = delete;

    /// Writes the whole line, retrying short writes and EINTR. Throws std::system_error on failure.
    void WriteLog(const std::string& line) override;

  private:
    std::string m_filepath;
    int m_fd;
};

}  // namespace EndpointLog

/// Installs a new FileTracer for filepath as the trace sink. On failure the exception propagates
/// and the sink installed before stays. Thread: host.
void InitLogger(const std::string& filepath, bool createIfNotExists);

/// Sets the minimum trace level by name; an unknown name sets warn.
void SetLogLevel(const std::string& levelName);
