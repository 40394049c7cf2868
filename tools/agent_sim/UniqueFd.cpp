#include "UniqueFd.h"

#include <unistd.h>

#include <utility>

namespace AgentSim {

UniqueFd::UniqueFd(int fd) noexcept : m_fd(fd) {}

UniqueFd::~UniqueFd() { Reset(); }

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        Reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::Reset() noexcept {
    if (m_fd >= 0) {
        // The descriptor is gone after close() even when it reports EINTR, so no retry.
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace AgentSim
