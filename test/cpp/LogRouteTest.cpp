/*
 * Checks how trace lines travel from the code that writes them to a logger's route and into a
 * bounded queue. A scope binds a route to the current thread, the route's attached level decides
 * which lines are queued under its id, and the trace file filters the same lines by its own level.
 * The tests cover the queue alone, then scopes and the route floor, then a real logger whose
 * worker threads trace against a fake agent. The process-wide queue is shared state, so the
 * fixture empties it around each test and the tests drain it themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LogQueue.h"
#include "LogRoute.h"
#include "LogSinkScope.h"
#include "SocketLogger.h"
#include "Trace.h"
#include "support/FakeAgent.h"
#include "support/RecordingTracer.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

namespace {

// The process's queue has no consumer in these tests: each takes what is queued itself.
std::vector<LogQueue::Line> TakeQueued() {
    std::vector<LogQueue::Line> lines;
    LogQueue::ForThisProcess().PopAll(lines);
    return lines;
}

// Keeps the queue's order and leaves out lines of other routes, such as the filler lines pushed
// under id 0.
std::vector<std::string> TextsOf(const std::vector<LogQueue::Line>& lines, uint64_t routeId) {
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        if (line.routeId == routeId) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// Lines left by an earlier test would take up room in the shared queue and upset the tests that
// count everything in it, hence the draining on both sides.
class LogRouteTest : public ::testing::Test {
  protected:
    void SetUp() override { TakeQueued(); }
    void TearDown() override { TakeQueued(); }
};

TEST(LogQueueTest, RefusesAndCountsWhatDoesNotFitAndKeepsTheOrder) {
    LogQueue queue(3);
    for (int i = 0; i < 5; ++i) {
        std::string text = "line " + std::to_string(i);
        EXPECT_EQ(queue.TryPush(7, TraceLevel::Warn, text), i < 3) << i;
    }
    EXPECT_EQ(queue.Refused(), 2u);
    EXPECT_EQ(queue.Queued(), 3u);
    std::vector<LogQueue::Line> lines;
    ASSERT_EQ(queue.PopAll(lines), 3u);
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].text, "line " + std::to_string(i));
        EXPECT_EQ(lines[i].routeId, 7u);
    }
    // Room again once taken, and the ring wraps.
    for (int i = 0; i < 3; ++i) {
        std::string text = "again " + std::to_string(i);
        EXPECT_TRUE(queue.TryPush(8, TraceLevel::Error, text));
    }
    // The front and back checked below must belong to the second batch.
    lines.clear();
    ASSERT_EQ(queue.PopAll(lines), 3u);
    EXPECT_EQ(lines.front().text, "again 0");
    EXPECT_EQ(lines.back().text, "again 2");
    EXPECT_EQ(lines.back().level, TraceLevel::Error);
}

TEST(LogQueueTest, AWaitingConsumerIsWokenByALineAndByWakeConsumer) {
    LogQueue queue(4);
    auto waiter = std::async(std::launch::async, [&queue] { return queue.WaitForLines(); });
    // Gives the waiter time to block first, so that the push has to wake it. If it is late, it
    // finds the line already there, and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string text = "x";
    ASSERT_TRUE(queue.TryPush(1, TraceLevel::Warn, text));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get()) << "a line is there";

    std::vector<LogQueue::Line> lines;
    // The queue must be empty again, or the second wait would return true for the old line instead
    // of being woken without one.
    queue.PopAll(lines);
    auto woken = std::async(std::launch::async, [&queue] { return queue.WaitForLines(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.WakeConsumer();
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(woken.get()) << "woken without a line";
}

TEST_F(LogRouteTest, LinesGoToTheRouteOfTheScopeAtItsLevel) {
    // The file wants only fatal: the lines below must be composed for the route alone.
    TraceCapture capture(TraceLevel::Fatal);
    LogRoute route;
    ASSERT_FALSE(Trace::IsEnabled(TraceLevel::Error)) << "nobody wants it yet";
    route.Attach(TraceLevel::Warn);
    EXPECT_FALSE(Trace::IsEnabled(TraceLevel::Error)) << "no scope on this thread";
    {
        const LogSinkScope scope(&route);
        EXPECT_TRUE(Trace::IsEnabled(TraceLevel::Warn));
        EXPECT_FALSE(Trace::IsEnabled(TraceLevel::Info));
        ADD_TRACE(TraceLevel::Info, "not wanted");
        ADD_TRACE(TraceLevel::Warn, "wanted " << 1);
        ADD_TRACE(TraceLevel::Fatal, "both");
        {
            // A null route hides the outer one for this block, so the line inside is queued for
            // nobody. The end of the block brings the outer route back.
            const LogSinkScope none(nullptr);
            ADD_TRACE(TraceLevel::Error, "no logger's");
        }
        ADD_TRACE(TraceLevel::Error, "scope restored");
    }
    ADD_TRACE(TraceLevel::Error, "after the scope");
    route.Detach();
    const auto lines = TakeQueued();
    EXPECT_EQ(TextsOf(lines, route.Id()),
              (std::vector<std::string>{"wanted 1", "both", "scope restored"}));
    // The total is checked besides the route's own texts, so a line queued under some other id
    // would show up too.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, TraceLevel::Warn);
    EXPECT_EQ(lines[1].level, TraceLevel::Fatal);
    // The file saw its own level's line only, as before.
    EXPECT_EQ(capture.Lines().All().size(), 1u);
    EXPECT_TRUE(capture.Lines().Contains("both"));
}

TEST_F(LogRouteTest, TheFileAndTheRouteTakeTheSameLineEachAtItsOwnLevel) {
    // The levels are the other way round from the test above: the file now takes more than the
    // route, so the Info line must reach the file without being queued.
    TraceCapture capture(TraceLevel::Info);
    LogRoute route;
    route.Attach(TraceLevel::Error);
    {
        const LogSinkScope scope(&route);
        ADD_TRACE(TraceLevel::Info, "file only");
        ADD_TRACE(TraceLevel::Error, "in both");
    }
    route.Detach();
    EXPECT_EQ(TextsOf(TakeQueued(), route.Id()), (std::vector<std::string>{"in both"}));
    EXPECT_TRUE(capture.Lines().Contains("file only"));
    EXPECT_TRUE(capture.Lines().Contains("in both"));
}

TEST_F(LogRouteTest, TheRouteFloorFollowsTheLowestAttachedLevel) {
    // Taken before a route is attached; the last check expects it to be kNone, so a route left
    // attached by an earlier test would fail here.
    const int before = Trace::RouteFloor();
    {
        LogRoute warn;
        LogRoute debug;
        warn.Attach(TraceLevel::Warn);
        // A lower number lets more through, so the floor is the minimum over the attached routes:
        // Warn alone, then Debug, then Warn again once the second route moves up to Error.
        EXPECT_LE(Trace::RouteFloor(), static_cast<int>(TraceLevel::Warn));
        debug.Attach(TraceLevel::Debug);
        EXPECT_EQ(Trace::RouteFloor(), static_cast<int>(TraceLevel::Debug));
        debug.Attach(TraceLevel::Error);  // a level change moves it up again
        EXPECT_EQ(Trace::RouteFloor(), static_cast<int>(TraceLevel::Warn));
        // The second Detach must not take away the share of the route still attached at Warn.
        debug.Detach();
        debug.Detach();  // twice is once
        EXPECT_EQ(Trace::RouteFloor(), static_cast<int>(TraceLevel::Warn));
    }  // destroyed routes detach
    EXPECT_EQ(Trace::RouteFloor(), before);
    EXPECT_EQ(before, LogRoute::kNone);
}

TEST_F(LogRouteTest, RoutesAttachedAndDetachedFromManyThreadsLeaveNoFloorBehind) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            LogRoute route;
            for (int i = 0; i < 2000; ++i) {
                // Starting at t shifts the threads against each other, so different levels compete
                // for the floor. Attaching again without a Detach is a plain level change.
                route.Attach(static_cast<TraceLevel>((t + i) % 6));
                // The last round, 1999, leaves a remainder of 1, so each route is still attached
                // when its thread ends and its destructor has to detach it.
                if (i % 3 == 0) {
                    route.Detach();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // All routes are gone after the joins, so a floor other than kNone would be a lost or
    // misordered update.
    EXPECT_EQ(Trace::RouteFloor(), LogRoute::kNone);
}

TEST_F(LogRouteTest, TwoLoggersLinesGoToTheirOwnRoutes) {
    LogRoute first;
    LogRoute second;
    first.Attach(TraceLevel::Warn);
    second.Attach(TraceLevel::Warn);
    auto write = [](LogRoute* route, const char* name) {
        // The scope is made inside the thread function because it applies to the thread that
        // creates it.
        const LogSinkScope scope(route);
        for (int i = 0; i < 50; ++i) {
            ADD_TRACE(TraceLevel::Warn, name << ' ' << i);
        }
    };
    std::thread a(write, &first, "first");
    std::thread b(write, &second, "second");
    a.join();
    b.join();
    // The two threads may mix in the queue in any way; just the order within each route is fixed.
    const auto lines = TakeQueued();
    const auto firstTexts = TextsOf(lines, first.Id());
    const auto secondTexts = TextsOf(lines, second.Id());
    ASSERT_EQ(firstTexts.size(), 50u);
    ASSERT_EQ(secondTexts.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(firstTexts[i], "first " + std::to_string(i));
        EXPECT_EQ(secondTexts[i], "second " + std::to_string(i));
    }
}

// A full queue refuses the reader thread's warn lines, counts them on the logger's route, and
// the reader goes on settling acknowledgements behind them.
TEST_F(LogRouteTest, AFullQueueCountsTheLibraryThreadsLinesAndNeverHoldsThemUp) {
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 60000, 60000, 5000);
    logger.Route().Attach(TraceLevel::Warn);
    LogQueue& queue = LogQueue::ForThisProcess();
    // Fills the queue to its last place under route 0, so the next line of the logger finds no
    // room.
    for (size_t i = 0; i < queue.Capacity(); ++i) {
        std::string text = "filler";
        ASSERT_TRUE(queue.TryPush(0, TraceLevel::Warn, text));
    }
    ASSERT_TRUE(logger.SendDjson("src", "1,[],[1]"));
    // The counter's value right after the send is the record's number in the acknowledgement: 17
    // would be acknowledged as "17:0". Another record made in between would break this.
    const std::string tag = std::to_string(LogItem::s_counter.load());
    // Bytes received mean that the connection stands, which the agent needs before it can write
    // back.
    ASSERT_TRUE(agent.WaitForBytes(1));
    // Empty ack lines make the reader warn, once each, before it reads the ack.
    ASSERT_TRUE(agent.Write("\n\n\n" + tag + ":0\n"));
    ASSERT_TRUE(
        WaitFor([&logger] { return logger.GetStats().acked == 1; }, std::chrono::seconds(30)))
        << "the reader settled the ack behind the refused lines";
    // The three empty lines account for three refusals; further warnings of the logger may add to
    // them.
    EXPECT_GE(logger.GetStats().logLinesDropped, 3u);
    EXPECT_EQ(logger.GetStats().pending, 0u);
    const auto lines = TakeQueued();
    EXPECT_TRUE(TextsOf(lines, logger.Route().Id()).empty()) << "nothing of the logger's fit";
    logger.Route().Detach();
}

// The reader's and the resender's lines carry the logger's route from their threads' start.
TEST_F(LogRouteTest, AWorkerThreadsLinesReachItsLoggersRoute) {
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 200, 50, 5000);
    logger.Route().Attach(TraceLevel::Warn);
    // The agent does not acknowledge this record, so it stays pending until the resender gives it
    // up.
    ASSERT_TRUE(logger.SendDjson("src", "1,[],[1]"));
    // Collects over all polls, because each poll empties the queue and a line taken once does not
    // come back.
    std::vector<std::string> texts;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto& text : TextsOf(TakeQueued(), logger.Route().Id())) {
                texts.push_back(text);
            }
            for (const auto& text : texts) {
                // The text includes the count, so it matches just when the single record is
                // dropped.
                if (text == "DataResender dropped 1 records past the ack timeout.") {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30)));
    logger.Route().Detach();
}

}  // namespace
