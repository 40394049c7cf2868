#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DjsonLogItem.h"
#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/FrameCollector.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::FrameCollector;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

namespace {

using Stats = SocketLogger::Stats;

/// Every figure in one line: compared as a whole, a mismatch shows all of them.
std::string Describe(const Stats& s) {
    std::ostringstream os;
    os << "sent=" << s.sent << " send_failures=" << s.sendFailures << " resent=" << s.resent
       << " acks_read=" << s.acksRead << " acked=" << s.acked << " ack_failures=" << s.ackFailures
       << " dropped=" << s.dropped << " pending=" << s.pending
       << " pending_bytes=" << s.pendingBytes << " connects=" << s.connects
       << " connected=" << s.connected;
    return os.str();
}

/// A record whose tag the test chooses, so that two can share one.
class FixedTagItem : public DjsonLogItem {
  public:
    FixedTagItem(std::string tag, std::string payload)
        : DjsonLogItem("src", std::move(payload)), m_tag(std::move(tag)) {}
    std::string GetTag() const override { return m_tag; }

  private:
    std::string m_tag;
};

constexpr uint64_t kRecords = 5;
const std::string kPayload = "1,[[\"n\",\"int\"]],[7]";
constexpr uint64_t kWire = ~uint64_t{0};

/// One agent behaviour and the figures it must settle at. `answer` gives the ack text the agent
/// writes for a received tag (nullptr: no agent at all). `resent` is not compared where resends
/// depend on timing; a `pendingBytes` of kWire stands for the length of every frame sent.
struct Behaviour {
    const char* name;
    unsigned int ackTimeoutMS;
    unsigned int resendIntervalMS;
    std::function<std::string(const std::string& tag)> answer;
    Stats expected;
    bool compareResent;
};

}  // namespace

TEST(SocketLoggerStats, AgentBehaviourTable) {
    const auto ok = [](const std::string& tag) { return tag + ":0\n"; };
    const auto twice = [](const std::string& tag) { return tag + ":0\n" + tag + "\n"; };
    const auto failure = [](const std::string& tag) { return tag + ":3\n"; };
    const auto silence = [](const std::string&) { return std::string(); };
    const uint64_t n = kRecords;
    // Expected figures in the order of Stats: sent, send failures, resent, acks read, acked,
    // ack failures, dropped, pending, pending bytes, connects, connected.
    // clang-format off
    const Behaviour rows[] = {
        {"acks all",   60000, 60000, ok,      {n, 0, 0, n,     n, 0, 0, 0, 0,      1, true},  true},
        {"acks off",   0,     0,     ok,      {n, 0, 0, n,     0, 0, 0, 0, 0,      1, true},  true},
        {"never acks", 150,   50,    silence, {n, 0, 0, 0,     0, 0, n, 0, 0,      1, true}, false},
        {"status 3",   60000, 60000, failure, {n, 0, 0, n,     0, n, 0, n, kWire,  1, true},  true},
        {"acks twice", 60000, 60000, twice,   {n, 0, 0, 2 * n, n, 0, 0, 0, 0,      1, true},  true},
        {"absent",     60000, 60000, nullptr, {0, n, 0, 0,     0, 0, 0, 0, 0,      0, false}, true},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TraceCapture cap(TraceLevel::Warn);
        FakeAgent agent;
        TempDir nowhere;
        const std::string path = row.answer ? agent.SocketPath() : nowhere.File("absent.sock");
        SocketLogger logger(path, row.ackTimeoutMS, row.resendIntervalMS, 100);
        for (uint64_t i = 0; i < kRecords; ++i) {
            EXPECT_EQ(logger.SendDjson("src", kPayload), row.answer != nullptr);
        }
        Stats expected = row.expected;
        if (row.answer) {
            ASSERT_TRUE(WaitFor(
                [&] { return FrameCollector::Parse(agent.Received()).size() >= kRecords; }));
            const auto frames = FrameCollector::Parse(agent.Received());
            if (expected.pendingBytes == kWire) {
                expected.pendingBytes = 0;
                for (size_t i = 0; i < kRecords; ++i) {
                    expected.pendingBytes += frames[i].wireSize;
                }
            }
            std::string acks;
            for (size_t i = 0; i < kRecords; ++i) {
                acks += row.answer(frames[i].tag);
            }
            if (!acks.empty()) {
                ASSERT_TRUE(agent.Write(acks));
            }
        }
        Stats settled;
        WaitFor([&] {
            settled = logger.GetStats();
            if (!row.compareResent) {
                settled.resent = 0;
            }
            return Describe(settled) == Describe(expected);
        });
        EXPECT_EQ(Describe(settled), Describe(expected));
        EXPECT_EQ(logger.GetTotalDropped(), expected.dropped);
        // The losses show at the default level, one line per pass that dropped, written just
        // after the counters.
        const auto reported = [&] {
            size_t sum = 0;
            for (const auto& line : cap.Lines().All()) {
                const size_t at = line.find("DataResender dropped ");
                if (at != std::string::npos) {
                    EXPECT_NE(line.find(" records past the ack timeout."), std::string::npos);
                    sum += std::stoul(line.substr(at + 21));
                }
            }
            return sum;
        };
        WaitFor([&] { return reported() == expected.dropped; }, std::chrono::seconds(1));
        EXPECT_EQ(reported(), expected.dropped);
    }
}

TEST(SocketLoggerStats, PendingBytesAreTheFramedLengthsOfWhatIsUnacknowledged) {
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 60000, 60000, 2000);
    // Lengths across a digit boundary of the length prefix, a zero byte and a multibyte source.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"a", "1,[],[]"},
        {"s\xc3\xa9", std::string(90, 'x')},
        {"src", std::string(1000, 'y')},
        {"z", std::string("1,[\0],[]", 8)},
    };
    for (const auto& r : records) {
        ASSERT_TRUE(logger.SendDjson(r.first, r.second));
    }
    ASSERT_TRUE(
        WaitFor([&] { return FrameCollector::Parse(agent.Received()).size() == records.size(); }));
    // Nothing was resent, so the agent holds exactly the pending frames.
    EXPECT_EQ(logger.GetStats().pendingBytes, agent.ReceivedSize());

    const auto frames = FrameCollector::Parse(agent.Received());
    ASSERT_TRUE(agent.Write(frames[1].tag + ":0\n" + frames[3].tag + ":0\n"));
    // The counters follow an entry's removal from the cache by a moment: wait for them.
    const uint64_t unacked = frames[0].wireSize + frames[2].wireSize;
    Stats stats;
    WaitFor([&] {
        stats = logger.GetStats();
        return stats.acked == 2 && stats.pendingBytes == unacked;
    });
    EXPECT_EQ(stats.acked, 2u);
    EXPECT_EQ(stats.pending, 2u);
    EXPECT_EQ(stats.pendingBytes, unacked);
}

TEST(SocketLoggerStats, ARecordReplacedUnderItsTagLeavesOnlyTheNewBytesPending) {
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 60000, 60000, 2000);
    auto first = std::make_shared<FixedTagItem>("77", std::string(500, 'a'));
    auto second = std::make_shared<FixedTagItem>("77", "1,[],[]");
    logger.SendData(first);
    logger.SendData(second);
    EXPECT_EQ(logger.GetNumItemsInCache(), 1u);
    EXPECT_EQ(logger.GetStats().pendingBytes, second->GetDataLength());
    ASSERT_TRUE(WaitFor(
        [&] { return agent.ReceivedSize() == first->GetDataLength() + second->GetDataLength(); }));
    ASSERT_TRUE(agent.Write("77:0\n"));
    WaitFor([&] { return logger.GetStats().acked == 1; });
    const Stats stats = logger.GetStats();
    EXPECT_EQ(stats.pendingBytes, 0u);
    EXPECT_EQ(stats.pending, 0u);
    EXPECT_EQ(stats.acked, 1u);
}

// The agent stops reading, so the first send of a large record blocks for many ack timeouts:
// the resender never gives up a record whose first send is under way. If the send then
// succeeds, the record's age starts there and it is given up an ack timeout later; if it fails,
// the host was told so and it is a send failure alone. Either way the books balance, and the
// stats are read while the send is blocked.
TEST(SocketLoggerStats, ARecordWhoseFirstSendIsBlockedIsKeptUntilThatSendEnds) {
    for (const bool sendSucceeds : {true, false}) {
        SCOPED_TRACE(sendSucceeds ? "the blocked send succeeds" : "the blocked send fails");
        TraceCapture cap(TraceLevel::Warn);
        FakeAgent agent;
        agent.PauseReading(true);
        SocketLogger logger(agent.SocketPath(), 50, 100, 2000);
        std::atomic<bool> done{false};
        bool result = !sendSucceeds;
        std::thread sender([&] {
            result = logger.SendDjson("src", "1,[],[\"" + std::string(8 << 20, 'x') + "\"]");
            done = true;
        });
        // Several passes after the ack timeout, while the send stays blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        Stats stats = logger.GetStats();
        EXPECT_FALSE(done) << "the send should still be blocked";
        EXPECT_EQ(stats.dropped, 0u);
        // Cached but in flight: not pending until its first send returns.
        EXPECT_EQ(stats.inFlight, 1u);
        EXPECT_EQ(stats.pending, 0u);
        EXPECT_EQ(logger.GetNumItemsInCache(), 1u);
        EXPECT_FALSE(cap.Lines().Contains("DataResender dropped"));

        if (sendSucceeds) {
            agent.PauseReading(false);
        } else {
            agent.CloseConnections();
        }
        sender.join();
        EXPECT_EQ(result, sendSucceeds);
        if (sendSucceeds) {
            ASSERT_TRUE(WaitFor([&] { return logger.GetStats().dropped == 1; }));
        }
        stats = logger.GetStats();
        EXPECT_EQ(stats.sent, sendSucceeds ? 1u : 0u);
        EXPECT_EQ(stats.sendFailures, sendSucceeds ? 0u : 1u);
        EXPECT_EQ(stats.dropped, stats.sent);
        EXPECT_EQ(stats.acked + stats.pending + stats.pendingBytes, 0u);
    }
}
