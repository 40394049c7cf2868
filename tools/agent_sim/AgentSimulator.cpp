/*
 * Runs the whole simulator on one thread. The constructor acquires every resource and then
 * announces readiness; Run repeats ServeOnce, which builds a poll set, waits, checks for signals,
 * serves the connections, accepts new ones and closes the finished ones. The connections share one
 * processor and one set of statistics, and the summary is reported after the loop has ended and
 * the records are flushed.
 */
#include "AgentSimulator.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "FileOutput.h"

namespace AgentSim {

namespace {

// An empty path gives a null writer, which the processor receives as a null pointer and Run checks
// before flushing.
std::unique_ptr<RecordWriter> OpenRecords(const std::string& path) {
    if (path.empty()) return nullptr;
    return std::make_unique<RecordWriter>(path);
}

}  // namespace

// Members are built in the order the header declares them: the options copy comes first because
// later members read it, and the statistics and records precede the processor that is given them.
// The connections are declared last, so they are destroyed before the processor and options they
// refer to.
AgentSimulator::AgentSimulator(const SimOptions& options)
    : m_options(options),
      m_signals(),
      m_readyFile(m_options.readyFile),
      m_listener(m_options.socketPath),
      m_records(OpenRecords(m_options.recordsPath)),
      m_processor(m_options, m_stats, m_records.get()) {
    AnnounceReady();
}

void AgentSimulator::Run() {
    while (ServeOnce()) {
    }
    // A signal can end the loop with connections still open; they go here, with any queued acks
    // unwritten.
    m_connections.clear();
    if (m_records) m_records->Flush();
    Report();
}

void AgentSimulator::AnnounceReady() {
    Note("agent_sim: listening on " + m_options.socketPath);
    m_readyFile.Announce();
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
}

// Makes one pass of the loop. Returns false on a signal, or once an exit was requested and the
// last connection has drained.
bool AgentSimulator::ServeOnce() {
    int timeout = -1;
    std::vector<pollfd> fds = PollSet(Connection::Clock::now(), timeout);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
        const int err = errno;
        // An interrupted wait counts as a pass, so the next one rebuilds the poll set and its
        // timeout.
        if (err == EINTR) return true;
        throw std::system_error(err, std::generic_category(), "poll()");
    }
    // PollSet fixes the layout: entry 0 is the signal descriptor, entry 1 the listener, and
    // connection i sits at entry i + 2.
    if ((fds[0].revents & POLLIN) != 0) {
        const int signal = m_signals.Take();
        if (signal != 0) {
            Note(std::string("agent_sim: stopping on signal ") + ::strsignal(signal));
            return false;
        }
    }
    // The time is read again because poll may have slept; the value from before it would make
    // timed work look not yet due.
    const auto now = Connection::Clock::now();
    // fds holds the connections that existed before this poll, in order; new ones come after.
    for (std::size_t i = 0; i + 2 < fds.size(); ++i) {
        Connection& connection = *m_connections[i];
        // Once --exit-after is reached, no connection reads another message.
        if (m_processor.ExitRequested()) connection.StopReading("exit-after");
        connection.Service(fds[i + 2].revents, m_stats, now);
    }
    // The exit may have been requested by a connection served in the loop above, so those served
    // before it are stopped here as well. Accepting comes after serving, which keeps the indexes
    // of m_connections matched to fds.
    if (m_processor.ExitRequested()) {
        for (auto& connection : m_connections) connection->StopReading("exit-after");
    } else if ((fds[1].revents & POLLIN) != 0) {
        AcceptConnections();
    }
    CloseFinished();
    return !(m_processor.ExitRequested() && m_connections.empty());
}

std::vector<pollfd> AgentSimulator::PollSet(Connection::Clock::time_point now, int& timeout) const {
    std::vector<pollfd> fds;
    fds.reserve(m_connections.size() + 2);
    fds.push_back({m_signals.Fd(), POLLIN, 0});
    // After --exit-after nothing new is accepted: a negative descriptor is skipped by poll.
    fds.push_back({m_processor.ExitRequested() ? -1 : m_listener.Fd(), POLLIN, 0});
    timeout = -1;
    for (const auto& connection : m_connections) {
        fds.push_back({connection->Fd(), connection->PollEvents(now), 0});
        const int wait = connection->TimeoutMs(now);
        // Keeps the shortest wait, where -1 means none: waits of -1, 40 and 15 give 15, and poll
        // sleeps without limit if no connection has a timed action.
        if (wait >= 0 && (timeout < 0 || wait < timeout)) timeout = wait;
    }
    return fds;
}

void AgentSimulator::AcceptConnections() {
    while (true) {
        UniqueFd fd = m_listener.Accept();
        // One wake-up may stand for several waiting peers, so accepting goes on until no valid
        // descriptor comes back.
        if (!fd.Valid()) return;
        const std::uint64_t id = ++m_stats.connections;
        PeerIdentity peer = PeerIdentity::Read(fd.Get(), id);
        if (peer.PidKnown()) {
            Note("agent_sim: connection " + std::to_string(id) + " accepted from pid " +
                 std::to_string(peer.pid));
        } else {
            Note("agent_sim: connection " + std::to_string(id) + " accepted; peer pid unknown (" +
                 peer.problem + "): its tags are deduplicated on this connection alone");
        }
        // The peer is moved only here, after the notes above have used its pid and problem text.
        m_connections.push_back(std::make_unique<Connection>(std::move(fd), id, std::move(peer),
                                                             m_options, m_processor));
    }
}

void AgentSimulator::CloseFinished() {
    auto finished = [](const std::unique_ptr<Connection>& c) { return c->Done(); };
    std::vector<PeerIdentity> gone;
    for (const auto& connection : m_connections) {
        if (!finished(connection)) continue;
        Note("agent_sim: connection " + std::to_string(connection->Id()) + " closed (" +
             connection->Reason() + "): messages=" + std::to_string(connection->Messages()) +
             " malformed=" + std::to_string(connection->Malformed()));
        // This must be a copy, since Peer() refers into a connection that the erase below
        // destroys.
        gone.push_back(connection->Peer());
    }
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(), finished),
                        m_connections.end());
    // Only now that the connections are gone may their senders' tag sets go.
    for (const PeerIdentity& peer : gone) m_processor.ForgetSender(peer);
}

void AgentSimulator::Report() {
    std::fputs((m_stats.SummaryLine() + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (!m_options.summaryJsonPath.empty()) {
        FileOutput::Replace(m_options.summaryJsonPath, m_stats.ToJson());
    }
}

// Notes go to stderr, apart from the READY and summary lines on stdout, which quiet does not
// suppress.
void AgentSimulator::Note(const std::string& line) const {
    if (m_options.quiet) return;
    std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace AgentSim
