#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BatchLedger.h"
#include "CancellableWait.h"
#include "DjsonLogItem.h"
#include "LogItem.h"
#include "Receipt.h"
#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/FrameCollector.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::Frame;
using EndpointLog::testing::FrameCollector;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Record = SocketLogger::Record;

std::string FrameOf(std::string_view source, uint64_t tag, std::string_view text) {
    const std::string body =
        "[\"" + std::string(source) + "\"," + std::to_string(tag) + "," + std::string(text) + "]";
    return std::to_string(body.size()) + "\n" + body;
}

std::vector<Record> RecordsOf(const std::string& source, const std::vector<std::string>& texts) {
    std::vector<Record> records;
    for (const auto& text : texts) {
        records.emplace_back(source, text);
    }
    return records;
}

std::vector<std::string> TextsOf(size_t count, size_t size, const std::string& name) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        texts.push_back("1,[],[\"" + name + std::to_string(i) + std::string(size, 'x') + "\"]");
    }
    return texts;
}

// A receipt's figures in one line, so that a mismatch shows all of them.
std::string Describe(const Receipt& r) {
    return "size=" + std::to_string(r.Size()) + " unsent=" + std::to_string(r.Unsent()) +
           " acked=" + std::to_string(r.Acked()) + " dropped=" + std::to_string(r.Dropped()) +
           " pending=" + std::to_string(r.Pending()) + " settled=" + std::to_string(r.Settled()) +
           " delivered=" + std::to_string(r.Delivered());
}

void ExpectAccountAddsUp(const SocketLogger& logger) {
    const SocketLogger::Stats s = logger.GetStats();
    EXPECT_EQ(s.sent, s.acked + s.dropped + s.pending)
        << "sent=" << s.sent << " acked=" << s.acked << " dropped=" << s.dropped
        << " pending=" << s.pending;
}

}  // namespace

// Consecutive tags, the bytes of the records sent one by one, and a receipt that follows the
// agent's answers: success (with a status or bare), a duplicate, failure statuses, then close.
TEST(SocketLoggerBatch, ReceiptFollowsAcksFailuresAndClose) {
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 600000, 600000, 5000);
    std::vector<std::string> texts = TextsOf(30, 10, "r");
    texts[3] = std::string("1,[],[\"\0\n\"]", 11);
    const std::string source("s\0rc", 4);
    CancellableWait wait;
    wait.Arm(Clock::now() + std::chrono::seconds(10));
    const uint64_t before = LogItem::s_counter.load();
    const std::shared_ptr<Receipt> receipt = logger.SendBatch(RecordsOf(source, texts), wait);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->FirstTag(), before + 1);
    EXPECT_EQ(LogItem::s_counter.load(), before + texts.size());
    EXPECT_EQ(Describe(*receipt),
              "size=30 unsent=0 acked=0 dropped=0 pending=30 settled=0 delivered=0");
    std::string expected;
    for (size_t i = 0; i < texts.size(); ++i) {
        expected += FrameOf(source, receipt->FirstTag() + i, texts[i]);
    }
    ASSERT_TRUE(agent.WaitForBytes(expected.size()));
    EXPECT_EQ(agent.Received(), expected);
    const SocketLogger::Stats sent = logger.GetStats();
    EXPECT_EQ(sent.sent, 30u);
    EXPECT_EQ(sent.pending, 30u);
    EXPECT_EQ(sent.pendingBytes, expected.size());

    CancellableWait shortWait;
    shortWait.Arm(Clock::now() + milliseconds(100));
    const auto start = Clock::now();
    EXPECT_FALSE(receipt->Wait(shortWait));
    EXPECT_GE(Clock::now() - start, milliseconds(100));

    const auto tag = [&](size_t i) { return std::to_string(receipt->FirstTag() + i); };
    std::string acks;
    for (size_t i = 0; i < 10; ++i) acks += tag(i) + ":0\n";
    acks += tag(10) + "\n";
    for (size_t i = 11; i < 20; ++i) acks += tag(i) + ":3\n";
    acks += tag(0) + ":0\n";  // a duplicate settles nothing more
    // Lines settle in order and a record is counted under the cache's lock, so once the last
    // line's record has left the cache every line before it has been counted.
    acks += tag(29) + ":0\n";
    ASSERT_TRUE(agent.Write(acks));
    ASSERT_TRUE(WaitFor([&] { return logger.GetNumItemsInCache() == 18; }));
    EXPECT_EQ(Describe(*receipt),
              "size=30 unsent=0 acked=12 dropped=0 pending=18 settled=0 delivered=0");
    EXPECT_EQ(logger.GetStats().ackFailures, 9u);
    EXPECT_EQ(logger.GetNumTagsRead(), 22u);

    CancellableWait closeWait;
    closeWait.Arm(Clock::now() + milliseconds(200));
    EXPECT_EQ(logger.Close(closeWait), 18u);
    EXPECT_EQ(Describe(*receipt),
              "size=30 unsent=0 acked=12 dropped=18 pending=0 settled=1 delivered=0");
    EXPECT_TRUE(receipt->Wait(CancellableWait::Never()));
    const SocketLogger::Stats closed = logger.GetStats();
    EXPECT_EQ(closed.acked, 12u);
    EXPECT_EQ(closed.dropped, 18u);
    ExpectAccountAddsUp(logger);
}

// Refusals take no tag and send nothing; an empty batch and a logger without acknowledgements
// settle at once.
TEST(SocketLoggerBatch, RefusalsEmptyBatchesAndLoggersWithoutAcks) {
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 0, 0, 5000);
    CancellableWait wait;
    wait.Arm(Clock::now() + std::chrono::seconds(10));
    const std::string ok = "1,[],[]";
    const std::vector<std::vector<Record>> refused = {
        {{"src", ok}, {"", ok}},
        {{"src", ok}, {"src", ""}, {"src", ok}},
        {{"src", ok}, {"sr\"c", ok}},
        {{"src\\", ok}},
    };
    for (const auto& records : refused) {
        const uint64_t before = LogItem::s_counter.load();
        EXPECT_THROW(logger.SendBatch(records, wait), std::invalid_argument);
        EXPECT_EQ(LogItem::s_counter.load(), before);
    }

    const uint64_t before = LogItem::s_counter.load();
    const std::shared_ptr<Receipt> empty = logger.SendBatch({}, wait);
    EXPECT_EQ(LogItem::s_counter.load(), before);
    EXPECT_EQ(Describe(*empty),
              "size=0 unsent=0 acked=0 dropped=0 pending=0 settled=1 delivered=1");

    const std::shared_ptr<Receipt> untracked =
        logger.SendBatch({{"src", ok}, {"src", ok}, {"src", ok}}, wait);
    EXPECT_FALSE(untracked->Tracked());
    EXPECT_EQ(Describe(*untracked),
              "size=3 unsent=0 acked=0 dropped=0 pending=0 settled=1 delivered=1");
    std::string expected;
    for (uint64_t i = 0; i < 3; ++i) expected += FrameOf("src", untracked->FirstTag() + i, ok);
    ASSERT_TRUE(agent.WaitForBytes(expected.size()));
    EXPECT_EQ(agent.Received(), expected);
    EXPECT_EQ(logger.GetStats().sent, 3u);

    logger.Close(wait);
    const uint64_t atClose = LogItem::s_counter.load();
    EXPECT_THROW(logger.SendBatch({{"src", ok}}, wait), LoggerClosedException);
    EXPECT_EQ(LogItem::s_counter.load(), atClose);
}

// A batch larger than the socket takes, to an agent that does not read, ended by a wake-up from
// another thread or by its deadline after some records went out: those stay pending, the rest
// are not kept and count as unsent, and the stream holds whole frames up to the cut.
TEST(SocketLoggerBatch, EndedMidwayKeepsTheWrittenRecordsOnly) {
    for (const bool wake : {true, false}) {
        SCOPED_TRACE(wake ? "woken" : "deadline");
        TraceCapture cap(TraceLevel::Trace);
        FakeAgent agent;
        agent.PauseReading(true);
        SocketLogger logger(agent.SocketPath(), 600000, 600000, 5000);
        const size_t n = 64;
        const std::vector<std::string> texts = TextsOf(n, 32 << 10, "r");
        CancellableWait wait;
        wait.Arm(wake ? CancellableWait::kNever : Clock::now() + milliseconds(1500));
        std::thread waker;
        if (wake) {
            waker = std::thread([&] {
                ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains(") nbytes="); },
                                    std::chrono::seconds(20)));
                std::this_thread::sleep_for(milliseconds(100));
                wait.Wake();
            });
        }
        const std::shared_ptr<BatchLedger> ledger = logger.NewBatch(n);
        const uint64_t first = ledger->FirstTag();
        for (size_t i = 0; i < n; ++i) {
            ledger->Append("src", texts[i]);
        }
        const std::shared_ptr<Receipt> receipt = ledger->GetReceipt();
        bool threw = false;
        try {
            logger.SendLedger(ledger, wait);
        } catch (const WaitEndedException&) {
            threw = true;
        }
        if (waker.joinable()) waker.join();
        EXPECT_EQ(threw, wake) << "only a wake-up leaves the call by an exception";
        ASSERT_TRUE(receipt);
        const uint64_t k = receipt->Size();
        EXPECT_EQ(receipt->FirstTag(), first);
        EXPECT_EQ(k + receipt->Unsent(), n);
        ASSERT_GT(k, 0u) << "nothing was written before the end";
        ASSERT_LT(k, n) << "the socket took the whole batch";
        EXPECT_EQ(receipt->Pending(), k);
        EXPECT_FALSE(receipt->Settled());
        EXPECT_FALSE(receipt->Delivered());
        const SocketLogger::Stats s = logger.GetStats();
        EXPECT_EQ(s.sent, k);
        EXPECT_EQ(s.sendFailures, n - k);
        EXPECT_EQ(s.pending, k);
        uint64_t writtenBytes = 0;
        for (uint64_t i = 0; i < k; ++i) writtenBytes += ledger->Frame(i).size();
        EXPECT_EQ(s.pendingBytes, writtenBytes);
        EXPECT_EQ(logger.GetNumItemsInCache(), k);

        agent.PauseReading(false);
        std::string written;
        for (uint64_t i = 0; i < k; ++i) written += FrameOf("src", first + i, texts[i]);
        ASSERT_TRUE(agent.WaitForBytes(written.size(), std::chrono::seconds(20)));
        // The next record starts on a frame boundary: the cut frame's connection is not reused.
        ASSERT_TRUE(logger.SendDjson("src", "1,[],[\"after\"]"));
        const uint64_t after = first + n;
        ASSERT_TRUE(WaitFor([&] {
            const auto frames = FrameCollector::Parse(agent.ReceivedPerConnection().back());
            return !frames.empty() && frames.back().tag == std::to_string(after);
        }));
        const std::vector<std::string> streams = agent.ReceivedPerConnection();
        ASSERT_GE(streams.size(), 1u);
        EXPECT_EQ(streams[0].substr(0, written.size()), written);
        const std::string cut = streams[0].substr(written.size());
        const std::string next = FrameOf("src", first + k, texts[k]);
        if (streams.size() == 1) {
            EXPECT_EQ(cut, FrameOf("src", after, "1,[],[\"after\"]"));
        } else {
            EXPECT_EQ(cut, next.substr(0, cut.size()));
            EXPECT_LT(cut.size(), next.size());
            EXPECT_EQ(streams[1], FrameOf("src", after, "1,[],[\"after\"]"));
        }

        std::string acks;
        for (uint64_t i = 0; i < k; ++i) acks += std::to_string(first + i) + ":0\n";
        ASSERT_TRUE(agent.Write(acks + std::to_string(after) + ":0\n"));
        CancellableWait settle;
        settle.Arm(Clock::now() + std::chrono::seconds(10));
        EXPECT_TRUE(receipt->Wait(settle)) << Describe(*receipt);
        EXPECT_EQ(receipt->Acked(), k);
        ASSERT_TRUE(WaitFor([&] { return logger.GetStats().acked == k + 1; }));
        EXPECT_FALSE(receipt->Delivered());
        ExpectAccountAddsUp(logger);
    }
}

// Threads sending batches and single records at once while the agent answers, or while the
// resender gives records up: frames whole, each batch contiguous under consecutive tags, and
// the receipts with the single records adding up to the account.
TEST(SocketLoggerBatch, ThreadsBatchingAtOnce) {
    for (const bool ack : {true, false}) {
        SCOPED_TRACE(ack ? "acknowledged" : "given up at the ack timeout");
        FakeAgent agent;
        SocketLogger logger(agent.SocketPath(), ack ? 600000 : 300, ack ? 600000 : 100, 5000);
        const int threads = 4;
        const int batches = 10;
        const int singles = 100;
        std::mutex mutex;
        std::vector<std::shared_ptr<Receipt>> receipts;
        std::map<uint64_t, std::pair<std::string, std::string>> expected;  // tag: source, text
        std::atomic<int> singlesSent{0};
        std::atomic<bool> sending{true};

        // Acknowledges every frame as it arrives, while the senders go on.
        std::thread acker;
        if (ack) {
            acker = std::thread([&] {
                FrameCollector collector;
                size_t fed = 0;
                for (;;) {
                    const bool last = !sending.load();
                    const std::string bytes = agent.Received();
                    std::string acks;
                    for (const Frame& f : collector.Feed(std::string_view(bytes).substr(fed))) {
                        acks += f.tag + ":0\n";
                    }
                    fed = bytes.size();
                    if (!acks.empty()) agent.Write(acks);
                    if (last && !collector.InFrame()) return;
                    std::this_thread::sleep_for(milliseconds(2));
                }
            });
        }
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                CancellableWait wait;
                const std::string source = "t" + std::to_string(t);
                for (int b = 0; b < batches; ++b) {
                    wait.Arm(Clock::now() + std::chrono::seconds(30));
                    const auto texts = TextsOf(3 + 5 * t, 40 + 300 * t, "b" + std::to_string(b));
                    const std::shared_ptr<Receipt> r =
                        logger.SendBatch(RecordsOf(source, texts), wait);
                    std::lock_guard<std::mutex> lock(mutex);
                    receipts.push_back(r);
                    for (size_t i = 0; i < texts.size(); ++i) {
                        expected[r->FirstTag() + i] = {source, texts[i]};
                    }
                }
            });
        }
        senders.emplace_back([&] {
            for (int i = 0; i < singles; ++i) {
                if (logger.SendDjson("single", "1,[],[" + std::to_string(i) + "]")) ++singlesSent;
            }
        });
        for (auto& s : senders) s.join();
        // Not the cache's size: a record leaves the cache a moment before it is counted.
        ASSERT_TRUE(WaitFor(
            [&] {
                const SocketLogger::Stats now = logger.GetStats();
                return now.pending == 0 && now.acked + now.dropped == now.sent;
            },
            std::chrono::seconds(30)));
        sending = false;
        if (acker.joinable()) acker.join();
        for (const auto& r : receipts) {
            CancellableWait settle;
            settle.Arm(Clock::now() + std::chrono::seconds(10));
            EXPECT_TRUE(r->Wait(settle)) << Describe(*r);
        }

        EXPECT_EQ(singlesSent.load(), singles);
        uint64_t sizes = 0, acked = 0, dropped = 0;
        for (const auto& r : receipts) {
            EXPECT_EQ(r->Unsent(), 0u);
            EXPECT_TRUE(r->Settled()) << Describe(*r);
            EXPECT_EQ(r->Acked() + r->Dropped() + r->Pending(), r->Size()) << Describe(*r);
            EXPECT_EQ(r->Delivered(), ack) << Describe(*r);
            sizes += r->Size();
            acked += r->Acked();
            dropped += r->Dropped();
        }
        EXPECT_EQ(expected.size(), sizes) << "two batches share a tag";
        const SocketLogger::Stats s = logger.GetStats();
        EXPECT_EQ(s.sent, sizes + singles);
        EXPECT_EQ(s.sendFailures, 0u);
        EXPECT_EQ(s.pending, 0u);
        EXPECT_EQ(s.acked, ack ? sizes + singles : 0u);
        EXPECT_EQ(acked, ack ? sizes : 0u);
        EXPECT_EQ(s.dropped, ack ? 0u : sizes + singles);
        EXPECT_EQ(dropped, ack ? 0u : sizes);
        ExpectAccountAddsUp(logger);

        // First deliveries in stream order (the resender repeats records later).
        std::vector<Frame> firsts;
        std::set<std::string> seen;
        for (const std::string& stream : agent.ReceivedPerConnection()) {
            for (Frame& f : FrameCollector::Parse(stream)) {
                if (seen.insert(f.tag).second) firsts.push_back(std::move(f));
            }
        }
        ASSERT_EQ(firsts.size(), sizes + singles);
        std::map<uint64_t, size_t> position;
        for (size_t i = 0; i < firsts.size(); ++i) {
            const uint64_t tag = std::stoull(firsts[i].tag);
            position[tag] = i;
            const auto it = expected.find(tag);
            if (it == expected.end()) {
                EXPECT_EQ(firsts[i].source, "single");
                continue;
            }
            EXPECT_EQ(firsts[i].source, it->second.first);
            EXPECT_EQ(firsts[i].payload, it->second.second);
        }
        // A batch goes out under one hold of the send lock. Without acks the resender may send
        // a record before its batch does, so the order is judged only where nothing is resent.
        for (const auto& r : receipts) {
            if (!ack) break;
            for (uint64_t i = 0; i < r->Size(); ++i) {
                ASSERT_EQ(position.at(r->FirstTag() + i), position.at(r->FirstTag()) + i)
                    << "batch " << r->FirstTag() << " interleaved with other records";
            }
        }
    }
}

// A batch whose deadline passed before it wrote anything, while the agent was absent or another
// sender's record held the send lock (stuck behind an agent that does not read), is all unsent
// and not kept: no resend pass may deliver its records once the agent is there or reads again.
TEST(SocketLoggerBatch, UnsentRecordsNeverReachTheAgent) {
    for (const bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "agent absent" : "send lock held");
        TempDir dir;
        std::unique_ptr<FakeAgent> agent;
        if (!absent) {
            agent = std::make_unique<FakeAgent>();
            agent->PauseReading(true);
        }
        // Resend passes every 100 ms run while the batch waits.
        SocketLogger logger(absent ? dir.File("agent.sock") : agent->SocketPath(), 600000, 100,
                            5000);
        std::thread blocker;
        if (!absent) {
            blocker = std::thread(
                [&] { EXPECT_TRUE(logger.SendDjson("big", std::string(2 << 20, 'x'))); });
            ASSERT_TRUE(WaitFor([&] { return logger.GetNumItemsInCache() == 1; }));
        }
        const std::vector<std::string> texts = TextsOf(20, 10, "batch");
        CancellableWait wait;
        wait.Arm(Clock::now() + milliseconds(600));
        const std::shared_ptr<Receipt> receipt = logger.SendBatch(RecordsOf("src", texts), wait);
        EXPECT_EQ(Describe(*receipt),
                  "size=0 unsent=20 acked=0 dropped=0 pending=0 settled=1 delivered=0");
        EXPECT_EQ(logger.GetNumItemsInCache(), absent ? 0u : 1u);

        if (absent) {
            // The agent appears at the logger's path.
            agent = std::make_unique<FakeAgent>();
            ASSERT_EQ(::symlink(agent->SocketPath().c_str(), dir.File("agent.sock").c_str()), 0);
            ASSERT_TRUE(logger.SendDjson("after", "1,[],[]"));
        } else {
            agent->PauseReading(false);
            blocker.join();
        }
        // Long enough for the resend passes that were under way to finish.
        std::this_thread::sleep_for(milliseconds(1500));
        size_t fromBatch = 0;
        for (const std::string& stream : agent->ReceivedPerConnection()) {
            for (const Frame& f : FrameCollector::Parse(stream)) {
                fromBatch += f.source == "src" ? 1 : 0;
            }
        }
        EXPECT_EQ(fromBatch, 0u) << "records counted as unsent were delivered; resent="
                                 << logger.GetTotalResend();
    }
}
