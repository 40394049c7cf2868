/*
 * Checks how pending records are resent, given up by age, or kept when the socket fails. Some
 * tests call a single pass directly, so the outcome does not depend on the resend interval; others
 * start Run on a second thread and end it with Stop. Client and cache are shared with the
 * resender, so a test puts records straight into the cache and reads the result from the cache
 * size, the resend total, the bytes the fake agent received and the captured trace lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "DataResender.h"
#include "DjsonLogItem.h"
#include "SocketClient.h"
#include "support/FakeAgent.h"
#include "support/ReaderFixture.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

// A pending record whose first send went out: the resender ages and resends only those.
std::shared_ptr<EndpointLog::LogItem> AddPending(PendingCache& cache, const std::string& payload) {
    // The qualified name is needed: a plain AddPending here would find this function itself and
    // recurse without end.
    auto item = EndpointLog::testing::AddPending(cache, payload);
    item->FirstSendDone();
    return item;
}

// Counts matches that do not overlap, as the search goes on behind the whole match: "aa" occurs
// twice in "aaaa". The needle must not be empty, since the position would then never advance and
// the loop never end.
size_t Occurrences(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(DataResender, ConstructorRefusesZeroArguments) {
    auto client = std::make_shared<SocketClient>("/tmp/none.sock", 100);
    auto cache = std::make_shared<PendingCache>();
    struct Row {
        unsigned int ack;
        unsigned int interval;
        const char* message;
    };
    // The last row has both arguments at zero and expects the ack message, which pins the order of
    // the two checks.
    const Row rows[] = {{0, 100, "DataResender: ack timeout must be a positive integer."},
                        {100, 0, "DataResender: resend interval must be a positive integer."},
                        {0, 0, "DataResender: ack timeout must be a positive integer."}};
    for (const auto& row : rows) {
        try {
            DataResender resender(client, cache, row.ack, row.interval);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
    }
}

TEST(DataResender, ResendsPendingItemsAndDropsObsoleteOnes) {
    TraceCapture cap(TraceLevel::Trace);
    FakeAgent agent;
    auto client = std::make_shared<SocketClient>(agent.SocketPath(), 2000);
    auto cache = std::make_shared<PendingCache>();
    DataResender resender(client, cache, 300, 1000);
    // The test keeps its own pointer to the record, so its tag can still be read after the cache
    // has dropped it.
    auto item = AddPending(*cache, "1,[],[\"r\"]");
    const std::string message(item->GetData(), item->GetDataLength());

    resender.ResendData();
    ASSERT_TRUE(agent.WaitForBytes(message.size()));
    EXPECT_EQ(agent.Received(), message);
    EXPECT_EQ(resender.GetTotalResend(), 1u);
    EXPECT_TRUE(cap.Lines().Contains("ResendData(): m_totalSend=1"));

    // 400 ms exceeds the 300 ms ack timeout, so the second pass finds the record too old: it
    // erases it and sends nothing, leaving the total at 1 and the agent with a single copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    resender.ResendData();
    EXPECT_EQ(cache->Size(), 0u);
    EXPECT_EQ(resender.GetTotalResend(), 1u);
    EXPECT_TRUE(cap.Lines().Contains("obsolete key erased: '" + item->GetTag() + "'."));
    EXPECT_EQ(agent.Received(), message);
}

TEST(DataResender, SocketFailureEndsThePassAndKeepsTheItems) {
    TraceCapture cap(TraceLevel::Info);
    TempDir dir;
    auto client = std::make_shared<SocketClient>(dir.File("nobody.sock"), 50);
    auto cache = std::make_shared<PendingCache>();
    DataResender resender(client, cache, 60000, 1000);
    AddPending(*cache, "1,[],[1]");
    AddPending(*cache, "1,[],[2]");
    resender.ResendOnce();
    EXPECT_EQ(resender.GetTotalResend(), 0u);
    EXPECT_EQ(cache->Size(), 2u);
    // Two records wait but one exception line is logged: the pass stops at the first failure. A
    // pass that went on to the second record would log it twice.
    EXPECT_EQ(cap.Lines().Count("SocketException: SocketClient Send(): invalid sockfd -1"), 1u);
}

TEST(DataResender, ThreadResendsEachIntervalUntilObsoleteAndStopsPromptly) {
    TraceCapture cap(TraceLevel::Debug);
    FakeAgent agent;
    auto client = std::make_shared<SocketClient>(agent.SocketPath(), 2000);
    auto cache = std::make_shared<PendingCache>();
    // Nothing is acknowledged, so the record leaves by age after 500 ms. At 50 ms per interval
    // that leaves time for about ten resends; the test asks for only three, to allow for a slow
    // machine.
    DataResender resender(client, cache, 500, 50);
    auto item = AddPending(*cache, "1,[],[\"never acked\"]");
    const std::string message(item->GetData(), item->GetDataLength());
    auto worker = std::async(std::launch::async, [&] { resender.Run(); });

    EXPECT_TRUE(WaitFor([&] { return cache->Size() == 0; }, std::chrono::seconds(10)));
    // The total is final here, because the cache is empty and no later pass has anything to send.
    // It can therefore be compared with the copies the agent received.
    const uint64_t resent = resender.GetTotalResend();
    EXPECT_GE(resent, 3u);
    ASSERT_TRUE(agent.WaitForBytes(resent * message.size()));
    EXPECT_EQ(Occurrences(agent.Received(), message), resent);

    const auto start = Clock::now();
    resender.Stop();
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(cap.Lines().Contains("DataResender finished: total resend round: "));
}

TEST(DataResender, EmptyCachePassesAreCountedButDoNoWork) {
    TraceCapture cap(TraceLevel::Trace);
    auto client = std::make_shared<SocketClient>("/tmp/none.sock", 100);
    auto cache = std::make_shared<PendingCache>();
    DataResender resender(client, cache, 1000, 20);
    auto worker = std::async(std::launch::async, [&] { resender.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    resender.Stop();
    // Waits for Run to return, so the closing line is in the trace before the lines are copied.
    worker.get();
    EXPECT_FALSE(cap.Lines().Contains("Entering ResendData"));
    EXPECT_GE(cap.Lines().Count("Entering ResendOnce"), 2u);
    const auto lines = cap.Lines().All();
    const std::string key = "DataResender finished: total resend round: ";
    std::string finished;
    for (const auto& l : lines) {
        if (l.find(key) != std::string::npos) finished = l;
    }
    ASSERT_FALSE(finished.empty());
    // The number follows the key directly, and stoul stops at the first character that is not a
    // digit, so "7." gives 7.
    const unsigned long passes = std::stoul(finished.substr(finished.find(key) + key.size()));
    EXPECT_EQ(passes, cap.Lines().Count("Entering ResendOnce"));
}

TEST(DataResender, StopBeforeRunSkipsEveryPass) {
    TraceCapture cap(TraceLevel::Debug);
    auto client = std::make_shared<SocketClient>("/tmp/none.sock", 100);
    // With an interval of 10 s, a Run that waited even once before looking at the stop request
    // would break the one second limit below.
    DataResender resender(client, std::make_shared<PendingCache>(), 1000, 10000);
    resender.Stop();
    // A second Stop must be harmless, and the request must still hold when Run starts later.
    resender.Stop();
    const auto start = Clock::now();
    resender.Run();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(cap.Lines().Contains("DataResender finished: total resend round: 0."));
}
