/*
 * Drives SocketLogger from outside: sends go in through SendDjson or SendDjsonView, a FakeAgent on
 * a Unix socket records the raw bytes, and FrameCollector splits them into source, tag and
 * payload. Acknowledgements travel the other way when a test writes "tag:0" lines to the agent.
 * Counters, cache size and captured trace lines reveal what the logger did inside. Tags come from
 * the process-wide LogItem::s_counter, so tests compare it with a value read just before instead
 * of a fixed number. Whatever the worker threads or the agent do later is polled with WaitFor or
 * WaitForBytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

TEST(SocketLogger, ConstructorRefusals) {
    struct Row {
        std::string path;
        unsigned int ack, interval, retry;
        const char* message;
    };
    // Each row breaks a single argument and leaves the others valid, so the message shows which
    // check fired. The third row needs a non-zero ack value: with acks off, an interval of zero is
    // accepted, as the noAcks logger below shows.
    const Row rows[] = {
        {"", 1000, 1000, 1000, "UnixSockAddr: unexpected empty socketfile parameter."},
        {"/tmp/x.sock", 1000, 1000, 0, "SocketClient: connect retry timeout must be non-zero."},
        {"/tmp/x.sock", 1000, 0, 1000,
         "DataResender: resend interval must be a positive integer."}};
    for (const auto& row : rows) {
        try {
            SocketLogger logger(row.path, row.ack, row.interval, row.retry);
            ADD_FAILURE() << "no exception for " << row.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
    }
    // Construction succeeds although nobody need be listening on that path, because connecting
    // waits until a record is sent.
    SocketLogger noAcks("/tmp/x.sock", 0, 0);
    EXPECT_EQ(noAcks.GetNumItemsInCache(), 0u);
}

TEST(SocketLogger, EmptyTextsAreRefusedWithoutTagOrWorker) {
    TraceCapture cap(TraceLevel::Trace);
    SocketLogger logger("/tmp/outqarv-nobody.sock", 1000, 1000, 100);
    // Refusal has to come before a tag is drawn, otherwise each bad call would leave a gap in the
    // tag sequence.
    const uint64_t before = LogItem::s_counter.load();
    EXPECT_FALSE(logger.SendDjson("", "1,[],[]"));
    EXPECT_FALSE(logger.SendDjson("src", ""));
    EXPECT_EQ(LogItem::s_counter.load(), before);
    EXPECT_EQ(cap.Lines().Count("SendDjson: unexpected empty source name."), 1u);
    EXPECT_EQ(cap.Lines().Count("SendDjson: unexpected empty schemaAndData string."), 1u);
    // The workers start on the way through a send, not in the constructor, so refused calls must
    // leave them unstarted.
    EXPECT_FALSE(cap.Lines().Contains("Entering Run"));
}

TEST(SocketLogger, RecordIsSentPendingUntilAcknowledged) {
    TraceCapture cap(TraceLevel::Info);
    FakeAgent agent;
    // Large ack and interval values keep the resender quiet during the test; a resend would add a
    // second frame and break the exact counts below.
    SocketLogger logger(agent.SocketPath(), 10000, 10000, 2000);
    ASSERT_TRUE(logger.SendDjson("web", "1,[[\"a\",\"b\"]],[\"c\"]"));
    EXPECT_EQ(logger.GetNumItemsInCache(), 1u);
    EXPECT_EQ(logger.GetTotalSend(), 1u);
    ASSERT_TRUE(
        WaitFor([&] { return !agent.Received().empty() && agent.Received().back() == ']'; }));
    const auto frames = FrameCollector::Parse(agent.Received());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].source, "web");
    EXPECT_EQ(frames[0].payload, "1,[[\"a\",\"b\"]],[\"c\"]");
    // Both workers run after the first send.
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Count("Entering Run") == 2; }));
    // An acknowledgement is the record's own tag, a colon, a status and a line feed. The reader
    // thread matches the tag to the cached record and removes it, which is why the cache size is
    // polled and not checked at once.
    ASSERT_TRUE(agent.Write(frames[0].tag + ":0\n"));
    ASSERT_TRUE(WaitFor([&] { return logger.GetNumItemsInCache() == 0; }));
    EXPECT_EQ(logger.GetNumTagsRead(), 1u);
    EXPECT_EQ(logger.GetTotalResend(), 0u);
}

TEST(SocketLogger, WithoutAcksNothingIsCachedOrResent) {
    TraceCapture cap(TraceLevel::Info);
    FakeAgent agent;
    // An ack value of zero turns caching off. With nothing cached there is nothing to resend, so
    // the resender thread is not started either.
    SocketLogger logger(agent.SocketPath(), 0, 0, 2000);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(logger.SendDjson("src", "1,[],[" + std::to_string(i) + "]"));
    }
    EXPECT_EQ(logger.GetNumItemsInCache(), 0u);
    EXPECT_EQ(logger.GetTotalSend(), 20u);
    EXPECT_EQ(logger.GetTotalResend(), 0u);
    ASSERT_TRUE(WaitFor([&] { return FrameCollector::Parse(agent.Received()).size() == 20; }));
    // Only the reader starts.
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Count("Entering Run") == 1; }));
    // Tags are counted as they are read, even though no cached record can match them here.
    agent.Write("1:0\n2:0\n");
    ASSERT_TRUE(WaitFor([&] { return logger.GetNumTagsRead() == 2; }));
}

TEST(SocketLogger, FailedSendReturnsFalseAndLeavesNoTrace) {
    TraceCapture cap(TraceLevel::Trace);
    TempDir dir;
    // The directory is new and holds no socket, so connecting fails until the short retry limit of
    // 100 runs out.
    SocketLogger logger(dir.File("nobody.sock"), 10000, 10000, 100);
    EXPECT_FALSE(logger.SendDjson("src", "1,[],[]"));
    EXPECT_EQ(logger.GetNumItemsInCache(), 0u);
    EXPECT_EQ(logger.GetTotalSend(), 0u);
    // Two traces tell the story of the failure: the send was tried with no open socket, then one
    // cache entry was erased. The record is therefore cached before it is sent, and a failed send
    // has to take it out again or it would be resent after the caller was told false.
    EXPECT_EQ(
        cap.Lines().Count("SendDjson SocketException: SocketClient Send(): invalid sockfd -1"), 1u);
    EXPECT_EQ(cap.Lines().Count("'; Try to erase. nErased=1"), 1u);
}

TEST(SocketLogger, ResendsAreCountedInTotalSend) {
    FakeAgent agent;
    // The short interval of 50 makes resends quick, while the long ack value keeps the record in
    // the cache until the test acknowledges it.
    SocketLogger logger(agent.SocketPath(), 60000, 50, 2000);
    ASSERT_TRUE(logger.SendDjson("src", "1,[],[\"x\"]"));
    ASSERT_TRUE(WaitFor([&] { return logger.GetTotalResend() >= 2; }));
    const auto frames = FrameCollector::Parse(agent.Received());
    ASSERT_GE(frames.size(), 1u);
    ASSERT_TRUE(agent.Write(frames[0].tag + ":0\n"));
    ASSERT_TRUE(WaitFor([&] { return logger.GetNumItemsInCache() == 0; }));
    // Compared only once the cache is empty, since a resend in between would move both counters.
    // With 2 resends, the total is 3: the first send plus both repeats.
    EXPECT_EQ(logger.GetTotalSend(), 1 + logger.GetTotalResend());
}

TEST(SocketLogger, ConcurrentSendersKeepFramesWholeAndTagsUnique) {
    FakeAgent agent;
    const int threads = 4;
    const int perThread = 300;
    {
        SocketLogger logger(agent.SocketPath(), 0, 0, 5000);
        std::atomic<int> failures{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                // Length and letter both depend on the thread: thread 0 sends 100 times 'a',
                // thread 3 sends 250 times 'd'. Bytes of two threads mixed in one frame would then
                // fail the payload comparison.
                const std::string payload = "1,[],[\"" + std::string(100 + t * 50, 'a' + t) + "\"]";
                for (int i = 0; i < perThread; ++i) {
                    if (!logger.SendDjson("t" + std::to_string(t), payload)) ++failures;
                }
            });
        }
        // The threads hold references to the logger and the failure counter, so they must be
        // joined before this block ends.
        for (auto& s : senders) s.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(logger.GetTotalSend(), static_cast<uint64_t>(threads * perThread));
    }
    ASSERT_TRUE(WaitFor([&] {
        return FrameCollector::Parse(agent.Received()).size() ==
               static_cast<size_t>(threads * perThread);
    }));
    const auto frames = FrameCollector::Parse(agent.Received());
    std::set<std::string> tags;
    for (const auto& f : frames) {
        tags.insert(f.tag);
        // The sender is recovered from its source name, so "t2" gives 2 and the expected payload
        // can be rebuilt. This works for one-digit thread numbers only.
        const int t = f.source[1] - '0';
        EXPECT_EQ(f.payload, "1,[],[\"" + std::string(100 + t * 50, 'a' + t) + "\"]");
    }
    // A set drops repeated values, so 1200 frames must leave 1200 tags.
    EXPECT_EQ(tags.size(), frames.size());
}

TEST(SocketLogger, DestructorStopsWorkersPromptly) {
    TraceCapture cap(TraceLevel::Info);
    { SocketLogger idle("/tmp/outqarv-nobody.sock", 1000, 1000, 100); }
    // An idle logger writes just the entry and exit lines of its destructor at this level; no
    // worker was started, so none has to be stopped.
    EXPECT_EQ(cap.Lines().Count("info SocketLogger.cpp"), 2u);
    EXPECT_TRUE(cap.Lines().Contains("Entering ~SocketLogger"));
    EXPECT_TRUE(cap.Lines().Contains("Leaving ~SocketLogger"));

    FakeAgent agent;
    // With timeouts this large, the two second bound below is met only if the destructor wakes its
    // workers instead of letting them sleep out their interval.
    auto logger = std::make_unique<SocketLogger>(agent.SocketPath(), 60000, 60000, 60000);
    ASSERT_TRUE(logger->SendDjson("src", "1,[],[]"));
    const auto start = Clock::now();
    logger.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(cap.Lines().Count("Leaving Run"), 2u);
}

TEST(SocketLogger, SourceThatCouldRewriteTheBodyIsRefusedBeforeATag) {
    struct Row {
        std::string source;
        const char* refusal;
    };
    // The source is placed between double quotes in the frame, so a quote would end it early and
    // the rest would be read as tag and data. Offsets count bytes from zero, and the first
    // offending byte is reported: the last row has a backslash at 4 and a quote at 6, and names 4.
    // Its zero byte at 2 does not stop the scan; the explicit length 9 keeps the literal from
    // being cut there.
    const Row rows[] = {
        {"\"secret", "source name refused: double quote at byte offset 0."},
        {"sec\"ret", "source name refused: double quote at byte offset 3."},
        {"secret\"", "source name refused: double quote at byte offset 6."},
        {"good\",1,", "source name refused: double quote at byte offset 4."},
        {"secret\\", "source name refused: backslash at byte offset 6."},
        {std::string("se\0c\\r\"et", 9), "source name refused: backslash at byte offset 4."},
    };
    TraceCapture cap(TraceLevel::Trace);
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 10000, 10000, 2000);
    for (const auto& row : rows) {
        EXPECT_EQ(SocketLogger::SourceRefusal(row.source), row.refusal);
        // Lines of the previous row are dropped so that the counts below hold for this row alone.
        cap.Lines().Clear();
        const uint64_t before = LogItem::s_counter.load();
        EXPECT_FALSE(logger.SendDjson(row.source, "1,[],[]"));
        EXPECT_EQ(LogItem::s_counter.load(), before) << row.refusal;
        ASSERT_EQ(cap.Lines().Count(std::string(" error SocketLogger.cpp:")), 1u) << row.refusal;
        EXPECT_EQ(cap.Lines().Count(std::string("SendDjson: ") + row.refusal), 1u);
        // The source may come from a remote client: the line names the byte, not the text.
        EXPECT_EQ(cap.Lines().Count("secret"), 0u);
    }
    EXPECT_EQ(logger.GetTotalSend(), 0u);
    EXPECT_EQ(logger.GetNumItemsInCache(), 0u);
    EXPECT_FALSE(cap.Lines().Contains("Entering Run"));
    // The next record takes the next tag, and it is the only thing the agent ever sees.
    const uint64_t next = LogItem::s_counter.load() + 1;
    ASSERT_TRUE(logger.SendDjson("ok", "1,[],[]"));
    // The length prefix counts the body without its line feed. With tag 7 the body is
    // ["ok",7,1,[],[]], 16 bytes, so the frame starts with "16" and a line feed.
    const std::string body = "[\"ok\"," + std::to_string(next) + ",1,[],[]]";
    const std::string frame = std::to_string(body.size()) + "\n" + body;
    ASSERT_TRUE(agent.WaitForBytes(frame.size()));
    EXPECT_EQ(agent.Received(), frame);
}

TEST(SocketLogger, EveryOtherSourceIsSentByteForByte) {
    // Only quote and backslash are refused; control bytes, zero bytes and invalid UTF-8 pass
    // unchanged. The first literal is split because the letter e after \x9F would be taken as
    // another hex digit.
    const std::string sources[] = {
        "gr\xC3\xBC\xC3\x9F"
        "e-\xE6\x97\xA5\xE6\x9C\xAC",  // UTF-8
        "bad\xFF\xFE\xC3",             // not UTF-8
        "line\nfeed",
        std::string("zero\0byte", 9),
        "it's",
        "a]b",
        "x,1,y",
        std::string("\x01\x1F\x7F\t\r", 5),
    };
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 0, 0, 2000);
    std::string expected;
    for (const auto& source : sources) {
        EXPECT_EQ(SocketLogger::SourceRefusal(source), "");
        // Predicting the tag works because this thread is the only one drawing tags while the test
        // runs.
        const uint64_t tag = LogItem::s_counter.load() + 1;
        ASSERT_TRUE(logger.SendDjson(source, "1,[],[]"));
        const std::string body = "[\"" + source + "\"," + std::to_string(tag) + ",1,[],[]]";
        expected += std::to_string(body.size()) + "\n" + body;
    }
    ASSERT_TRUE(agent.WaitForBytes(expected.size()));
    EXPECT_EQ(agent.Received(), expected);
}

// Views carry only their own bytes: not a terminating zero, nor what follows them in the buffer.
TEST(SocketLogger, ViewsOfALargerBufferSendOnlyTheirBytes) {
    // Offsets used below: "src" at 0, the first record at 5 to 14, "YY" at 15, the zero byte at
    // 17, the second record from 18 to the end.
    const std::string buffer = std::string("srcXX1,[],[\"a\"]YY") + '\0' + "1,[],[]";
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 0, 0, 2000);
    std::string expected;
    // The third row takes a source that spans the zero byte, "YY", zero, "1", and the cut-off data
    // "1,[". Both go out as they are, so the data text is not checked for being well formed.
    const struct {
        std::string_view source;
        std::string_view data;
    } rows[] = {
        {std::string_view(buffer).substr(0, 3), std::string_view(buffer).substr(5, 10)},
        {std::string_view(buffer).substr(1, 2), std::string_view(buffer).substr(18)},
        {std::string_view(buffer).substr(15, 4), std::string_view(buffer).substr(5, 3)},
    };
    for (const auto& row : rows) {
        const uint64_t tag = LogItem::s_counter.load() + 1;
        ASSERT_TRUE(logger.SendDjsonView(row.source, row.data));
        const std::string body = "[\"" + std::string(row.source) + "\"," + std::to_string(tag) +
                                 "," + std::string(row.data) + "]";
        expected += std::to_string(body.size()) + "\n" + body;
    }
    ASSERT_TRUE(agent.WaitForBytes(expected.size()));
    EXPECT_EQ(agent.Received(), expected);
    // This view has a valid pointer but no length, so emptiness must be judged by length.
    EXPECT_FALSE(logger.SendDjsonView(std::string_view(buffer).substr(0, 0), "1,[],[]"));
}
