/*
 * Checks that AckLatency files microsecond ages into buckets that widen with the value, and that
 * percentiles read back from them stay within a sixteenth of the recorded age.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "AckLatency.h"

using namespace EndpointLog;

namespace {

TEST(AckLatencyTest, BucketsCoverEachPowerOfTwoInEighths) {
    struct Row {
        uint64_t us;
        size_t bucket;
    };
    // From 16 to 31 each bucket spans two values, so 17 shares bucket 16 and 18 opens bucket 17.
    // 2^20 lies 17 powers of two above 8, hence 8 + 17 * 8.
    const Row rows[] = {
        {0, 0},
        {7, 7},
        {8, 8},
        {9, 9},
        {15, 15},
        {16, 16},
        {17, 16},
        {18, 17},
        {31, 23},
        {32, 24},
        {1u << 20, 8 + 17 * 8},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AckLatency::BucketOf(row.us), row.bucket) << row.us;
    }
    EXPECT_EQ(AckLatency::BucketOf(~uint64_t{0}), AckLatency::kBuckets - 1);
    // Every value lies in its bucket, within 1/16 of the bucket's middle.
    for (uint64_t us = 8; us < (uint64_t{1} << 30); us = us * 3 / 2 + 1) {
        const double middle = AckLatency::MiddleOf(AckLatency::BucketOf(us));
        EXPECT_NEAR(middle, static_cast<double>(us), static_cast<double>(us) / 16 + 1) << us;
    }
}

TEST(AckLatencyTest, PercentilesOfAKnownSpread) {
    AckLatency latency;
    EXPECT_LT(latency.Percentile(0.5), 0) << "none recorded";
    // 98 acks at 1 ms, one at 100 ms, one at 2 s.
    for (int i = 0; i < 98; ++i) {
        latency.Record(std::chrono::milliseconds(1));
    }
    latency.Record(std::chrono::milliseconds(100));
    latency.Record(std::chrono::seconds(2));
    latency.Record(std::chrono::milliseconds(-5));  // a clock step: counted as 0
    EXPECT_EQ(latency.Count(), 101u);
    EXPECT_NEAR(latency.Percentile(0.5), 0.001, 0.001 / 16);
    // In sorted order rank 1 is the 0, ranks 2 to 99 are 1 ms and rank 100 is 100 ms; 0.99 * 101 =
    // 99.99 points at rank 100.
    EXPECT_NEAR(latency.Percentile(0.99), 0.100, 0.100 / 16);
    EXPECT_NEAR(latency.Percentile(1.0), 2.0, 2.0 / 16);
}

}  // namespace
