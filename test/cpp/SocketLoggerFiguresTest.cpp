#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::WaitFor;

namespace {

// A record whose first send waits on an agent that does not read is in flight, not pending; once
// written it is pending, and its acknowledgement gives the latency figures.
TEST(SocketLoggerFiguresTest, InFlightIsApartFromPendingAndAnAckGivesTheLatency) {
    FakeAgent agent;
    agent.PauseReading(true);
    SocketLogger logger(agent.SocketPath(), 60000, 60000, 5000);
    ASSERT_LT(logger.GetStats().ackLatencyP50, 0) << "no figure before an ack";
    const std::string big = "1,[],[\"" + std::string(8 << 20, 'x') + "\"]";
    // Reading resumes however the test leaves, so that the send (and the future) can end.
    struct Resume {
        FakeAgent& agent;
        ~Resume() { agent.PauseReading(false); }
    } resume{agent};
    auto sender = std::async(std::launch::async, [&] { return logger.SendDjson("src", big); });
    ASSERT_TRUE(WaitFor([&] { return agent.OpenConnections() == 1; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SocketLogger::Stats stats = logger.GetStats();
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the socket took 8 MB at once";
    EXPECT_EQ(stats.inFlight, 1u);
    EXPECT_EQ(stats.pending, 0u);
    EXPECT_EQ(stats.sent, 0u);
    EXPECT_EQ(logger.GetNumItemsInCache(), 1u) << "the specified counter still counts it";

    const auto written = std::chrono::steady_clock::now();
    agent.PauseReading(false);
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(sender.get());
    stats = logger.GetStats();
    EXPECT_EQ(stats.inFlight, 0u);
    EXPECT_EQ(stats.pending, 1u);
    EXPECT_EQ(stats.sent, stats.acked + stats.dropped + stats.pending);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(agent.Write(std::to_string(LogItem::s_counter.load()) + ":0\n"));
    ASSERT_TRUE(WaitFor([&] { return logger.GetStats().acked == 1; }, std::chrono::seconds(30)));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    stats = logger.GetStats();
    EXPECT_EQ(stats.pending, 0u);
    // From the first send's start: at least the 30 ms before the ack, and no more than the test.
    EXPECT_GE(stats.ackLatencyP50, 0.030 * 15 / 16);
    EXPECT_LE(stats.ackLatencyP50, 60.0 + waited);
    EXPECT_EQ(stats.ackLatencyP50, stats.ackLatencyP99) << "one ack";
}

// A first send that fails leaves nothing in flight.
TEST(SocketLoggerFiguresTest, AFailedFirstSendLeavesNothingInFlight) {
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath() + ".missing", 60000, 60000, 100);
    EXPECT_FALSE(logger.SendDjson("src", "1,[],[1]"));
    const SocketLogger::Stats stats = logger.GetStats();
    EXPECT_EQ(stats.inFlight, 0u);
    EXPECT_EQ(stats.pending, 0u);
    EXPECT_EQ(stats.sendFailures, 1u);
}

}  // namespace
