/*
 * Routes termination signals into a descriptor that Take reads one signal at a time. The
 * constructor saves the old SIGPIPE action and signal mask as it changes them. A later step that
 * fails puts both back, as the destructor does.
 */
#include "SignalWatcher.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace AgentSim {

namespace {

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher() {
    // One set serves both the mask and the signalfd: a signal left unblocked would take its normal
    // action instead of waiting to be read.
    const sigset_t set = WatchedSignals();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, &m_oldPipe) != 0) {
        const int err = errno;
        throw std::system_error(err, std::generic_category(), "sigaction(SIGPIPE)");
    }
    if (::sigprocmask(SIG_BLOCK, &set, &m_oldMask) != 0) {
        // Saved before the rollback, whose calls may overwrite errno.
        const int err = errno;
        ::sigaction(SIGPIPE, &m_oldPipe, nullptr);
        throw std::system_error(err, std::generic_category(), "sigprocmask()");
    }
    m_fd = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!m_fd.Valid()) {
        const int err = errno;
        ::sigprocmask(SIG_SETMASK, &m_oldMask, nullptr);
        ::sigaction(SIGPIPE, &m_oldPipe, nullptr);
        throw std::system_error(err, std::generic_category(), "signalfd()");
    }
}

SignalWatcher::~SignalWatcher() {
    // A signal still pending is delivered once the restored mask lets it through.
    m_fd.Reset();
    ::sigprocmask(SIG_SETMASK, &m_oldMask, nullptr);
    ::sigaction(SIGPIPE, &m_oldPipe, nullptr);
}

int SignalWatcher::Take() {
    signalfd_siginfo info{};
    while (true) {
        const ssize_t n = ::read(m_fd.Get(), &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so an empty queue ends here.
        return 0;
    }
}

}  // namespace AgentSim
