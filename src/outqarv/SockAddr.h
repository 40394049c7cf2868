#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace EndpointLog {

/// An endpoint the socket client connects to: the family for socket(), and the address and
/// length for connect(). Immutable after construction; read by any thread without a lock.
class SockAddr {
  public:
    virtual ~SockAddr() = default;
    /// The address family to pass to socket().
    virtual int GetDomain() const = 0;
    /// Points into this object; valid as long as it lives.
    virtual const sockaddr* GetAddress() const = 0;
    /// The length to pass to connect() with GetAddress().
    virtual socklen_t GetAddrLen() const = 0;
};

/// A Unix-domain socket file. The length given to connect() is always the whole sockaddr_un.
class UnixSockAddr : public SockAddr {
  public:
    /// Throws std::invalid_argument for an empty path or one longer than 108 bytes.
    explicit UnixSockAddr(const std::string& socketfile);
    int GetDomain() const override { return AF_UNIX; }
    const sockaddr* GetAddress() const override {
        return reinterpret_cast<const sockaddr*>(&m_addr);
    }
    socklen_t GetAddrLen() const override { return sizeof(m_addr); }

  private:
    sockaddr_un m_addr;
};

/// A TCP port on 127.0.0.1; no other host can be chosen. Ports above 65535 keep their low 16 bits.
class TcpSockAddr : public SockAddr {
  public:
    /// Throws std::invalid_argument for a port below 1.
    explicit TcpSockAddr(int port);
    int GetDomain() const override { return AF_INET; }
    const sockaddr* GetAddress() const override {
        return reinterpret_cast<const sockaddr*>(&m_addr);
    }
    socklen_t GetAddrLen() const override { return sizeof(m_addr); }

  private:
    sockaddr_in m_addr;
};

}  // namespace EndpointLog
