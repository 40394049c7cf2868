#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "AdaptiveMutex.h"

using EndpointLog::AdaptiveMutex;

namespace {

// Each thread reads the counter and writes it back one higher under the lock; a lost update shows
// a lock that let two threads in at once. volatile keeps the compiler from merging the updates.
// More threads than cores, so holders are also preempted while others spin.
TEST(AdaptiveMutex, KeepsContendingThreadsOutOfEachOther) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200000;
    AdaptiveMutex mutex;
    volatile long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<AdaptiveMutex> lock(mutex);
                counter = counter + 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(AdaptiveMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    AdaptiveMutex mutex;
    std::unique_lock<AdaptiveMutex> held(mutex);
    std::atomic<int> tried{-1};
    std::thread([&] { tried = mutex.try_lock() ? 1 : 0; }).join();
    EXPECT_EQ(tried.load(), 0);

    held.unlock();
    std::thread([&] {
        const bool got = mutex.try_lock();
        if (got) {
            mutex.unlock();
        }
        tried = got ? 1 : 0;
    }).join();
    EXPECT_EQ(tried.load(), 1);
}

}  // namespace
