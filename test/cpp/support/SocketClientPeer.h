#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CancellableWait.h"
#include "SocketClient.h"

namespace EndpointLog {
namespace testing {

/// Test access to SocketClient's internal steps, so that tests can drive the connect cycle, the
/// back-off and the closing of one particular connection one step at a time. The caller keeps
/// the preconditions of each step (SetupSocketConnect and CloseLocked expect FdMutex() held).
/// The shorter forms of SetupSocketConnect, PollSocket and SendData exist only for tests, so
/// they live here rather than in the client.
class SocketClientPeer {
  public:
    using Handle = std::shared_ptr<SocketClient::Connection>;

    explicit SocketClientPeer(SocketClient& client) : m_client(client) {}

    void Connect() { m_client.Connect(CancellableWait::Never()); }
    /// One attempt with the whole retry timeout as its deadline.
    void SetupSocketConnect() {
        m_client.SetupSocketConnect(SocketClient::Clock::now() +
                                    std::chrono::milliseconds(m_client.m_connRetryTimeoutMS));
    }
    void WaitBeforeReConnect(int maxWaitMS) {
        m_client.WaitBeforeReConnect(maxWaitMS, CancellableWait::Never());
    }
    void WaitForSocketToBeReady(int timeoutMS) { m_client.WaitForSocketToBeReady(timeoutMS); }
    void Close() { m_client.Close(); }
    /// The close a failure handler makes: only if `failed` is still the open connection.
    void Close(const Handle& failed) { m_client.Close(failed); }
    void CloseLocked() { m_client.CloseLocked(); }
    /// Polls the current connection, if any.
    void PollSocket(short pollMode) {
        m_client.PollSocket(m_client.CurrentConnection(), pollMode, CancellableWait::Never());
    }
    void SendData(const void* buf, size_t count) {
        Handle used;
        m_client.SendData(buf, count, used, CancellableWait::Never());
    }

    Handle Current() const { return m_client.CurrentConnection(); }
    int SockFd() const { return m_client.m_sockfd.load(); }
    uint64_t ConnectCount() const { return m_client.m_connectAttempts; }
    WakeableMutex& FdMutex() { return m_client.m_fdMutex; }
    WakeableMutex& SendMutex() { return m_client.m_sendMutex; }

  private:
    SocketClient& m_client;
};

}  // namespace testing
}  // namespace EndpointLog
