#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace

// The agent dies after writing the first half of an ack line; the next connection's first line
// must not be glued to it. Otherwise "12" + "45:0" settles tag 1245, which the agent never
// acknowledged, and that record is lost.
TEST(DataReaderFault, UnfinishedAckLineDoesNotSurviveAConnectionChange) {
    TraceCapture cap(TraceLevel::Debug);
    FakeAgent agent;
    auto client = std::make_shared<SocketClient>(agent.SocketPath(), 2000);
    auto cache = std::make_shared<PendingCache>();
    cache->Add("1245", std::make_shared<DjsonLogItem>("src", "1,[],[]"));
    cache->Add("45", std::make_shared<DjsonLogItem>("src", "1,[],[]"));
    DataReader reader(client, cache);
    client->Send("1\nx");
    ASSERT_TRUE(agent.WaitForBytes(3));
    auto worker = std::async(std::launch::async, [&] { reader.Run(); });

    ASSERT_TRUE(agent.Write("12"));
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains("DoRead partialData='12'."); }));
    agent.CloseConnections();
    ASSERT_TRUE(WaitFor([&] {
        try {
            client->Send("1\ny");
            return agent.Accepted() == 2;
        } catch (const SocketException&) {
            return false;
        }
    }));
    ASSERT_TRUE(agent.Write("45:0\n"));
    ASSERT_TRUE(WaitFor([&] { return reader.GetNumTagsRead() == 1; }));

    EXPECT_EQ(cache->Size(), 1u);
    EXPECT_NO_THROW(cache->Get("1245")) << "a record the agent never acknowledged was settled";
    EXPECT_TRUE(
        cap.Lines().Contains("DataReader drops unfinished ack text of a closed connection: '12'."));
    client->Stop();
    reader.Stop();
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
