/*
 * Exercises the socket client's sending, reading, stopping and reconnecting against a fake agent
 * over Unix and TCP sockets. Send opens the connection when there is none and Read waits for one;
 * a failure closes the connection it happened on, and the next Send connects anew. Stop ends both
 * for good and must wake calls blocked in another thread. The tests follow the client from outside
 * through the bytes and connections the agent sees and from inside through trace lines, which also
 * tell them when a background call has reached the point to disturb. A peer object reaches the
 * client's internals for the descriptor races.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketClientTestNames.h"

namespace {

// A search from position 0 backwards can match just at the start. The error texts go on after the
// compared head, and that rest is left unchecked.
bool StartsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// Returns the exception's text, or a marker that no expected text begins with. Other exception
// types pass through and fail the test. Since the result is a string, it can also be handed out of
// a background thread.
template <typename F>
std::string SocketErrorOf(F&& call) {
    try {
        call();
    } catch (const SocketException& e) {
        return e.what();
    }
    return "(no SocketException)";
}

// Same as above for argument errors, kept apart so that a test also proves which of the two
// exception types was thrown.
template <typename F>
std::string ArgumentErrorOf(F&& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no std::invalid_argument)";
}

// One agent and one client on it, over either transport.
struct Endpoint {
    explicit Endpoint(FakeAgent::Transport transport)
        : agent(std::make_unique<FakeAgent>(transport)),
          client(transport == FakeAgent::Transport::Unix
                     ? std::make_shared<SocketClient>(agent->SocketPath(), 2000)
                     : std::make_shared<SocketClient>(agent->Port(), 2000)) {}
    // The agent is declared first because members are initialised in this order and the client
    // needs its path or port. Destruction runs the other way, so the client goes before its agent.
    std::unique_ptr<FakeAgent> agent;
    std::shared_ptr<SocketClient> client;
};

const FakeAgent::Transport kTransports[] = {FakeAgent::Transport::Unix, FakeAgent::Transport::Tcp};

// Blocks of one repeated byte each; returns the blocks in order of arrival, or empty when the
// stream holds a block of the wrong length (that is, two messages interleaved).
std::vector<char> SplitIntoBlocks(const std::string& stream, size_t blockSize) {
    std::vector<char> blocks;
    for (size_t at = 0; at < stream.size(); at += blockSize) {
        const char fill = stream[at];
        // With a block size of 3, "AAABBB" gives A and B, while "AABABB" has a foreign byte at 2
        // and gives nothing. The first condition catches a short tail. In the last block the
        // search finds nothing and returns npos, which is larger than any block end.
        if (stream.size() - at < blockSize || stream.find_first_not_of(fill, at) < at + blockSize) {
            return {};
        }
        blocks.push_back(fill);
    }
    return blocks;
}

}  // namespace

TEST(SocketClientSend, MessagesArriveByteForByteWithoutTerminatingZero) {
    for (auto transport : kTransports) {
        Endpoint ep(transport);
        ep.client->Send("0123456789");
        // The length is given because the text holds a zero byte, which must arrive like any
        // other.
        const std::string withZero("ab\0cd", 5);
        ep.client->Send(withZero.data(), withZero.size());
        ASSERT_TRUE(ep.agent->WaitForBytes(15));
        // Waiting for 15 bytes returns as soon as they are there; the pause lets a stray
        // sixteenth, such as a terminating zero, arrive and be seen.
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(ep.agent->Received(), "0123456789" + withZero);
        // Both messages went over one connection: the second Send reuses what the first opened.
        EXPECT_EQ(ep.agent->Accepted(), 1u);
    }
}

TEST(SocketClientSend, EmptyOrNullInputConnectsNothing) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 1000);
    SocketClientPeer peer(client);
    TraceCapture cap(TraceLevel::Trace);
    // An empty text and a null pointer with length 0 are nothing to do. A null C string, or null
    // with a length of 3, is a caller's error and throws.
    client.Send("");
    EXPECT_NO_THROW(client.Send(nullptr, 0));
    // The cast selects the overload that takes a C string.
    EXPECT_EQ(ArgumentErrorOf([&] { client.Send(static_cast<const char*>(nullptr)); }),
              "SocketClient::Send(): unexpected NULL for input data");
    EXPECT_EQ(ArgumentErrorOf([&] { client.Send(nullptr, 3); }),
              "SocketClient::Send(): unexpected NULL for input data");
    EXPECT_EQ(peer.ConnectCount(), 0u);
    // Anything beyond entering and leaving would mean that Send had begun to work on the empty
    // input.
    for (const auto& line : cap.Lines().All()) {
        EXPECT_TRUE(line.find("Entering Send") != std::string::npos ||
                    line.find("Leaving Send") != std::string::npos)
            << line;
    }
    // Leaves the agent time to notice a connection before its count is taken as zero.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(agent.Accepted(), 0u);
}

TEST(SocketClientSend, StoppedClientRefusesAndStaysClosed) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 1000);
    SocketClientPeer peer(client);
    client.Send("first");
    ASSERT_TRUE(agent.WaitForBytes(5));
    client.Stop();
    // Times the refusal, which must come at once and not after an attempt to connect.
    const auto start = Clock::now();
    const std::string error = SocketErrorOf([&] { client.Send("second"); });
    EXPECT_TRUE(StartsWith(error, "SocketClient Send(): invalid sockfd -1: ")) << error;
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(peer.SockFd(), -1);
    // Still the one connection from before Stop: the refused Send opened no other.
    EXPECT_EQ(agent.Accepted(), 1u);
    EXPECT_TRUE(agent.WaitForOpen(0));
    EXPECT_EQ(agent.Received(), "first");
}

TEST(SocketClientSend, InternalStepsCheckDescriptorBeforeArguments) {
    TempDir dir;
    SocketClient client(dir.File("none.sock"), 1000);
    SocketClientPeer peer(client);
    // Both the descriptor and the pointer are wrong here, and the descriptor's error wins.
    const std::string error = SocketErrorOf([&] { peer.SendData(nullptr, 4); });
    EXPECT_TRUE(StartsWith(error, "SocketClient SendData(): invalid sockfd -1: ")) << error;

    TraceCapture cap(TraceLevel::Trace);
    // PollSocket goes the other way round: a mode of 0 is reported although the descriptor is -1
    // as well. With a usable mode, the descriptor's error follows.
    EXPECT_EQ(ArgumentErrorOf([&] { peer.PollSocket(0); }), "PollSocket(): pollMode cannot be 0.");
    EXPECT_EQ(cap.Lines().All().size(), 2u);  // Entering and Leaving PollSocket
    const std::string pollError = SocketErrorOf([&] { peer.PollSocket(POLLIN); });
    EXPECT_TRUE(StartsWith(pollError, "PollSocket(): invalid sockfd=-1: ")) << pollError;
    EXPECT_FALSE(cap.Lines().Contains("PollSocket() finished"));
}

TEST(SocketClientSend, LargeMessagesFromConcurrentSendersNeverInterleave) {
    FakeAgent agent;
    // A slow reader keeps the socket's buffer full, so each message leaves in several pieces, with
    // gaps into which the other sender could write if a message were not protected as a whole.
    agent.SetReadPace(32 * 1024, milliseconds(1));
    SocketClient client(agent.SocketPath(), 2000);
    constexpr size_t kMessage = 3 * 1024 * 1024;  // well above a Unix socket's send buffer
    constexpr int kPerSender = 2;
    const std::string a(kMessage, 'A');
    const std::string b(kMessage, 'B');
    TraceCapture cap(TraceLevel::Trace);
    // Each sender uses one letter, so a mixed stream shows up as a block with two letters. The
    // texts are passed by std::cref below because std::async would otherwise copy the 3 MiB.
    auto sendAll = [&](const std::string& message) {
        for (int i = 0; i < kPerSender; ++i) {
            client.Send(message.data(), message.size());
        }
    };
    auto first = std::async(std::launch::async, sendAll, std::cref(a));
    auto second = std::async(std::launch::async, sendAll, std::cref(b));
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
    ASSERT_TRUE(agent.WaitForBytes(4 * kMessage, std::chrono::seconds(30)));
    const std::vector<char> blocks = SplitIntoBlocks(agent.Received(), kMessage);
    ASSERT_EQ(blocks.size(), 4u) << "messages interleaved or incomplete";
    // Two of the four blocks are A, so the other two are B. Their order is free, since either
    // sender may go first.
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 'A'), 2);
    EXPECT_EQ(agent.Accepted(), 1u);
    // Several send calls per message, each traced.
    EXPECT_GT(cap.Lines().Count(") nbytes="), 8u);
}

TEST(SocketClientSend, PeerCloseFailsWithoutSignalAndNextSendReconnects) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 2000);
    SocketClientPeer peer(client);
    client.Send("before");
    ASSERT_TRUE(agent.WaitForBytes(6));
    agent.CloseConnections();
    // SIGPIPE is not ignored in this process: a send without MSG_NOSIGNAL would end the test run.
    const std::string error = SocketErrorOf([&] { client.Send("lost"); });
    // The closed peer is noticed either by poll or by the send itself, depending on which comes
    // first; both are right.
    EXPECT_TRUE(StartsWith(error, "poll() returned hang-up. Socket was closed.") ||
                StartsWith(error, "socket send(): Broken pipe"))
        << error;
    // The failed Send has closed the descriptor, and that is what makes the next one connect
    // again.
    EXPECT_EQ(peer.SockFd(), -1);
    client.Send("after");
    ASSERT_TRUE(agent.WaitForBytes(11));
    // The failed text is not sent again on the new connection: the agent gets "before" and
    // "after", 11 bytes together.
    EXPECT_EQ(agent.ReceivedPerConnection(), (std::vector<std::string>{"before", "after"}));
}

TEST(SocketClientSend, TcpPeerCloseFailsWithinAFewSendsAndNextSendReconnects) {
    FakeAgent agent(FakeAgent::Transport::Tcp);
    SocketClient client(agent.Port(), 2000);
    SocketClientPeer peer(client);
    client.Send("before");
    ASSERT_TRUE(agent.WaitForBytes(6));
    agent.CloseConnections();
    // TCP may accept a first write before the peer's reset arrives.
    std::string error;
    // Tries up to 50 times with 10 ms between, about half a second, and stops at the first error.
    // A send that is accepted leaves the error empty and the loop goes on.
    for (int i = 0; i < 50 && error.empty(); ++i) {
        try {
            client.Send("lost");
        } catch (const SocketException& e) {
            error = e.what();
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(peer.SockFd(), -1);
    client.Send("after");
    ASSERT_TRUE(agent.WaitForAccepted(2));
    ASSERT_TRUE(agent.WaitForBytes(11));
    // The new connection must begin with the new message, with nothing carried over from the
    // failed ones.
    EXPECT_EQ(agent.ReceivedPerConnection().back(), "after");
}

TEST(SocketClientSend, StopEndsASendBlockedInPoll) {
    FakeAgent agent;
    // Nobody reads, so 8 MiB cannot fit into the buffers and the sender has to wait for room.
    agent.PauseReading(true);
    SocketClient client(agent.SocketPath(), 2000);
    TraceCapture cap(TraceLevel::Trace);
    const std::string big(8 * 1024 * 1024, 'x');
    auto sending = std::async(std::launch::async, [&] {
        return SocketErrorOf([&] { client.Send(big.data(), big.size()); });
    });
    // The first traced send call shows that the connection is up and data is flowing; stopping
    // earlier would test a refused Send instead.
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains(") nbytes="); }));
    std::this_thread::sleep_for(milliseconds(100));  // the send buffer is full: it polls now
    // Without this check a Send that had already failed on its own would look as if Stop had ended
    // it.
    ASSERT_EQ(sending.wait_for(milliseconds(0)), std::future_status::timeout);
    const auto stopAt = Clock::now();
    client.Stop();
    // Stop must wake the blocked poll from this thread. The bounded wait turns a missed wake-up
    // into a failed check here, before get() could block.
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_LT(MsSince(stopAt), 1000);
    const std::string error = sending.get();
    EXPECT_TRUE(StartsWith(error, "poll() returned hang-up. Socket was closed.")) << error;
}

TEST(SocketClientRead, ArgumentsAreCheckedFirstThenStopGivesMinusOne) {
    TempDir dir;
    SocketClient client(dir.File("none.sock"), 1000);
    char buf[16];
    client.Stop();
    // The client is already stopped, yet bad arguments still throw: they are checked before the
    // stop state.
    EXPECT_EQ(ArgumentErrorOf([&] { client.Read(nullptr, 16, 100); }),
              "SocketClient::Read(): NULL pointer for buffer");
    EXPECT_EQ(ArgumentErrorOf([&] { client.Read(buf, 0, 100); }),
              "SocketClient::Read(): read count cannot be 0.");
    TraceCapture cap(TraceLevel::Trace);
    const auto start = Clock::now();
    // The read may wait a minute, so returning within half a second shows that Stop was noticed
    // before any waiting. The result is -1 and no exception.
    EXPECT_EQ(client.Read(buf, sizeof(buf), 60000), -1);
    EXPECT_LT(MsSince(start), 500);
    EXPECT_TRUE(cap.Lines().Contains("SocketClient is already stopped."));
}

TEST(SocketClientRead, NobodyConnectsThrowsAfterTimeout) {
    TempDir dir;
    SocketClient client(dir.File("none.sock"), 1000);
    char buf[16];
    const auto start = Clock::now();
    // Without a connection, Read waits for one up to its timeout and then throws, unlike after
    // Stop, where it returns -1.
    const std::string error = SocketErrorOf([&] { client.Read(buf, sizeof(buf), 200); });
    EXPECT_TRUE(StartsWith(error, "WaitForSocketToBeReady: socket fd is invalid: ")) << error;
    // Ten milliseconds of slack below the 200 allow for rounding between the clocks.
    EXPECT_GE(MsSince(start), 190);
    EXPECT_LT(MsSince(start), 2000);
}

TEST(SocketClientRead, ReadsWhatTheAgentWritesWithoutAddingAZero) {
    for (auto transport : kTransports) {
        Endpoint ep(transport);
        ep.client->Send("msg");
        ASSERT_TRUE(ep.agent->WaitForAccepted(1));
        ASSERT_TRUE(ep.agent->Write("17:0\n"));
        char buf[64];
        // A known filler shows which bytes Read has touched.
        std::fill(std::begin(buf), std::end(buf), '#');
        std::string got;
        // A stream may hand over the five bytes in several parts, so reading goes on until all are
        // there.
        while (got.size() < 5) {
            const ssize_t n = ep.client->Read(buf, sizeof(buf), 2000);
            // Must hold before the cast below, which would turn -1 into a huge length.
            ASSERT_GE(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, "17:0\n");
        // At most five bytes were written from the start of the buffer in any one read, so
        // position 5 still holds the filler unless a zero was added.
        EXPECT_EQ(buf[5], '#');
    }
}

TEST(SocketClientRead, AgentCloseClosesClientAndNextSendReconnects) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 2000);
    SocketClientPeer peer(client);
    client.Send("one");
    ASSERT_TRUE(agent.WaitForBytes(3));
    agent.CloseConnections();
    char buf[16];
    // The close may arrive as an end of stream, a read of 0, or as a hang-up that throws. Either
    // way the descriptor must be gone afterwards.
    try {
        EXPECT_EQ(client.Read(buf, sizeof(buf), 2000), 0);
    } catch (const SocketException& e) {
        EXPECT_TRUE(StartsWith(e.what(), "poll() returned hang-up. Socket was closed."))
            << e.what();
    }
    EXPECT_EQ(peer.SockFd(), -1);
    client.Send("two");
    ASSERT_TRUE(agent.WaitForBytes(6));
    EXPECT_EQ(agent.ReceivedPerConnection(), (std::vector<std::string>{"one", "two"}));
}

TEST(SocketClientRead, StopEndsAReadBlockedInPollOrWaitingForAConnection) {
    for (bool connected : {true, false}) {
        FakeAgent agent;
        SocketClient client(agent.SocketPath(), 2000);
        TraceCapture cap(TraceLevel::Trace);
        if (connected) {
            client.Send("x");
            // Send may have traced the same lines; left in place, they could end the wait below
            // before Read has begun to poll.
            cap.Lines().Clear();
        }
        // The agent is listening in both cases, but without a Send there is no connection: Read
        // waits for one to appear and does not make it itself.
        const char* waitingIn = connected ? "start poll() ..." : "Entering WaitForSocketToBeReady";
        char buf[16];
        // Numbers and error texts come back as one string, so both outcomes can be compared after
        // the thread has ended.
        auto reading = std::async(std::launch::async, [&]() -> std::string {
            try {
                return std::to_string(client.Read(buf, sizeof(buf), 60000));
            } catch (const SocketException& e) {
                return e.what();
            }
        });
        ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains(waitingIn); }));
        std::this_thread::sleep_for(milliseconds(50));
        const auto stopAt = Clock::now();
        client.Stop();
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        EXPECT_LT(MsSince(stopAt), 1000);
        const std::string result = reading.get();
        if (connected) {
            // The shut-down socket reads as closed: what came with a hang-up is read first.
            EXPECT_EQ(result, "0");
        } else {
            EXPECT_EQ(result, "-1");
        }
        // Whatever the blocked call returned, a Read begun after Stop gives -1 at once.
        EXPECT_EQ(client.Read(buf, sizeof(buf), 60000), -1);
    }
}

TEST(SocketClientFailure, LateFailureClosesOnlyTheConnectionItUsed) {
    FakeAgent agent;
    agent.PauseReading(true);
    SocketClient client(agent.SocketPath(), 2000);
    SocketClientPeer peer(client);
    TraceCapture cap(TraceLevel::Trace);
    const std::string big(8 * 1024 * 1024, 'x');
    // The sender fills connection A and blocks polling it.
    auto sending = std::async(std::launch::async, [&] {
        return SocketErrorOf([&] { client.Send(big.data(), big.size()); });
    });
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains(") nbytes="); }));
    int fdB = -1;
    {
        // A is closed and B connected while the sender's failure handler runs: it must see
        // that A is gone (before or after waiting for this mutex) and leave B open.
        std::lock_guard<EndpointLog::WakeableMutex> lock(peer.FdMutex());
        // Closing and reconnecting happen under one hold of the mutex, so the failed sender cannot
        // take its turn between them and sees either A or B, never the gap.
        peer.CloseLocked();
        agent.PauseReading(false);
        peer.SetupSocketConnect();
        fdB = peer.SockFd();
        ASSERT_NE(fdB, -1);
    }
    // Collected after the lock is released: the sender's failure handler may be waiting for that
    // mutex, and waiting for the sender while holding it would be a deadlock.
    const std::string error = sending.get();
    EXPECT_TRUE(StartsWith(error, "poll() returned hang-up. Socket was closed.")) << error;
    // B may have been given the number A had, so a handler that went by the number alone could
    // close the wrong connection.
    EXPECT_EQ(peer.SockFd(), fdB);
    // Asserted first because the index 1 below exists only once the second connection has been
    // accepted.
    ASSERT_TRUE(agent.WaitForAccepted(2));
    client.Send("still on B");
    // The agent may still be reading what A had buffered.
    EXPECT_TRUE(WaitFor([&] { return agent.ReceivedPerConnection()[1] == "still on B"; }));
    EXPECT_EQ(agent.Accepted(), 2u);

    // A handler holding an old connection leaves B alone; Stop closes whatever is open.
    SocketClientPeer::Handle b = peer.Current();
    // Closes B through the client, so the handle taken above is now out of date. The next Send
    // opens C.
    peer.Close();
    client.Send("on C");
    ASSERT_TRUE(agent.WaitForAccepted(3));
    // Closing by the old handle must do nothing, as C is the current connection by now.
    peer.Close(b);
    EXPECT_NE(peer.SockFd(), -1);
    client.Stop();
    EXPECT_EQ(peer.SockFd(), -1);
    // The agent sees all three connections closed, so neither A nor B was left open behind C.
    EXPECT_TRUE(agent.WaitForOpen(0));
}

TEST(SocketClientFailure, LateReadFailureClosesOnlyTheConnectionItPolled) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 2000);
    SocketClientPeer peer(client);
    client.Send("a");
    ASSERT_TRUE(agent.WaitForAccepted(1));
    TraceCapture cap(TraceLevel::Trace);
    char buf[16];
    // A Read that returns normally gives the marker text, which tells an end of stream from an
    // exception.
    auto reading = std::async(std::launch::async, [&] {
        return SocketErrorOf([&] { client.Read(buf, sizeof(buf), 60000); });
    });
    ASSERT_TRUE(WaitFor([&] { return cap.Lines().Contains("start poll() ..."); }));
    int fdB = -1;
    {
        // The reader wakes with a hang-up on A; its handler must leave B, opened meanwhile.
        std::lock_guard<EndpointLog::WakeableMutex> lock(peer.FdMutex());
        peer.CloseLocked();
        peer.SetupSocketConnect();
        fdB = peer.SockFd();
        ASSERT_NE(fdB, -1);
    }
    // The hang-up on A reads as A's end (a read of 0, no exception); its close leaves B alone.
    const std::string error = reading.get();
    // This differs from the blocked sender above, which reports the same event as an exception.
    EXPECT_EQ(error, "(no SocketException)");
    EXPECT_EQ(peer.SockFd(), fdB);
    ASSERT_TRUE(agent.WaitForAccepted(2));
    // Exactly one open connection remains: A has really been closed and B has not.
    EXPECT_TRUE(agent.WaitForOpen(1));
    // An unchanged number does not prove a working connection, so data is sent through B as well.
    ASSERT_TRUE(agent.Write("5:0\n"));
    EXPECT_GT(client.Read(buf, sizeof(buf), 2000), 0);
}

TEST(SocketClientConnect, NoDescriptorLeaksOverManyConnectionsAndFailures) {
    const int fdsBefore = CountOpenFds();
    {
        // The block destroys client and agent before the second count, so their own descriptors
        // are not taken for leaks.
        FakeAgent agent;
        SocketClient client(agent.SocketPath(), 2000);
        for (int i = 0; i < 20; ++i) {
            client.Send("m");
            // Each round adds one byte and the failed message adds none, so round i waits for i +
            // 1.
            ASSERT_TRUE(agent.WaitForBytes(static_cast<size_t>(i + 1)));
            agent.CloseConnections();
            // Each failure must release its descriptor; otherwise the count at the end would be up
            // to 20 too high.
            EXPECT_THROW(client.Send("lost"), SocketException);
        }
    }
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST(SocketClientRead, ConnectionIdTellsThatTheStreamRestarted) {
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 2000);
    char buf[64];
    // Read fills these with the number of the connection the bytes came from. They start at 0,
    // which is not a valid number, so an unset value would be noticed.
    uint64_t first = 0;
    uint64_t again = 0;
    uint64_t second = 0;
    client.Send("1\na");
    ASSERT_TRUE(agent.WaitForBytes(3));
    ASSERT_TRUE(agent.Write("x\n"));
    ASSERT_EQ(client.Read(buf, sizeof(buf), 1000, first), 2);
    ASSERT_TRUE(agent.Write("y\n"));
    // The same connection gives the same number on a later read, so a caller may join the two
    // pieces of the stream.
    ASSERT_EQ(client.Read(buf, sizeof(buf), 1000, again), 2);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, again);

    agent.CloseConnections();
    uint64_t ignored = 0;
    // The closed connection shows up as a hang-up or an end of stream, then the next Send
    // connects anew.
    try {
        client.Read(buf, sizeof(buf), 1000, ignored);
    } catch (const SocketException&) {
    }
    client.Send("1\nb");
    // Three bytes from each of the two connections. Waiting for them makes sure that the agent
    // answers on the new one.
    ASSERT_TRUE(agent.WaitForBytes(6));
    ASSERT_TRUE(agent.Write("z\n"));
    ASSERT_EQ(client.Read(buf, sizeof(buf), 1000, second), 2);
    // A new number tells the caller that a line begun on the old connection will not be continued
    // by these bytes.
    EXPECT_NE(second, first);
}
