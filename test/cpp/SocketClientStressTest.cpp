#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SocketClient.h"
#include "support/FakeAgent.h"
#include "support/RecordingTracer.h"
#include "support/SocketClientPeer.h"

using EndpointLog::SocketClient;
using EndpointLog::SocketException;
using EndpointLog::TraceLevel;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::SocketClientPeer;
using EndpointLog::testing::TraceCapture;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSentinel = "unrelated-sentinel";

// An unrelated socket pair, as a host would open while the client works. A pair is what a stray
// send could write into (a pipe or a file refuses send), and each end holds the sentinel sent by
// the other, which a stray read would consume.
class UnrelatedPair {
  public:
    UnrelatedPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, m_fds) != 0) {
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            m_ok = m_ok && ::send(m_fds[1 - i], kSentinel.data(), kSentinel.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(kSentinel.size());
        }
    }
    ~UnrelatedPair() {
        for (int fd : m_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    UnrelatedPair(const UnrelatedPair&) = delete;
    UnrelatedPair& operator=(const UnrelatedPair&) = delete;

    bool Opened() const { return m_fds[0] >= 0 && m_ok; }
    /// True when each end still holds exactly the sentinel: nothing was read from or written to it.
    bool Untouched() const {
        for (int fd : m_fds) {
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n != static_cast<ssize_t>(kSentinel.size()) ||
                std::string(buf, static_cast<size_t>(n)) != kSentinel) {
                return false;
            }
        }
        return true;
    }

  private:
    int m_fds[2] = {-1, -1};
    bool m_ok = true;
};

}  // namespace

// Senders and a reader use the connection while another thread keeps closing it and the test
// keeps opening unrelated descriptors, which take the lowest free numbers, including any number
// the client has just released. No byte may be read from or written to them.
TEST(SocketClientStress, ReleasedDescriptorIsNeverUsedByClient) {
    TraceCapture quiet(TraceLevel::Fatal);  // the poll lines would pile up in memory
    FakeAgent agent;
    SocketClient client(agent.SocketPath(), 2000);
    SocketClientPeer peer(client);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sends{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> closes{0};

    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&] {
            while (!done.load()) {
                try {
                    client.Send("a message of the stress test\n");
                    ++sends;
                } catch (const SocketException&) {
                }
            }
        });
    }
    workers.emplace_back([&] {
        char buf[511];
        while (!done.load()) {
            try {
                if (client.Read(buf, sizeof(buf), 20) > 0) {
                    ++reads;
                }
            } catch (const SocketException&) {
            }
        }
    });
    workers.emplace_back([&] {
        while (!done.load()) {
            agent.Write("1:0\n");
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    workers.emplace_back([&] {
        while (!done.load()) {
            peer.Close();
            ++closes;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    int pairs = 0;
    int touched = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(2000)) {
        UnrelatedPair pair;
        ASSERT_TRUE(pair.Opened());
        ++pairs;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        touched += pair.Untouched() ? 0 : 1;
    }
    done.store(true);
    client.Stop();  // wakes a reader that waits in poll without a time limit
    for (auto& worker : workers) {
        worker.join();
    }

    EXPECT_EQ(touched, 0) << "of " << pairs << " unrelated descriptor pairs";
    // The run really interleaved closes with traffic on many connections.
    EXPECT_GT(closes.load(), 100u);
    EXPECT_GT(agent.Accepted(), 50u);
    EXPECT_GT(sends.load(), 100u);
    EXPECT_GT(reads.load(), 10u);
}
