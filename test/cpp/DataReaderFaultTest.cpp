#include <gtest/gtest.h>

#include <memory>

#include "DjsonLogItem.h"
#include "support/ReaderFixture.h"
#include "support/RecordingTracer.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

using DataReaderFault = EndpointLog::testing::ReaderFixture;

// The agent dies after writing the first half of an ack line; the next connection's first line
// must not be glued to it. Otherwise "12" + "45:0" settles tag 1245, which the agent never
// acknowledged, and that record is lost.
TEST_F(DataReaderFault, UnfinishedAckLineDoesNotSurviveAConnectionChange) {
    TraceCapture cap(TraceLevel::Debug);
    cache->Add("1245", std::make_shared<DjsonLogItem>("src", "1,[],[]"));
    cache->Add("45", std::make_shared<DjsonLogItem>("src", "1,[],[]"));
    Connect();
    StartReader();

    ASSERT_TRUE(agent.Write("12"));
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains("DoRead partialData='12'."); }));
    agent.CloseConnections();
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(agent.Write("45:0\n"));
    ASSERT_TRUE(WaitFor([&] { return reader->GetNumTagsRead() == 1; }));

    EXPECT_EQ(cache->Size(), 1u);
    EXPECT_NO_THROW(cache->Get("1245")) << "a record the agent never acknowledged was settled";
    EXPECT_TRUE(
        cap.Lines().Contains("DataReader drops unfinished ack text of a closed connection: '12'."));
}
