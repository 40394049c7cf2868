#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "ConcurrentMap.h"
#include "DeliveryCounters.h"
#include "LedgerIndex.h"
#include "LoggerOptions.h"

namespace EndpointLog {

class SocketClient;
class DataReader;
class DataResender;
class LogRoute;

/// One process's set of a logger's working parts: the client, the pending cache and the index of
/// batch ledgers (with acknowledgements), the reader, the resender (with acknowledgements), their
/// two worker threads and the delivery account. Built without opening a socket or starting a
/// thread; the workers start on the first EnsureStarted; destroying the parts stops and joins them.
/// Thread: any, except that the destructor and Stop run after no other call can start a worker.
/// Locks: m_startMutex only while starting the workers.
class LoggerParts {
  public:
    /// Throws std::invalid_argument for bad options, as the client and the resender check them.
    /// The workers trace through route (may be null: the trace file only).
    explicit LoggerParts(const LoggerOptions& options, std::shared_ptr<LogRoute> route = nullptr);
    /// Stops and joins (Stop); never throws.
    ~LoggerParts();
    LoggerParts(const LoggerParts&) = delete;
    LoggerParts& operator=(const LoggerParts&) = delete;

    /// Starts the workers that are not running yet; cheap once both run. Throws
    /// std::system_error when a thread cannot be started (the next call tries again).
    void EnsureStarted();
    /// Stops the client (which fails every send in progress and wakes the reader), the resender
    /// and the reader, then joins both workers; rethrows the first exception a worker ended
    /// with. Later calls only join what is left. Returns false, joining nothing, when called
    /// inside this thread's own connect cycle (from a handler its wait runs): the workers end
    /// once the cycle returns, and a later Stop (the destructor's) joins them. Thread: any; not
    /// from a worker.
    bool Stop();

    /// Stop without waiting: sets the stop flags of the client, the resender and the reader, so
    /// that their waits end at their next look. Stop still does the rest. Thread: any.
    void RequestStop();

    /// Leaves parts inherited by a forked child alone for ever: destroying them could lock what
    /// a thread of the parent held at the fork, join a thread that does not exist here, or shut
    /// the parent's connection down. The memory is the child's copy; the parent loses nothing.
    static void Abandon(std::unique_ptr<LoggerParts> inherited);

    SocketClient& Client() const { return *m_client; }
    /// Empty without acknowledgements.
    PendingCache* Cache() const { return m_cache.get(); }
    /// The batches' ledgers; empty without acknowledgements.
    LedgerIndex* Ledgers() const { return m_ledgers.get(); }
    /// Records waiting for their ack or still being written: the cache's and the ledgers'.
    uint64_t Unsettled() const { return m_cache ? m_cache->Size() + m_ledgers->OpenRecords() : 0; }
    DeliveryCounters& Account() const { return *m_account; }
    const std::shared_ptr<DeliveryCounters>& SharedAccount() const { return m_account; }
    const DataReader& Reader() const { return *m_reader; }
    /// Null without acknowledgements.
    const DataResender* Resender() const { return m_resender.get(); }

  private:
    void StartWorkers();
    void JoinWorkers();

    std::shared_ptr<DeliveryCounters> m_account;
    std::shared_ptr<SocketClient> m_client;
    std::shared_ptr<PendingCache> m_cache;
    std::shared_ptr<LedgerIndex> m_ledgers;
    std::unique_ptr<DataReader> m_reader;
    std::unique_ptr<DataResender> m_resender;
    std::shared_ptr<LogRoute> m_route;
    std::vector<std::future<void>> m_workers;
    std::mutex m_startMutex;
    std::atomic<bool> m_started{false};
    bool m_readerStarted = false;    // guarded by m_startMutex
    bool m_resenderStarted = false;  // guarded by m_startMutex
};

}  // namespace EndpointLog
