#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CancellableWait.h"
#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A send whose wait ends is a failed send: false, the record neither cached nor counted, the
// cause traced; a record cut off mid-frame leaves a fresh connection for the next one.
TEST(SocketLoggerWait, EndedWaitFailsTheRecordAndTheNextOneIsDelivered) {
    struct Row {
        bool agentPresent;  // present but not reading, with a record larger than the socket takes
        bool wake;          // else the deadline ends the wait
        const char* trace;
    };
    const Row rows[] = {
        {false, false, "SendDjson SocketException: wait deadline passed: Connection timed out"},
        {false, true, "SendDjson SocketException: wait woken: Operation canceled"},
        {true, false, "SendDjson SocketException: wait deadline passed: Connection timed out"},
        {true, true, "SendDjson SocketException: wait woken: Operation canceled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trace + std::string(row.agentPresent ? " agent" : " no agent"));
        TraceCapture cap(TraceLevel::Trace);
        TempDir dir;
        std::unique_ptr<FakeAgent> agent;
        if (row.agentPresent) {
            agent = std::make_unique<FakeAgent>();
            agent->PauseReading(true);
        }
        SocketLogger logger(agent ? agent->SocketPath() : dir.File("nobody.sock"), 600000, 600000,
                            60000);
        const std::string payload = row.agentPresent ? std::string(8 << 20, 'x') : "1,[],[]";
        // With the agent there, the wait must end after the first bytes went out (the machine may
        // be slow to compose the large record): a longer deadline, a wake-up after a "sent" line.
        const milliseconds limit(row.agentPresent ? 1000 : 200);
        CancellableWait wait;
        wait.Arm(row.wake ? CancellableWait::kNever : Clock::now() + limit);
        std::thread waker;
        if (row.wake) {
            waker = std::thread([&] {
                std::this_thread::sleep_for(limit);
                if (row.agentPresent) {
                    WaitFor([&] { return cap.Lines().Contains(") nbytes="); });
                }
                wait.Wake();
            });
        }
        const auto start = Clock::now();
        EXPECT_FALSE(logger.SendDjson("src", payload, wait));
        const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        if (waker.joinable()) waker.join();
        EXPECT_GE(ms, limit.count() - 10);
        EXPECT_LT(ms, limit.count() + 1500);
        EXPECT_EQ(logger.GetNumItemsInCache(), 0u);
        EXPECT_EQ(logger.GetTotalSend(), 0u);
        EXPECT_EQ(cap.Lines().Count(row.trace), 1u);

        if (agent) {
            agent->PauseReading(false);
            wait.Arm(Clock::now() + std::chrono::seconds(10));
            ASSERT_TRUE(logger.SendDjson("src", "1,[],[\"next\"]", wait));
            ASSERT_TRUE(WaitFor([&] {
                const auto streams = agent->ReceivedPerConnection();
                return streams.size() == 2 && !streams[1].empty() && streams[1].back() == ']';
            }));
            const std::string fresh = agent->ReceivedPerConnection()[1];
            EXPECT_EQ(fresh.substr(fresh.find('\n') + 1, 7), "[\"src\",");
            EXPECT_EQ(logger.GetNumItemsInCache(), 1u);
        }
    }
}
