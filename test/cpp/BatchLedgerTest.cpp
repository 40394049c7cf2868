#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AckLatency.h"
#include "BatchLedger.h"
#include "DjsonLogItem.h"
#include "LedgerIndex.h"
#include "Receipt.h"

namespace EndpointLog {
namespace {

using Clock = BatchLedger::Clock;
using Ranges = std::vector<std::pair<size_t, size_t>>;

std::shared_ptr<BatchLedger> LedgerOf(uint64_t firstTag, size_t records,
                                      std::shared_ptr<Receipt> receipt = nullptr) {
    auto ledger = std::make_shared<BatchLedger>(firstTag, std::move(receipt));
    for (size_t i = 0; i < records; ++i) {
        ledger->Append("src", "1,[[\"n\",\"long\"]],[" + std::to_string(i) + "]");
    }
    return ledger;
}

TEST(BatchLedgerTest, FramesAreThePerRecordPathsBytesBackToBack) {
    // Tags across digit boundaries change both the tag's and the length prefix's width.
    struct Row {
        uint64_t firstTag;
        std::vector<std::pair<std::string, std::string>> records;
    };
    const std::string big(10000, 'x');
    const std::vector<Row> rows = {
        {1, {{"web", "1,[[\"host\",\"string\"]],[\"web-01\"]"}}},
        {8, {{"a", "x"}, {"a", "y"}, {"bb", "zz"}, {"a", "1,[],[]"}}},
        {99998, {{"s", big}, {"s", "t"}, {"s", big.substr(0, 80)}}},
        {(uint64_t{1} << 53) - 2, {{"w\x01\xff", std::string("a\0b", 3)}, {"w", "c"}}},
    };
    for (const Row& row : rows) {
        BatchLedger ledger(row.firstTag, nullptr);
        std::string expected;
        for (size_t i = 0; i < row.records.size(); ++i) {
            ledger.Append(row.records[i].first, row.records[i].second);
            auto item =
                DjsonLogItem::Make(row.records[i].first, row.records[i].second, row.firstTag + i);
            const std::string message(item->GetData(), item->GetDataLength());
            EXPECT_EQ(ledger.Frame(i), message) << row.firstTag << " record " << i;
            expected += message;
        }
        EXPECT_EQ(ledger.Frames(0, ledger.Size()), expected);
        EXPECT_EQ(ledger.Bytes(), expected.size());
        EXPECT_EQ(ledger.EndTag(), row.firstTag + row.records.size());
        EXPECT_TRUE(ledger.Holds(row.firstTag));
        EXPECT_FALSE(ledger.Holds(ledger.EndTag()));
        EXPECT_FALSE(ledger.Holds(row.firstTag - 1));
    }
}

TEST(BatchLedgerTest, AcksCountOnceAndOnlyForRecordsWrittenWhole) {
    // Records 0-3 in run A (written), 4-7 in run B (not written). Acks come before and after
    // the runs' outcomes, twice, and for records given up.
    auto receipt = std::make_shared<Receipt>(100, true);
    auto ledger = LedgerOf(100, 8, receipt);
    const uint64_t frame = ledger->Frame(0).size();
    ASSERT_EQ(ledger->Frame(3).size(), frame);
    std::vector<size_t> absent;

    // Early acks: record 1 (run A) and 5 (run B) while their first send is under way.
    const std::vector<uint64_t> early = {101, 105};
    BatchLedger::Settled s = ledger->Acknowledge(early.data(), early.size(), &absent);
    EXPECT_EQ(s.acked, 0u);
    EXPECT_TRUE(absent.empty());
    EXPECT_EQ(ledger->Open(), 8u);

    s = ledger->RunWritten(0, 4, Clock::now());
    EXPECT_EQ(s.acked, 1u);  // record 1, counted as its send returns
    EXPECT_EQ(s.ackedBytes, frame);
    s = ledger->RunNotWritten(4, 8);
    EXPECT_EQ(s.unsent, 4u);  // record 5's early ack counts for nothing
    EXPECT_EQ(s.unsentBytes, 4 * frame);
    EXPECT_EQ(s.acked, 0u);
    EXPECT_EQ(s.open, 3u);

    // 100 and 102 acked; 101 twice; 105 (not written) and 101 absent, at their positions.
    const std::vector<uint64_t> acks = {100, 101, 102, 105, 100};
    s = ledger->Acknowledge(acks.data(), acks.size(), &absent, 10);
    EXPECT_EQ(s.acked, 2u);
    EXPECT_EQ(s.ackedBytes, 2 * frame);
    EXPECT_EQ(absent, (std::vector<size_t>{11, 13, 14}));
    EXPECT_EQ(s.open, 1u);

    s = ledger->GiveUp();
    EXPECT_EQ(s.dropped, 1u);  // record 3
    EXPECT_EQ(s.open, 0u);
    absent.clear();
    const std::vector<uint64_t> late = {103};
    EXPECT_EQ(ledger->Acknowledge(late.data(), late.size(), &absent).acked, 0u);
    EXPECT_EQ(absent, std::vector<size_t>{0});

    receipt->Written(4, 4);
    EXPECT_EQ(receipt->Acked(), 3u);
    EXPECT_EQ(receipt->Dropped(), 1u);
    EXPECT_TRUE(receipt->Settled());
    EXPECT_FALSE(receipt->Delivered());
}

TEST(BatchLedgerTest, SweepDropsOldRunsAndResendsPendingRangesOfTheRest) {
    auto receipt = std::make_shared<Receipt>(1, true);
    auto ledger = LedgerOf(1, 10, receipt);
    const Clock::time_point t0 = Clock::now();
    const auto at = [t0](int s) { return t0 + std::chrono::seconds(s); };
    ledger->RunWritten(0, 3, at(0));               // old
    ledger->RunWritten(3, 7, at(10));              // due for a resend
    ledger->RunWritten(7, 10, at(20));             // too young for either
    const std::vector<uint64_t> acks = {2, 5, 9};  // records 1, 4 and 8
    ledger->Acknowledge(acks.data(), acks.size());

    Ranges resend;
    BatchLedger::Settled s = ledger->Sweep(at(5), at(15), resend);
    EXPECT_EQ(s.dropped, 2u);  // records 0 and 2
    EXPECT_EQ(s.droppedBytes, ledger->Frame(0).size() + ledger->Frame(2).size());
    EXPECT_EQ(resend, (Ranges{{3, 4}, {5, 7}}));  // around acked record 4
    EXPECT_EQ(s.open, 5u);

    // A later pass: the middle run ages out, the last one is resent but for its acked record.
    resend.clear();
    s = ledger->Sweep(at(12), at(25), resend);
    EXPECT_EQ(s.dropped, 3u);
    EXPECT_EQ(resend, (Ranges{{7, 8}, {9, 10}}));
    EXPECT_EQ(s.open, 2u);
    EXPECT_EQ(receipt->Acked(), 3u);
    EXPECT_EQ(receipt->Dropped(), 5u);

    // Nothing written later than the bounds: nothing happens.
    resend.clear();
    s = ledger->Sweep(at(0), at(0), resend);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_TRUE(resend.empty());
}

TEST(BatchLedgerTest, RefusedRecordsBackOffWhileTheRestResendAndDropsNameTheirCause) {
    auto receipt = std::make_shared<Receipt>(1, true);
    auto ledger = LedgerOf(1, 6, receipt);
    const Clock::time_point t0 = Clock::now();
    ledger->RunWritten(0, 6, t0);
    const std::vector<uint64_t> acked = {6};
    ledger->Acknowledge(acked.data(), acked.size());
    EXPECT_TRUE(ledger->Refused(2));
    EXPECT_TRUE(ledger->Refused(2));
    EXPECT_TRUE(ledger->Refused(4));
    EXPECT_FALSE(ledger->Refused(6)) << "an acknowledged record is not waiting";
    EXPECT_FALSE(ledger->Refused(7)) << "outside the batch";

    // Record 1 (tag 2) refused twice skips two passes after each resend, record 3 (tag 4) none.
    BatchLedger::SweepRules rules;
    rules.dropUpTo = t0 - std::chrono::seconds(1);
    rules.resendUpTo = t0;
    rules.passesToSkip = [](unsigned refusals) -> uint16_t { return refusals > 1 ? 2 : 0; };
    const std::vector<Ranges> passes = {
        {{0, 5}},          // first pass after the refusals: resent, then held back
        {{0, 1}, {2, 5}},  // held back
        {{0, 1}, {2, 5}},  // held back
        {{0, 5}},
    };
    for (size_t pass = 0; pass < passes.size(); ++pass) {
        Ranges resend;
        ledger->Sweep(rules, resend);
        EXPECT_EQ(resend, passes[pass]) << "pass " << pass;
    }
    // Without a back-off every pending record resends.
    Ranges resend;
    ledger->Sweep(t0 - std::chrono::seconds(1), t0, resend);
    EXPECT_EQ(resend, (Ranges{{0, 5}}));

    rules.dropUpTo = t0;
    rules.dropCause = "no acknowledgement within the ack timeout";
    receipt->Written(6, 0);
    const BatchLedger::Settled s = ledger->Sweep(rules, resend);
    EXPECT_EQ(s.dropped, 5u);
    EXPECT_EQ(receipt->Error(), rules.dropCause);
    EXPECT_TRUE(receipt->Settled());
}

TEST(BatchLedgerTest, AckLatencyIsEachRecordsAgeSinceItsRunsWrite) {
    auto ledger = LedgerOf(1, 4);
    const Clock::time_point t0 = Clock::now();
    ledger->RunWritten(0, 2, t0);
    ledger->RunWritten(2, 3, t0 + std::chrono::milliseconds(900));
    // Record 3 is still being written: it counts with no age.
    AckLatency latency;
    const std::vector<uint64_t> tags = {1, 2, 3, 4};
    const BatchLedger::Settled s = ledger->Acknowledge(tags.data(), tags.size(), nullptr, 0,
                                                       &latency, t0 + std::chrono::seconds(1));
    EXPECT_EQ(s.acked, 3u);
    EXPECT_EQ(latency.Count(), 4u);
    // Two records 1 s old, one 0.1 s old, one 0: the median lies between the two runs' ages.
    EXPECT_NEAR(latency.Percentile(1.0), 1.0, 0.07);
    EXPECT_NEAR(latency.Percentile(0.5), 0.1, 0.007);
    EXPECT_LT(latency.Percentile(0.25), 1e-5);
}

TEST(BatchLedgerTest, ReservedRoomHoldsTheFramesWithoutGrowing) {
    // Tags and bodies across digit boundaries, where a frame's framing grows by a byte.
    struct Row {
        uint64_t firstTag;
        size_t records;
        size_t textBytes;
    };
    for (const Row& row : std::vector<Row>{{1, 1, 1},
                                           {5, 9000, 90},
                                           {99990, 20, 9000},
                                           {999999990, 1000, 3},
                                           {UINT64_MAX - 100, 50, 200}}) {
        BatchLedger ledger(row.firstTag, nullptr);
        const std::string text(row.textBytes, 'x');
        ledger.Reserve(row.records, row.records * (3 + text.size()));
        const char* data = ledger.Data();
        for (size_t i = 0; i < row.records; ++i) {
            ledger.Append("src", text);
        }
        EXPECT_EQ(ledger.Data(), data) << "the buffer moved, tag " << row.firstTag;
    }
}

TEST(LedgerIndexTest, FindsTagsByRangeSettlesAcrossLedgersAndLetsFinalOnesGo) {
    LedgerIndex index;
    auto a = LedgerOf(10, 5);  // 10..14
    auto b = LedgerOf(20, 3);  // 20..22
    auto c = LedgerOf(15, 2);  // 15..16, entered out of order
    index.Add(a);
    index.Add(b);
    index.Add(c);
    index.Add(std::make_shared<BatchLedger>(30, nullptr));  // empty: not entered
    EXPECT_EQ(index.Size(), 3u);
    EXPECT_EQ(index.OpenRecords(), 0u) << "records count as open once admitted";
    index.Admit(10);
    EXPECT_EQ(index.OpenRecords(), 10u);
    EXPECT_THROW(index.Add(LedgerOf(12, 1)), std::invalid_argument);
    EXPECT_THROW(index.Add(LedgerOf(8, 3)), std::invalid_argument);
    EXPECT_THROW(index.Add(LedgerOf(22, 1)), std::invalid_argument);

    struct Probe {
        uint64_t tag;
        BatchLedger* expected;
    };
    for (const Probe& p : std::vector<Probe>{{9, nullptr},
                                             {10, a.get()},
                                             {14, a.get()},
                                             {15, c.get()},
                                             {16, c.get()},
                                             {17, nullptr},
                                             {19, nullptr},
                                             {22, b.get()},
                                             {23, nullptr}}) {
        EXPECT_EQ(index.Find(p.tag).get(), p.expected) << p.tag;
    }

    for (const auto& ledger : {a, b, c}) {
        index.Account(ledger, ledger->RunWritten(0, ledger->Size(), Clock::now()));
    }
    // Tags of three ledgers interleaved with unknown ones and a repeat.
    const std::vector<uint64_t> tags = {10, 11, 15, 16, 17, 12, 20, 20, 99, 13, 14};
    std::vector<size_t> absent;
    BatchLedger::Settled s = index.Acknowledge(tags, &absent);
    EXPECT_EQ(s.acked, 8u);
    EXPECT_EQ(absent, (std::vector<size_t>{4, 7, 8}));
    EXPECT_EQ(index.OpenRecords(), 2u);  // 21 and 22
    EXPECT_EQ(s.open, 2u);
    std::weak_ptr<BatchLedger> weakA = a;
    a.reset();
    c.reset();
    EXPECT_TRUE(weakA.expired()) << "a settled ledger is let go with its buffer";
    EXPECT_EQ(index.Size(), 1u);
    EXPECT_EQ(index.Find(12), nullptr);

    Ranges resend;
    index.Account(b, b->Sweep(Clock::now(), Clock::now(), resend));
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.OpenRecords(), 0u);
}

TEST(LedgerIndexTest, OnlyATagsCanonicalTextNamesIt) {
    struct Row {
        const char* text;
        bool named;
        uint64_t tag;
    };
    const std::vector<Row> rows = {
        {"7", true, 7},
        {"0", true, 0},
        {"9007199254740991", true, 9007199254740991ULL},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},  // one past the largest
        {"99999999999999999999", false, 0},
        {"007", false, 0},  // another key than "7" in the per-record cache
        {"", false, 0},
        {"+7", false, 0},
        {"-7", false, 0},
        {"7 ", false, 0},
        {" 7", false, 0},
        {"1e3", false, 0},
    };
    for (const Row& row : rows) {
        uint64_t tag = 42;
        EXPECT_EQ(LedgerIndex::TagNumber(row.text, tag), row.named) << '"' << row.text << '"';
        EXPECT_EQ(tag, row.named ? row.tag : 42u) << '"' << row.text << '"';
    }
}

// A chunk's acks come back while its later runs are still being written: every record counts
// once, as acked, whichever of the two threads gets to it first.
TEST(LedgerIndexTest, AcksRacingTheRunsOfTheirBatchCountEachRecordOnce) {
    constexpr size_t kBatches = 40;
    constexpr size_t kRecords = 1000;
    constexpr size_t kRun = 64;
    LedgerIndex index;
    std::vector<std::shared_ptr<Receipt>> receipts;
    std::atomic<uint64_t> published{0};  // tags below this may be acknowledged
    std::atomic<uint64_t> ackedBySender{0};
    std::thread sender([&] {
        uint64_t tag = 1;
        for (size_t b = 0; b < kBatches; ++b) {
            auto receipt = std::make_shared<Receipt>(tag, true);
            receipts.push_back(receipt);
            auto ledger = LedgerOf(tag, kRecords, receipt);
            index.Add(ledger);
            index.Admit(kRecords);
            tag += kRecords;
            // The whole batch may be acknowledged at once: the agent reads ahead of the runs'
            // outcomes, as a socket's buffer lets it.
            published.store(tag, std::memory_order_release);
            for (size_t from = 0; from < kRecords; from += kRun) {
                const auto s =
                    ledger->RunWritten(from, std::min(kRecords, from + kRun), Clock::now());
                ackedBySender += s.acked;
                index.Account(ledger, s);
                std::this_thread::yield();
            }
            receipt->Written(kRecords, 0);
        }
    });
    uint64_t ackedByReader = 0;
    std::mt19937 random(7);
    uint64_t next = 1;
    const uint64_t end = 1 + kBatches * kRecords;
    std::vector<uint64_t> tags;
    while (next < end) {
        const uint64_t ready = published.load(std::memory_order_acquire);
        if (next >= ready) {
            std::this_thread::yield();
            continue;
        }
        const uint64_t count = std::min<uint64_t>(ready - next, 1 + random() % 300);
        tags.clear();
        for (uint64_t t = next; t < next + count; ++t) {
            tags.push_back(t);
        }
        std::vector<size_t> absent;
        ackedByReader += index.Acknowledge(tags, &absent).acked;
        EXPECT_TRUE(absent.empty());
        next += count;
    }
    sender.join();
    EXPECT_EQ(ackedByReader + ackedBySender.load(), kBatches * kRecords);
    EXPECT_EQ(index.OpenRecords(), 0u);
    EXPECT_EQ(index.Size(), 0u);
    for (const auto& receipt : receipts) {
        EXPECT_TRUE(receipt->Delivered());
    }
}

}  // namespace
}  // namespace EndpointLog
