#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "CancellableWait.h"
#include "support/Wait.h"

using EndpointLog::CancellableWait;
using EndpointLog::WaitEndedException;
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
    std::timed_mutex held;
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::timed_mutex> lock(held);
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
        {"Lock",
         [&](CancellableWait& w) {
             std::unique_lock<std::timed_mutex> lock(held, std::defer_lock);
             w.Lock(lock);
         }},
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

    std::timed_mutex mutex;
    std::promise<void> held;
    std::thread releaser([&] {
        std::lock_guard<std::timed_mutex> other(mutex);
        held.set_value();
        std::this_thread::sleep_for(milliseconds(60));
    });
    held.get_future().wait();
    std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
    EXPECT_EQ(EndOf([&] { wait.Lock(lock); }), 0);
    EXPECT_TRUE(lock.owns_lock());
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
