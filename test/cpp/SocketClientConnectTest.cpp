/*
 * Drives a socket client through construction, connecting, back-off, stopping and closing, against
 * a fake agent or an address where nothing listens. Results are read from the trace lines the
 * client writes and through a peer object that calls its internal steps and reads its descriptor
 * and attempt count. The back-off tests rest on a generator with a fixed seed, so exact waits can
 * be expected. Others run a blocking call in a second thread and check that connecting or stopping
 * ends it. Descriptor counts taken before and after show leaks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketClientTestNames.h"

namespace {

// An array rather than a pointer, so that sizeof gives the prefix length plus the terminating
// zero, which TracedWaits subtracts again.
const char kWaitLine[] = "WaitBeforeReConnect (ms): ";

// The back-off waits traced by the client, in order.
std::vector<int> TracedWaits(TraceCapture& cap) {
    std::vector<int> waits;
    for (const auto& line : cap.Lines().All()) {
        const auto pos = line.find(kWaitLine);
        if (pos != std::string::npos) {
            waits.push_back(std::stoi(line.substr(pos + sizeof(kWaitLine) - 1)));
        }
    }
    return waits;
}

// Makes `failures` failed attempts and the back-off computation after each without sleeping:
// the client is stopped first, so WaitBeforeReConnect traces its wait and returns at once.
std::vector<int> WaitsAfterFailures(SocketClient& client, int failures, int maxWaitMS) {
    TraceCapture cap(TraceLevel::Trace);
    SocketClientPeer peer(client);
    client.Stop();
    for (int i = 0; i < failures; ++i) {
        // The attempt comes first because it raises the count from which the wait that follows is
        // computed.
        EXPECT_THROW(peer.SetupSocketConnect(), SocketException);
        peer.WaitBeforeReConnect(maxWaitMS);
    }
    return TracedWaits(cap);
}

// Sends text and returns the what() of the failure. Exceptions other than SocketException pass
// through to the test.
std::string SendError(SocketClient& client, const char* text) {
    try {
        client.Send(text);
    } catch (const SocketException& e) {
        return e.what();
    }
    return "(no SocketException)";
}

}  // namespace

TEST(SocketClientConstruct, RetryTimeoutZeroRefusedOnSocketFileOnly) {
    TempDir dir;
    try {
        SocketClient client(dir.File("agent.sock"), 0);
        FAIL() << "accepted a retry timeout of 0";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SocketClient: connect retry timeout must be non-zero.");
    }
    // A port is accepted with timeout 0, which means a single attempt, as
    // PortWithTimeoutZeroMakesExactlyOneAttempt shows.
    EXPECT_NO_THROW(SocketClient(FakeAgent::UnusedTcpPort(), 0));
    EXPECT_THROW(SocketClient("", 1000), std::invalid_argument);
    EXPECT_THROW(SocketClient(0, 1000), std::invalid_argument);
}

TEST(SocketClientConstruct, OpensNothingAndTracesOnlyTheAddress) {
    TempDir dir;
    const int fdsBefore = CountOpenFds();
    TraceCapture cap(TraceLevel::Trace);
    {
        // The inner scope ends the client's life before the last count, so the destructor is
        // covered too.
        SocketClient client(dir.File("agent.sock"), 1000);
        EXPECT_EQ(CountOpenFds(), fdsBefore);
        ASSERT_EQ(cap.Lines().All().size(), 1u);
        EXPECT_TRUE(cap.Lines().Contains("Create UNIX socket with '"));
    }
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST(SocketClientBackoff, PureFunctionGivesTheSeededWaits) {
    struct Row {
        float low;
        float high;
        std::vector<int> waits;
    };
    // The bases for attempts 1 to 4 are 200, 400, 800 and 1600 ms. The second draw is about
    // 0.1315, so attempt 2 gives 400 x 0.1315 = 52 in the range 0..1 and 400 x (0.75 + 0.5 x
    // 0.1315) = 326 in 0.75..1.25; fractions are dropped.
    const Row rows[] = {{0.75f, 1.25f, {150, 326, 902, 1566}}, {0.0f, 1.0f, {0, 52, 604, 733}}};
    for (const auto& row : rows) {
        // Each row restarts the generator, while the attempts within a row share it: changing the
        // number or order of draws changes the later waits.
        std::minstd_rand0 engine(1);
        std::uniform_real_distribution<float> dist(row.low, row.high);
        std::vector<int> waits;
        for (uint64_t attempt = 1; attempt <= 4; ++attempt) {
            waits.push_back(SocketClient::BackoffWaitMS(attempt, 100000, engine, dist));
        }
        EXPECT_EQ(waits, row.waits) << "range " << row.low << ".." << row.high;
    }
}

TEST(SocketClientBackoff, BaseCyclesOverTenAttemptsAndIsLoweredToMaxWait) {
    // A distribution that always yields 1 shows the base itself.
    struct Row {
        uint64_t attempt;
        int maxWaitMS;
        int expected;
    };
    // The base is 100 ms doubled attempt % 10 times: 9 gives 51200, 10 starts again at 100, and 19
    // equals 9. The maximum then lowers it, as 800 becomes 500 for attempt 3, and a negative
    // maximum counts as 0.
    const Row rows[] = {{0, 100000, 100},   {1, 100000, 200},  {8, 100000, 25600},
                        {9, 100000, 51200}, {10, 100000, 100}, {19, 100000, 51200},
                        {9, 7000, 7000},    {3, 500, 500},     {1, 0, 0},
                        {1, -20, 0}};
    for (const auto& row : rows) {
        std::minstd_rand0 engine(1);
        std::uniform_real_distribution<float> one(1.0f, 1.0f);
        EXPECT_EQ(SocketClient::BackoffWaitMS(row.attempt, row.maxWaitMS, engine, one),
                  row.expected)
            << "attempt " << row.attempt << " max " << row.maxWaitMS;
    }
}

TEST(SocketClientBackoff, NewClientWaitsFollowTheSeededGenerator) {
    TempDir dir;
    // A client on a socket file uses factors from 0.75 to 1.25 and one on a port from 0 to 1, each
    // with a generator of its own that starts from seed 1.
    SocketClient onFile(dir.File("none.sock"), 100000);
    EXPECT_EQ(WaitsAfterFailures(onFile, 4, 100000), (std::vector<int>{150, 326, 902, 1566}));
    SocketClient onPort(FakeAgent::UnusedTcpPort(), 100000);
    EXPECT_EQ(WaitsAfterFailures(onPort, 4, 100000), (std::vector<int>{0, 52, 604, 733}));
}

TEST(SocketClientBackoff, AttemptCountIncludesSuccessAndWrapsAfterTen) {
    auto agent = std::make_unique<FakeAgent>();
    SocketClient client(agent->SocketPath(), 100000);
    SocketClientPeer peer(client);
    {
        std::lock_guard<EndpointLog::WakeableMutex> lock(peer.FdMutex());
        // This success is attempt 1. It draws nothing from the generator, so the first failure
        // still gets the first factor: 400 x 0.75 = 300.
        peer.SetupSocketConnect();
    }
    ASSERT_NE(peer.SockFd(), -1);
    // Close drops the socket but keeps the attempt count.
    peer.Close();
    agent.reset();
    // Attempts 2..10 fail: the first wait is based on 400 ms, the ninth attempt's on 51200 ms
    // lowered to the maximum, the tenth's on 100 ms; factors are the generator's first draws.
    const std::vector<int> waits = WaitsAfterFailures(client, 9, 40000);
    ASSERT_EQ(waits.size(), 9u);
    EXPECT_EQ(waits[0], 300);
    EXPECT_EQ(peer.ConnectCount(), 10u);
    std::minstd_rand0 engine(1);
    std::uniform_real_distribution<float> dist(0.75f, 1.25f);
    for (uint64_t attempt = 2; attempt <= 10; ++attempt) {
        EXPECT_EQ(waits[attempt - 2], SocketClient::BackoffWaitMS(attempt, 40000, engine, dist));
    }
    // The maximum limits the base, not the product, so a wait can exceed it: a factor of 1.2 would
    // give 48000.
    EXPECT_GE(waits[7], 30000);  // ninth attempt: 40000 x [0.75, 1.25)
    EXPECT_LT(waits[8], 125);    // tenth attempt: 100 x [0.75, 1.25)
}

TEST(SocketClientConnect, NothingListeningOnFileGivesUpAfterRetryTimeoutLeakingNothing) {
    TempDir dir;
    SocketClient client(dir.File("none.sock"), 1000);
    SocketClientPeer peer(client);
    TraceCapture cap(TraceLevel::Trace);
    const int fdsBefore = CountOpenFds();
    const auto start = Clock::now();
    const std::string error = SendError(client, "hello");
    const long long elapsed = MsSince(start);
    // rfind with position 0 looks only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("SocketClient Send(): invalid sockfd -1: ", 0), 0u) << error;
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(peer.SockFd(), -1);
    EXPECT_EQ(CountOpenFds(), fdsBefore);

    const std::vector<int> waits = TracedWaits(cap);
    ASSERT_GE(waits.size(), 2u);
    // The first two waits add up to 476 ms, well inside the 1000 ms timeout, so the limit does not
    // shorten them.
    EXPECT_EQ(waits[0], 150);
    EXPECT_EQ(waits[1], 326);
    EXPECT_EQ(cap.Lines().Count("Connect() timeout after 1000 ms. Stop retrying."), 1u);
    EXPECT_EQ(cap.Lines().Count(
                  "Connect() SocketException: SocketClient connect(): No such file or directory"),
              peer.ConnectCount());
    // The cycle ends either at the test before a wait or at the one after it.
    EXPECT_TRUE(peer.ConnectCount() == waits.size() || peer.ConnectCount() == waits.size() + 1);
}

TEST(SocketClientConnect, PortWithTimeoutZeroMakesExactlyOneAttempt) {
    SocketClient client(FakeAgent::UnusedTcpPort(), 0);
    SocketClientPeer peer(client);
    TraceCapture cap(TraceLevel::Trace);
    // Connect returns normally after giving up; the caller learns of the failure from the
    // descriptor, which stays -1.
    peer.Connect();
    EXPECT_EQ(peer.SockFd(), -1);
    EXPECT_EQ(peer.ConnectCount(), 1u);
    EXPECT_EQ(cap.Lines().Count("Connect() SocketException: SocketClient connect(): Connection "
                                "refused"),
              1u);
    EXPECT_EQ(cap.Lines().Count("Connect() timeout after 0 ms. Stop retrying."), 1u);
    EXPECT_FALSE(cap.Lines().Contains(kWaitLine));
}

TEST(SocketClientConnect, TcpConnectionInProgressIsAwaitedNotCountedAsFailure) {
    // A non-blocking connect to a loopback port reports EINPROGRESS on Linux.
    FakeAgent agent(FakeAgent::Transport::Tcp);
    SocketClient client(agent.Port(), 1000);
    SocketClientPeer peer(client);
    TraceCapture cap(TraceLevel::Trace);
    client.Send("over tcp");
    EXPECT_EQ(peer.ConnectCount(), 1u);
    EXPECT_FALSE(cap.Lines().Contains("Connect() SocketException"));
    ASSERT_TRUE(agent.WaitForBytes(8));
    EXPECT_EQ(agent.Received(), "over tcp");
}

TEST(SocketClientConnect, ConnectedClientConnectsWithoutLockOrSocketCall) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 1000);
    SocketClientPeer peer(client);
    client.Send("x");
    const int fd = peer.SockFd();
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(agent.WaitForBytes(1));
    const int fdsBefore = CountOpenFds();
    TraceCapture cap(TraceLevel::Trace);
    // This thread holds the mutex while Connect runs in another one; a Connect that locked it
    // would not finish within the 2 seconds.
    std::lock_guard<EndpointLog::WakeableMutex> held(peer.FdMutex());
    auto done = std::async(std::launch::async, [&] { peer.Connect(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "Connect waited for the mutex";
    EXPECT_EQ(peer.SockFd(), fd);
    EXPECT_EQ(peer.ConnectCount(), 1u);
    EXPECT_EQ(CountOpenFds(), fdsBefore);
    EXPECT_FALSE(cap.Lines().Contains("SetupSocketConnect"));
}

TEST(SocketClientStop, EndsBackoffSleepWithoutFurtherAttempt) {
    TempDir dir;
    SocketClient client(dir.File("none.sock"), 60000);
    SocketClientPeer peer(client);
    TraceCapture cap(TraceLevel::Trace);
    // Burn the first attempt so that the next cycle's back-off is 400 x factor ms.
    EXPECT_THROW(peer.SetupSocketConnect(), SocketException);
    auto sending = std::async(std::launch::async, [&] { return SendError(client, "x"); });
    // Stopping before this line appears could end the cycle before any back-off, and the sleep
    // would go untested.
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains(kWaitLine); }));
    const auto stopAt = Clock::now();
    client.Stop();
    const std::string error = sending.get();
    EXPECT_LT(MsSince(stopAt), 1000);
    EXPECT_EQ(error.rfind("SocketClient Send(): invalid sockfd -1: ", 0), 0u) << error;
    // One attempt was made by hand above and one by Send; a retry after Stop would make it 3.
    EXPECT_EQ(peer.ConnectCount(), 2u);
    EXPECT_FALSE(cap.Lines().Contains("Connect() timeout after"));
}

TEST(SocketClientStop, SecondStopOnlyCloses) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 1000);
    client.Send("x");
    // The agent must have seen the connection open, otherwise the later wait for 0 could succeed
    // at once.
    ASSERT_TRUE(agent.WaitForOpen(1));
    TraceCapture cap(TraceLevel::Trace);
    client.Stop();
    EXPECT_EQ(cap.Lines().Count("SocketClient::Stop()"), 1u);
    EXPECT_EQ(cap.Lines().Count("shutdown and close sockfd="), 1u);
    EXPECT_TRUE(agent.WaitForOpen(0));
    cap.Lines().Clear();
    client.Stop();
    EXPECT_FALSE(cap.Lines().Contains("SocketClient::Stop()"));
    EXPECT_FALSE(cap.Lines().Contains("shutdown and close"));
    EXPECT_TRUE(cap.Lines().Contains("Entering Close"));
}

TEST(SocketClientClose, WithoutSocketWritesOnlyScopeLines) {
    TempDir dir;
    SocketClient client(dir.File("none.sock"), 1000);
    SocketClientPeer peer(client);
    TraceCapture cap(TraceLevel::Trace);
    peer.Close();
    const auto lines = cap.Lines().All();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Entering Close"), std::string::npos);
    EXPECT_NE(lines[1].find("Leaving Close"), std::string::npos);
}

TEST(SocketClientReady, ReturnsOnConnectedOrStoppedAndThrowsAfterTimeout) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 1000);
    SocketClientPeer peer(client);
    // Nothing has connected yet, so each wait runs out; -5 and 0 do so at once.
    for (int timeoutMS : {-5, 0, 200}) {
        const auto start = Clock::now();
        try {
            peer.WaitForSocketToBeReady(timeoutMS);
            ADD_FAILURE() << "no exception for " << timeoutMS;
        } catch (const SocketException& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind("WaitForSocketToBeReady: socket fd is invalid: ", 0),
                0u);
            EXPECT_EQ(e.code().value(), 0);
        }
        EXPECT_GE(MsSince(start), timeoutMS > 0 ? timeoutMS - 5 : 0);
        EXPECT_LT(MsSince(start), timeoutMS + 1000);
    }
    client.Send("x");
    auto start = Clock::now();
    EXPECT_NO_THROW(peer.WaitForSocketToBeReady(60000));
    EXPECT_LT(MsSince(start), 1000);
    client.Stop();
    start = Clock::now();
    // After Stop the wait also returns normally although the socket is closed, so a normal return
    // does not prove that a connection exists.
    EXPECT_NO_THROW(peer.WaitForSocketToBeReady(60000));
    EXPECT_LT(MsSince(start), 1000);
}

TEST(SocketClientReady, WaiterIsWokenByConnectAndByStop) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 1000);
    SocketClientPeer peer(client);
    auto waiting = std::async(std::launch::async, [&] { peer.WaitForSocketToBeReady(60000); });
    // The pause gives the waiter time to block. If it starts later, it finds the client connected
    // and returns at once, so the test does not fail for that.
    std::this_thread::sleep_for(milliseconds(50));
    client.Send("x");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // get() rethrows what the task threw, so a timeout in the waiter would show here.
    EXPECT_NO_THROW(waiting.get());

    // A second client is needed: the first is already connected, so a wait on it would not block.
    SocketClient unconnected(agent.SocketPath(), 1000);
    SocketClientPeer idle(unconnected);
    auto stopped = std::async(std::launch::async, [&] { idle.WaitForSocketToBeReady(60000); });
    std::this_thread::sleep_for(milliseconds(50));
    unconnected.Stop();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_NO_THROW(stopped.get());
}
