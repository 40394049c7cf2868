/*
 * Checks the text a DjsonLogItem sends: a decimal byte count, a newline, then a bracketed list of
 * source, tag and either a ready text or a schema with its data. A constructed item composes this
 * on the first GetData() or GetDataLength(), while Make() composes it at once. Tags and schema ids
 * come from counters shared by the whole process, so the tests compare them with ids read a moment
 * earlier, or run in a fresh process where they need fixed numbers. For the same reason the schema
 * tests use field names of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DjsonLogItem.h"
#include "LogItem.h"

namespace EndpointLog {
namespace testing {

/// Reads and sets what the item keeps private, for checks that its interface cannot show.
class DjsonLogItemPeer {
  public:
    // DataCapacity, FieldCount and SetFields follow m_inputs without a check. The tests call them
    // only on items built by a constructor, not on those from Make().
    static size_t DataCapacity(const DjsonLogItem& item) { return item.m_inputs->data.capacity(); }
    // A null m_message marks an item that is not composed yet; a failed attempt must leave it null
    // so that a later call can try again.
    static bool IsComposed(const DjsonLogItem& item) { return item.m_message != nullptr; }
    static size_t FieldCount(const DjsonLogItem& item) { return item.m_inputs->fields.size(); }
    static void SetFields(DjsonLogItem& item, std::vector<DjsonLogItem::ItemInfo> fields) {
        item.m_inputs->fields = std::move(fields);
    }
};

}  // namespace testing
}  // namespace EndpointLog

using EndpointLog::DjsonLogItem;
using EndpointLog::LogItem;
using EndpointLog::testing::DjsonLogItemPeer;
using Fields = std::vector<DjsonLogItem::ItemInfo>;

namespace {

// The explicit length keeps zero bytes in the copy. The two arguments may be evaluated in either
// order, which is fine because both calls compose the item when needed.
std::string Message(DjsonLogItem& item) {
    return std::string(item.GetData(), item.GetDataLength());
}

// The message as the wire format defines it, for an item whose tag is known.
std::string Framed(const std::string& source, const std::string& tag, const std::string& text) {
    // The fixed characters add six bytes to source, tag and text. For source "a", tag 1 and text
    // "x" the body has 1 + 1 + 1 + 6 = 9 bytes, so the message starts with "9" and a newline.
    const std::string body = "[\"" + source + "\"," + tag + "," + text + "]";
    return std::to_string(body.size()) + "\n" + body;
}

// The schema id written at the start of a composed schema-and-data text.
unsigned long SchemaIdIn(const std::string& message, const std::string& tag) {
    // The id is the number right behind the tag, and stoul ends at the comma that follows it.
    // Without a match the result is 0, so callers check for an id above 0.
    const std::string afterTag = "," + tag + ",";
    const size_t pos = message.find(afterTag);
    return pos == std::string::npos ? 0 : std::stoul(message.substr(pos + afterTag.size()));
}

Fields TwoFields(const std::string& firstName) {
    // The third member of a field is JSON text that goes into the data array as it is, hence the
    // quotes inside "c" and none around 1. Only the first name varies, which is enough to give a
    // test its own schema.
    return Fields{{firstName, "b", "\"c\""}, {"d", "e", "1"}};
}

}  // namespace

// A fresh process has created no item yet, so its tags and schema ids start at 1; threadsafe style
// runs the body in a newly executed copy of this binary.
TEST(DjsonLogItemDeathTest, FreshProcessTagsAndSchemaIdsStartAtOne) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The body runs in a child process, where a failed EXPECT would not count for this test.
    // Mismatches are therefore printed, counted and reported through the exit code.
    EXPECT_EXIT(
        {
            int bad = 0;
            auto check = [&bad](const std::string& got, const std::string& want) {
                if (got != want) {
                    std::fprintf(stderr, "got [%s] want [%s]\n", got.c_str(), want.c_str());
                    ++bad;
                }
            };
            DjsonLogItem first("a", "x");
            DjsonLogItem second("a", "x");
            check(first.GetTag(), "1");
            check(second.GetTag(), "2");
            check(Message(first), "9\n[\"a\",1,x]");
            const auto made = DjsonLogItem::Make("a", "x");
            check(made->GetTag(), "3");
            check(Message(*made), "9\n[\"a\",3,x]");
            std::unique_ptr<DjsonLogItem> tenth;
            while (LogItem::s_counter.load() < 10) {
                // The counter holds the tag given last, so the loop ends with the item tagged 10.
                // The second digit lengthens the body from 9 to 10 bytes, which also takes the
                // count in front to two digits.
                tenth = std::make_unique<DjsonLogItem>("a", "x");
            }
            check(Message(*tenth), "10\n[\"a\",10,x]");
            DjsonLogItem fromFields("s", Fields{{"a", "b", "\"c\""}, {"d", "e", "1"}});
            check(Message(fromFields),
                  Framed("s", fromFields.GetTag(), "1,[[\"a\",\"b\"],[\"d\",\"e\"]],[\"c\",1]"));
            std::fflush(stderr);
            _exit(bad == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DjsonLogItemFraming, BodyIsBracketedSourceTagAndTextWithItsByteCountInFront) {
    struct Row {
        std::string source;
        std::string text;
        std::string body;  // TAG stands for the item's tag
    };
    // The 1000-byte text brings the body above 1000 bytes, so a count of four digits is covered as
    // well.
    const Row rows[] = {
        {"src", "2,[[\"a\",\"b\"]],[\"c\"]", "[\"src\",TAG,2,[[\"a\",\"b\"]],[\"c\"]]"},
        {"a\"b", "x", "[\"a\"b\",TAG,x]"},  // the quote is not escaped
        {"", "x", "[\"\",TAG,x]"},
        {"s", std::string(1000, 'v'), "[\"s\",TAG," + std::string(1000, 'v') + "]"},
    };
    // Composed on the first GetData, and composed at once in the item's own allocation.
    auto check = [](DjsonLogItem& item, const Row& row) {
        const std::string tag = item.GetTag();
        // Work on a copy: each row is checked twice, with a different tag each time.
        std::string body = row.body;
        body.replace(body.find("TAG"), 3, tag);
        ASSERT_EQ(body.size(), row.source.size() + tag.size() + row.text.size() + 6);
        EXPECT_EQ(Message(item), std::to_string(body.size()) + "\n" + body) << row.source;
        // Building a string from the bare pointer stops at the first zero byte. None of the rows
        // contains one, so equality shows that the terminator directly follows the message.
        EXPECT_EQ(std::string(item.GetData()), Message(item)) << "NUL-terminated";
    };
    for (const auto& row : rows) {
        DjsonLogItem item(row.source, row.text);
        check(item, row);
        const auto made = DjsonLogItem::Make(row.source, row.text);
        check(*made, row);
        // Make() takes exactly one tag, and from the same counter as the constructor.
        EXPECT_EQ(std::stoull(made->GetTag()), std::stoull(item.GetTag()) + 1);
    }
}

TEST(DjsonLogItemFraming, ZeroBytesAreCountedAndCarried) {
    // The lengths are given because a string built from the bare literal would end at the zero
    // byte, after "s" here and after "1,[" below.
    const std::string source("s\0rc", 4);
    const std::string text("1,[\0]", 5);
    DjsonLogItem lazy(source, text);
    const auto made = DjsonLogItem::Make(source, text);
    for (DjsonLogItem* item : {&lazy, made.get()}) {
        const std::string tag = item->GetTag();
        const size_t bodyLength = 4 + tag.size() + 5 + 6;
        const std::string expected =
            std::to_string(bodyLength) + "\n[\"" + source + "\"," + tag + "," + text + "]";
        EXPECT_EQ(item->GetDataLength(), expected.size());
        EXPECT_EQ(std::string(item->GetData(), item->GetDataLength()), expected);
        // The count stands before the first zero byte, so it can be read through the bare pointer
        // even though the rest of the message cannot.
        EXPECT_EQ(std::stoul(std::string(item->GetData())), bodyLength);
        EXPECT_LT(std::string(item->GetData()).size(), item->GetDataLength()) << "strlen stops";
    }
}

TEST(DjsonLogItemCompose, MessageIsBuiltInOneAllocationOfTheFinalSizeAndReused) {
    // libstdc++ allocates exactly the reserved size for these lengths; growth by appends would
    // leave a larger capacity.
    for (size_t textSize : {100u, 1024u, 16384u}) {
        DjsonLogItem item("source", std::string(textSize, 'd'));
        const char* data = item.GetData();
        EXPECT_EQ(DjsonLogItemPeer::DataCapacity(item), item.GetDataLength()) << textSize;
        EXPECT_EQ(item.GetData(), data) << "composed once, then reused";
    }
}

TEST(DjsonLogItemCompose, FieldListBecomesSchemaIdSchemaAndDataArrays) {
    DjsonLogItem item("s", TwoFields("compose_a"));
    const std::string tag = item.GetTag();
    const std::string message = Message(item);
    const unsigned long id = SchemaIdIn(message, tag);
    ASSERT_GT(id, 0u) << message;
    EXPECT_EQ(
        message,
        Framed("s", tag, std::to_string(id) + ",[[\"compose_a\",\"b\"],[\"d\",\"e\"]],[\"c\",1]"));
    EXPECT_EQ(DjsonLogItemPeer::FieldCount(item), 0u) << "fields are released once composed";

    std::pair<unsigned long, std::string> entry;
    // The registry key is all names and types run together without separators: compose_a, b, d and
    // e give "compose_abde". The stored schema ends in a comma, ready for the data array to
    // follow.
    ASSERT_TRUE(DjsonLogItem::GetIdMgr().GetItem("compose_abde", entry));
    EXPECT_EQ(entry.first, id);
    EXPECT_EQ(entry.second, "[[\"compose_a\",\"b\"],[\"d\",\"e\"]],");

    DjsonLogItem single("s", Fields{{"only_one", "t", "[]"}});
    const std::string singleMessage = Message(single);
    EXPECT_NE(singleMessage.find(",[[\"only_one\",\"t\"]],[[]]]"), std::string::npos)
        << singleMessage;
}

TEST(DjsonLogItemCompose, EqualFieldListsShareOneIdAndRegisterNothingNew) {
    DjsonLogItem first("s", TwoFields("shared_a"));
    DjsonLogItem again("other source", TwoFields("shared_a"));
    // The registry is consulted during composition and not in the constructor, so the order of the
    // Message() calls decides which item gets the new id.
    const unsigned long id = SchemaIdIn(Message(first), first.GetTag());
    EXPECT_EQ(SchemaIdIn(Message(again), again.GetTag()), id);
    // Had the second item registered its schema, the next new one would not follow directly.
    DjsonLogItem next("s", TwoFields("shared_b"));
    EXPECT_EQ(SchemaIdIn(Message(next), next.GetTag()), id + 1);
    // Field order is part of the schema.
    DjsonLogItem reordered("s", Fields{{"d", "e", "1"}, {"shared_a", "b", "\"c\""}});
    EXPECT_EQ(SchemaIdIn(Message(reordered), reordered.GetTag()), id + 2);
}

TEST(DjsonLogItemCompose, EqualFieldListsShareOneIdAcrossThreads) {
    const int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<unsigned long> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            // Items are built before the start signal, so that the threads meet in the composition
            // and its registry lookup.
            DjsonLogItem item("s" + std::to_string(t), TwoFields("threads_a"));
            while (!go.load()) {
                std::this_thread::yield();
            }
            ids[t] = SchemaIdIn(Message(item), item.GetTag());
        });
    }
    go = true;
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_GT(ids[0], 0u);
    // Together with the check above this rules out eight equal zeros, which would only mean that
    // no id was found.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), kThreads);
}

TEST(DjsonLogItemCompose, NoTextAndNoFieldsFailsAndStaysRetryable) {
    DjsonLogItem item("s", Fields{});
    // Two rounds, because a failure must not be remembered: the second call has to fail in the
    // same way, not return an empty message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            item.GetData();
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "GetItem(): invalid empty string for 'key' parameter.");
        }
        EXPECT_THROW(item.GetDataLength(), std::invalid_argument);
        EXPECT_FALSE(DjsonLogItemPeer::IsComposed(item));
    }
    // Once the cause is gone, the next call composes.
    DjsonLogItemPeer::SetFields(item, TwoFields("retry_a"));
    const std::string message = Message(item);
    EXPECT_NE(message.find(",[[\"retry_a\",\"b\"],[\"d\",\"e\"]],[\"c\",1]]"), std::string::npos)
        << message;
    DjsonLogItem emptyText("s", std::string());
    // An empty text counts as no text, so the item falls back to its fields and fails because it
    // has none.
    EXPECT_THROW(emptyText.GetData(), std::invalid_argument);
}

TEST(DjsonLogItemCompose, RacingCallersComposeOnceAndAllSeeTheWholeText) {
    const int kThreads = 8;
    const int kItems = 200;
    // An item is composed only once, so every attempt at the race needs a new one.
    for (int i = 0; i < kItems; ++i) {
        auto item = std::make_shared<DjsonLogItem>("race", TwoFields("race_a"));
        std::atomic<int> ready{0};
        std::vector<const char*> pointers(kThreads);
        std::vector<std::string> texts(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t]() {
                // The counter acts as a barrier: no thread touches the item before all eight are
                // running.
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                // Half start with the length, half with the text: both must compose.
                const size_t length = (t % 2) ? item->GetDataLength() : 0;
                pointers[t] = item->GetData();
                texts[t] = std::string(pointers[t], (t % 2) ? length : item->GetDataLength());
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        const std::string tag = item->GetTag();
        // The schema id depends on what ran earlier, so it is taken from the first thread's text;
        // everything else in the expected message is fixed.
        const std::string expected = Framed("race", tag,
                                            std::to_string(SchemaIdIn(texts[0], tag)) +
                                                ",[[\"race_a\",\"b\"],[\"d\",\"e\"]],[\"c\",1]");
        for (int t = 0; t < kThreads; ++t) {
            // Equal pointers show that all threads were given the same buffer, not equal copies
            // composed side by side.
            ASSERT_EQ(pointers[t], pointers[0]) << "item " << i << " thread " << t;
            ASSERT_EQ(texts[t], expected) << "item " << i << " thread " << t;
        }
    }
}

TEST(LogItemTag, TagsAreUniqueDecimalTextsAcrossThreads) {
    const int kThreads = 8;
    const int kPerThread = 5000;
    std::vector<std::vector<std::string>> tags(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            tags[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                // The item is gone at the end of the statement, so this also shows that the tags
                // of destroyed items are not handed out again.
                tags[t].push_back(DjsonLogItem("s", "x").GetTag());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<unsigned long long> values;
    for (const auto& list : tags) {
        for (const auto& tag : list) {
            ASSERT_FALSE(tag.empty());
            ASSERT_NE(tag[0], '0') << tag;
            ASSERT_EQ(tag.find_first_not_of("0123456789"), std::string::npos) << tag;
            // The set drops duplicates, so its size reaches the total only if all tags differ.
            values.insert(std::stoull(tag));
        }
    }
    const size_t total = static_cast<size_t>(kThreads) * kPerThread;
    ASSERT_EQ(values.size(), total);
    // No other item was created meanwhile, so the tags are one unbroken run.
    EXPECT_EQ(*values.rbegin() - *values.begin() + 1, total);
    EXPECT_EQ(*values.rbegin(), LogItem::s_counter.load());
}

TEST(LogItemTouch, TouchTimeStartsAtConstructionAndTouchRenewsIt) {
    const auto before = std::chrono::steady_clock::now();
    DjsonLogItem item("s", "x");
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(item.GetTouchTime(), before);
    EXPECT_LE(item.GetTouchTime(), after);
    // The pause makes sure the clock has moved on, as the comparison below is strict.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    item.Touch();
    EXPECT_GT(item.GetTouchTime(), after);
}
