#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ConcurrentMap.h"
#include "LogItem.h"

namespace EndpointLog {

class SocketClient;
class DataReader;
class DataResender;
class DeliveryCounters;
class CancellableWait;

/// The object the host drives, one per agent endpoint: frames records, sends them, keeps them
/// pending until acknowledged (when ackTimeoutMS is non-zero) and owns the reader and resender
/// threads, which start on the first send. Thread: SendDjson and the counters from any host
/// thread; the destructor after every SendDjson has returned. Locks: none of its own.
///
/// Fork: a logger copied into a forked child leaves everything it inherited alone (its threads
/// exist only in the parent, which keeps the connection and the pending records) and builds
/// fresh parts on the child's first send; until then its counters read 0 there.
class SocketLogger {
  public:
    /// A snapshot of the delivery counters. Each figure is read on its own, so the identity
    /// sent == acked + dropped + pending holds only once traffic has stopped and every record is
    /// settled or dropped.
    struct Stats {
        uint64_t sent = 0;          // first sends that succeeded
        uint64_t sendFailures = 0;  // SendDjson calls that returned false
        uint64_t resent = 0;        // GetTotalResend()
        uint64_t acksRead = 0;      // GetNumTagsRead()
        uint64_t acked = 0;         // pending records settled by a success ack
        uint64_t ackFailures = 0;   // ack lines with a failure status
        uint64_t dropped = 0;       // pending records given up after the ack timeout
        uint64_t pending = 0;       // GetNumItemsInCache()
        uint64_t pendingBytes = 0;  // framed message lengths of the pending records
        uint64_t connects = 0;      // connections opened
        bool connected = false;     // a connection is open now
    };

    /// Opens nothing and starts no thread. Throws std::invalid_argument for a bad socket path,
    /// a zero connRetryTimeoutMS, or a zero resendIntervalMS with a non-zero ackTimeoutMS.
    SocketLogger(const std::string& socketFile, unsigned int ackTimeoutMS,
                 unsigned int resendIntervalMS, unsigned int connRetryTimeoutMS = 60000);
    /// Stops the client, the resender and the reader, then joins both workers. Never throws.
    ~SocketLogger();
    SocketLogger(const SocketLogger&) = delete;
    SocketLogger& operator=(const SocketLogger&) = delete;

    /// True when the record was handed to the socket. Never throws; failures are traced. A
    /// source that SourceRefusal refuses is traced and gives false before a tag is taken. With a
    /// `wait` (armed by the caller), a wake-up or its deadline ends any wait of the send: the
    /// record is then kept only if it was written whole.
    bool SendDjson(const std::string& source, const std::string& schemaAndData,
                   CancellableWait* wait = nullptr);
    /// SendDjson for texts the caller owns elsewhere (the Ruby binding passes the bytes of its
    /// strings): they are read only during the call and copied once, into the message.
    bool SendDjsonView(std::string_view source, std::string_view schemaAndData,
                       CancellableWait* wait = nullptr);

    /// Why `source` must not be sent, or "" when it may. A double quote or a backslash could
    /// end or escape the quoted source and so rewrite the tag a reader of the body sees; the
    /// text names the first such byte's offset, never the source itself. Every sending path
    /// checks this before it takes a tag. Thread: any. Locks: none.
    static std::string SourceRefusal(std::string_view source);

    uint64_t GetNumTagsRead() const;
    /// First sends that succeeded plus resends.
    uint64_t GetTotalSend() const;
    uint64_t GetTotalResend() const;
    uint64_t GetNumItemsInCache() const;
    /// Pending records given up after the ack timeout.
    uint64_t GetTotalDropped() const;
    /// Thread: any. Locks: the cache's, briefly; never waits behind a send or a connect.
    Stats GetStats() const;

    /// Starts the workers on first use, caches (with acks) and sends the item, waiting through
    /// `wait` if given. Throws on failure, after taking the item back out of the cache.
    void SendData(std::shared_ptr<LogItem> item, CancellableWait* wait = nullptr);
    /// Starts the workers that are not running yet. Throws std::system_error when a thread
    /// cannot be started.
    void StartWorkers();

  private:
    void StopAndJoin();
    bool TrySendDjson(std::string_view source, std::string_view schemaAndData,
                      CancellableWait* wait);
    void CacheItem(const std::string& tag, std::shared_ptr<LogItem> item);
    /// Creates the client, counters, cache, reader and resender and clears the start state and
    /// the counts.
    void BuildParts();
    /// True when the parts belong to the calling process (it is not a fork that has not sent).
    bool OwnsParts() const;
    /// In a forked child, on first use: replaces the inherited parts. Thread: any; the first
    /// caller builds, the others wait for it.
    void AdoptAfterFork(uint64_t generation);
    /// Leaves the inherited parts to the parent: closes this process's descriptor and drops the
    /// references without destroying, locking or joining anything.
    void AbandonInheritedParts();

    std::shared_ptr<SocketClient> m_socketClient;
    std::shared_ptr<PendingCache> m_dataCache;
    std::shared_ptr<DeliveryCounters> m_counters;
    std::vector<std::future<void>> m_workers;
    std::unique_ptr<DataReader> m_dataReader;
    std::unique_ptr<DataResender> m_dataResender;
    // Optional only so that a forked child can start over with a fresh one.
    std::optional<std::once_flag> m_startOnce;
    std::atomic<uint64_t> m_sendCount{0};
    std::atomic<uint64_t> m_sendFailures{0};
    bool m_readerStarted = false;               // guarded by m_startOnce
    std::atomic<bool> m_workersStarted{false};  // set once StartWorkers has succeeded
    bool m_resenderStarted = false;

    // The arguments, for building the parts again in a forked child.
    const std::string m_socketFile;
    const unsigned int m_ackTimeoutMS;
    const unsigned int m_resendIntervalMS;
    const unsigned int m_connRetryTimeoutMS;
    // The fork generation whose process owns the parts, and the one whose adoption has begun.
    std::atomic<uint64_t> m_partsGeneration;
    std::atomic<uint64_t> m_claimedGeneration;
};

}  // namespace EndpointLog
