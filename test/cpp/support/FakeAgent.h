#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace EndpointLog {
namespace testing {

/// A fake qarv agent on a real socket in the test process: a Unix socket file "agent.sock" in
/// its own TempDir, or a TCP port on 127.0.0.1 chosen by the system. It accepts any number of
/// connections, records every byte received on each, and on demand reads slowly, stops reading,
/// closes its connections or writes bytes back (acks). One thread of its own does all socket
/// work; every method may be called from any test thread. The destructor stops that thread and
/// closes every descriptor.
///
///     FakeAgent agent;                              // Unix socket
///     SocketClient client(agent.SocketPath(), 1000);
///     client.Send("10\n[\"s\",1,x]");
///     ASSERT_TRUE(agent.WaitForBytes(13));
///     agent.Write("1:0\n");                          // an ack for the reader
class FakeAgent {
  public:
    enum class Transport { Unix, Tcp };
    static constexpr std::chrono::milliseconds kDefaultWait{5000};

    /// Starts listening at once. Throws std::runtime_error when the socket cannot be set up.
    explicit FakeAgent(Transport transport = Transport::Unix);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    /// The socket file (Unix), or "" (Tcp).
    const std::string& SocketPath() const { return m_path; }
    /// The listening port (Tcp), or 0 (Unix).
    int Port() const { return m_port; }

    /// All bytes received, the connections' bytes concatenated in the order they were accepted.
    std::string Received() const;
    /// The bytes of each connection, in the order they were accepted.
    std::vector<std::string> ReceivedPerConnection() const;
    size_t ReceivedSize() const;
    /// Number of connections accepted so far.
    size_t Accepted() const;
    /// Number of accepted connections that neither side has closed yet (as seen by the agent: a
    /// client's close is noticed only while reading is not paused).
    size_t OpenConnections() const;

    /// Wait until at least `total` bytes have arrived; false on timeout.
    bool WaitForBytes(size_t total, std::chrono::milliseconds timeout = kDefaultWait) const;
    /// Wait until at least `count` connections have been accepted; false on timeout.
    bool WaitForAccepted(size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;
    /// Wait until exactly `count` connections are open; false on timeout.
    bool WaitForOpen(size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;

    /// Slow reading: at most chunkBytes per read, then a pause before the next poll.
    /// The default is 64 KiB without a pause.
    void SetReadPace(size_t chunkBytes, std::chrono::milliseconds pause);
    /// While paused, nothing is read, so the client's send buffer fills up.
    void PauseReading(bool paused);
    /// Closes every open connection; returns once they are closed.
    void CloseConnections();
    /// Writes bytes to the newest open connection; false when there is none or it stays full
    /// for a second.
    bool Write(const std::string& bytes);

    /// A TCP port on 127.0.0.1 that nothing listens on (taken from the system and released).
    static int UnusedTcpPort();

  private:
    struct Connection {
        int fd;
        bool open;
        std::string bytes;
    };

    void Run();
    void RunCommands();
    void AcceptAll();
    void ReadFrom(Connection& conn, size_t chunk);
    void CloseConnection(Connection& conn);
    bool WriteNewest(const std::string& bytes);
    void Execute(std::function<void()> command);
    void Wake() const;
    template <typename Pred>
    bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const;

    std::unique_ptr<TempDir> m_dir;
    std::string m_path;
    int m_port = 0;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};

    mutable std::mutex m_mutex;  // guards everything below
    mutable std::condition_variable m_cv;
    // A deque keeps references stable while the agent thread reads into one outside the lock.
    std::deque<Connection> m_conns;
    std::deque<std::function<void()>> m_commands;
    uint64_t m_commandsQueued = 0;
    uint64_t m_commandsDone = 0;
    size_t m_chunk = 64 * 1024;
    std::chrono::milliseconds m_pause{0};
    bool m_paused = false;
    bool m_stop = false;

    std::thread m_thread;
};

}  // namespace testing
}  // namespace EndpointLog
