/*
 * Asks the kernel for the pid behind a socket and derives the sender's key from it, or from the
 * connection number when no pid can be had.
 */
#include "PeerIdentity.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace AgentSim {

PeerIdentity PeerIdentity::Read(int fd, std::uint64_t connection) {
    PeerIdentity peer;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        const int err = errno;
        peer.problem = std::string("getsockopt(SO_PEERCRED): ") + std::strerror(err);
    } else if (size != sizeof cred) {
        peer.problem = "getsockopt(SO_PEERCRED) returned " + std::to_string(size) + " bytes";
    } else if (cred.pid <= 0) {
        // The kernel gives 0 for a peer whose pid cannot be seen from this pid namespace.
        peer.problem = "SO_PEERCRED gave pid " + std::to_string(cred.pid) +
                       ", a peer outside this pid namespace";
    } else {
        peer.pid = cred.pid;
        peer.key = static_cast<std::uint64_t>(cred.pid);
        return peer;
    }
    // The failed branches meet here with pid still 0. Connection 5 gets key 2^63 + 5, which no pid
    // can equal.
    peer.key = kConnectionKey | connection;
    return peer;
}

}  // namespace AgentSim
