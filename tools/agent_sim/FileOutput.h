#pragma once

#include <string>
#include <string_view>

#include "UniqueFd.h"

namespace AgentSim {

/// A file opened for writing (created with mode 0644, truncated). Owns its descriptor.
class FileOutput {
  public:
    /// Opens `path`; throws std::system_error naming the path when open fails.
    explicit FileOutput(const std::string& path);
    /// Writes all of `text`, retrying short writes and EINTR; throws std::system_error.
    void Write(std::string_view text);
    /// Replaces the file at `path` with `text` in one step (written to a temporary name, then
    /// renamed), so a reader never sees it half-written. Throws std::system_error.
    static void Replace(const std::string& path, std::string_view text);

  private:
    std::string m_path;
    UniqueFd m_fd;
};

}  // namespace AgentSim
