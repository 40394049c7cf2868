#pragma once

#include <string>

namespace AgentSim {

/// The file that tells scripts the simulator is listening. Removes a file left at the path by
/// an earlier run when created, writes it on Announce, and removes it when destroyed. An empty
/// path disables all of this.
class ReadyFile {
  public:
    explicit ReadyFile(std::string path);
    ~ReadyFile();
    ReadyFile(const ReadyFile&) = delete;
    ReadyFile& operator=(const ReadyFile&) = delete;

    /// Writes "READY" and a line feed to the file in one step; throws std::system_error.
    void Announce() const;

  private:
    std::string m_path;
};

}  // namespace AgentSim
