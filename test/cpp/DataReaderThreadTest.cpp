/*
 * Runs the reader's loop on the fixture's client and, in the tests that connect, against an agent
 * writing to the socket. There, StartReader puts the loop on a worker thread, so results are
 * awaited with WaitFor: a direct check could come too early. Items are added before Connect and
 * StartReader. The two tests that stop first call Run on their own thread, where it has to return
 * by itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "DataResender.h"
#include "support/ReaderFixture.h"
#include "support/RecordingTracer.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::ReaderFixture;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

using Clock = std::chrono::steady_clock;

TEST_F(ReaderFixture, StoppedClientEndsRunAfterOneStep) {
    TraceCapture cap(TraceLevel::Debug);
    client->Stop();
    // Runs on the test's own thread: if the loop missed the stopped client, this call would not
    // return.
    reader->Run();
    EXPECT_TRUE(cap.Lines().Contains("SocketClient is stopped. Abort read."));
    EXPECT_EQ(cap.Lines().Count("Entering DoRead"), 1u);
    EXPECT_EQ(reader->GetNumTagsRead(), 0u);
}

TEST_F(ReaderFixture, StopBeforeTheFirstStepReadsNothing) {
    TraceCapture cap(TraceLevel::Trace);
    // A Stop that comes before Run must not be lost; the loop has to notice it before its first
    // Read.
    reader->Stop();
    reader->Run();
    EXPECT_TRUE(cap.Lines().Contains("info DataReader.cpp"));
    EXPECT_TRUE(cap.Lines().Contains("DataReader is interrupted. Abort reader thread."));
    EXPECT_FALSE(cap.Lines().Contains("Entering Read"));
}

TEST_F(ReaderFixture, AcksFromTheSocketSettleTheCacheAcrossSplitLines) {
    TraceCapture cap(TraceLevel::Debug);
    const std::string t1 = AddPending();
    const std::string t2 = AddPending();
    Connect();
    StartReader();
    ASSERT_TRUE(agent.Write(t1 + ":0\n" + t2.substr(0, 1)));
    ASSERT_TRUE(WaitFor([&] { return cache->Size() == 1; }));
    // The next write must wait until the reader holds the first character of t2. Otherwise both
    // writes could arrive in one read and no line would be split.
    ASSERT_TRUE(WaitFor(
        [&] { return cap.Lines().Contains("DoRead partialData='" + t2.substr(0, 1) + "'."); }));
    ASSERT_TRUE(agent.Write(t2.substr(1) + "\n"));
    ASSERT_TRUE(WaitFor([&] { return cache->Size() == 0; }));
    EXPECT_EQ(reader->GetNumTagsRead(), 2u);
}

TEST_F(ReaderFixture, ChunkIsCutAtItsFirstZeroByte) {
    const std::string t1 = AddPending();
    const std::string t2 = AddPending();
    const std::string t3 = AddPending();
    Connect();
    StartReader();
    // The zero byte is added as std::string(1, '\0') because a literal "\0" would count as an
    // empty string. What follows it in the chunk is dropped, so t2 stays pending.
    ASSERT_TRUE(agent.Write(t1 + ":0\n" + std::string(1, '\0') + t2 + ":0\n"));
    // Sent any earlier, t3 could land in the same chunk behind the zero byte and be dropped with
    // t2.
    ASSERT_TRUE(WaitFor([&] { return reader->GetNumTagsRead() == 1; }));
    ASSERT_TRUE(agent.Write(t3 + ":0\n"));
    // A line is counted as read before its tag is settled: wait for the settling.
    ASSERT_TRUE(WaitFor([&] { return cache->Size() == 1; }));
    EXPECT_EQ(reader->GetNumTagsRead(), 2u);
    EXPECT_NO_THROW(cache->Get(t2));
}

// A small acknowledged item waits for the sending thread's next Add; when none comes, the
// resender's next pass frees it, though nothing is pending.
TEST_F(ReaderFixture, AnAcknowledgedItemIsFreedByTheNextResendPass) {
    const std::weak_ptr<LogItem> acked = EndpointLog::testing::AddPending(*cache);
    const std::string tag = acked.lock()->GetTag();
    Connect();
    StartReader();
    ASSERT_TRUE(agent.Write(tag + ":0\n"));
    ASSERT_TRUE(WaitFor([&] { return cache->Size() == 0; }));
    EXPECT_FALSE(acked.expired()) << "left for the next Add";
    DataResender resender(client, cache, 60000, 20);
    // Run keeps going until Stop, so it needs its own thread; get() below then waits for its end.
    auto passes = std::async(std::launch::async, [&resender] { resender.Run(); });
    EXPECT_TRUE(WaitFor([&] { return acked.expired(); }));
    resender.Stop();
    passes.get();
    EXPECT_EQ(resender.GetTotalResend(), 0u);
}

TEST_F(ReaderFixture, ReaderSurvivesTheAgentClosingAndReadsTheNextConnection) {
    TraceCapture cap(TraceLevel::Info);
    const std::string t1 = AddPending();
    Connect();
    StartReader();
    agent.CloseConnections();
    // The reader notices the closed connection (hang-up or end of stream) and keeps going.
    ASSERT_TRUE(Reconnect());
    // The item was added before the connection closed; an ack on the new one still settles it.
    ASSERT_TRUE(agent.Write(t1 + ":0\n"));
    ASSERT_TRUE(WaitFor([&] { return cache->Size() == 0; }));
}

TEST_F(ReaderFixture, ClientStopEndsABlockedReadPromptly) {
    TraceCapture cap(TraceLevel::Info);
    Connect();
    StartReader();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in poll
    const auto start = Clock::now();
    client->Stop();
    reader->Stop();
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // wait_for only shows that Run has ended; get() also rethrows an exception that ended it.
    worker.get();
    EXPECT_TRUE(cap.Lines().Contains("Leaving Run"));
}
