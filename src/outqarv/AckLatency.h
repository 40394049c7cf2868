#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace EndpointLog {

/// A fixed histogram of acknowledgement latencies since the logger's parts were made: eight
/// buckets per power of two of microseconds (below 8 us one per microsecond), so a percentile
/// read from it is within about 6% of the true value, up to about 12 days. Recording is one
/// relaxed increment: no lock, no allocation. Thread: Record from one thread at a time (the
/// reader); Percentile from any. Locks: none.
class AckLatency {
  public:
    /// Counts count latencies of the same length (negative ones as 0). Thread: one at a time (the
    /// reader): a plain load and store, without the bus lock of a read-modify-write.
    void Record(std::chrono::steady_clock::duration latency, uint64_t count = 1) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
        std::atomic<uint64_t>& bucket = m_buckets[BucketOf(us < 0 ? 0 : static_cast<uint64_t>(us))];
        bucket.store(bucket.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    }

    /// The latency in seconds below which a fraction p (0 < p <= 1) of the recorded ones lie,
    /// read as the middle of its bucket; negative when nothing was recorded. The buckets are read
    /// one by one, so a histogram that grows meanwhile gives a value between two moments.
    double Percentile(double p) const;

    /// Latencies recorded.
    uint64_t Count() const;

    /// The bucket of a latency of us microseconds, and the middle of a bucket in microseconds.
    static size_t BucketOf(uint64_t us) {
        if (us < kSubBuckets) {
            return static_cast<size_t>(us);
        }
        const unsigned power = 63 - static_cast<unsigned>(__builtin_clzll(us));  // >= 3
        if (power > kTopPower) {
            return kBuckets - 1;
        }
        const uint64_t sub = (us >> (power - 3)) & (kSubBuckets - 1);
        return kSubBuckets + (power - 3) * kSubBuckets + static_cast<size_t>(sub);
    }
    static double MiddleOf(size_t bucket);

    static constexpr size_t kSubBuckets = 8;
    static constexpr unsigned kTopPower = 40;  // 2^40 us: latencies above count in the last
    static constexpr size_t kBuckets = kSubBuckets + (kTopPower - 3 + 1) * kSubBuckets;

  private:
    std::array<std::atomic<uint64_t>, kBuckets> m_buckets{};
};

}  // namespace EndpointLog
