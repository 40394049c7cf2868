#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DeliveryCounters.h"
#include "SockAddr.h"
#include "SocketException.h"
#include "WakeableMutex.h"

namespace EndpointLog {

class CancellableWait;

namespace testing {
class SocketClientPeer;
}

/// The one stream connection to the agent, shared through std::shared_ptr by the logger, the
/// reader and the resender. Connects lazily on the first Send and again on the next Send after a
/// failure, with a randomised back-off bounded by the connect retry timeout. Stop is final.
/// Neither copyable nor movable.
///
/// Locks: m_fdMutex serialises the connect cycle (back-off sleeps included), Close and the wait
/// of Read for a connection; m_sendMutex serialises whole messages. No operation holds both.
/// m_connMutex is a leaf: held only to copy or set the connection pointer.
/// Poll, read and send run without m_fdMutex on a reference-counted connection handle, so a
/// descriptor is released only after the last operation using it has finished.
///
/// Fork: a forked child closes the client's socket at the fork (ForkGeneration) and must neither
/// use nor destroy a client it inherited, whose locks a thread of the parent may hold;
/// SocketLogger builds new parts there instead.
class SocketClient {
  public:
    /// A client for a Unix socket file. Throws std::invalid_argument for a bad path or a retry
    /// timeout of 0. Creates no socket.
    SocketClient(const std::string& socketfile, unsigned int connRetryTimeoutMS);
    /// A client for a TCP port on 127.0.0.1; a timeout of 0 allows one attempt per cycle.
    /// Throws std::invalid_argument for a port below 1. Creates no socket.
    SocketClient(int port, unsigned int connRetryTimeoutMS);
    /// Stops the client; never throws.
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    /// Connects if needed, then writes the count bytes whole; a failure closes the connection the
    /// failed call used and rethrows. Throws SocketException (also when no connection comes
    /// about within the retry timeout or the client is stopped) and std::invalid_argument for
    /// null data with a non-zero count. Thread: senders. Locks: m_fdMutex while connecting,
    /// then m_sendMutex for the whole message.
    void Send(const void* data, size_t count);
    /// The same, waiting through `wait`: a wake-up that its host does not let pass or its deadline
    /// ends the wait for the connect cycle, the locks and the socket with WaitEndedException. A
    /// message of which bytes went out is cut off, so its connection is closed; otherwise the
    /// connection stays.
    void Send(const void* data, size_t count, CancellableWait& wait);
    /// Sends the text without its terminating zero; an empty text sends and connects nothing.
    void Send(const char* data);
    /// Connects if needed, then writes count messages that lie back to back from data (message i
    /// ends at ends[i] - base, offsets ascending: data may be a run of a larger buffer that
    /// starts base bytes before it) under one hold of the send lock, in as few send calls as the
    /// socket takes (a poll before each); `written` counts the messages that went out whole, also
    /// when it throws. Throws as Send does; a message cut off closes its connection.
    void SendAll(const char* data, const size_t* ends, size_t count, size_t base,
                 CancellableWait& wait, size_t& written);

    /// The collector's reconnect behaviour: the back-off attempt count starts again after every
    /// successful connect, and no back-off wait exceeds maxWaitMS (0: no bound of its own).
    /// Thread: any. Locks: m_fdMutex.
    void SetReconnectPolicy(bool resetAfterConnect, unsigned int maxWaitMS);
    /// The collector's connect failures: an error that waiting cannot mend
    /// (IsPermanentConnectError) ends the connect cycle at once, and a cycle that ends without a
    /// connection (its retry timeout, or the send's deadline after failed attempts) throws
    /// SocketException(errno of the last attempt, "connect()") instead of a send failure without a
    /// cause. Thread: before the client is used.
    void SetFailFast(bool failFast) { m_failFast = failFast; }
    /// ENOTDIR, EACCES, ELOOP, ENAMETOOLONG, EPERM: the path can never work as it stands.
    static bool IsPermanentConnectError(int err);
    /// Counts connects and the connected state in account (the logger's delivery account).
    /// Thread: before the client is used.
    void ShareAccount(std::shared_ptr<DeliveryCounters> account) { m_account = std::move(account); }

    /// One read of at most count bytes, after waiting up to timeoutMS for a sender to connect.
    /// Returns -1 when stopped, 0 when nothing was read (also when the agent closed), else the
    /// byte count. Throws std::invalid_argument for bad arguments and SocketException (closing the
    /// connection it used, unless the wait for a connection failed). Thread: reader. Locks:
    /// m_fdMutex only while waiting for a connection.
    ssize_t Read(void* buf, size_t count, int timeoutMS);
    /// The same, also giving the id of the connection the bytes came from (0 when there was
    /// none). Ids are unique within the client, so a reader can tell that the stream restarted.
    ssize_t Read(void* buf, size_t count, int timeoutMS, uint64_t& connectionId);
    /// The same; without pollFirst the read is tried at once and returns 0 when nothing is there
    /// yet: for a reader whose last read filled its buffer, so more is likely waiting.
    ssize_t Read(void* buf, size_t count, int timeoutMS, uint64_t& connectionId, bool pollFirst);

    /// Stops for good: ends back-off sleeps within 100 ms, wakes waiting and polling readers, and
    /// closes the connection. Thread: any. Locks: m_fdMutex, unless this thread holds it already
    /// (see ConnectingOnThisThread).
    void Stop();

    /// Whether the calling thread is inside a connect cycle (holds the connect lock): true only
    /// in a handler that the cycle's own back-off wait runs. Thread: any. Locks: none.
    bool ConnectingOnThisThread() const;

    /// Stop's first step alone: later sends fail and back-off sleeps end within 100 ms, without
    /// taking a lock. Stop still wakes readers and closes the connection. Thread: any.
    void RequestStop() { m_stopFlag.store(true); }

    /// Connections opened over the client's life. Thread: any. Locks: none.
    uint64_t GetNumConnects() const { return m_account->GetConnects(); }
    /// Whether a connection is open now. Thread: any. Locks: none.
    bool IsConnected() const;

    /// The back-off wait in ms after a failed attempt: 100 ms shifted by (attemptCount % 10),
    /// lowered to maxWaitMS and to 60000, times one draw of dist from engine, truncated. Pure
    /// apart from advancing the engine; never negative.
    static int BackoffWaitMS(uint64_t attemptCount, int maxWaitMS, std::minstd_rand0& engine,
                             std::uniform_real_distribution<float>& dist);

  private:
    friend class testing::SocketClientPeer;

    // Owns one connected descriptor; the destructor closes it (in the process that opened it),
    // so the number stays reserved while any operation holds a reference.
    class Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;
    using Clock = std::chrono::steady_clock;

    /// The body both public constructors share; checks nothing beyond what `address` did.
    SocketClient(std::shared_ptr<SockAddr> address, unsigned int connRetryTimeoutMS,
                 float jitterLow, float jitterHigh);

    /// Runs one connect cycle unless connected (then: one atomic load, no lock). Never throws
    /// for a failed connection: the caller tests m_sockfd. Locks: m_fdMutex for the whole cycle.
    void Connect(CancellableWait& wait);
    /// One attempt; the caller holds m_fdMutex. Throws SocketException. A TCP connection still
    /// in progress is awaited until the deadline (at least 100 ms) before it counts as failed.
    void SetupSocketConnect(Clock::time_point deadline);
    bool WaitForConnectCompletion(int fd, Clock::time_point deadline, int& err) const;
    /// Traces the timeout line when the retry timeout has passed since startTime.
    bool IsRetryTimeout(const Clock::time_point& startTime) const;
    uint32_t ElapsedMS(const Clock::time_point& startTime) const;
    /// Traces and sleeps the back-off after a failed attempt; the caller holds m_fdMutex.
    void WaitBeforeReConnect(int maxWaitMS, CancellableWait& wait);
    /// Sleeps in 100 ms slices through `wait`, ending early once the client is stopped.
    void SleepUnlessStopped(int waitMS, CancellableWait& wait) const;
    /// Returns once connected or stopped; throws SocketException after timeoutMS otherwise.
    /// Thread: reader. Locks: m_fdMutex (released while waiting on m_connCV).
    void WaitForSocketToBeReady(int timeoutMS);
    /// Closes whatever connection is open. Thread: any. Locks: m_fdMutex.
    void Close();
    /// Closes `failed` only if it is still the open connection: the close of a failure handler.
    void Close(const ConnectionPtr& failed);
    /// Shutdown, release, reset to -1; the caller holds m_fdMutex.
    void CloseLocked();
    /// Makes conn the open connection, or none for an empty conn: m_conn and m_sockfd always
    /// change together, here and nowhere else. The caller holds m_fdMutex.
    void PublishConnection(ConnectionPtr conn);
    /// Waits without a time limit for an event of pollMode; throws std::invalid_argument for 0
    /// and SocketException for a missing connection, a hang-up or any other outcome. POLLIN alone
    /// (the reader) returns when input is there, also with a hang-up: the read comes first.
    void PollSocket(const ConnectionPtr& conn, short pollMode, CancellableWait& wait);
    /// Writes the whole message on one connection, which `used` receives. Throws SocketException.
    /// Locks: m_sendMutex for the whole message.
    void SendData(const void* buf, size_t count, ConnectionPtr& used, CancellableWait& wait);
    void SendMessages(const char* data, const size_t* ends, size_t messages, size_t base,
                      ConnectionPtr& used, CancellableWait& wait, size_t& written);
    /// After a failed write, with the send lock still held: a wait that ended before the first
    /// byte of a frame forgets `used` (the connection stays); anything else ends the stream at
    /// once, so that no other sender writes after a partial frame before the failure handler
    /// closes the connection.
    static void EndFailedWrite(ConnectionPtr& used, size_t offset, bool waitEnded);
    ssize_t ReadOnce(const ConnectionPtr& conn, void* buf, size_t count, bool pollFirst);
    ConnectionPtr CurrentConnection() const;

    std::shared_ptr<SockAddr> m_sockaddr;
    unsigned int m_connRetryTimeoutMS;
    std::atomic<int> m_sockfd;
    // Wakeable, so that a sender with a CancellableWait can give up waiting for either.
    WakeableMutex m_fdMutex;
    WakeableMutex m_sendMutex;
    std::atomic<bool> m_stopFlag;
    std::condition_variable_any m_connCV;
    // Connect attempts, failed ones included (the successes are the account's connects);
    // numbers the connections. Guarded by m_fdMutex.
    uint64_t m_connectAttempts;
    // Where connects and the connected state are counted: the logger's delivery account, or
    // the client's own until ShareAccount.
    std::shared_ptr<DeliveryCounters> m_account = std::make_shared<DeliveryCounters>();
    // Attempts since the last successful connect when that resets them, else since the start:
    // what the back-off grows with. Guarded by m_fdMutex.
    uint64_t m_backoffAttempts = 0;
    bool m_resetBackoffAfterConnect = false;  // guarded by m_fdMutex
    bool m_failFast = false;                  // set before use
    unsigned int m_reconnectMaxWaitMS = 0;    // guarded by m_fdMutex
    std::minstd_rand0 m_randEngine;
    std::uniform_real_distribution<float> m_randDist;
    // Set with m_sockfd by PublishConnection under m_fdMutex, copied by I/O; m_connMutex guards
    // only the pointer itself. Not the atomic shared_ptr functions: their process-wide lock pool
    // can be left locked in a forked child by a thread of the parent.
    mutable std::mutex m_connMutex;
    ConnectionPtr m_conn;
};

}  // namespace EndpointLog
