#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "MessageProcessor.h"
#include "ReadyFile.h"
#include "RecordWriter.h"
#include "SignalWatcher.h"
#include "SimOptions.h"
#include "SimStats.h"
#include "UnixListener.h"

namespace AgentSim {

/// The simulated agent: listens and serves every connection at once until a signal or
/// --exit-after ends it, then reports the summary. Single-threaded poll loop over the signals,
/// the listener and each connection; one read batch is handled whole before the next.
class AgentSimulator {
  public:
    /// Sets up signals, the listening socket and the records file, then announces readiness
    /// (READY on stdout, and the --ready-file). Throws std::system_error or
    /// std::invalid_argument when any of that fails.
    explicit AgentSimulator(const SimOptions& options);
    /// Removes the socket file and the ready file (through their owners).
    ~AgentSimulator() = default;
    AgentSimulator(const AgentSimulator&) = delete;
    AgentSimulator& operator=(const AgentSimulator&) = delete;

    /// Serves until SIGINT/SIGTERM/SIGHUP or --exit-after, then prints the summary line on
    /// stdout and writes --summary-json. Throws std::system_error on a failed system call.
    void Run();

  private:
    void AnnounceReady();
    bool ServeOnce();
    std::vector<pollfd> PollSet(Connection::Clock::time_point now, int& timeout) const;
    void AcceptConnections();
    void CloseFinished();
    void Report();
    void Note(const std::string& line) const;

    SimOptions m_options;
    SignalWatcher m_signals;
    ReadyFile m_readyFile;
    UnixListener m_listener;
    std::unique_ptr<RecordWriter> m_records;
    SimStats m_stats;
    MessageProcessor m_processor;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

}  // namespace AgentSim
