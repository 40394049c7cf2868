/*
 * One agent thread polls a wake pipe, the listening socket and the open connections, and shares
 * its state with the test threads under one mutex. Bytes go from ReadFrom into the connection's
 * record, and the condition variable then wakes tests blocked in WaitFor. Closing and writing go
 * the other way: Execute queues a command, wakes the poll and blocks until the loop has run it.
 * The destructor joins the thread before it closes the remaining descriptors, because the loop
 * uses them without a lock.
 */
#include "support/FakeAgent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace EndpointLog {
namespace testing {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    throw std::runtime_error("FakeAgent: " + what + ": " + std::strerror(err));
}

int ListenUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail("socket()");
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 128) != 0) {
        ::close(fd);
        Fail("bind()/listen() on " + path);
    }
    return fd;
}

int ListenTcp(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail("socket()");
    }
    // sin_port stays zero, so bind lets the system pick a free port; getsockname then writes the
    // chosen one back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        Fail("bind()/listen() on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

FakeAgent::FakeAgent(Transport transport) {
    if (transport == Transport::Unix) {
        m_dir = std::make_unique<TempDir>();
        m_path = m_dir->File("agent.sock");
        m_listenFd = ListenUnix(m_path);
    } else {
        m_listenFd = ListenTcp(m_port);
    }
    // Both pipe ends are non-blocking: the drain loop in Run ends when the pipe is empty, and Wake
    // cannot stall on a full one. The destructor does not run when a constructor throws, so the
    // failure path closes the listening socket itself.
    if (::pipe2(m_wakeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        Fail("pipe2()");
    }
    // Started last, since Run uses the listening socket and the pipe at once.
    m_thread = std::thread([this] { Run(); });
}

FakeAgent::~FakeAgent() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The loop polls without a timeout, so without this byte it might not see m_stop and the join
    // would hang.
    Wake();
    m_thread.join();
    for (auto& conn : m_conns) {
        if (conn.open) {
            ::close(conn.fd);
        }
    }
    ::close(m_listenFd);
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
}

int FakeAgent::UnusedTcpPort() {
    int port = 0;
    ::close(ListenTcp(port));
    return port;
}

std::string FakeAgent::Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const auto& conn : m_conns) {
        all += conn.bytes;
    }
    return all;
}

std::vector<std::string> FakeAgent::ReceivedPerConnection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> each;
    for (const auto& conn : m_conns) {
        each.push_back(conn.bytes);
    }
    return each;
}

size_t FakeAgent::ReceivedSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t total = 0;
    for (const auto& conn : m_conns) {
        total += conn.bytes.size();
    }
    return total;
}

size_t FakeAgent::Accepted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conns.size();
}

size_t FakeAgent::OpenConnections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t open = 0;
    for (const auto& conn : m_conns) {
        open += conn.open ? 1 : 0;
    }
    return open;
}

template <typename Pred>
bool FakeAgent::WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    // pred runs with m_mutex held: it may read m_conns directly but must not call the getters,
    // which lock the same mutex.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, pred);
}

bool FakeAgent::WaitForBytes(size_t total, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] {
        // Closed connections count too: one with 8 bytes and another with 5 satisfy a total of 13.
        size_t have = 0;
        for (const auto& conn : m_conns) {
            have += conn.bytes.size();
        }
        return have >= total;
    });
}

bool FakeAgent::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] { return m_conns.size() >= count; });
}

bool FakeAgent::WaitForOpen(size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] {
        size_t open = 0;
        for (const auto& conn : m_conns) {
            open += conn.open ? 1 : 0;
        }
        return open == count;
    });
}

void FakeAgent::SetReadPace(size_t chunkBytes, std::chrono::milliseconds pause) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A zero-byte read returns 0, which ReadFrom would take for the client's close, so the
        // chunk is at least 1.
        m_chunk = chunkBytes > 0 ? chunkBytes : 1;
        m_pause = pause;
    }
    Wake();
}

void FakeAgent::PauseReading(bool paused) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = paused;
    }
    // The poll set is built at the start of each pass, so a sleeping loop must wake to drop the
    // connections or take them back.
    Wake();
}

void FakeAgent::CloseConnections() {
    Execute([this] {
        for (auto& conn : m_conns) {
            if (conn.open) {
                CloseConnection(conn);
            }
        }
    });
}

bool FakeAgent::Write(const std::string& bytes) {
    bool written = false;
    // The lambda may refer to these locals because Execute returns only after the command has
    // finished.
    Execute([&] { written = WriteNewest(bytes); });
    return written;
}

// Commands run in queue order, so a count of finished commands tells when this one is done: ticket
// 3 waits until m_commandsDone reaches 3. Calling this on the agent thread would wait for itself
// forever.
void FakeAgent::Execute(std::function<void()> command) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_commands.push_back(std::move(command));
    const uint64_t ticket = ++m_commandsQueued;
    lock.unlock();
    Wake();
    lock.lock();
    m_cv.wait(lock, [&] { return m_commandsDone >= ticket; });
}

void FakeAgent::Wake() const {
    const char byte = 1;
    // A full pipe already guarantees a wake-up, so a failed write needs no handling.
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFds[1], &byte, 1);
}

void FakeAgent::Run() {
    for (;;) {
        // Slots 0 and 1 are fixed, so polled[i] belongs to fds[i + 2].
        std::vector<pollfd> fds{{m_wakeFds[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        std::vector<Connection*> polled;
        size_t chunk = 0;
        std::chrono::milliseconds pause{0};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return;
            }
            chunk = m_chunk;
            pause = m_pause;
            for (auto& conn : m_conns) {
                if (conn.open && !m_paused) {
                    fds.push_back({conn.fd, POLLIN, 0});
                    polled.push_back(&conn);
                }
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;  // EINTR; anything else would repeat and show as a hanging test
        }
        // Drained before the commands run: a command is queued before its byte is written, so one
        // that comes too late for this pass leaves a byte that ends the next poll.
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(m_wakeFds[0], drain, sizeof(drain)) > 0) {
            }
        }
        RunCommands();
        if (fds[1].revents != 0) {
            AcceptAll();
        }
        bool readSome = false;
        // A command above may have closed a polled connection, and AcceptAll may have received the
        // same descriptor number again, so revents alone is not enough.
        for (size_t i = 0; i < polled.size(); ++i) {
            // Only this thread changes `open`, so reading it here needs no lock.
            if (fds[i + 2].revents != 0 && polled[i]->open) {
                ReadFrom(*polled[i], chunk);
                readSome = true;
            }
        }
        // One pause per pass, however many connections were read. With a chunk of 10 and 30 bytes
        // waiting on one connection, three passes read them with a pause after each; commands and
        // new connections wait meanwhile.
        if (readSome && pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
    }
}

void FakeAgent::RunCommands() {
    for (;;) {
        std::function<void()> command;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_commands.empty()) {
                return;
            }
            command = std::move(m_commands.front());
            m_commands.pop_front();
        }
        // Runs without the lock, since CloseConnection and WriteNewest take m_mutex themselves.
        command();
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_commandsDone;
        m_cv.notify_all();
    }
}

void FakeAgent::AcceptAll() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entries are not erased on close, so Received keeps their bytes and Accepted still counts
        // them.
        m_conns.push_back(Connection{fd, true, std::string()});
        m_cv.notify_all();
    }
}

void FakeAgent::ReadFrom(Connection& conn, size_t chunk) {
    std::string buf(chunk, '\0');
    ssize_t n = 0;
    do {
        // One read per pass; poll reports whatever is left again on the next one.
        n = ::read(conn.fd, &buf[0], chunk);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        conn.bytes.append(buf.data(), static_cast<size_t>(n));
        m_cv.notify_all();
    } else if (n == 0 || errno != EAGAIN) {
        // Zero means the client closed its end; errors other than EAGAIN, such as a reset, end the
        // connection too.
        CloseConnection(conn);
    }
}

void FakeAgent::CloseConnection(Connection& conn) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The cleared flag also keeps the destructor from closing this descriptor a second time.
        conn.open = false;
        m_cv.notify_all();
    }
    ::close(conn.fd);
}

bool FakeAgent::WriteNewest(const std::string& bytes) {
    Connection* newest = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& conn : m_conns) {
            if (conn.open) {
                // Entries are in accept order, so the last open one found is the newest.
                newest = &conn;
            }
        }
    }
    if (newest == nullptr) {
        return false;
    }
    size_t offset = 0;
    while (offset < bytes.size()) {
        pollfd entry{newest->fd, POLLOUT, 0};
        // The one-second limit applies to each wait for buffer space, not to the whole write.
        if (::poll(&entry, 1, 1000) <= 0) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test process.
        const ssize_t n =
            ::send(newest->fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return false;
        }
        // A send may take only part: after 4 of 10 bytes, the next one starts at offset 4 with 6
        // left.
        offset += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace testing
}  // namespace EndpointLog
