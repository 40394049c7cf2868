#pragma once

namespace AgentSim {

/// Owns one file descriptor and closes it when destroyed or reset. Move-only.
class UniqueFd {
  public:
    UniqueFd() = default;
    /// Takes ownership of `fd` (-1 for none).
    explicit UniqueFd(int fd) noexcept;
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    /// The descriptor, or -1 when none is owned.
    int Get() const noexcept { return m_fd; }
    /// True when a descriptor is owned.
    bool Valid() const noexcept { return m_fd >= 0; }
    /// Closes the owned descriptor, if any.
    void Reset() noexcept;

  private:
    int m_fd = -1;
};

}  // namespace AgentSim
