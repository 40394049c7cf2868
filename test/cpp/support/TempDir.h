#pragma once

#include <string>

namespace EndpointLog {
namespace testing {

/// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

/// Whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

/// Number of descriptors the process holds open.
int CountOpenFds();

}  // namespace testing
}  // namespace EndpointLog
