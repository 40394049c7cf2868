#include "CancellableWait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "ForkGeneration.h"

namespace EndpointLog {

namespace {

// How often a wait with a host looks for interrupts that no wake-up announced: short enough that
// a signal reaches a blocked call quickly, long enough to cost nothing.
constexpr int kHostSliceMS = 20;

}  // namespace

WaitHost::~WaitHost() = default;

WaitEndedException::~WaitEndedException() = default;

CancellableWait::CancellableWait() : m_fd(-1) {
    // Registered, so that a forked child closes it at the fork: the child's waits make their own.
    const ForkGeneration::Opened opened =
        ForkGeneration::OpenDescriptor([] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    if (opened.fd < 0) {
        throw std::system_error(opened.error, std::system_category(), "CancellableWait eventfd()");
    }
    m_fd = opened.fd;
    m_generation = opened.generation;
}

CancellableWait::~CancellableWait() { ForkGeneration::CloseDescriptor(m_fd, m_generation); }

CancellableWait::CancellableWait(NeverTag) : m_fd(-1) {}

CancellableWait& CancellableWait::Never() {
    static CancellableWait never{NeverTag{}};
    return never;
}

void CancellableWait::Arm(Clock::time_point deadline, WaitHost* host) {
    ClearWake();
    m_deadline = deadline;
    m_host = host;
}

void CancellableWait::ClearWake() {
    if (m_woken.exchange(false, std::memory_order_acq_rel)) {
        uint64_t count = 0;
        // Non-blocking: empty already is as good as drained.
        while (::read(m_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
        }
    }
}

void CancellableWait::Wake() noexcept {
    if (m_fd < 0) {
        return;
    }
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

void CancellableWait::OnWoken() {
    if (m_host == nullptr) {
        ThrowWoken();
    }
    // Cleared first: a wake-up that comes while the host runs its interrupts counts again.
    ClearWake();
    if (m_host->InterruptsEndCall()) {
        m_woken.store(true, std::memory_order_release);
        ThrowWoken();
    }
}

void CancellableWait::Check() {
    // The host's flag too: an interrupt it delivered to nobody still reaches the call.
    if (Woken() || (m_host != nullptr && m_host->InterruptPending())) {
        OnWoken();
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

int CancellableWait::SliceMS() const {
    const int toDeadline = PollTimeoutMS();
    if (m_host == nullptr) {
        return toDeadline;
    }
    return toDeadline < 0 ? kHostSliceMS : std::min(toDeadline, kHostSliceMS);
}

void CancellableWait::Sleep(int waitMS) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::max(waitMS, 0));
    pollfd wake{m_fd, POLLIN, 0};
    for (;;) {
        Check();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        int timeoutMS = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        const int slice = SliceMS();
        if (slice >= 0) {
            timeoutMS = std::min(timeoutMS, slice);
        }
        wake.revents = 0;
        // Without a descriptor (Never) poll just sleeps.
        if (::poll(&wake, m_fd < 0 ? 0 : 1, timeoutMS) > 0) {
            OnWoken();
        }
        // A timeout or EINTR: the loop tests the wake-up, the deadline and the time left.
    }
}

bool CancellableWait::PollUntil(const std::function<bool()>& done, int intervalMS) {
    for (;;) {
        if (done()) {
            return true;
        }
        try {
            Sleep(intervalMS);
        } catch (const WaitEndedException&) {
            if (!Expired()) {
                throw;
            }
            return done();
        }
    }
}

int CancellableWait::Poll(pollfd& entry) {
    Check();
    // A socket that is ready at once needs no wait at all: one poll of it alone is the cheapest
    // system call there is for that answer, and only a wait needs the wake descriptor.
    errno = 0;
    const int ready = ::poll(&entry, 1, m_fd < 0 ? -1 : 0);
    if (ready != 0 && !(ready < 0 && errno == EINTR)) {
        return ready;
    }
    for (;;) {
        Check();
        pollfd entries[2] = {entry, {m_fd, POLLIN, 0}};
        errno = 0;
        const int rc = ::poll(entries, m_fd < 0 ? 1 : 2, SliceMS());
        const int pollErr = errno;
        if (rc > 0 && m_fd >= 0 && entries[1].revents != 0) {
            OnWoken();
            if (entries[0].revents == 0) {
                continue;  // the host let the call go on: wait again for the socket
            }
            // Ready beside the wake-up: go on with it. Wake-ups that come faster than the host
            // runs their interrupts would otherwise hide the socket for as long as they come.
            entry.revents = entries[0].revents;
            errno = 0;
            return 1;
        }
        if (rc > 0 || (rc < 0 && pollErr != EINTR)) {
            entry.revents = entries[0].revents;
            errno = pollErr;
            return rc;
        }
        // A slice, the deadline or a signal: the test at the top decides.
    }
}

}  // namespace EndpointLog
