#include "AgentSimulator.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "FileOutput.h"

namespace AgentSim {

namespace {

std::unique_ptr<RecordWriter> OpenRecords(const std::string& path) {
    if (path.empty()) return nullptr;
    return std::make_unique<RecordWriter>(path);
}

}  // namespace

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
    m_connection.reset();
    if (m_records) m_records->Flush();
    Report();
}

void AgentSimulator::AnnounceReady() {
    Note("agent_sim: listening on " + m_options.socketPath);
    m_readyFile.Announce();
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
}

bool AgentSimulator::ServeOnce() {
    // Records reach the file before the loop may block, so a reader sees them promptly.
    if (m_records) m_records->Flush();
    auto now = Connection::Clock::now();
    pollfd fds[2] = {{m_signals.Fd(), POLLIN, 0}, {m_listener.Fd(), POLLIN, 0}};
    int timeout = -1;
    if (m_connection) {
        fds[1] = {m_connection->Fd(), m_connection->PollEvents(now), 0};
        timeout = m_connection->TimeoutMs(now);
    }
    if (::poll(fds, 2, timeout) < 0) {
        const int err = errno;
        if (err == EINTR) return true;
        throw std::system_error(err, std::generic_category(), "poll()");
    }
    if ((fds[0].revents & POLLIN) != 0) {
        const int signal = m_signals.Take();
        if (signal != 0) {
            Note(std::string("agent_sim: stopping on signal ") + ::strsignal(signal));
            return false;
        }
    }
    now = Connection::Clock::now();
    if (!m_connection) {
        if ((fds[1].revents & POLLIN) != 0) AcceptConnection();
        return true;
    }
    m_connection->Service(fds[1].revents, m_processor, m_stats, now);
    if (!m_connection->Done()) return true;
    CloseConnection();
    return !m_processor.ExitRequested();
}

void AgentSimulator::AcceptConnection() {
    UniqueFd fd = m_listener.Accept();
    if (!fd.Valid()) return;
    ++m_stats.connections;
    m_processor.BeginConnection();
    m_connection = std::make_unique<Connection>(std::move(fd), m_stats.connections, m_options);
    Note("agent_sim: connection " + std::to_string(m_stats.connections) + " accepted");
}

void AgentSimulator::CloseConnection() {
    Note("agent_sim: connection " + std::to_string(m_connection->Id()) + " closed (" +
         m_connection->Reason() +
         "): messages=" + std::to_string(m_processor.ConnectionMessages()) +
         " malformed=" + std::to_string(m_processor.ConnectionMalformed()));
    m_connection.reset();
}

void AgentSimulator::Report() {
    std::fputs((m_stats.SummaryLine() + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (!m_options.summaryJsonPath.empty()) {
        FileOutput::Replace(m_options.summaryJsonPath, m_stats.ToJson());
    }
}

void AgentSimulator::Note(const std::string& line) const {
    if (m_options.quiet) return;
    std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace AgentSim
