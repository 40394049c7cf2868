#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "CancellableWait.h"
#include "WakeableMutex.h"
#include "support/Wait.h"

using EndpointLog::CancellableWait;
using EndpointLog::WaitEndedException;
using EndpointLog::WaitHost;
using EndpointLog::WakeableMutex;
using EndpointLog::testing::MsSince;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A connected pair whose first end never becomes readable unless the test writes to the second.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

// The error number of the WaitEndedException that call throws, or 0 when it returns.
int EndOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const WaitEndedException& e) {
        return e.code().value();
    }
    return 0;
}

}  // namespace

// Every kind of wait ends the same three ways: a wake-up that came before it, one that comes
// while it waits, and the deadline. Each kind would otherwise wait for a minute.
TEST(CancellableWait, EveryWaitEndsOnWakeAndDeadline) {
    SocketPair pair;
    // Held by another thread for the whole test.
    WakeableMutex held;
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<WakeableMutex> lock(held);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();

    struct Kind {
        const char* name;
        std::function<void(CancellableWait&)> wait;
    };
    const Kind kinds[] = {
        {"Sleep", [](CancellableWait& w) { w.Sleep(60000); }},
        {"Poll",
         [&](CancellableWait& w) {
             pollfd entry{pair.fds[0], POLLIN, 0};
             w.Poll(entry);
         }},
        {"Lock", [&](CancellableWait& w) { held.Lock(w); }},
    };
    enum class End { WokenBefore, WokenDuring, Deadline };
    for (const Kind& kind : kinds) {
        for (End end : {End::WokenBefore, End::WokenDuring, End::Deadline}) {
            SCOPED_TRACE(std::string(kind.name) + " end " + std::to_string(static_cast<int>(end)));
            CancellableWait wait;
            const auto start = Clock::now();
            wait.Arm(end == End::Deadline ? start + milliseconds(150) : CancellableWait::kNever);
            if (end == End::WokenBefore) {
                wait.Wake();
            }
            std::thread waker;
            if (end == End::WokenDuring) {
                waker = std::thread([&wait] {
                    std::this_thread::sleep_for(milliseconds(100));
                    wait.Wake();
                });
            }
            const int err = EndOf([&] { kind.wait(wait); });
            const long long ms = MsSince(start);
            if (waker.joinable()) {
                waker.join();
            }
            switch (end) {
                case End::WokenBefore:
                    EXPECT_EQ(err, ECANCELED);
                    EXPECT_LT(ms, 1000);
                    break;
                case End::WokenDuring:
                    EXPECT_EQ(err, ECANCELED);
                    EXPECT_GE(ms, 90);
                    EXPECT_LT(ms, 1000);  // a wake-up reaches a lock wait within its 20 ms slice
                    break;
                case End::Deadline:
                    EXPECT_EQ(err, ETIMEDOUT);
                    EXPECT_GE(ms, 150);
                    EXPECT_LT(ms, 1500);
                    break;
            }
        }
    }
    release.set_value();
    holder.join();
}

TEST(CancellableWait, WaitsThatAreNotEndedReturnNormally) {
    CancellableWait wait;
    wait.Arm(Clock::now() + std::chrono::seconds(30));

    auto start = Clock::now();
    EXPECT_EQ(EndOf([&] { wait.Sleep(50); }), 0);
    EXPECT_GE(MsSince(start), 50);

    SocketPair pair;
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    pollfd entry{pair.fds[0], POLLIN, 0};
    int rc = -1;
    EXPECT_EQ(EndOf([&] { rc = wait.Poll(entry); }), 0);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(entry.revents & POLLIN, 0);

    WakeableMutex mutex;
    std::promise<void> held;
    std::thread releaser([&] {
        std::lock_guard<WakeableMutex> other(mutex);
        held.set_value();
        std::this_thread::sleep_for(milliseconds(60));
    });
    held.get_future().wait();
    EXPECT_EQ(EndOf([&] { mutex.Lock(wait); }), 0);
    EXPECT_FALSE(mutex.try_lock());  // ours now
    mutex.unlock();
    releaser.join();
}

TEST(CancellableWait, ArmForgetsTheWakeUpOfTheCallBefore) {
    CancellableWait wait;
    wait.Arm(CancellableWait::kNever);
    wait.Wake();
    EXPECT_TRUE(wait.Woken());
    EXPECT_EQ(EndOf([&] { wait.Check(); }), ECANCELED);

    wait.Arm(CancellableWait::kNever);
    EXPECT_FALSE(wait.Woken());
    EXPECT_EQ(EndOf([&] { wait.Sleep(20); }), 0);
    // The descriptor was drained too: a poll is not woken by the old wake-up.
    SocketPair pair;
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    pollfd entry{pair.fds[0], POLLIN, 0};
    EXPECT_EQ(EndOf([&] { wait.Poll(entry); }), 0);
}

TEST(CancellableWait, EndedWaitTextsNameTheCause) {
    CancellableWait wait;
    wait.Arm(Clock::now());
    try {
        wait.Check();
        FAIL() << "no exception";
    } catch (const WaitEndedException& e) {
        EXPECT_STREQ(e.what(), "wait deadline passed: Connection timed out");
    }
    wait.Arm(CancellableWait::kNever);
    wait.Wake();
    try {
        wait.Check();
        FAIL() << "no exception";
    } catch (const WaitEndedException& e) {
        EXPECT_STREQ(e.what(), "wait woken: Operation canceled");
    }
}

namespace {

// A host whose interrupts end the call only when told to, counting how often it was asked.
class ScriptedHost : public WaitHost {
  public:
    explicit ScriptedHost(bool ends) : m_ends(ends) {}
    bool InterruptPending() noexcept override { return m_pending.exchange(false); }
    bool InterruptsEndCall() noexcept override {
        ++runs;
        return m_ends;
    }
    void MarkPending() { m_pending = true; }
    std::atomic<int> runs{0};

  private:
    const bool m_ends;
    std::atomic<bool> m_pending{false};
};

}  // namespace

// A wake-up whose interrupts raise nothing lets every kind of wait go on to its own end; one
// that raises ends it at once. A pending interrupt that no wake-up announced is found within a
// slice. Rows: the kind of wait, whether the host ends the call, how it learns of the interrupt.
TEST(CancellableWait, HostDecidesWhetherAWakeUpEndsTheCall) {
    SocketPair pair;
    WakeableMutex mutex;
    struct Kind {
        const char* name;
        std::function<void(CancellableWait&)> wait;  // returns normally after ~200 ms
        std::function<void()> release;
    };
    const Kind kinds[] = {
        {"Sleep", [](CancellableWait& w) { w.Sleep(200); }, [] {}},
        {"Poll",
         [&](CancellableWait& w) {
             pollfd entry{pair.fds[0], POLLIN, 0};
             w.Poll(entry);
             char byte = 0;
             ASSERT_EQ(::read(pair.fds[0], &byte, 1), 1);
         },
         [&] { ASSERT_EQ(::write(pair.fds[1], "x", 1), 1); }},
        {"Lock",
         [&](CancellableWait& w) {
             mutex.Lock(w);
             mutex.unlock();
         },
         [&] { mutex.unlock(); }},
    };
    for (const Kind& kind : kinds) {
        for (const bool ends : {false, true}) {
            for (const bool announced : {true, false}) {
                SCOPED_TRACE(std::string(kind.name) + (ends ? " ends" : " goes on") +
                             (announced ? " woken" : " pending"));
                if (std::string(kind.name) == "Lock") {
                    mutex.lock();
                }
                CancellableWait wait;
                ScriptedHost host(ends);
                wait.Arm(Clock::now() + std::chrono::seconds(20), &host);
                const auto start = Clock::now();
                std::thread other([&] {
                    std::this_thread::sleep_for(milliseconds(50));
                    if (announced) {
                        wait.Wake();
                    } else {
                        host.MarkPending();
                    }
                    std::this_thread::sleep_for(milliseconds(150));
                    kind.release();
                });
                const int err = EndOf([&] { kind.wait(wait); });
                const long long ms = MsSince(start);
                other.join();
                EXPECT_EQ(host.runs.load(), 1);
                if (ends) {
                    EXPECT_EQ(err, ECANCELED);
                    EXPECT_LT(ms, 190);  // ended by the interrupt, not by the release
                    if (std::string(kind.name) == "Poll") {
                        char byte = 0;
                        ASSERT_EQ(::read(pair.fds[0], &byte, 1), 1);
                    }
                } else {
                    EXPECT_EQ(err, 0);
                    EXPECT_GE(ms, 190);
                }
            }
        }
    }
}

// Never() blocks plainly and is shared by any number of threads at once.
TEST(CancellableWait, NeverIsAPlainWait) {
    CancellableWait& never = CancellableWait::Never();
    EXPECT_EQ(never.SliceMS(), -1);
    EXPECT_EQ(EndOf([&] { never.Sleep(20); }), 0);
    SocketPair pair;
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    });
    pollfd entry{pair.fds[0], POLLIN, 0};
    EXPECT_EQ(never.Poll(entry), 1);
    writer.join();
}

namespace {

// A host whose interrupts raise nothing but take long enough that the next wake-up has come
// before they return: a signal every few milliseconds on a slow machine.
class RewakingHost : public WaitHost {
  public:
    explicit RewakingHost(CancellableWait& wait) : m_wait(wait) {}
    bool InterruptPending() noexcept override { return false; }
    bool InterruptsEndCall() noexcept override {
        ++runs;
        m_wait.Wake();
        return false;
    }
    std::atomic<int> runs{0};

  private:
    CancellableWait& m_wait;
};

}  // namespace

// Wake-ups that never stop coming must not starve the socket: once it is ready, the wait
// returns it, though a wake-up is waiting beside it each time.
TEST(CancellableWait, EndlessWakeUpsDoNotHideAReadySocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    const std::string block(4096, 'x');
    while (::send(fds[0], block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN) << "the socket's buffer is full";
    CancellableWait wait;
    RewakingHost host(wait);
    wait.Arm(Clock::now() + std::chrono::seconds(20), &host);
    std::thread reader([&] {
        std::this_thread::sleep_for(milliseconds(100));
        std::string sink(1 << 20, '\0');
        while (::recv(fds[1], sink.data(), sink.size(), 0) > 0) {
        }
    });
    wait.Wake();
    pollfd entry{fds[0], POLLOUT, 0};
    const auto started = Clock::now();
    int ready = 0;
    EXPECT_NO_THROW(ready = wait.Poll(entry)) << "the deadline passed: the ready socket was hidden";
    reader.join();
    EXPECT_GT(ready, 0);
    EXPECT_NE(entry.revents & POLLOUT, 0);
    EXPECT_GT(host.runs.load(), 0) << "the wake-ups reached the host meanwhile";
    EXPECT_LT(MsSince(started), 15000);
    ::close(fds[0]);
    ::close(fds[1]);
}
