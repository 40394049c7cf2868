#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DjsonLogItem.h"
#include "FileTracer.h"
#include "ForkGeneration.h"
#include "LogItem.h"
#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/FrameCollector.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::FrameCollector;
using EndpointLog::testing::ReadFile;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

struct ChildResult {
    int exitCode;  // -1 when killed at the limit or ended by a signal
    long long ms;  // from fork to exit
};

// Runs body in a forked child, which leaves with _exit(body()): the test framework and the
// fake agent belong to the parent. A child still running after `limit` is killed.
ChildResult RunInChild(const std::function<int()>& body, milliseconds limit = milliseconds(10000)) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (Clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child still running after " << limit.count() << " ms";
            return {-1, limit.count()};
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    const long long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ms};
}

// Tags of the complete frames in one connection's stream.
std::vector<uint64_t> TagsOf(const std::string& stream) {
    std::vector<uint64_t> tags;
    for (const auto& frame : FrameCollector::Parse(stream)) {
        tags.push_back(std::stoull(frame.tag));
    }
    return tags;
}

// True when the stream holds whole frames only.
bool WholeFrames(const std::string& stream) {
    FrameCollector collector;
    collector.Feed(stream);
    return !collector.InFrame();
}

uint64_t ChildTagBase(pid_t pid) { return static_cast<uint64_t>(pid) << 40; }

}  // namespace

TEST(ForkGeneration, EveryForkCountsOnceInTheChild) {
    const uint64_t parent = ForkGeneration::Current();
    const ChildResult child = RunInChild([parent] {
        if (ForkGeneration::Current() != parent + 1) return 1;
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::_exit(ForkGeneration::Current() == parent + 2 ? 0 : 2);
        }
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(ForkGeneration::Current(), parent);
}

TEST(ForkGeneration, ChildNumbersItsTagsClearOfTheParent) {
    DjsonLogItem before("src", "1,[],[]");
    const ChildResult child = RunInChild([] {
        DjsonLogItem first("src", "1,[],[]");
        return first.GetTag() == std::to_string(ChildTagBase(::getpid()) + 1) ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    DjsonLogItem after("src", "1,[],[]");
    EXPECT_EQ(std::stoull(after.GetTag()), std::stoull(before.GetTag()) + 1);
}

// What a child does with a logger it inherited: each row ends with the child destroying it, as
// the garbage collector's free does at exit. Inherited pending records and counters never show
// in the child, and nothing the child does reaches the parent's connection.
TEST(SocketLoggerFork, ChildStartsFreshAndLeavesTheParentAlone) {
    enum class Use { Nothing, Counters, Send };
    for (Use use : {Use::Nothing, Use::Counters, Use::Send}) {
        if (use == Use::Send && kThreadSanitizer) {
            continue;  // ThreadSanitizer refuses new threads after a multi-threaded fork
        }
        SCOPED_TRACE(static_cast<int>(use));
        FakeAgent agent;
        auto* logger = new SocketLogger(agent.SocketPath(), 600000, 600000, 2000);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(logger->SendDjson("parent", "1,[],[" + std::to_string(i) + "]"));
        }
        ASSERT_EQ(logger->GetNumItemsInCache(), 50u);

        const ChildResult child = RunInChild([&] {
            if (use == Use::Counters &&
                (logger->GetNumItemsInCache() != 0 || logger->GetTotalSend() != 0 ||
                 logger->GetNumTagsRead() != 0 || logger->GetTotalResend() != 0 ||
                 logger->GetTotalDropped() != 0 || logger->GetStats().sent != 0 ||
                 logger->GetStats().connected)) {
                return 1;
            }
            if (use == Use::Send) {
                if (!logger->SendDjson("child", "1,[],[\"c\"]")) return 2;
                if (logger->GetNumItemsInCache() != 1 || logger->GetTotalSend() != 1) return 3;
            }
            delete logger;
            return 0;
        });
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_LT(child.ms, 2000);

        // The parent goes on with its own connection, cache and counters.
        ASSERT_TRUE(logger->SendDjson("parent", "1,[],[\"after\"]"));
        EXPECT_EQ(logger->GetNumItemsInCache(), 51u);
        EXPECT_EQ(logger->GetTotalSend(), 51u);
        const size_t connections = use == Use::Send ? 2 : 1;
        ASSERT_TRUE(WaitFor([&] {
            const auto streams = agent.ReceivedPerConnection();
            return streams.size() == connections && TagsOf(streams[0]).size() == 51 &&
                   (connections == 1 || TagsOf(streams[1]).size() == 1);
        }));
        const auto streams = agent.ReceivedPerConnection();
        for (const auto& stream : streams) {
            EXPECT_TRUE(WholeFrames(stream)) << "a connection's stream ends inside a frame";
        }
        for (uint64_t tag : TagsOf(streams[0])) {
            EXPECT_LT(tag, uint64_t{1} << 40) << "a child's record on the parent's connection";
        }
        if (use == Use::Send) {
            EXPECT_NE(streams[1].find("\"child\""), std::string::npos);
            EXPECT_GE(TagsOf(streams[1])[0], uint64_t{1} << 40);
        }
        delete logger;
    }
}

// The resender holds the client's send lock and the cache's lock for most of its passes, and
// writes a trace line per resend; a fork taken at such a moment must still give the child a
// logger that sends and traces, and leave the parent draining its records.
TEST(SocketLoggerFork, ForkWhileTheResenderIsBusy) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer refuses new threads after a multi-threaded fork";
    }
    TempDir dir;
    InitLogger(dir.File("trace.log"), true);
    Trace::SetMinLevel(TraceLevel::Info);
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 600000, 2, 2000);
    const int records = 2000;
    const uint64_t firstTag = LogItem::s_counter.load() + 1;
    for (int i = 0; i < records; ++i) {
        ASSERT_TRUE(logger.SendDjson("parent", "1,[],[" + std::to_string(i) + "]"));
    }
    ASSERT_TRUE(WaitFor([&] { return logger.GetTotalResend() > 2 * records; }));

    for (int round = 0; round < 20; ++round) {
        const ChildResult child = RunInChild(
            [&] { return logger.SendDjson("child", "1,[],[\"c\"]") ? 0 : 1; }, milliseconds(10000));
        ASSERT_EQ(child.exitCode, 0) << "round " << round;
    }
    ASSERT_TRUE(WaitFor([&] { return agent.OpenConnections() == 1; }));
    std::string acks;
    for (uint64_t tag = firstTag; tag < firstTag + records; ++tag) {
        acks += std::to_string(tag) + ":0\n";
    }
    ASSERT_TRUE(agent.Write(acks));
    EXPECT_TRUE(
        WaitFor([&] { return logger.GetNumItemsInCache() == 0; }, std::chrono::seconds(20)));
    EXPECT_NE(ReadFile(dir.File("trace.log")).find("start poll() ..."), std::string::npos);
    TraceCapture restoreSink;
}
