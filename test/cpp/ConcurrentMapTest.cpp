#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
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

ItemPtr MakeItem() { return std::make_shared<DjsonLogItem>("s", "x"); }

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
    cache.Add("k", std::move(first));
    cache.Add("k", second);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Get("k"), second);
    EXPECT_TRUE(firstWeak.expired());
}

TEST(ConcurrentMapKeys, AddAndExtractHandOverWhatTheyRemove) {
    Cache cache;
    const ItemPtr first = MakeItem();
    const ItemPtr second = MakeItem();
    EXPECT_EQ(cache.Add("k", first), nullptr);
    EXPECT_EQ(cache.Add("k", second), first);
    ItemPtr out = first;
    EXPECT_FALSE(cache.Extract("", out));
    EXPECT_FALSE(cache.Extract("absent", out));
    EXPECT_EQ(out, first) << "untouched when nothing was removed";
    EXPECT_TRUE(cache.Extract("k", out));
    EXPECT_EQ(out, second);
    EXPECT_FALSE(cache.Extract("k", out));
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(ConcurrentMapKeys, EmptyAndAbsentKeys) {
    Cache cache;
    cache.Add("x1", MakeItem());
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
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(held->GetTag(), tag);
    EXPECT_GT(held->GetDataLength(), 0u);
}

// Tags hash to their value; keys that hash alike stay distinct, and other keys work as well.
TEST(ConcurrentMapKeys, KeysThatHashAlikeStayDistinct) {
    Cache cache;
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
            EXPECT_EQ(cache.Get(key), items[i++]) << key;
        }
    }
    EXPECT_EQ(cache.Erase("007"), 1u);
    EXPECT_EQ(cache.Get("7"), items[0]);
    EXPECT_EQ(cache.Erase("7"), 1u);
    EXPECT_EQ(cache.Size(), keys.size() - 3);
}

// The reader's erase: the entry leaves the map at once, its value only on the next Add (on the
// adding thread), or with the map; more than the waiting room is released at once.
TEST(ConcurrentMapKeys, EraseOnNextAddLeavesTheValueToTheNextAdd) {
    auto cache = std::make_unique<Cache>();
    ItemPtr acked = MakeItem();
    std::weak_ptr<LogItem> ackedWeak = acked;
    LogItem* const ackedRaw = acked.get();
    cache->Add("a", std::move(acked));
    std::vector<LogItem*> seen;
    auto see = [&seen](const ItemPtr& item) { seen.push_back(item.get()); };
    EXPECT_TRUE(cache->EraseOnNextAdd("a", see));
    EXPECT_FALSE(cache->EraseOnNextAdd("a", see));
    EXPECT_FALSE(cache->EraseOnNextAdd("", see));
    EXPECT_EQ(seen, std::vector<LogItem*>{ackedRaw}) << "the erased value, once";
    EXPECT_EQ(cache->Size(), 0u);
    EXPECT_THROW(cache->Get("a"), std::out_of_range);
    EXPECT_FALSE(ackedWeak.expired()) << "waits for the next Add";

    ItemPtr next = MakeItem();
    cache->Add("b", next);
    EXPECT_TRUE(ackedWeak.expired());
    EXPECT_EQ(cache->Get("b"), next);
    EXPECT_EQ(cache->Size(), 1u);

    // A waiting entry and an Add of a key that is present: replaced as by a plain Add.
    cache->Add("c", MakeItem());
    ASSERT_TRUE(cache->EraseOnNextAdd("c", see));
    ItemPtr second = MakeItem();
    std::weak_ptr<LogItem> firstWeak = cache->Get("b");
    next.reset();
    cache->Add("b", second);
    EXPECT_TRUE(firstWeak.expired());
    EXPECT_EQ(cache->Get("b"), second);
    EXPECT_EQ(Keys(*cache), (std::set<std::string>{"b"}));
    cache->Add("d", MakeItem());  // reuses the waiting entry all the same
    EXPECT_EQ(Keys(*cache), (std::set<std::string>{"b", "d"}));

    std::vector<std::weak_ptr<LogItem>> weaks;
    for (int i = 0; i < 100; ++i) {
        ItemPtr item = MakeItem();
        weaks.push_back(item);
        cache->Add("k" + std::to_string(i), std::move(item));
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(cache->EraseOnNextAdd("k" + std::to_string(i), see));
    }
    const auto expired = std::count_if(weaks.begin(), weaks.end(),
                                       [](const std::weak_ptr<LogItem>& w) { return w.expired(); });
    EXPECT_GT(expired, 0) << "a bounded number wait";
    EXPECT_LT(expired, 100);
    EXPECT_EQ(cache->Size(), 2u);
    cache.reset();
    for (const auto& weak : weaks) {
        EXPECT_TRUE(weak.expired()) << "the map's end releases the rest";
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
    EXPECT_EQ(taken, (std::vector<ItemPtr>{items[3], items[1]}));
    EXPECT_EQ(Keys(cache), (std::set<std::string>{"a", "c"}));
}

TEST_F(FilledCache, FilterKeysCollectsMatchesAndReleasesTheLockOnThrow) {
    EXPECT_TRUE(Cache().FilterKeys([](ItemPtr) { return true; }).empty());
    EXPECT_TRUE(cache.FilterKeys([](ItemPtr) { return false; }).empty());

    const std::string tagOfC = items[2]->GetTag();
    auto picked = cache.FilterKeys([&](ItemPtr item) { return item->GetTag() != tagOfC; });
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
        cache.Add("new" + std::to_string(added++), MakeItem());
    });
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

// The cache's users at once: senders add, get and erase; a reader erases acknowledged tags one
// by one; the resender copies, filters the copy, erases by list and walks the cache.
TEST(ConcurrentMapThreads, SendersReaderAndResenderShareOneCache) {
    auto cache = std::make_shared<Cache>();
    const int kSenders = 3;
    const int kPerSender = 2000;
    std::atomic<int> sendersDone{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&]() {
            for (int i = 0; i < kPerSender; ++i) {
                ItemPtr item = MakeItem();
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
        while (sendersDone.load() < kSenders || cache->Size() > 0) {
            Cache copy(*cache);
            for (const auto& tag : copy.FilterKeys([](ItemPtr) { return true; })) {
                cache->Erase(tag);
            }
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
        }
    });
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(cache->Size(), 0u);
}
