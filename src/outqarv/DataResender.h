#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ConcurrentMap.h"
#include "DeliveryCounters.h"
#include "LogItem.h"

namespace EndpointLog {

class SocketClient;

/// Resends every pending item once per resend interval and drops items older than the ack
/// timeout. Runs on its own worker thread (Run); Stop and GetTotalResend may be called from any
/// thread. The owner joins the thread before destroying the resender.
class DataResender {
  public:
    /// Throws std::invalid_argument for a zero ack timeout or a zero resend interval. Dropped
    /// items are counted in counters.
    DataResender(const std::shared_ptr<SocketClient>& client,
                 const std::shared_ptr<PendingCache>& cache, unsigned int ackTimeoutMS,
                 unsigned int resendIntervalMS,
                 std::shared_ptr<DeliveryCounters> counters = std::make_shared<DeliveryCounters>());
    /// Stops; never throws; does not wait for the thread.
    ~DataResender();
    DataResender(const DataResender&) = delete;
    DataResender& operator=(const DataResender&) = delete;

    /// Thread: resender. Waits, passes, until stopped.
    void Run();
    /// Thread: any. Locks: the wait mutex. Ends a waiting Run at once; a pass in progress finishes.
    void Stop();
    /// Thread: resender. Waits one interval or until stopped.
    void WaitForNextResend();
    /// Thread: resender. One pass, shielded against std::exception.
    void ResendOnce();
    /// Thread: resender. Drops obsolete items, then resends the rest; a SocketException ends it.
    void ResendData();
    /// Thread: any. Items resent successfully so far.
    uint64_t GetTotalResend() const { return m_counters->GetResent(); }
    /// A pass skips records first sent less than one resend interval ago (off by default: every
    /// pending record is resent at each pass). Thread: before Run starts.
    void SetResendOnlyStale(bool onlyStale) { m_resendOnlyStale = onlyStale; }

  private:
    bool IsObsolete(const std::shared_ptr<LogItem>& item) const;
    void DropObsolete();

    std::shared_ptr<SocketClient> m_client;
    std::shared_ptr<PendingCache> m_cache;
    std::shared_ptr<DeliveryCounters> m_counters;
    unsigned int m_ackTimeoutMS;
    unsigned int m_resendIntervalMS;
    std::atomic<bool> m_stopFlag{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_resendOnlyStale = false;
};

}  // namespace EndpointLog
