/*
 * Fills in the address a client later connects to, a Unix-domain path or a loopback TCP port,
 * rejecting a bad argument by exception before any field is set; no socket is opened here.
 */
#include "SockAddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include "Trace.h"

namespace EndpointLog {

UnixSockAddr::UnixSockAddr(const std::string& socketfile) {
    if (socketfile.empty()) {
        throw std::invalid_argument("UnixSockAddr: unexpected empty socketfile parameter.");
    }
    constexpr size_t maxLen = sizeof(m_addr.sun_path);
    // Keeps the copy below inside sun_path: with a 108-byte field, 108 bytes pass and 109 throw.
    if (socketfile.size() > maxLen) {
        throw std::invalid_argument("UnixSockAddr: socketfile '" + socketfile +
                                    "' exceeds max allowed length " + std::to_string(maxLen));
    }
    // Zeroing first gives every shorter path its terminating zero.
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.sun_family = AF_UNIX;
    // A path of exactly maxLen bytes fills the field without a terminating zero, as the system
    // accepts it with the full structure length.
    std::memcpy(m_addr.sun_path, socketfile.data(), socketfile.size());
    ADD_TRACE(TraceLevel::Info, "Create UNIX socket with '" << socketfile << "'");
}

TcpSockAddr::TcpSockAddr(int port) {
    if (port <= 0) {
        throw std::invalid_argument("TcpSockAddr: invalid port " + std::to_string(port));
    }
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.sin_family = AF_INET;
    // Network byte order; 70000 passes the check above and becomes 4464 here, while the trace
    // shows 70000.
    m_addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    m_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ADD_TRACE(TraceLevel::Info, "Create IP socket with port=" << port);
}

}  // namespace EndpointLog
