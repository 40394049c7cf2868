/*
 * Creates a Unix-domain listening socket at a path and hands out its connections. The constructor
 * clears a leftover socket file, binds, notes the new file's device and inode, then listens; the
 * destructor compares those two numbers before unlinking. Errors are thrown with errno, which is
 * copied first because building the message could change it.
 */
#include "UnixListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace AgentSim {

namespace {

constexpr int kBacklog = 64;

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

void RemoveStaleSocket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return;
        ThrowErrno(err, "lstat(" + path + ")");
    }
    // lstat does not follow links, so a symbolic link is refused here even when it points to a
    // socket.
    if (!S_ISSOCK(st.st_mode)) {
        throw std::invalid_argument(path + " exists and is not a socket; not replacing it");
    }
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        ThrowErrno(err, "unlink(" + path + ")");
    }
}

}  // namespace

UnixListener::UnixListener(const std::string& path) : m_path(path) {
    sockaddr_un addr{};
    // On Linux sun_path holds 108 bytes: 107 fit with the terminating zero that the cleared addr
    // supplies, 108 are refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        throw std::invalid_argument("socket path must have 1 to 107 bytes");
    }
    RemoveStaleSocket(path);
    m_fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_fd.Valid()) {
        const int err = errno;
        ThrowErrno(err, "socket()");
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ThrowErrno(err, "bind(" + path + ")");
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        m_device = st.st_dev;
        m_inode = st.st_ino;
    }
    if (::listen(m_fd.Get(), kBacklog) != 0) {
        // The destructor does not run when the constructor throws, so the bound file is removed
        // here, with errno saved before unlink can change it.
        const int err = errno;
        ::unlink(path.c_str());
        ThrowErrno(err, "listen()");
    }
}

UnixListener::~UnixListener() {
    // Only our own socket file goes: another simulator may have replaced it meanwhile.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode) {
        ::unlink(m_path.c_str());
    }
}

UniqueFd UnixListener::Accept() {
    while (true) {
        UniqueFd fd(::accept4(m_fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.Valid()) return fd;
        const int err = errno;
        // A signal says nothing about the queue, so try again.
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) return UniqueFd();
        ThrowErrno(err, "accept4()");
    }
}

}  // namespace AgentSim
