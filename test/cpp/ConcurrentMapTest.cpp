/*
 * Exercises ConcurrentMap with shared LogItem pointers as values, checking both which keys it
 * holds and when it lets each value go. Lifetimes are watched from outside, through a weak_ptr or
 * the use_count of a shared_ptr the test keeps, so a reference left behind in the map shows up.
 * Single-threaded tests cover keys, deferred release, list operations, iteration and copying; the
 * last one runs senders, a reader and a resender on one map. Contents are mostly read back through
 * FilterKeys, so a fault there fails many tests at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ConcurrentMap.h"
#include "DjsonLogItem.h"
#include "LogItem.h"

using EndpointLog::ConcurrentMap;
using EndpointLog::DjsonLogItem;
using EndpointLog::LogItem;
using ItemPtr = std::shared_ptr<LogItem>;
using Cache = ConcurrentMap<ItemPtr>;

namespace {

ItemPtr MakeItem(const std::string& payload = "x") {
    auto item = std::make_shared<DjsonLogItem>("s", payload);
    item->GetData();  // composed, as every cached item is
    return item;
}

// Returns a set, so tests need not care about the order in which FilterKeys reports keys. A set
// would also hide a key reported twice; tests that care about the count check Size as well.
std::set<std::string> Keys(const Cache& cache) {
    std::set<std::string> keys;
    for (const auto& key : cache.FilterKeys([](ItemPtr) { return true; })) {
        keys.insert(key);
    }
    return keys;
}

/// A cache holding items under the keys "a", "b", "c" and "d".
class FilledCache : public ::testing::Test {
  protected:
    // items[i] is the value under the key 'a' + i, which lets tests compare pointers. Since items
    // keeps a second reference to each value, tests on this fixture cannot observe a release.
    void SetUp() override {
        for (const char* key : {"a", "b", "c", "d"}) {
            items.push_back(MakeItem());
            cache.Add(key, items.back());
        }
    }
    Cache cache;
    std::vector<ItemPtr> items;
};

}  // namespace

TEST(ConcurrentMapKeys, AddOfAnExistingKeyReplacesAndReleasesTheOldValue) {
    Cache cache;
    ItemPtr first = MakeItem();
    std::weak_ptr<LogItem> firstWeak = first;
    ItemPtr second = MakeItem();
    // Moved in so that the test keeps no owner of its own: firstWeak can expire only if the map
    // drops the value when the key is added again.
    cache.Add("k", std::move(first));
    cache.Add("k", second);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Get("k"), second);
    EXPECT_TRUE(firstWeak.expired());
}

TEST(ConcurrentMapKeys, AddHandsOverTheValueItReplaces) {
    Cache cache;
    const ItemPtr first = MakeItem();
    const ItemPtr second = MakeItem();
    EXPECT_EQ(cache.Add("k", first), nullptr);
    EXPECT_EQ(cache.Add("k", second), first);
    // The pointer returned by the second Add was a temporary that died with its statement, so a
    // count of 1 leaves only the test's own reference.
    EXPECT_EQ(first.use_count(), 1) << "the map let go of the replaced value";
    EXPECT_EQ(cache.Erase("k"), 1u);
    EXPECT_EQ(second.use_count(), 1) << "and of the erased one";
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(ConcurrentMapKeys, EmptyAndAbsentKeys) {
    Cache cache;
    cache.Add("x1", MakeItem());
    // Add and Get must both refuse an empty key, and with the same text. Erase, further down,
    // treats it as an absent key and returns 0.
    for (int op = 0; op < 2; ++op) {
        try {
            if (op == 0) {
                cache.Add("", MakeItem());
            } else {
                cache.Get("");
            }
            FAIL() << "no exception from op " << op;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid empty string for map key.");
        }
    }
    try {
        // "x" is only a prefix of the stored "x1", so this also shows that a partial match is not
        // a hit.
        cache.Get("x");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "ConcurrentMap::Get(): key not found x");
    }
    EXPECT_EQ(cache.Erase(""), 0u);
    EXPECT_EQ(cache.Erase("x"), 0u);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Erase("x1"), 1u);
    EXPECT_EQ(cache.Erase("x1"), 0u);
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(ConcurrentMapKeys, ValueFromGetOutlivesItsErasedEntry) {
    Cache cache;
    cache.Add("k", MakeItem());
    ItemPtr held = cache.Get("k");
    const std::string tag = held->GetTag();
    ASSERT_EQ(cache.Erase("k"), 1u);
    // A count of 1 right after Erase shows that erasing a single key drops the value at once, with
    // no ReleaseDeferred call needed.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(held->GetTag(), tag);
    EXPECT_GT(held->GetDataLength(), 0u);
}

// Tags hash to their value; keys that hash alike stay distinct, and other keys work as well.
TEST(ConcurrentMapKeys, KeysThatHashAlikeStayDistinct) {
    Cache cache;
    // The last key is 2^64 + 7, which wraps to 7 in 64-bit arithmetic and so may meet "7", "007"
    // and "x7". The empty string is skipped below because Add throws on it, leaving five entries.
    const std::vector<std::string> keys = {
        "7", "007", "x7", "99999999999999999999", "", "18446744073709551623"};
    std::vector<ItemPtr> items;
    for (const auto& key : keys) {
        if (!key.empty()) {
            items.push_back(MakeItem());
            cache.Add(key, items.back());
        }
    }
    EXPECT_EQ(cache.Size(), keys.size() - 1);
    size_t i = 0;
    for (const auto& key : keys) {
        if (!key.empty()) {
            // The index advances only for keys that were added, so it stays in step with items
            // despite the skipped empty key.
            EXPECT_EQ(cache.Get(key), items[i++]) << key;
        }
    }
    EXPECT_EQ(cache.Erase("007"), 1u);
    EXPECT_EQ(cache.Get("7"), items[0]);
    EXPECT_EQ(cache.Erase("7"), 1u);
    // Six listed keys, less the empty one and the two erased, leaves 3.
    EXPECT_EQ(cache.Size(), keys.size() - 3);
}

namespace {

// Items bigger than this are released at once by the tests' EraseReleasingLater.
constexpr size_t kKeepMax = 4096;

bool KeepSmall(const ItemPtr& item) { return item->GetDataLength() <= kKeepMax; }

}  // namespace

// The reader's erase: every entry leaves the map at once; a small value waits until the next Add
// reuses its entry, ReleaseDeferred or the map's end, a large one is released at once. Cache
// keys: s1, s2, s3 small values, L1, L2 large ones.
TEST(ConcurrentMapDeferredRelease, SmallValuesWaitLargeOnesGoAtOnce) {
    // One row is one batch erase on a fresh five-entry cache, followed by one further step. The
    // freed sets name values by their original key, and freedAfter is cumulative: it includes what
    // freedAtOnce already lists.
    struct Row {
        const char* what;
        std::vector<std::string_view> erase;
        size_t erased;
        std::vector<size_t> absent;  // positions in erase
        std::set<std::string> freedAtOnce;
        std::string then;                  // "add new", "add s2", "release" or "end"
        size_t releasedByThen;             // ReleaseDeferred's result, for "release"
        std::set<std::string> freedAfter;  // of the values the map held at the start
    };
    // In the row with repeated keys, s1, L1, s2 and L2 are erased, giving 4. Absent are position 1
    // ("zz") and position 5, the second s1, which the first had already removed; the empty key at
    // position 2 is passed over without being reported. ReleaseDeferred then frees the two small
    // values, s1 and s2.
    const std::vector<Row> rows = {
        {"small, reused by the next Add", {"s1"}, 1, {}, {}, "add new", 0, {"s1"}},
        {"small, freed by ReleaseDeferred", {"s1", "s2"}, 2, {}, {}, "release", 2, {"s1", "s2"}},
        {"large, freed at once", {"L1"}, 1, {}, {"L1"}, "release", 0, {"L1"}},
        {"absent, empty and repeated keys",
         {"s1", "zz", "", "L1", "s2", "s1", "L2"},
         4,
         {1, 5},
         {"L1", "L2"},
         "release",
         2,
         {"s1", "s2", "L1", "L2"}},
        {"an Add of a present key reuses a waiting entry all the same",
         {"s1"},
         1,
         {},
         {},
         "add s2",
         0,
         {"s1", "s2"}},
        {"the map's end frees what waits",
         {"s1", "s3", "L2"},
         3,
         {},
         {"L2"},
         "end",
         0,
         {"s1", "s2", "s3", "L1", "L2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto cache = std::make_unique<Cache>();
        std::map<std::string, std::weak_ptr<LogItem>> held;
        // Lets the keep callback turn an item back into its key. Raw addresses are good enough
        // because lookups happen only inside keep, while the item is still alive.
        std::map<LogItem*, std::string> names;
        for (const char* key : {"s1", "s2", "s3", "L1", "L2"}) {
            // The payload alone equals kKeepMax, which KeepSmall would still accept; the L items
            // count as large because their composed data is longer than the payload.
            ItemPtr item = key[0] == 's' ? MakeItem() : MakeItem(std::string(kKeepMax, 'x'));
            held[key] = item;
            names[item.get()] = key;
            cache->Add(key, std::move(item));
        }
        auto freed = [&held]() {
            std::set<std::string> keys;
            for (const auto& entry : held) {
                if (entry.second.expired()) {
                    keys.insert(entry.first);
                }
            }
            return keys;
        };
        std::vector<std::string> kept;  // keep's calls, in order
        // The 99 is a marker placed before the call. Had the call cleared the list first, removing
        // the front element below would take away a real position and the comparison would fail.
        std::vector<size_t> absent = {99};
        const size_t erased = cache->EraseReleasingLater(
            row.erase,
            [&](const ItemPtr& item) {
                kept.push_back(names[item.get()]);
                return KeepSmall(item);
            },
            &absent);
        EXPECT_EQ(erased, row.erased);
        EXPECT_EQ(kept.size(), row.erased) << "keep runs once per erased entry";
        absent.erase(absent.begin());  // appended to, not replaced
        EXPECT_EQ(absent, row.absent);
        // Must be checked before anything else touches the map, since the next Add or
        // ReleaseDeferred may free values that are still waiting.
        EXPECT_EQ(freed(), row.freedAtOnce);
        EXPECT_EQ(cache->Size(), 5 - row.erased) << "the entries left at once";
        for (const auto& key : kept) {
            EXPECT_THROW(cache->Get(key), std::out_of_range) << key;
        }

        const ItemPtr added = MakeItem();
        if (row.then == "release") {
            EXPECT_EQ(cache->ReleaseDeferred(), row.releasedByThen);
            EXPECT_EQ(cache->ReleaseDeferred(), 0u) << "nothing waits twice";
        } else if (row.then == "end") {
            cache.reset();
        } else {
            // Drops the leading "add ", leaving "new" or "s2". For s2 the key is still present, so
            // the size stays at 5 - 1 = 4, while "new" brings it back to 5.
            const std::string key = row.then.substr(4);
            cache->Add(key, added);
            EXPECT_EQ(cache->Get(key), added);
            EXPECT_EQ(cache->Size(), 5 - row.erased + (key == "new" ? 1 : 0));
        }
        // After "add s2" two values are gone: s1, whose waiting entry was reused, and the old s2,
        // which was replaced.
        EXPECT_EQ(freed(), row.freedAfter);
        if (!cache) {
            continue;
        }
        // Whatever the last Add did with the entry it took, the map stays whole.
        cache->Add("later", MakeItem());
        // Compares keys, not values, so s2 stays expected even in the row that replaced its value.
        std::set<std::string> expected = {"s1", "s2", "s3", "L1", "L2", "later"};
        for (const auto& key : kept) {
            expected.erase(key);
        }
        if (row.then == "add new") {
            expected.insert("new");
        }
        EXPECT_EQ(Keys(*cache), expected);
    }
}

TEST(ConcurrentMapDeferredRelease, AtMostABoundedNumberOfValuesWait) {
    Cache cache;
    std::vector<std::weak_ptr<LogItem>> weaks;
    std::vector<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        ItemPtr item = MakeItem();
        weaks.push_back(item);
        keys.push_back("k" + std::to_string(i));
        cache.Add(keys.back(), std::move(item));
    }
    size_t calls = 0;
    // Built only once keys is complete: the views point into its strings, and a later push_back
    // could move them.
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    EXPECT_EQ(cache.EraseReleasingLater(views,
                                        [&calls](const ItemPtr&) {
                                            ++calls;
                                            return true;
                                        }),
              100u);
    EXPECT_EQ(calls, 100u) << "keep runs for every entry, room or not";
    const auto expired = static_cast<size_t>(std::count_if(
        weaks.begin(), weaks.end(), [](const std::weak_ptr<LogItem>& w) { return w.expired(); }));
    EXPECT_GT(expired, 0u) << "beyond the room, values go at once";
    // The room itself is not fixed here, only the balance: if 40 values had gone at once, exactly
    // 60 would have to be waiting.
    EXPECT_EQ(cache.ReleaseDeferred(), 100 - expired);
    for (const auto& weak : weaks) {
        EXPECT_TRUE(weak.expired());
    }
}

TEST_F(FilledCache, EraseByListRemovesExactlyThePresentKeys) {
    cache.Erase(std::vector<std::string>{});
    EXPECT_EQ(cache.Size(), 4u);
    cache.Erase(std::vector<std::string>{"b", "zz", "d", "b", ""});
    EXPECT_EQ(Keys(cache), (std::set<std::string>{"a", "c"}));
}

TEST_F(FilledCache, ExtractByListReturnsThePresentValuesInListOrder) {
    EXPECT_TRUE(cache.Extract(std::vector<std::string>{}).empty());
    const auto taken = cache.Extract(std::vector<std::string>{"d", "zz", "b", "d", ""});
    // Follows the list, "d" before "b"; the absent, repeated and empty keys add no null
    // placeholders.
    EXPECT_EQ(taken, (std::vector<ItemPtr>{items[3], items[1]}));
    EXPECT_EQ(Keys(cache), (std::set<std::string>{"a", "c"}));
}

TEST_F(FilledCache, FilterKeysCollectsMatchesAndReleasesTheLockOnThrow) {
    EXPECT_TRUE(Cache().FilterKeys([](ItemPtr) { return true; }).empty());
    EXPECT_TRUE(cache.FilterKeys([](ItemPtr) { return false; }).empty());

    const std::string tagOfC = items[2]->GetTag();
    auto picked = cache.FilterKeys([&](ItemPtr item) { return item->GetTag() != tagOfC; });
    // Sorted first, so the test accepts whatever order FilterKeys returns.
    std::sort(picked.begin(), picked.end());
    EXPECT_EQ(picked, (std::vector<std::string>{"a", "b", "d"}));

    EXPECT_THROW(cache.FilterKeys([](ItemPtr) -> bool { throw std::runtime_error("p"); }),
                 std::runtime_error);
    // A lock left held would deadlock here.
    cache.Add("e", MakeItem());
    EXPECT_EQ(cache.Size(), 5u);
}

TEST_F(FilledCache, ForEachVisitsItsSnapshotWhileFnChangesTheMap) {
    std::vector<ItemPtr> visited;
    int added = 0;
    cache.ForEach([&](ItemPtr item) {
        visited.push_back(item);
        // Erasing entries not yet visited must not skip them; additions are not visited.
        cache.Erase(std::vector<std::string>{"a", "b", "c", "d"});
        // The first call empties the map and adds new0; the later three find nothing left to erase
        // and add new1 to new3, so exactly those four keys remain.
        cache.Add("new" + std::to_string(added++), MakeItem());
    });
    // An ASSERT, because is_permutation below reads as many elements from items as visited holds.
    ASSERT_EQ(visited.size(), 4u);
    EXPECT_TRUE(std::is_permutation(visited.begin(), visited.end(), items.begin()));
    EXPECT_EQ(Keys(cache), (std::set<std::string>{"new0", "new1", "new2", "new3"}));
}

TEST_F(FilledCache, ForEachPassesAnExceptionOnAndLeavesTheMapAsItWas) {
    int calls = 0;
    EXPECT_THROW(cache.ForEach([&](ItemPtr) {
        if (++calls == 2) {
            throw std::runtime_error("fn");
        }
    }),
                 std::runtime_error);
    // The second call throws, so the remaining two values must not be visited.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Keys(cache), (std::set<std::string>{"a", "b", "c", "d"}));
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(cache.Get(std::string(1, static_cast<char>('a' + i))), items[i]);
    }
}

TEST_F(FilledCache, CopySharesValuesButNotEntries) {
    Cache copy(cache);
    EXPECT_EQ(Keys(copy), Keys(cache));
    EXPECT_EQ(copy.Get("a"), cache.Get("a"));
    copy.Erase("a");
    copy.Add("z", MakeItem());
    EXPECT_EQ(Keys(cache), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(Keys(copy), (std::set<std::string>{"b", "c", "d", "z"}));
}

// The cache's users at once: senders add, get and erase; a reader erases acknowledged tags in
// batches, keeping some values for the senders' next Adds; the resender copies, filters the copy,
// erases by list, walks the cache and releases what waits.
TEST(ConcurrentMapThreads, SendersReaderAndResenderShareOneCache) {
    auto cache = std::make_shared<Cache>();
    const int kSenders = 3;
    const int kPerSender = 2000;
    std::atomic<int> sendersDone{0};
    std::atomic<int> mismatches{0};
    // Sized up front with one list per sender, so each thread appends only to its own and no lock
    // is needed. The main thread reads them after the joins.
    std::vector<std::vector<std::weak_ptr<LogItem>>> made(kSenders);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s]() {
            for (int i = 0; i < kPerSender; ++i) {
                ItemPtr item = MakeItem();
                made[s].push_back(item);
                // Taken before the move below, which leaves item empty.
                const std::string tag = item->GetTag();
                cache->Add(tag, std::move(item));
                try {
                    if (cache->Get(tag)->GetTag() != tag) {
                        mismatches.fetch_add(1);
                    }
                } catch (const std::out_of_range&) {
                    // Already acknowledged or dropped by the other threads.
                }
                if (i % 3 == 0) {
                    cache->Erase(tag);  // as after a failed send
                }
            }
            sendersDone.fetch_add(1);
        });
    }
    threads.emplace_back([&]() {
        // The sender count is tested first: once all senders are done nothing adds any more, so an
        // empty map is final. This thread has to drain the rest, because the resender stops with
        // the senders.
        while (sendersDone.load() < kSenders || cache->Size() > 0) {
            Cache copy(*cache);
            const std::vector<std::string> tags = copy.FilterKeys([](ItemPtr) { return true; });
            const std::vector<std::string_view> views(tags.begin(), tags.end());
            // The copy may be out of date by now, so some tags can already be gone; they are
            // simply not erased. Keeping only even tag numbers sends values down both the waiting
            // and the immediate path.
            cache->EraseReleasingLater(views, [](const ItemPtr& item) {
                return item->GetTagNumber() % 2 == 0;  // as if the odd ones were large
            });
        }
    });
    threads.emplace_back([&]() {
        while (sendersDone.load() < kSenders) {
            Cache copy(*cache);
            cache->Erase(
                copy.FilterKeys([](ItemPtr item) { return item->GetTag().back() == '7'; }));
            cache->ForEach([&](ItemPtr item) {
                if (item->GetDataLength() == 0) {
                    mismatches.fetch_add(1);
                }
            });
            cache->ReleaseDeferred();
        }
    });
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(cache->Size(), 0u);
    // The reader's last batches may have left values waiting after the resender stopped; without
    // this call their weak pointers would not have expired.
    cache->ReleaseDeferred();
    for (const auto& weaks : made) {
        for (const auto& weak : weaks) {
            ASSERT_TRUE(weak.expired()) << "every value released once its entry went";
        }
    }
}
