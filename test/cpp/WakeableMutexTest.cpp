#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "CancellableWait.h"
#include "WakeableMutex.h"
#include "support/Wait.h"

using EndpointLog::CancellableWait;
using EndpointLog::WaitEndedException;
using EndpointLog::WakeableMutex;
using EndpointLog::testing::MsSince;
using std::chrono::milliseconds;

namespace {

// Stepping the real clock needs CAP_SYS_TIME and disturbs the whole machine; this binary's own
// clock_gettime makes the wall clock read an hour ahead instead. A deadline taken from the
// shifted reading lies an hour ahead of the kernel's clock: what a real step back by an hour
// does to a wait on the wall clock.
std::atomic<bool> g_wallClockShifted{false};
constexpr time_t kShiftSeconds = 3600;

using ClockGettimeFn = int (*)(clockid_t, timespec*);

ClockGettimeFn RealClockGettime() {
    static const ClockGettimeFn real =
        reinterpret_cast<ClockGettimeFn>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

// The kernel's wall clock, past any interposition.
time_t KernelWallSeconds() {
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return now.tv_sec;
}

class WallClockShift {
  public:
    WallClockShift() { g_wallClockShifted.store(true); }
    ~WallClockShift() { g_wallClockShifted.store(false); }
    WallClockShift(const WallClockShift&) = delete;
    WallClockShift& operator=(const WallClockShift&) = delete;
};

// Whether the library's and the standard library's wall-clock reads see the shift in this build:
// a sanitizer runtime may take clock_gettime before this binary's definition does.
bool ShiftTakesEffect() {
    WallClockShift shift;
    const time_t seen = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return seen - KernelWallSeconds() > kShiftSeconds / 2;
}

const char* const kNoInterposition =
    "clock_gettime interposition has no effect in this build (a sanitizer runtime or static "
    "libc resolves it first): the wall clock cannot be shifted here";

// Holds a mutex on its own thread from construction until Release, or for at most holdFor.
template <typename Mutex>
class Holder {
  public:
    Holder(Mutex& mutex, milliseconds holdFor) {
        std::promise<void> locked;
        m_thread = std::thread([this, &mutex, &locked, holdFor] {
            std::unique_lock<Mutex> lock(mutex);
            locked.set_value();
            m_release.get_future().wait_for(holdFor);
        });
        locked.get_future().wait();
    }
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    void Release() {
        if (m_thread.joinable()) {
            m_release.set_value();
            m_thread.join();
        }
    }

  private:
    std::promise<void> m_release;
    std::thread m_thread;
};

struct StepRow {
    const char* name;
    milliseconds stepAfter;  // from the start of the wait
};

}  // namespace

// The binary's clock_gettime: the real one, with CLOCK_REALTIME an hour ahead while a test
// shifts it.
extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
    const ClockGettimeFn real = RealClockGettime();
    const int rc = real != nullptr ? real(clock, ts)
                                   : static_cast<int>(::syscall(SYS_clock_gettime, clock, ts));
    if (rc == 0 && clock == CLOCK_REALTIME && g_wallClockShifted.load()) {
        ts->tv_sec += kShiftSeconds;
    }
    return rc;
}

// A lock wait bounded by a 0.5 s deadline ends on time with ETIMEDOUT whether the wall clock
// jumps an hour before the wait or in the middle of it; the holder would keep it for 5 s.
TEST(WakeableMutex, LockDeadlineIgnoresAWallClockStep) {
    if (!ShiftTakesEffect()) {
        GTEST_SKIP() << kNoInterposition;
    }
    const StepRow rows[] = {{"step before the wait", milliseconds(0)},
                            {"step during the wait", milliseconds(150)}};
    for (const StepRow& row : rows) {
        SCOPED_TRACE(row.name);
        WakeableMutex mutex;
        Holder<WakeableMutex> holder(mutex, milliseconds(5000));
        CancellableWait wait;
        const auto start = CancellableWait::Clock::now();
        wait.Arm(start + milliseconds(500));
        std::thread stepper([&row] {
            std::this_thread::sleep_for(row.stepAfter);
            g_wallClockShifted.store(true);
        });
        int error = 0;
        try {
            mutex.Lock(wait);
            mutex.unlock();
        } catch (const WaitEndedException& e) {
            error = e.code().value();
        }
        const long long elapsedMS = MsSince(start);
        stepper.join();
        const bool shifted =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) -
                KernelWallSeconds() >
            kShiftSeconds / 2;
        g_wallClockShifted.store(false);
        holder.Release();
        EXPECT_TRUE(shifted) << "the wall clock was not shifted when the wait ended";
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_GE(elapsedMS, 500);
        EXPECT_LT(elapsedMS, 1000) << "the wait outlasted its 0.5 s deadline by far";
        std::printf("[  figure  ] WakeableMutex::Lock, %s: ended after %lld ms\n", row.name,
                    elapsedMS);
    }
}

// The control: a wait whose deadline comes from the shifted wall clock does not end when its
// 20 ms have passed, only when the holder lets go 3 s later. Shows that the shift above is real.
TEST(WakeableMutex, WallClockDeadlineControlWaitsForTheHolder) {
    if (!ShiftTakesEffect()) {
        GTEST_SKIP() << kNoInterposition;
    }
    std::timed_mutex mutex;
    Holder<std::timed_mutex> holder(mutex, milliseconds(5000));
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long long> returnedAfterMS{-1};
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        bool got = false;
        {
            WallClockShift shift;
            got = mutex.try_lock_until(std::chrono::system_clock::now() + milliseconds(20));
        }
        if (got) {
            mutex.unlock();
        }
        locked.store(got);
        returnedAfterMS.store(MsSince(start));
    });
    std::this_thread::sleep_for(milliseconds(1000));
    const long long afterOneSecond = returnedAfterMS.load();
    // The holder lets go at 3 s; the waiter cannot outlive that.
    std::this_thread::sleep_until(start + milliseconds(3000));
    holder.Release();
    waiter.join();
    EXPECT_EQ(afterOneSecond, -1) << "try_lock_until returned after " << afterOneSecond << " ms";
    EXPECT_TRUE(locked.load()) << "it returned without the lock";
    EXPECT_GE(returnedAfterMS.load(), 2900) << "it returned before the holder let go";
    std::printf("[  figure  ] std::timed_mutex::try_lock_until(now + 20 ms), shifted: %lld ms\n",
                returnedAfterMS.load());
}
