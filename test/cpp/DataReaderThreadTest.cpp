#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "ConcurrentMap.h"
#include "DataReader.h"
#include "DjsonLogItem.h"
#include "SocketClient.h"
#include "support/FakeAgent.h"
#include "support/RecordingTracer.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

/// A reader thread on a connected client, with a cache holding the given tags.
class ReaderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_shared<SocketClient>(agent.SocketPath(), 2000);
        cache = std::make_shared<PendingCache>();
        reader = std::make_unique<DataReader>(client, cache);
    }

    void TearDown() override {
        client->Stop();
        reader->Stop();
        if (worker.valid()) {
            EXPECT_EQ(worker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        }
    }

    std::string AddPending() {
        auto item = std::make_shared<DjsonLogItem>("src", "1,[],[]");
        const std::string tag = item->GetTag();
        cache->Add(tag, item);
        return tag;
    }

    void Connect() {
        client->Send("1\nx");
        ASSERT_TRUE(agent.WaitForBytes(3));
    }

    void StartReader() {
        worker = std::async(std::launch::async, [this] { reader->Run(); });
    }

    FakeAgent agent;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<PendingCache> cache;
    std::unique_ptr<DataReader> reader;
    std::future<void> worker;
};

}  // namespace

TEST_F(ReaderFixture, StoppedClientEndsRunAfterOneStep) {
    TraceCapture cap(TraceLevel::Debug);
    client->Stop();
    reader->Run();
    EXPECT_TRUE(cap.Lines().Contains("SocketClient is stopped. Abort read."));
    EXPECT_EQ(cap.Lines().Count("Entering DoRead"), 1u);
    EXPECT_EQ(reader->GetNumTagsRead(), 0u);
}

TEST_F(ReaderFixture, StopBeforeTheFirstStepReadsNothing) {
    TraceCapture cap(TraceLevel::Trace);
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
    ASSERT_TRUE(agent.Write(t1 + ":0\n" + std::string(1, '\0') + t2 + ":0\n"));
    ASSERT_TRUE(WaitFor([&] { return reader->GetNumTagsRead() == 1; }));
    ASSERT_TRUE(agent.Write(t3 + ":0\n"));
    ASSERT_TRUE(WaitFor([&] { return reader->GetNumTagsRead() == 2; }));
    EXPECT_EQ(cache->Size(), 1u);
    EXPECT_NO_THROW(cache->Get(t2));
}

TEST_F(ReaderFixture, ReaderSurvivesTheAgentClosingAndReadsTheNextConnection) {
    TraceCapture cap(TraceLevel::Info);
    const std::string t1 = AddPending();
    Connect();
    StartReader();
    agent.CloseConnections();
    // The reader notices the closed connection (hang-up or end of stream) and keeps going.
    ASSERT_TRUE(WaitFor([&] {
        try {
            client->Send("1\ny");
            return agent.Accepted() == 2;
        } catch (const SocketException&) {
            return false;
        }
    }));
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
    worker.get();
    EXPECT_TRUE(cap.Lines().Contains("Leaving Run"));
}
