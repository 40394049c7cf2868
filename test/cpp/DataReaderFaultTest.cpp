#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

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
    // The line counts as read before its record leaves the cache.
    ASSERT_TRUE(WaitFor([&] { return reader->GetNumTagsRead() == 1 && cache->Size() == 1; }));

    EXPECT_EQ(cache->Size(), 1u);
    EXPECT_NO_THROW(cache->Get("1245")) << "a record the agent never acknowledged was settled";
    EXPECT_TRUE(
        cap.Lines().Contains("DataReader drops unfinished ack text of a closed connection: '12'."));
}

// A read that fills the buffer is followed at once by one without a poll. It must come back empty
// when nothing followed (the poll it skipped would have blocked, a blocking read too), and what
// arrives later must still be read and settled. The same with a collector's larger reads.
TEST_F(DataReaderFault, ReadAfterAFullBufferNeitherBlocksNorLosesAcks) {
    constexpr size_t kLineSize = 7;  // "t00000\n"
    Connect();
    // The specified reads of 511 bytes (the stack buffer less its terminating zero), and larger.
    for (const size_t readSize : {size_t{511}, size_t{4095}}) {
        SCOPED_TRACE(readSize);
        ASSERT_EQ(readSize % kLineSize, 0u) << "the acks must fill one read exactly";
        reader->SetReadBytes(readSize);
        std::string acks;
        for (size_t i = 0; i <= readSize / kLineSize; ++i) {
            char tag[24];
            std::snprintf(tag, sizeof(tag), "%c%05zu", readSize == 511 ? 's' : 'l', i);
            cache->Add(tag, std::make_shared<DjsonLogItem>("src", "1,[],[]"));
            acks += std::string(tag) + "\n";
        }
        const std::string last = acks.substr(readSize);
        acks.resize(readSize);

        worker = std::async(std::launch::async, [&] {
            std::string partial;
            ASSERT_TRUE(agent.Write(acks));
            ASSERT_TRUE(reader->DoRead(partial));
            EXPECT_EQ(cache->Size(), 1u) << "the first read took all " << readSize << " bytes";
            ASSERT_TRUE(reader->DoRead(partial));  // nothing there: must return
            EXPECT_EQ(cache->Size(), 1u);
            ASSERT_TRUE(agent.Write(last));
            while (cache->Size() != 0 && reader->DoRead(partial)) {
            }
            EXPECT_TRUE(partial.empty());
        });
        ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "a read after a full buffer blocked";
        worker.get();
        EXPECT_EQ(cache->Size(), 0u);
    }
}
