// Delivery through the faults a collector meets: acks that come with the agent's hang-up, batch
// writes slower than the ack timeout, bounded batches, an agent that stops reading, a close made
// by a handler inside the same thread's wait, paths that can never work, refusing agents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CancellableWait.h"
#include "DataResender.h"
#include "FailureCause.h"
#include "LoggerOptions.h"
#include "Receipt.h"
#include "SocketClient.h"
#include "SocketException.h"
#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::MsSince;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<std::string> Texts(size_t count, size_t size) {
    return std::vector<std::string>(count, "1,[],[\"" + std::string(size, 'x') + "\"]");
}

std::vector<SocketLogger::Record> Records(const std::vector<std::string>& texts) {
    std::vector<SocketLogger::Record> records;
    for (const auto& text : texts) {
        records.emplace_back("src", text);
    }
    return records;
}

std::string AcksFor(uint64_t firstTag, uint64_t count) {
    std::string acks;
    for (uint64_t i = 0; i < count; ++i) {
        acks += std::to_string(firstTag + i) + ":0\n";
    }
    return acks;
}

LoggerOptions Options(const std::string& path, unsigned ackMS, unsigned resendMS) {
    LoggerOptions options;
    options.socketFile = path;
    options.ackTimeoutMS = ackMS;
    options.resendIntervalMS = resendMS;
    options.connRetryTimeoutMS = 5000;
    return options;
}

}  // namespace

// The agent acknowledges and closes at once: the socket is readable and hung up when the reader
// looks, and the acks are read before the close is.
TEST(DeliveryFault, AcksWrittenJustBeforeTheAgentClosesAreReadFirst) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 2000);
    client.Send("1\nx");
    ASSERT_TRUE(agent.WaitForBytes(3));
    ASSERT_TRUE(agent.Write("7:0\n8:0\n"));
    agent.CloseConnections();
    std::this_thread::sleep_for(milliseconds(50));  // both are there before the first read
    char buf[64];
    const ssize_t n = client.Read(buf, sizeof(buf), 1000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "7:0\n8:0\n");
    EXPECT_EQ(client.Read(buf, sizeof(buf), 1000), 0);  // then the close
    EXPECT_FALSE(client.IsConnected());
}

// The batch's write takes about twice the ack timeout: its records' ages start when the write
// returned, so none is given up while it was still being written and every ack finds its record.
TEST(DeliveryFault, ABatchSlowerThanTheAckTimeoutIsNotGivenUp) {
    FakeAgent agent;
    agent.SetReadPace(8192, milliseconds(10));
    const unsigned ackMS = 1000;
    SocketLogger logger(agent.SocketPath(), ackMS, 100, 5000);
    const auto texts = Texts(100, 16 << 10);
    CancellableWait wait;
    wait.Arm(Clock::now() + std::chrono::seconds(60));
    const auto started = Clock::now();
    const std::shared_ptr<Receipt> receipt = logger.SendBatch(Records(texts), wait);
    ASSERT_GT(MsSince(started), ackMS) << "the write must outlast the ack timeout";
    ASSERT_EQ(receipt->Size(), texts.size());
    ASSERT_TRUE(agent.Write(AcksFor(receipt->FirstTag(), texts.size())));
    EXPECT_TRUE(receipt->Wait(wait));
    EXPECT_EQ(receipt->Acked(), texts.size());
    EXPECT_EQ(logger.GetStats().dropped, 0u);
    EXPECT_EQ(logger.GetStats().acked, texts.size());
}

// Under a pending bytes bound the batch goes out in runs; each run counts as sent, and its
// records are resendable, as soon as it is written, while the next run waits for room. Acks for
// the first run (here only after resends) make that room.
TEST(DeliveryFault, ABoundedBatchCountsAndResendsItsRunsAsTheyAreWritten) {
    FakeAgent agent;
    LoggerOptions options = Options(agent.SocketPath(), 60000, 100);
    options.resendOnlyStale = true;
    const auto texts = Texts(30, 100);
    options.maxPendingBytes = 10 * (texts[0].size() + 16);
    SocketLogger logger(options);
    CancellableWait wait;
    wait.Arm(Clock::now() + std::chrono::seconds(30));
    std::shared_ptr<Receipt> receipt;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        receipt = logger.SendBatch(Records(texts), wait);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return logger.GetStats().sent > 0; }));
    const SocketLogger::Stats first = logger.GetStats();
    EXPECT_LT(first.sent, texts.size());
    EXPECT_EQ(first.pending, first.sent);
    ASSERT_TRUE(WaitFor([&] { return logger.GetTotalResend() >= first.sent; }))
        << "the first run is resent while the batch waits for room";
    EXPECT_FALSE(done);
    // Acknowledge every tag of the batch, again and again: each run written later finds its
    // acks in the next round.
    const uint64_t firstTag = LogItem::s_counter.load() - texts.size() + 1;
    EXPECT_TRUE(WaitFor(
        [&] {
            EXPECT_TRUE(agent.Write(AcksFor(firstTag, texts.size())));
            std::this_thread::sleep_for(milliseconds(20));
            return done.load();
        },
        std::chrono::seconds(10)));
    sender.join();
    ASSERT_TRUE(agent.Write(AcksFor(firstTag, texts.size())));
    EXPECT_TRUE(receipt->Wait(wait));
    EXPECT_EQ(receipt->Size(), texts.size());
    EXPECT_EQ(receipt->Acked(), texts.size());
    EXPECT_EQ(logger.GetStats().sent, texts.size());
}

// An agent that accepts and never reads: a record written before the hang is given up at the
// ack timeout while another send is blocked (holding the send lock the resender waits for), and
// the close ends the blocked send.
TEST(DeliveryFault, AHungAgentStillGivesRecordsUpAtTheAckTimeout) {
    FakeAgent agent;
    agent.PauseReading(true);
    SocketLogger logger(agent.SocketPath(), 300, 100, 5000);
    ASSERT_TRUE(logger.SendDjson("src", "1,[],[\"before the hang\"]"));
    std::atomic<bool> done{false};
    bool result = true;
    std::thread blocked([&] {
        result = logger.SendDjson("src", "1,[],[\"" + std::string(16 << 20, 'x') + "\"]");
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return logger.GetStats().dropped == 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(done) << "the big send should still be blocked";
    EXPECT_EQ(logger.GetLastError(), FailureCause::kAckTimeout);
    CancellableWait wait;
    wait.Arm(Clock::now() + milliseconds(100));
    const auto closing = Clock::now();
    EXPECT_EQ(logger.Close(wait), 0u);  // the blocked record is a send failure, not given up
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, std::chrono::seconds(3)));
    blocked.join();
    EXPECT_LT(MsSince(closing), 3000);
    EXPECT_FALSE(result);
}

namespace {

// A host that, once armed, runs `handler` from the waiting call's own thread at its next look:
// how a signal trap runs inside a waiting call of the interpreter.
class HandlerHost final : public WaitHost {
  public:
    explicit HandlerHost(std::function<void()> handler) : m_handler(std::move(handler)) {}
    void FireAfter(milliseconds delay) { m_due = Clock::now() + delay; }
    bool InterruptPending() noexcept override { return !m_fired && Clock::now() >= m_due; }
    bool InterruptsEndCall() noexcept override {
        if (!m_fired && Clock::now() >= m_due) {
            m_fired = true;
            m_handler();
        }
        return false;  // a handler that returns: the call goes on where it was
    }
    bool Fired() const { return m_fired; }

  private:
    std::function<void()> m_handler;
    Clock::time_point m_due = Clock::time_point::max();
    bool m_fired = false;
};

}  // namespace

// Close from a handler inside the same thread's waiting call, wherever that call waits: in its
// connect cycle's back-off (holding the connect lock), on a socket that does not drain (holding
// the send lock), in a flush. The close returns its count, the call ends, nothing hangs.
TEST(DeliveryFault, CloseFromAHandlerInsideTheSameThreadsWaitEndsThatWait) {
    enum class Where { ConnectCycle, BlockedSend, Flush };
    for (const Where where : {Where::ConnectCycle, Where::BlockedSend, Where::Flush}) {
        SCOPED_TRACE(static_cast<int>(where));
        FakeAgent agent;
        TempDir dir;
        agent.PauseReading(where == Where::BlockedSend);
        const std::string path =
            where == Where::ConnectCycle ? dir.Path() + "/absent.sock" : agent.SocketPath();
        LoggerOptions options = Options(path, 60000, 60000);
        options.connRetryTimeoutMS = 30000;
        SocketLogger logger(options);
        if (where == Where::Flush) {
            ASSERT_TRUE(logger.SendDjson("src", "1,[],[\"never acked\"]"));
        }
        uint64_t closedCount = 99;
        HandlerHost host([&] {
            CancellableWait nested;
            nested.Arm(Clock::now() + milliseconds(100));
            closedCount = logger.Close(nested);
        });
        CancellableWait wait;
        wait.Arm(CancellableWait::kNever, &host);
        host.FireAfter(milliseconds(300));
        const auto started = Clock::now();
        bool outcome = true;
        if (where == Where::Flush) {
            outcome = logger.Flush(wait);
        } else {
            const size_t size = where == Where::BlockedSend ? (16 << 20) : 10;
            outcome = logger.SendDjson("src", "1,[],[\"" + std::string(size, 'x') + "\"]", wait);
        }
        EXPECT_TRUE(host.Fired());
        EXPECT_FALSE(outcome);
        EXPECT_LT(MsSince(started), 5000);
        EXPECT_TRUE(logger.IsClosed());
        EXPECT_EQ(closedCount, where == Where::Flush ? 1u : 0u);
    }
}

// Connect errors that waiting cannot mend fail a collector's send at once, naming the error;
// an absent socket file is retried until the bound; the specified cycle retries everything.
TEST(DeliveryFault, PathsThatCanNeverWorkFailFastForACollector) {
    TempDir dir;
    const std::string file = dir.Path() + "/file";
    std::ofstream(file) << "";
    const std::string loop = dir.Path() + "/loop";
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    struct Row {
        std::string path;
        bool failFast;
        int error;  // of the SocketException, 0: the cycle's own "invalid sockfd" failure
        bool atOnce;
    };
    const unsigned timeoutMS = 800;
    const Row rows[] = {
        {file + "/agent.sock", true, ENOTDIR, true},
        {loop + "/agent.sock", true, ELOOP, true},
        {dir.Path() + "/absent.sock", true, ENOENT, false},
        {file + "/agent.sock", false, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + (row.failFast ? " fail-fast" : " specified"));
        SocketClient client(row.path, timeoutMS);
        client.SetFailFast(row.failFast);
        const auto started = Clock::now();
        try {
            client.Send("1\nx");
            ADD_FAILURE() << "sent";
        } catch (const SocketException& e) {
            EXPECT_EQ(e.code().value(), row.error) << e.what();
        }
        if (row.atOnce) {
            EXPECT_LT(MsSince(started), 500);
        } else {
            EXPECT_GE(MsSince(started), timeoutMS - 50);
        }
    }
    // The collector's send keeps the cause.
    LoggerOptions options = Options(file + "/agent.sock", 1000, 1000);
    options.failFastConnect = true;
    SocketLogger logger(options);
    CancellableWait wait;
    wait.Arm(Clock::now() + std::chrono::seconds(10));
    const std::shared_ptr<Receipt> receipt = logger.SendBatch(Records(Texts(2, 1)), wait);
    EXPECT_EQ(receipt->Unsent(), 2u);
    EXPECT_EQ(receipt->Error(), "connect(): Not a directory (ENOTDIR)");
    EXPECT_FALSE(logger.SendDjson("src", "1,[],[]"));
    EXPECT_EQ(logger.GetLastError(), "connect(): Not a directory (ENOTDIR)");
}

TEST(DeliveryFault, FailureCausesNameTheCallAndTheErrorNumber) {
    struct Row {
        std::function<void()> raise;
        const char* cause;
    };
    const Row rows[] = {
        {[] { throw SocketException(ENOTDIR, "connect()"); },
         "connect(): Not a directory (ENOTDIR)"},
        {[] { throw SocketException(EPIPE, "socket send()"); },
         "socket send(): Broken pipe (EPIPE)"},
        {[] { throw SocketException(0, "SocketClient Send(): invalid sockfd -1"); },
         "SocketClient Send(): invalid sockfd -1"},
        {[] { throw WaitEndedException(ETIMEDOUT, "wait deadline passed"); },
         "send timeout passed"},
        {[] { throw WaitEndedException(ECANCELED, "wait woken"); }, "interrupted"},
        {[] { throw LoggerClosedException(); }, "closed logger"},
        {[] { throw std::runtime_error("pending bytes bound reached"); },
         "pending bytes bound reached"},
    };
    for (const Row& row : rows) {
        try {
            row.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(FailureCause::Of(e), row.cause);
        }
    }
    EXPECT_EQ(FailureCause::AgentStatus("9"), "agent answered status 9");
}

// The back-off of refused records: one interval after the first refusal, then doubling, never
// past the ack timeout.
TEST(DeliveryFault, RefusedRecordsBackOffByDoublingWithinTheAckTimeout) {
    struct Row {
        unsigned refusals, ackMS, intervalMS;
        uint16_t skipped;
    };
    const Row rows[] = {
        {0, 30000, 200, 0},     {1, 30000, 200, 0},  {2, 30000, 200, 1},
        {3, 30000, 200, 3},     {5, 30000, 200, 15}, {9, 30000, 200, 149},
        {255, 30000, 200, 149}, {4, 500, 200, 1},    {3, 100, 200, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DataResender::PassesToSkip(row.refusals, row.ackMS, row.intervalMS), row.skipped)
            << row.refusals << " refusals, ack " << row.ackMS << ", interval " << row.intervalMS;
    }
}
