/*
 * Checks the contract of a registry that maps string keys to an id and a text. FindOrInsert hands
 * out ids from 1 upwards and returns the old id for a known pair, Insert stores an id chosen by
 * the caller, and GetItem reads either kind back. Each test builds its own registry, so ids start
 * afresh. Refused calls are followed by a successful one to show that they used up no id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IdMgr.h"

using EndpointLog::IdMgr;

namespace {

using Entry = std::pair<unsigned long, std::string>;

// The what() of the std::invalid_argument that fn throws, or a marker for anything else.
template <typename Fn>
std::string InvalidArgumentText(Fn fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (...) {
        return "(other exception)";
    }
    return "(no exception)";
}

}  // namespace

TEST(IdMgr, FindOrInsertNumbersNewKeysInOrderAndReusesKnownOnes) {
    IdMgr mgr;
    EXPECT_EQ(mgr.FindOrInsert("A", "T"), 1u);
    EXPECT_EQ(mgr.FindOrInsert("B", "U"), 2u);
    EXPECT_EQ(mgr.FindOrInsert("A", "T"), 1u);
    // Had the repeat registered anything, this would be 4.
    EXPECT_EQ(mgr.FindOrInsert("C", "V"), 3u);

    Entry out;
    ASSERT_TRUE(mgr.GetItem("B", out));
    EXPECT_EQ(out, Entry(2u, "U"));
}

TEST(IdMgr, SameKeyWithOtherTextIsRefusedAndFirstTextKept) {
    IdMgr mgr;
    ASSERT_EQ(mgr.FindOrInsert("A", "T"), 1u);
    try {
        mgr.FindOrInsert("A", "T2");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FindOrInsert(): same key has diff values: expected=T2; actual=T");
    }
    Entry out;
    ASSERT_TRUE(mgr.GetItem("A", out));
    EXPECT_EQ(out, Entry(1u, "T"));
    // The refused call used up no number, so the second entry gets id 2.
    EXPECT_EQ(mgr.FindOrInsert("B", "U"), 2u);
}

TEST(IdMgr, GetItemMissLeavesOutputUntouched) {
    IdMgr mgr;
    mgr.FindOrInsert("A", "T");
    Entry out(77u, "caller's");
    // Keys are case-sensitive: "A" is stored, so "a" misses.
    EXPECT_FALSE(mgr.GetItem("a", out));
    EXPECT_EQ(out, Entry(77u, "caller's"));
}

TEST(IdMgr, InsertStoresGivenPairOnlyWhenAbsent) {
    IdMgr mgr;
    mgr.Insert("K", Entry(42u, "S"));
    // Unlike FindOrInsert, Insert neither throws nor overwrites when a known key comes with
    // another text.
    mgr.Insert("K", Entry(7u, "other"));
    Entry out;
    ASSERT_TRUE(mgr.GetItem("K", out));
    EXPECT_EQ(out, Entry(42u, "S"));
    EXPECT_EQ(mgr.FindOrInsert("K", "S"), 42u);
    // The next new key is numbered by entry count, whatever ids Insert stored.
    EXPECT_EQ(mgr.FindOrInsert("L", "T"), 2u);
}

TEST(IdMgr, EmptyArgumentsAreRefusedWithTheirOwnTexts) {
    IdMgr mgr;
    Entry out;
    struct Row {
        std::string text;
        std::string expected;
    };
    // Both members are strings, so the refused calls all run while the array is built, before the
    // first comparison. The row with both arguments empty shows that the key is checked before the
    // data.
    const Row rows[] = {
        {InvalidArgumentText([&] { mgr.GetItem("", out); }),
         "GetItem(): invalid empty string for 'key' parameter."},
        {InvalidArgumentText([&] { mgr.FindOrInsert("", ""); }),
         "FindOrInsert(): invalid empty string for 'key' parameter."},
        {InvalidArgumentText([&] { mgr.FindOrInsert("", "T"); }),
         "FindOrInsert(): invalid empty string for 'key' parameter."},
        {InvalidArgumentText([&] { mgr.FindOrInsert("A", ""); }),
         "FindOrInsert(): invalid empty string for 'data' parameter."},
        {InvalidArgumentText([&] { mgr.Insert("", Entry(1u, "T")); }),
         "Insert(): invalid empty string for 'key' parameter."},
        {InvalidArgumentText([&] { mgr.Insert("A", Entry(1u, "")); }),
         "Insert(): invalid empty string for 'value' parameter."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.text, row.expected);
    }
    // Nothing was registered by the refused calls.
    EXPECT_EQ(mgr.FindOrInsert("A", "T"), 1u);
}

TEST(IdMgr, ThreadsRacingOnTheSameKeysAgreeOnIds) {
    IdMgr mgr;
    const int kThreads = 8;
    const int kKeys = 50;
    std::atomic<bool> go{false};
    std::vector<std::vector<unsigned long>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it; everything else is shared by
        // reference and outlives the joined threads.
        threads.emplace_back([&, t]() {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[t].resize(kKeys);
            for (int k = 0; k < kKeys; ++k) {
                // Each thread starts at a different key.
                const int key = (k + t * 7) % kKeys;
                // (k + t * 7) % 50 visits all 50 keys once, so each thread fills its whole row:
                // thread 2 starts at key 14 and ends at key 13.
                seen[t][key] = mgr.FindOrInsert("k" + std::to_string(key), "s");
            }
        });
    }
    go = true;
    // Joining comes before any read of seen, which has no lock of its own.
    for (auto& th : threads) {
        th.join();
    }
    // Fifty distinct ids from 1 to 50 mean that no number was skipped or given to two keys.
    std::set<unsigned long> ids(seen[0].begin(), seen[0].end());
    EXPECT_EQ(ids.size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), static_cast<unsigned long>(kKeys));
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
    }
}
