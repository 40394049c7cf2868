#include "SocketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "CancellableWait.h"
#include "ForkGeneration.h"
#include "Trace.h"

namespace EndpointLog {

namespace {

constexpr int kNoSocket = -1;
constexpr int kSleepSliceMS = 100;
// A loopback TCP handshake that is still in progress gets at least this long, so that a cycle
// with little or no time left can still connect to a listening port.
constexpr std::chrono::milliseconds kMinConnectWait(100);

// Waits until fd reports an event of pollMode (without a time limit, unless `wait` sets one);
// throws otherwise. With readFirst, input that came with a hang-up is returned for reading: an
// agent that acknowledges and then closes leaves both at once, and its acks must not be lost.
void AwaitEvents(int fd, short pollMode, CancellableWait& wait, bool readFirst) {
    pollfd entry{fd, pollMode, 0};
    int rc = 0;
    int pollErr = 0;
    do {
        // A successful poll leaves errno alone; start from 0 so the texts below are not stale.
        errno = 0;
        rc = wait.Poll(entry);
        pollErr = errno;
    } while (rc == -1 && pollErr == EINTR);
    if (rc < 0) {
        throw SocketException(pollErr, "poll()");
    }
    if (readFirst && (entry.revents & POLLIN) != 0) {
        return;  // a read of 0 tells the close afterwards
    }
    if ((entry.revents & POLLHUP) != 0) {
        throw SocketException(pollErr, "poll() returned hang-up. Socket was closed.");
    }
    if ((entry.revents & pollMode) == 0) {
        throw SocketException(pollErr, "poll() returned unexpected event.");
    }
}

// One call of send (a function returning send's result), retried on EINTR; returns -1 when the
// socket would block and throws SocketException(errno, what) on any other failure.
template <typename SendCall>
ssize_t RetryingSend(SendCall send, const char* what) {
    for (;;) {
        const ssize_t sent = send();
        if (sent >= 0) {
            return sent;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return -1;
        }
        if (err != EINTR) {
            throw SocketException(err, what);
        }
    }
}

// One send of the bytes; returns -1 when the socket would block.
ssize_t SendOnce(int fd, const char* bytes, size_t count) {
    return RetryingSend([&] { return ::send(fd, bytes, count, MSG_NOSIGNAL); }, "socket send()");
}

// Runs before the shared constructor body: a throw from a delegating constructor's own body would
// run the destructor, and its Stop would trace. The path is checked before the timeout.
std::shared_ptr<SockAddr> UnixAddress(const std::string& socketfile,
                                      unsigned int connRetryTimeoutMS) {
    auto address = std::make_shared<UnixSockAddr>(socketfile);
    if (connRetryTimeoutMS == 0) {
        throw std::invalid_argument("SocketClient: connect retry timeout must be non-zero.");
    }
    return address;
}

}  // namespace

class SocketClient::Connection {
  public:
    /// Creates a non-blocking stream socket, registered with ForkGeneration so that a forked
    /// child closes it at the fork, and closed on exec. Throws SocketException
    /// "SocketClient socket()".
    Connection(int domain, uint64_t serial)
        : Connection(ForkGeneration::OpenDescriptor([domain] {
                         return ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                     }),
                     serial) {}
    /// Closes the socket, unless this is a forked child: the fork closed it there already.
    ~Connection() { ForkGeneration::CloseDescriptor(fd, m_generation); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int fd;
    const uint64_t id;  // the attempt number that made it: unique within the client

  private:
    Connection(const ForkGeneration::Opened& opened, uint64_t serial)
        : fd(opened.fd), id(serial), m_generation(opened.generation) {
        if (fd < 0) {
            throw SocketException(opened.error, "SocketClient socket()");
        }
    }

    const uint64_t m_generation;
};

void SocketClient::EndFailedWrite(ConnectionPtr& used, size_t offset, bool waitEnded) {
    if (waitEnded && offset == 0) {
        // Before the first byte of a frame the stream is still whole: the connection stays.
        used.reset();
        return;
    }
    if (used) {
        ::shutdown(used->fd, SHUT_RDWR);
    }
}

SocketClient::SocketClient(const std::string& socketfile, unsigned int connRetryTimeoutMS)
    : SocketClient(UnixAddress(socketfile, connRetryTimeoutMS), connRetryTimeoutMS, 0.75f, 1.25f) {}

SocketClient::SocketClient(int port, unsigned int connRetryTimeoutMS)
    : SocketClient(std::make_shared<TcpSockAddr>(port), connRetryTimeoutMS, 0.0f, 1.0f) {}

SocketClient::SocketClient(std::shared_ptr<SockAddr> address, unsigned int connRetryTimeoutMS,
                           float jitterLow, float jitterHigh)
    : m_sockaddr(std::move(address)),
      m_connRetryTimeoutMS(connRetryTimeoutMS),
      m_sockfd(kNoSocket),
      m_stopFlag(false),
      m_connectAttempts(0),
      m_randEngine(1),
      m_randDist(jitterLow, jitterHigh) {}

SocketClient::~SocketClient() {
    try {
        Stop();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "~SocketClient() exception: " << e.what());
    } catch (...) {
    }
}

bool SocketClient::IsConnected() const { return m_sockfd.load() != kNoSocket; }

SocketClient::ConnectionPtr SocketClient::CurrentConnection() const {
    std::lock_guard<std::mutex> lock(m_connMutex);
    return m_conn;
}

void SocketClient::Connect(CancellableWait& wait) {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    if (m_sockfd.load() != kNoSocket) {
        return;
    }
    const Clock::time_point startTime = Clock::now();
    // A connect cycle holds the lock for a long time: a sender that may be interrupted waits for
    // it through its wait.
    m_fdMutex.Lock(wait);
    std::lock_guard<WakeableMutex> lock(m_fdMutex, std::adopt_lock);
    const Clock::time_point deadline = startTime + std::chrono::milliseconds(m_connRetryTimeoutMS);
    int lastError = 0;
    // Without fail-fast a cycle that gives up leaves the send to fail on the missing socket.
    const auto giveUp = [this, &lastError] {
        if (m_failFast && lastError != 0) {
            throw SocketException(lastError, "connect()");
        }
    };
    while (!m_stopFlag.load()) {
        try {
            SetupSocketConnect(deadline);
            m_connCV.notify_all();
            return;
        } catch (const SocketException& ex) {
            lastError = ex.code().value();
            ADD_TRACE(TraceLevel::Error, "Connect() SocketException: " << ex.what());
        }
        if (m_failFast && IsPermanentConnectError(lastError)) {
            ADD_TRACE(TraceLevel::Error, "Connect() cannot succeed on this path. Stop retrying.");
            giveUp();
        }
        const uint32_t elapsed = ElapsedMS(startTime);
        if (elapsed >= m_connRetryTimeoutMS) {
            ADD_TRACE(TraceLevel::Error,
                      "Connect() timeout after " << m_connRetryTimeoutMS << " ms. Stop retrying.");
            giveUp();
            return;
        }
        const uint32_t left = m_connRetryTimeoutMS - elapsed;
        try {
            WaitBeforeReConnect(static_cast<int>(std::min<uint32_t>(left, INT_MAX)), wait);
        } catch (const WaitEndedException&) {
            if (wait.Expired() && !wait.Woken()) {
                giveUp();  // the send's own bound passed: its cause is the last attempt's
            }
            throw;
        }
        if (IsRetryTimeout(startTime)) {
            giveUp();
            return;
        }
    }
}

bool SocketClient::IsPermanentConnectError(int err) {
    switch (err) {
        case ENOTDIR:
        case EACCES:
        case ELOOP:
        case ENAMETOOLONG:
        case EPERM:
            return true;
        default:
            return false;
    }
}

void SocketClient::SetupSocketConnect(Clock::time_point deadline) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (m_sockfd.load() != kNoSocket) {
        return;
    }
    ++m_connectAttempts;
    ++m_backoffAttempts;
    // Owned from the start, so a failed attempt closes its descriptor on the way out.
    auto conn = std::make_shared<Connection>(m_sockaddr->GetDomain(), m_connectAttempts);
    if (::connect(conn->fd, m_sockaddr->GetAddress(), m_sockaddr->GetAddrLen()) == -1) {
        int err = errno;
        const bool tcpInProgress = m_sockaddr->GetDomain() == AF_INET && err == EINPROGRESS;
        if (!tcpInProgress || !WaitForConnectCompletion(conn->fd, deadline, err)) {
            throw SocketException(err, "SocketClient connect()");
        }
    }
    // Published only once connected, so a concurrent sender never picks up a half-made socket.
    PublishConnection(conn);
    m_account->ConnectionOpened();
    if (m_resetBackoffAfterConnect) {
        m_backoffAttempts = 0;
    }
    ADD_TRACE(TraceLevel::Debug, "Successfully connect() to sockfd=" << conn->fd);
}

bool SocketClient::WaitForConnectCompletion(int fd, Clock::time_point deadline, int& err) const {
    const Clock::time_point until = std::max(deadline, Clock::now() + kMinConnectWait);
    for (;;) {
        if (m_stopFlag.load()) {
            return false;  // err still says the connection was in progress
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            err = ETIMEDOUT;
            return false;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int rc =
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, kSleepSliceMS)));
        if (rc < 0) {
            const int pollErr = errno;
            if (pollErr == EINTR) {
                continue;
            }
            err = pollErr;
            return false;
        }
        if (rc == 0) {
            continue;
        }
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
            err = errno;
            return false;
        }
        if (soError != 0) {
            err = soError;
            return false;
        }
        return true;
    }
}

uint32_t SocketClient::ElapsedMS(const Clock::time_point& startTime) const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count();
    return static_cast<uint32_t>(ms);
}

bool SocketClient::IsRetryTimeout(const Clock::time_point& startTime) const {
    if (ElapsedMS(startTime) < m_connRetryTimeoutMS) {
        return false;
    }
    ADD_TRACE(TraceLevel::Error,
              "Connect() timeout after " << m_connRetryTimeoutMS << " ms. Stop retrying.");
    return true;
}

int SocketClient::BackoffWaitMS(uint64_t attemptCount, int maxWaitMS, std::minstd_rand0& engine,
                                std::uniform_real_distribution<float>& dist) {
    int64_t base = int64_t{100} << (attemptCount % 10);
    base = std::min<int64_t>(base, maxWaitMS);
    base = std::min<int64_t>(base, 60000);
    const float factor = dist(engine);
    const float waitMS = static_cast<float>(base) * factor;
    return waitMS > 0.0f ? static_cast<int>(waitMS) : 0;
}

void SocketClient::WaitBeforeReConnect(int maxWaitMS, CancellableWait& wait) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (m_reconnectMaxWaitMS != 0) {
        maxWaitMS = std::min(maxWaitMS,
                             static_cast<int>(std::min<unsigned>(m_reconnectMaxWaitMS, INT_MAX)));
    }
    int waitMS = BackoffWaitMS(m_backoffAttempts, maxWaitMS, m_randEngine, m_randDist);
    if (m_reconnectMaxWaitMS != 0) {
        // After the jitter: the bound holds for the wait itself.
        waitMS =
            std::min(waitMS, static_cast<int>(std::min<unsigned>(m_reconnectMaxWaitMS, INT_MAX)));
    }
    ADD_TRACE(TraceLevel::Trace, "WaitBeforeReConnect (ms): " << waitMS);
    SleepUnlessStopped(waitMS, wait);
}

void SocketClient::SleepUnlessStopped(int waitMS, CancellableWait& wait) const {
    const auto sleep = [&wait](int ms) { wait.Sleep(ms); };
    for (int slice = 0; slice < waitMS / kSleepSliceMS; ++slice) {
        if (m_stopFlag.load()) {
            return;
        }
        sleep(kSleepSliceMS);
    }
    const int rest = waitMS % kSleepSliceMS;
    if (rest > 0 && !m_stopFlag.load()) {
        sleep(rest);
    }
}

void SocketClient::WaitForSocketToBeReady(int timeoutMS) {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    // Connected: the wait below would return at once. The reader comes here before every read.
    if (m_sockfd.load() != kNoSocket) {
        return;
    }
    std::unique_lock<WakeableMutex> lock(m_fdMutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    m_connCV.wait_until(lock, deadline,
                        [this] { return m_stopFlag.load() || m_sockfd.load() != kNoSocket; });
    if (m_stopFlag.load()) {
        return;
    }
    if (m_sockfd.load() == kNoSocket) {
        throw SocketException(0, "WaitForSocketToBeReady: socket fd is invalid");
    }
}

void SocketClient::Close() {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    std::lock_guard<WakeableMutex> lock(m_fdMutex);
    CloseLocked();
}

void SocketClient::Close(const ConnectionPtr& failed) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    // Tested before locking as well: a connection once replaced never returns, and a connect
    // cycle of another thread can hold the lock for a minute, which an interrupted send must not
    // wait out when it has nothing to close.
    if (!failed || CurrentConnection() != failed) {
        return;
    }
    std::lock_guard<WakeableMutex> lock(m_fdMutex);
    // A late failure must not close a newer connection that another thread made meanwhile.
    if (CurrentConnection() == failed) {
        CloseLocked();
    }
}

void SocketClient::CloseLocked() {
    const ConnectionPtr conn = CurrentConnection();
    if (!conn) {
        return;
    }
    ADD_TRACE(TraceLevel::Debug, "shutdown and close sockfd=" << conn->fd);
    // Wakes every poll on the socket with a hang-up and fails later I/O on it at once.
    ::shutdown(conn->fd, SHUT_RDWR);
    // The descriptor is closed here, or by the last read or send still holding the connection.
    PublishConnection(nullptr);
    m_account->ConnectionClosed();
}

void SocketClient::PublishConnection(ConnectionPtr conn) {
    const int fd = conn ? conn->fd : kNoSocket;
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        // The previous handle leaves with the parameter, after the lock: a close needs no lock.
        m_conn.swap(conn);
    }
    m_sockfd.store(fd);
}

void SocketClient::Stop() {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    bool wasRunning = false;
    if (m_stopFlag.compare_exchange_strong(wasRunning, true)) {
        ADD_TRACE(TraceLevel::Debug, "SocketClient::Stop()");
    }
    if (m_fdMutex.HeldByThisThread()) {
        // Called from a handler that this thread's own connect cycle runs while it sleeps (a
        // signal trap): the cycle's frame waits below and holds the lock for us.
        m_connCV.notify_all();
        CloseLocked();
        return;
    }
    {
        // Also after RequestStop set the flag: a reader may wait for a connection.
        std::lock_guard<WakeableMutex> lock(m_fdMutex);
        m_connCV.notify_all();
    }
    Close();
}

bool SocketClient::ConnectingOnThisThread() const { return m_fdMutex.HeldByThisThread(); }

void SocketClient::PollSocket(const ConnectionPtr& conn, short pollMode, CancellableWait& wait) {
    ADD_SCOPE_TRACE(TraceLevel::Debug);
    if (pollMode == 0) {
        throw std::invalid_argument("PollSocket(): pollMode cannot be 0.");
    }
    if (!conn) {
        throw SocketException(0, "PollSocket(): invalid sockfd=" + std::to_string(kNoSocket));
    }
    ADD_TRACE(TraceLevel::Info, "start poll() ...");
    try {
        AwaitEvents(conn->fd, pollMode, wait, pollMode == POLLIN);
    } catch (const SocketException& ex) {
        ADD_TRACE(TraceLevel::Info, "PollSocket() finished: " << ex.what());
        throw;
    }
}

ssize_t SocketClient::Read(void* buf, size_t count, int timeoutMS) {
    uint64_t connectionId = 0;
    return Read(buf, count, timeoutMS, connectionId);
}

ssize_t SocketClient::Read(void* buf, size_t count, int timeoutMS, uint64_t& connectionId) {
    return Read(buf, count, timeoutMS, connectionId, true);
}

ssize_t SocketClient::Read(void* buf, size_t count, int timeoutMS, uint64_t& connectionId,
                           bool pollFirst) {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    if (buf == nullptr) {
        throw std::invalid_argument("SocketClient::Read(): NULL pointer for buffer");
    }
    if (count == 0) {
        throw std::invalid_argument("SocketClient::Read(): read count cannot be 0.");
    }
    if (m_stopFlag.load()) {
        ADD_TRACE(TraceLevel::Debug, "SocketClient is already stopped.");
        return -1;
    }
    WaitForSocketToBeReady(timeoutMS);
    if (m_stopFlag.load()) {
        ADD_TRACE(TraceLevel::Debug, "SocketClient is already stopped.");
        return -1;
    }
    const ConnectionPtr conn = CurrentConnection();
    connectionId = conn ? conn->id : 0;
    try {
        return ReadOnce(conn, buf, count, pollFirst);
    } catch (const SocketException&) {
        Close(conn);
        throw;
    }
}

ssize_t SocketClient::ReadOnce(const ConnectionPtr& conn, void* buf, size_t count, bool pollFirst) {
    if (pollFirst) {
        PollSocket(conn, POLLIN, CancellableWait::Never());
    } else if (!conn) {
        throw SocketException(0, "SocketClient read(): no connection");
    }
    ssize_t nbytes = 0;
    int err = 0;
    do {
        nbytes = ::read(conn->fd, buf, count);
        err = errno;
    } while (nbytes == -1 && err == EINTR);
    if (nbytes < 0) {
        if (err != EAGAIN) {
            throw SocketException(err, "SocketClient read()");
        }
        ADD_TRACE(TraceLevel::Trace, "SocketClient retry read()");
        nbytes = 0;
    } else if (nbytes == 0) {
        Close(conn);  // the agent closed the connection
    }
    ADD_TRACE(TraceLevel::Trace, "read() returned nbytes=" << nbytes);
    return nbytes;
}

void SocketClient::SendData(const void* buf, size_t count, ConnectionPtr& used,
                            CancellableWait& wait) {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    const int fd = m_sockfd.load();
    if (fd < 0) {
        throw SocketException(0, "SocketClient SendData(): invalid sockfd " + std::to_string(fd));
    }
    if (buf == nullptr) {
        throw std::invalid_argument("SocketClient SendData(): unexpected NULL for buf pointer.");
    }
    if (count == 0) {
        return;
    }
    m_sendMutex.Lock(wait);
    std::unique_lock<WakeableMutex> lock(m_sendMutex, std::adopt_lock);
    // One connection for the whole message: its tail must never go out on a newer connection.
    used = CurrentConnection();
    const char* bytes = static_cast<const char*>(buf);
    size_t offset = 0;
    try {
        while (offset < count && !m_stopFlag.load()) {
            PollSocket(used, POLLOUT, wait);
            const ssize_t sent = SendOnce(used->fd, bytes + offset, count - offset);
            if (sent < 0) {
                continue;
            }
            ADD_TRACE(TraceLevel::Trace, "sent (" << used->fd << ") nbytes=" << sent);
            offset += static_cast<size_t>(sent);
        }
        if (offset < count) {
            // Stopped before the message went out whole: a failure, not a success.
            throw SocketException(ECANCELED, "SocketClient SendData(): client stopped");
        }
    } catch (const SocketException& e) {
        EndFailedWrite(used, offset, dynamic_cast<const WaitEndedException*>(&e) != nullptr);
        throw;
    }
}

void SocketClient::Send(const void* data, size_t count) {
    Send(data, count, CancellableWait::Never());
}

void SocketClient::Send(const void* data, size_t count, CancellableWait& wait) {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    if (count == 0) {
        return;
    }
    if (data == nullptr) {
        throw std::invalid_argument("SocketClient::Send(): unexpected NULL for input data");
    }
    ConnectionPtr used;
    try {
        Connect(wait);
        const int fd = m_sockfd.load();
        if (fd < 0) {
            throw SocketException(0, "SocketClient Send(): invalid sockfd " + std::to_string(fd));
        }
        SendData(data, count, used, wait);
    } catch (const SocketException&) {
        Close(used);
        throw;
    }
}

void SocketClient::SetReconnectPolicy(bool resetAfterConnect, unsigned int maxWaitMS) {
    std::lock_guard<WakeableMutex> lock(m_fdMutex);
    m_resetBackoffAfterConnect = resetAfterConnect;
    m_reconnectMaxWaitMS = maxWaitMS;
}

void SocketClient::SendAll(const char* data, const size_t* ends, size_t count, size_t base,
                           CancellableWait& wait, size_t& written) {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    written = 0;
    if (count == 0) {
        return;
    }
    if (data == nullptr) {
        throw std::invalid_argument("SocketClient::SendAll(): unexpected NULL for input data");
    }
    ConnectionPtr used;
    try {
        Connect(wait);
        const int fd = m_sockfd.load();
        if (fd < 0) {
            throw SocketException(0,
                                  "SocketClient SendAll(): invalid sockfd " + std::to_string(fd));
        }
        SendMessages(data, ends, count, base, used, wait, written);
    } catch (const SocketException&) {
        Close(used);
        throw;
    }
}

void SocketClient::SendMessages(const char* data, const size_t* ends, size_t messages, size_t base,
                                ConnectionPtr& used, CancellableWait& wait, size_t& written) {
    m_sendMutex.Lock(wait);
    std::unique_lock<WakeableMutex> lock(m_sendMutex, std::adopt_lock);
    // One connection for the whole batch: a frame's tail must never go out on a newer one.
    used = CurrentConnection();
    if (!used) {
        throw SocketException(0, "SocketClient SendAll(): the connection closed");
    }
    const size_t count = ends[messages - 1] - base;
    size_t offset = 0;  // bytes of data sent
    // The bytes of the message under way (ends[written]) that went out already.
    const auto intoFrame = [&] {
        return written == 0 ? offset : offset - (ends[written - 1] - base);
    };
    try {
        while (offset < count) {
            if (m_stopFlag.load()) {
                throw SocketException(ECANCELED, "SocketClient SendAll(): client stopped");
            }
            PollSocket(used, POLLOUT, wait);
            // One buffer, not one per message: the kernel copies it in at a fraction of the cost
            // of walking a vector of small pieces.
            const ssize_t sent = SendOnce(used->fd, data + offset, count - offset);
            if (sent < 0) {
                continue;
            }
            ADD_TRACE(TraceLevel::Trace, "sent (" << used->fd << ") nbytes=" << sent);
            offset += static_cast<size_t>(sent);
            while (written < messages && ends[written] - base <= offset) {
                ++written;
            }
        }
    } catch (const SocketException& e) {
        EndFailedWrite(used, intoFrame(), dynamic_cast<const WaitEndedException*>(&e) != nullptr);
        throw;
    }
}

void SocketClient::Send(const char* data) {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    if (data == nullptr) {
        throw std::invalid_argument("SocketClient::Send(): unexpected NULL for input data");
    }
    Send(static_cast<const void*>(data), std::strlen(data));
}

}  // namespace EndpointLog
