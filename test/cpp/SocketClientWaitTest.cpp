#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CancellableWait.h"
#include "support/SocketClientTestNames.h"

using EndpointLog::CancellableWait;
using EndpointLog::WaitEndedException;

namespace {

// The error number of the WaitEndedException that Send throws, or 0 when it returns.
int SendEnd(SocketClient& client, const std::string& message, CancellableWait& wait) {
    // A wake-up gives ECANCELED and a deadline ETIMEDOUT. Other exceptions are not caught here, so
    // a different failure cannot pass for an ended wait.
    try {
        client.Send(message.data(), message.size(), wait);
    } catch (const WaitEndedException& e) {
        return e.code().value();
    }
    return 0;
}

// Trace lines without their time and with every number blanked (descriptors differ per client).
std::vector<std::string> Normalised(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        // Keeps what follows the time stamp: "Z: fd=12 nbytes=345" becomes "fd=# nbytes=#". A
        // whole run of digits becomes one mark, so numbers of different length compare equal.
        out.push_back(
            std::regex_replace(line.substr(line.find("Z: ") + 3), std::regex("[0-9]+"), "#"));
    }
    return out;
}

// Writes into the client's socket until the kernel takes no more, so that the next poll for
// writing blocks while the agent does not read.
void FillSendBuffer(SocketClientPeer& peer) {
    const std::string junk(64 * 1024, 'j');
    // MSG_DONTWAIT makes send return -1 once the buffer is full, which ends the loop. The bytes go
    // round the client's own Send, so the client does not count them as part of a message.
    while (::send(peer.SockFd(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
}

enum class End { Wake, Deadline };
const End kEnds[] = {End::Wake, End::Deadline};

// Arms `wait` for `end` after about 150 ms; the returned thread (for Wake) must be joined.
std::thread ArmToEnd(CancellableWait& wait, End end) {
    // A deadline needs no helper thread. The empty std::thread returned is not joinable, which is
    // why callers test joinable() before they join.
    if (end == End::Deadline) {
        wait.Arm(Clock::now() + milliseconds(150));
        return std::thread();
    }
    wait.Arm(CancellableWait::kNever);
    // The thread holds a reference to the wait, so it must be joined before the wait goes out of
    // scope; destroying a joinable std::thread would also end the process.
    return std::thread([&wait] {
        std::this_thread::sleep_for(milliseconds(150));
        wait.Wake();
    });
}

}  // namespace

TEST(SocketClientWait, SendThroughAWaitWritesTheSameBytesAndTraceLines) {
    FakeAgent agent;
    std::vector<std::string> lines[2];
    // Round 0 sends with Never() and round 1 with a wait whose 30 seconds are not used up. A new
    // client in each round makes both traces include connecting.
    for (int withWait = 0; withWait < 2; ++withWait) {
        TraceCapture cap(TraceLevel::Trace);
        SocketClient client(agent.SocketPath(), 2000);
        CancellableWait wait;
        wait.Arm(Clock::now() + std::chrono::seconds(30));
        const std::string message = "9\n[\"s\",1,x]";
        client.Send(message.data(), message.size(), withWait ? wait : CancellableWait::Never());
        lines[withWait] = Normalised(cap.Lines().All());
    }
    // Two messages of 11 bytes: "9\n" and the 9 bytes it announces.
    ASSERT_TRUE(agent.WaitForBytes(22));
    EXPECT_EQ(agent.ReceivedPerConnection(), std::vector<std::string>(2, "9\n[\"s\",1,x]"));
    EXPECT_EQ(lines[0], lines[1]);
    // Two empty lists would be equal as well; this shows that there was something to compare.
    EXPECT_GT(lines[0].size(), 10u);
}

TEST(SocketClientWait, ConnectCycleEndsOnWakeOrDeadline) {
    TempDir dir;
    for (End end : kEnds) {
        // With 60000 ms for connecting, only the wait can end the Send within the bound of one
        // second.
        SocketClient client(dir.File("nobody.sock"), 60000);
        SocketClientPeer peer(client);
        CancellableWait wait;
        std::thread waker = ArmToEnd(wait, end);
        const auto start = Clock::now();
        const int err = SendEnd(client, "message", wait);
        const long long ms = MsSince(start);
        if (waker.joinable()) waker.join();
        EXPECT_EQ(err, end == End::Wake ? ECANCELED : ETIMEDOUT);
        // The clock is read after the wait was armed, so slightly less than 150 ms may be
        // measured.
        EXPECT_GE(ms, 140);
        EXPECT_LT(ms, 1000) << "the back-off sleep must end with the wait";
        EXPECT_EQ(peer.SockFd(), -1);
    }
}

TEST(SocketClientWait, EndBeforeTheFirstByteKeepsTheConnection) {
    for (End end : kEnds) {
        FakeAgent agent;
        SocketClient client(agent.SocketPath(), 2000);
        SocketClientPeer peer(client);
        client.Send("first");
        ASSERT_TRUE(agent.WaitForBytes(5));
        agent.PauseReading(true);
        // With the buffer full and the agent paused, "second" cannot get a single byte out before
        // its wait ends.
        FillSendBuffer(peer);
        const int fd = peer.SockFd();

        CancellableWait wait;
        std::thread waker = ArmToEnd(wait, end);
        EXPECT_EQ(SendEnd(client, "second", wait), end == End::Wake ? ECANCELED : ETIMEDOUT);
        if (waker.joinable()) waker.join();
        EXPECT_EQ(peer.SockFd(), fd) << "nothing of the message went out: the stream is whole";

        agent.PauseReading(false);
        client.Send("third");
        ASSERT_TRUE(WaitFor([&] {
            const std::string got = agent.Received();
            // The junk comes ahead of "third", so only the last 5 bytes are compared. The size
            // test comes first because size() - 5 would wrap round on a shorter stream.
            return got.size() >= 5 && got.compare(got.size() - 5, 5, "third") == 0;
        }));
        EXPECT_EQ(agent.Accepted(), 1u);
        EXPECT_EQ(agent.Received().find("second"), std::string::npos);
    }
}

TEST(SocketClientWait, EndInsideAMessageClosesItsConnection) {
    for (End end : kEnds) {
        FakeAgent agent;
        agent.PauseReading(true);
        SocketClient client(agent.SocketPath(), 2000);
        SocketClientPeer peer(client);
        // More than the socket buffers take, so part of the message is written before the Send
        // blocks.
        const std::string big(8 * 1024 * 1024, 'x');
        CancellableWait wait;
        std::thread waker = ArmToEnd(wait, end);
        const auto start = Clock::now();
        EXPECT_EQ(SendEnd(client, big, wait), end == End::Wake ? ECANCELED : ETIMEDOUT);
        EXPECT_LT(MsSince(start), 1000);
        if (waker.joinable()) waker.join();
        EXPECT_EQ(peer.SockFd(), -1) << "a cut message must not be followed on its connection";

        agent.PauseReading(false);
        client.Send("next");
        ASSERT_TRUE(agent.WaitForAccepted(2));
        ASSERT_TRUE(WaitFor([&] {
            const auto perConnection = agent.ReceivedPerConnection();
            return perConnection.size() == 2 && perConnection[1] == "next";
        }));
        const std::string cut = agent.ReceivedPerConnection()[0];
        // More than nothing and less than the 8388608 bytes sent: the wait did end inside the
        // message, and the rest was not sent later.
        EXPECT_GT(cut.size(), 0u);
        EXPECT_LT(cut.size(), big.size());
    }
}

TEST(SocketClientWait, DeadlineEndsTheWaitForTheSendLock) {
    FakeAgent agent;
    agent.PauseReading(true);
    SocketClient client(agent.SocketPath(), 2000);
    const std::string big(8 * 1024 * 1024, 'x');
    // A sender without a wait holds the send lock while the agent does not read.
    std::thread holder([&] { client.Send(big.data(), big.size()); });
    ASSERT_TRUE(agent.WaitForAccepted(1));
    // An accepted connection only shows that the holder has connected; the pause lets it fill the
    // buffer and block with the lock held.
    std::this_thread::sleep_for(milliseconds(50));

    CancellableWait wait;
    wait.Arm(Clock::now() + milliseconds(150));
    const auto start = Clock::now();
    EXPECT_EQ(SendEnd(client, "small", wait), ETIMEDOUT);
    const long long ms = MsSince(start);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 1000);

    // Reading must resume before the join, as the holder has no wait that could end its Send.
    agent.PauseReading(false);
    holder.join();
    ASSERT_TRUE(agent.WaitForBytes(big.size()));
    EXPECT_EQ(agent.Accepted(), 1u);
    // Exact equality also shows that no byte of "small" was written.
    EXPECT_EQ(agent.Received(), big);
}

// Another sender's connect cycle holds the connect lock for up to its retry timeout; a send with
// a wait neither waits that out for the lock nor, once ended, for closing nothing.
TEST(SocketClientWait, EndsWhileAnotherSenderRunsItsConnectCycle) {
    TempDir dir;
    SocketClient client(dir.File("nobody.sock"), 60000);
    std::thread cycling([&] {
        try {
            client.Send("plain");
        } catch (const std::exception&) {
            // ends when the client is stopped below
        }
    });
    // Gives the plain sender time to enter its connect cycle, which then runs on through both
    // rounds.
    std::this_thread::sleep_for(milliseconds(100));
    for (End end : kEnds) {
        CancellableWait wait;
        std::thread waker = ArmToEnd(wait, end);
        const auto start = Clock::now();
        EXPECT_EQ(SendEnd(client, "message", wait), end == End::Wake ? ECANCELED : ETIMEDOUT);
        EXPECT_LT(MsSince(start), 1000);
        if (waker.joinable()) waker.join();
    }
    // Must come before the join: the plain sender has no wait and would otherwise go on trying for
    // up to 60 seconds.
    client.Stop();
    cycling.join();
}

// Messages back to back in one buffer: `written` counts those that went out whole, whether the
// write ends between two of them or inside one (which closes the connection), and a write that
// ends nowhere sends the buffer byte for byte.
TEST(SocketClientWait, SendAllCountsTheMessagesThatWentOutWhole) {
    std::string data;
    std::vector<size_t> ends;
    for (size_t i = 0; data.size() < 8 * 1024 * 1024; ++i) {
        data.append(1000 + (i * 7919) % 4000, static_cast<char>('a' + i % 26));
        ends.push_back(data.size());
    }
    for (End end : kEnds) {
        FakeAgent agent;
        agent.PauseReading(true);
        SocketClient client(agent.SocketPath(), 2000);
        CancellableWait wait;
        std::thread waker = ArmToEnd(wait, end);
        size_t written = ends.size();
        EXPECT_THROW(client.SendAll(data.data(), ends.data(), ends.size(), 0, wait, written),
                     WaitEndedException);
        if (waker.joinable()) waker.join();
        ASSERT_LT(written, ends.size());

        agent.PauseReading(false);
        client.Send("next");
        // A cut connection is read to its end (and closed by the agent) only after "next" came
        // on the new one, maybe.
        ASSERT_TRUE(WaitFor([&] {
            const std::string got = agent.Received();
            return got.size() >= 4 && got.compare(got.size() - 4, 4, "next") == 0 &&
                   agent.OpenConnections() == 1;
        }));
        const auto perConnection = agent.ReceivedPerConnection();
        std::string cut = perConnection[0];
        if (perConnection.size() == 1) {
            cut.resize(cut.size() - 4);
        }
        const size_t whole = written == 0 ? 0 : ends[written - 1];
        EXPECT_GE(cut.size(), whole);
        EXPECT_LT(cut.size(), ends[written]);
        EXPECT_EQ(cut, data.substr(0, cut.size()));
        EXPECT_EQ(perConnection.size(), cut.size() == whole ? 1u : 2u)
            << "a cut message must not be followed on its connection";
    }
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 2000);
    size_t written = 0;
    client.SendAll(data.data(), ends.data(), ends.size(), 0, CancellableWait::Never(), written);
    EXPECT_EQ(written, ends.size());
    ASSERT_TRUE(agent.WaitForBytes(data.size(), std::chrono::seconds(20)));
    EXPECT_TRUE(agent.Received() == data);
}
