#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/FrameCollector.h"
#include "support/RecordingTracer.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::FrameCollector;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

/// Acknowledges every complete frame the fake agent receives, on the newest connection; acks
/// that find no open connection wait for the next one. Collects every frame delivered.
class AutoAcker {
  public:
    explicit AutoAcker(FakeAgent& agent) : m_agent(agent), m_thread([this] { Run(); }) {}
    ~AutoAcker() { Stop(); }
    AutoAcker(const AutoAcker&) = delete;
    AutoAcker& operator=(const AutoAcker&) = delete;

    /// Ends the acking thread and returns, for each payload delivered, the tags it came with.
    std::map<std::string, std::set<std::string>> Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_delivered;
    }

  private:
    void Run() {
        // One collector per connection: a frame cut off by the end of its connection stays
        // incomplete and is never acknowledged.
        std::vector<FrameCollector> collectors;
        std::vector<size_t> fed;
        std::string owed;
        while (!m_stop) {
            const auto conns = m_agent.ReceivedPerConnection();
            collectors.resize(conns.size());
            fed.resize(conns.size(), 0);
            for (size_t i = 0; i < conns.size(); ++i) {
                const std::string_view fresh = std::string_view(conns[i]).substr(fed[i]);
                fed[i] = conns[i].size();
                for (const auto& f : collectors[i].Feed(fresh)) {
                    m_delivered[f.payload].insert(f.tag);
                    owed += f.tag + ":0\n";
                }
            }
            if (!owed.empty() && m_agent.Write(owed)) owed.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    FakeAgent& m_agent;
    std::atomic<bool> m_stop{false};
    std::map<std::string, std::set<std::string>> m_delivered;
    std::thread m_thread;
};

std::string Payload(int thread, int record) {
    return "1,[[\"id\"]],[\"t" + std::to_string(thread) + "-" + std::to_string(record) + "\"]";
}

}  // namespace

// Concurrent senders, the reader, the resender, the agent closing every connection again and
// again, then destruction: every record SendDjson accepted reaches the agent with one tag, the
// cache drains, and the counters add up.
TEST(SocketLoggerFault, AcceptedRecordsSurviveConnectionsClosedUnderConcurrentSenders) {
    const int threads = 4;
    const int closes = 30;
    FakeAgent agent;
    auto acker = std::make_unique<AutoAcker>(agent);
    auto logger = std::make_unique<SocketLogger>(agent.SocketPath(), 600000, 50, 5000);
    // accepted[t][i]: what SendDjson returned for record i of sender t.
    std::vector<std::vector<bool>> accepted(threads);
    std::atomic<bool> sending{true};
    std::thread chaos([&] {
        for (int c = 0; c < closes; ++c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            agent.CloseConnections();
        }
        sending = false;
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; sending || i < 100; ++i) {
                accepted[t].push_back(logger->SendDjson("src" + std::to_string(t), Payload(t, i)));
            }
        });
    }
    chaos.join();
    for (auto& s : senders) s.join();

    uint64_t successes = 0;
    for (const auto& row : accepted) {
        for (bool ok : row) successes += ok ? 1 : 0;
    }
    EXPECT_GT(successes, 0u);
    size_t attempted = 0;
    for (const auto& row : accepted) attempted += row.size();
    ASSERT_TRUE(
        WaitFor([&] { return logger->GetNumItemsInCache() == 0; }, std::chrono::seconds(60)))
        << "still pending: " << logger->GetNumItemsInCache();
    EXPECT_EQ(logger->GetTotalSend(), successes + logger->GetTotalResend());
    EXPECT_GE(agent.Accepted(), static_cast<size_t>(closes / 2)) << "few connection changes";

    std::cout << "figures: threads=" << threads << " records=" << attempted
              << " accepted=" << successes << " connections=" << agent.Accepted()
              << " resends=" << logger->GetTotalResend() << std::endl;
    const auto start = Clock::now();
    logger.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    const auto delivered = acker->Stop();
    for (int t = 0; t < threads; ++t) {
        for (size_t i = 0; i < accepted[t].size(); ++i) {
            if (!accepted[t][i]) continue;
            const auto it = delivered.find(Payload(t, static_cast<int>(i)));
            ASSERT_NE(it, delivered.end()) << "accepted record t" << t << "-" << i << " lost";
            EXPECT_EQ(it->second.size(), 1u) << "one record, one tag";
        }
    }
}

// The resender is blocked writing to an agent that stopped reading; destroying the logger must
// not wait for the agent.
TEST(SocketLoggerFault, DestructionDuringABlockedResendReturnsPromptly) {
    // From the start: a pass may already be under way when the agent stops reading.
    TraceCapture cap(TraceLevel::Trace);
    FakeAgent agent;
    auto logger = std::make_unique<SocketLogger>(agent.SocketPath(), 600000, 50, 5000);
    const std::string big = "1,[],[\"" + std::string(64 * 1024, 'r') + "\"]";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(logger->SendDjson("src", big));
    ASSERT_TRUE(agent.WaitForBytes(20 * big.size()));
    agent.PauseReading(true);
    // Stalled: a pass entered ResendData and has not left it for a while.
    ASSERT_TRUE(WaitFor([&] {
        const auto& lines = cap.Lines();
        const size_t entered = lines.Count("Entering ResendData");
        if (entered == 0 || entered == lines.Count("Leaving ResendData")) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return cap.Lines().Count("Entering ResendData") == entered &&
               cap.Lines().Count("Leaving ResendData") < entered;
    }));
    const auto start = Clock::now();
    logger.reset();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A host thread blocked in SendDjson on a stalled agent gets false once the agent drops the
// connection; the logger is then destroyed promptly and the record is not left pending.
TEST(SocketLoggerFault, SendBlockedOnAStalledAgentFailsWhenTheAgentLeaves) {
    TraceCapture cap(TraceLevel::Trace);
    FakeAgent agent;
    auto logger = std::make_unique<SocketLogger>(agent.SocketPath(), 600000, 60000, 5000);
    ASSERT_TRUE(logger->SendDjson("src", "1,[],[]"));
    ASSERT_TRUE(agent.WaitForBytes(1));
    agent.PauseReading(true);
    std::atomic<int> result{-1};
    std::thread sender([&] {
        result = logger->SendDjson("src", "1,[],[\"" + std::string(8 << 20, 'b') + "\"]") ? 1 : 0;
    });
    // Blocked: part of the big message went out on the first connection, and then nothing more.
    EXPECT_TRUE(WaitFor([&] { return cap.Lines().Count("sent (") >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(result.load(), -1) << "the send should be blocked on the full socket";
    EXPECT_EQ(agent.Accepted(), 1u);
    const auto start = Clock::now();
    agent.CloseConnections();
    const bool returned = WaitFor([&] { return result.load() != -1; }, std::chrono::seconds(5));
    EXPECT_TRUE(returned) << "SendDjson stayed blocked after the agent left";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    if (!returned) agent.PauseReading(false);  // lets the sender end so that the test can
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(logger->GetTotalSend(), 1u + logger->GetTotalResend());
    const auto destroyStart = Clock::now();
    logger.reset();
    EXPECT_LT(Clock::now() - destroyStart, std::chrono::milliseconds(1500));
}
