#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketClientTestNames.h"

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

// What the workers share; owned jointly so that a worker stuck on a descriptor it no longer
// owns (the fault this test looks for) does not outlive the objects it uses.
struct StressState {
    FakeAgent agent;
    SocketClient client{agent.SocketPath(), 2000};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sends{0};
    std::atomic<uint64_t> readCalls{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> closes{0};
};

void SendLoop(std::shared_ptr<StressState> s) {
    while (!s->done.load()) {
        try {
            s->client.Send("a message of the stress test\n");
            ++s->sends;
        } catch (const SocketException&) {
        }
    }
}

void ReadLoop(std::shared_ptr<StressState> s) {
    char buf[511];
    while (!s->done.load()) {
        ++s->readCalls;
        try {
            if (s->client.Read(buf, sizeof(buf), 20) > 0) {
                ++s->reads;
            }
        } catch (const SocketException&) {
        }
    }
}

void AckLoop(std::shared_ptr<StressState> s) {
    while (!s->done.load()) {
        s->agent.Write("1:0\n");
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

void CloseLoop(std::shared_ptr<StressState> s) {
    SocketClientPeer peer(s->client);
    while (!s->done.load()) {
        peer.Close();
        ++s->closes;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// Senders and a reader use the connection while another thread keeps closing it and the test
// keeps opening unrelated descriptors, which take the lowest free numbers, including any number
// the client has just released. No byte may be read from or written to them, and Stop must end
// every worker (a worker polling a descriptor it no longer owns would never wake).
TEST(SocketClientStress, ReleasedDescriptorIsNeverUsedByClient) {
    TraceCapture quiet(TraceLevel::Fatal);  // the poll lines would pile up in memory
    auto state = std::make_shared<StressState>();
    std::vector<std::future<void>> done;
    std::vector<std::thread> workers;
    for (auto loop : {SendLoop, SendLoop, ReadLoop, AckLoop, CloseLoop}) {
        std::packaged_task<void()> task([loop, state] { loop(state); });
        done.push_back(task.get_future());
        workers.emplace_back(std::move(task));
    }

    int pairs = 0;
    int touched = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(2000)) {
        UnrelatedPair pair;
        if (!pair.Opened()) {
            ADD_FAILURE() << "socketpair() failed";
            break;
        }
        ++pairs;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        touched += pair.Untouched() ? 0 : 1;
    }
    state->done.store(true);
    state->client.Stop();  // wakes a reader that waits in poll without a time limit
    int stuck = 0;
    for (auto& finished : done) {
        stuck += finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? 0 : 1;
    }
    for (auto& worker : workers) {
        // A stuck worker keeps the shared state alive; it fails the test instead of hanging it.
        stuck == 0 ? worker.join() : worker.detach();
    }

    std::cout << "figures: pairs=" << pairs << " closes=" << state->closes.load()
              << " connections=" << state->agent.Accepted() << " sends=" << state->sends.load()
              << " readCalls=" << state->readCalls.load() << " reads=" << state->reads.load()
              << std::endl;
    EXPECT_EQ(touched, 0) << "of " << pairs << " unrelated descriptor pairs";
    EXPECT_EQ(stuck, 0) << "workers did not end after Stop";
    // The run really interleaved closes with traffic on many connections.
    // Floors that only show the run did real work: sanitizers on a loaded machine are slow.
    EXPECT_GT(state->closes.load(), 20u);
    EXPECT_GT(state->agent.Accepted(), 10u);
    EXPECT_GT(state->sends.load(), 100u);
    // Reads that return bytes are printed but not floored: with a close every millisecond, few
    // acks land on the connection being read, and on a loaded machine none may.
    EXPECT_GT(state->readCalls.load(), 20u);
}
