#include "CancellableWait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace EndpointLog {

namespace {

// How often a lock wait looks for a wake-up: a mutex cannot be woken through a descriptor.
constexpr std::chrono::milliseconds kLockSlice(20);

}  // namespace

WaitEndedException::~WaitEndedException() = default;

CancellableWait::CancellableWait() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_fd < 0) {
        const int err = errno;
        throw std::system_error(err, std::system_category(), "CancellableWait eventfd()");
    }
}

CancellableWait::~CancellableWait() { ::close(m_fd); }

void CancellableWait::Arm(Clock::time_point deadline) {
    if (m_woken.exchange(false, std::memory_order_acq_rel)) {
        uint64_t count = 0;
        // Non-blocking: empty already is as good as drained.
        while (::read(m_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
        }
    }
    m_deadline = deadline;
}

void CancellableWait::Wake() noexcept {
    const int savedErrno = errno;  // a wake may interrupt code that is about to read errno
    m_woken.store(true, std::memory_order_release);
    const uint64_t one = 1;
    while (::write(m_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

void CancellableWait::ThrowWoken() const { throw WaitEndedException(ECANCELED, "wait woken"); }

void CancellableWait::ThrowExpired() const {
    throw WaitEndedException(ETIMEDOUT, "wait deadline passed");
}

void CancellableWait::Check() const {
    if (Woken()) {
        ThrowWoken();
    }
    if (Expired()) {
        ThrowExpired();
    }
}

int CancellableWait::PollTimeoutMS() const {
    if (m_deadline == kNever) {
        return -1;
    }
    const auto left = m_deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that a wait that returns on time has really reached the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void CancellableWait::Sleep(int waitMS) const {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::max(waitMS, 0));
    pollfd wake{m_fd, POLLIN, 0};
    for (;;) {
        Check();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        int timeoutMS = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        const int toDeadline = PollTimeoutMS();
        if (toDeadline >= 0) {
            timeoutMS = std::min(timeoutMS, toDeadline);
        }
        wake.revents = 0;
        if (::poll(&wake, 1, timeoutMS) > 0) {
            ThrowWoken();
        }
        // A timeout or EINTR: the loop tests the wake-up, the deadline and the time left.
    }
}

int CancellableWait::Poll(pollfd& entry) const {
    Check();
    // A socket that is ready at once needs no wait at all: one poll of it alone is the cheapest
    // system call there is for that answer, and only a wait needs the wake descriptor.
    errno = 0;
    const int ready = ::poll(&entry, 1, 0);
    if (ready != 0 && !(ready < 0 && errno == EINTR)) {
        return ready;
    }
    for (;;) {
        Check();
        pollfd entries[2] = {entry, {m_fd, POLLIN, 0}};
        errno = 0;
        const int rc = ::poll(entries, 2, PollTimeoutMS());
        const int pollErr = errno;
        if (rc > 0 && entries[1].revents != 0) {
            ThrowWoken();
        }
        if (rc > 0 || (rc < 0 && pollErr != EINTR)) {
            entry.revents = entries[0].revents;
            errno = pollErr;
            return rc;
        }
        // The deadline (rc == 0) or a signal: the test at the top decides.
    }
}

void CancellableWait::Lock(std::unique_lock<std::timed_mutex>& lock) const {
    if (lock.try_lock()) {
        return;
    }
    for (;;) {
        Check();
        Clock::duration slice = kLockSlice;
        if (m_deadline != kNever) {
            slice = std::min(slice, std::max(m_deadline - Clock::now(), Clock::duration::zero()));
        }
        // Slices end on the system clock, which makes this pthread_mutex_timedlock (the steady
        // clock's variant is unknown to ThreadSanitizer). A clock step only stretches one slice;
        // the deadline stays on the steady clock.
        if (lock.try_lock_until(std::chrono::system_clock::now() + slice)) {
            return;
        }
    }
}

}  // namespace EndpointLog
