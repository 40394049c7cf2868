/*
 * Turns a bucket number back into a latency and walks the bucket counts to find a percentile, all
 * with relaxed loads while recording may go on.
 */
#include "AckLatency.h"

#include <cmath>

namespace EndpointLog {

double AckLatency::MiddleOf(size_t bucket) {
    if (bucket < kSubBuckets) {
        return static_cast<double>(bucket) + 0.5;
    }
    // Undoes BucketOf: bucket 20 gives power 4, sub 4 and width 2, so it holds 24 and 25 us and
    // its middle is 25.
    const size_t power = (bucket - kSubBuckets) / kSubBuckets + 3;
    const size_t sub = (bucket - kSubBuckets) % kSubBuckets;
    const double width = std::ldexp(1.0, static_cast<int>(power - 3));
    return static_cast<double>(kSubBuckets + sub) * width + width / 2;
}

uint64_t AckLatency::Count() const {
    uint64_t total = 0;
    for (const auto& bucket : m_buckets) {
        total += bucket.load(std::memory_order_relaxed);
    }
    return total;
}

double AckLatency::Percentile(double p) const {
    std::array<uint64_t, kBuckets> counts;
    uint64_t total = 0;
    // Total and walk must use the same copy, or a bucket growing in between would shift the rank.
    for (size_t i = 0; i < kBuckets; ++i) {
        counts[i] = m_buckets[i].load(std::memory_order_relaxed);
        total += counts[i];
    }
    if (total == 0) {
        return -1.0;
    }
    const double wanted = std::ceil(p * static_cast<double>(total));
    const uint64_t rank = wanted < 1.0 ? 1 : static_cast<uint64_t>(wanted);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += counts[i];
        if (seen >= rank) {
            return MiddleOf(i) / 1e6;
        }
    }
    return MiddleOf(kBuckets - 1) / 1e6;
}

}  // namespace EndpointLog
