#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace EndpointLog {

class SocketLogger;

/// Stops and destroys loggers on a thread of its own, so that whoever lets a logger go (the
/// garbage collector's free function, which holds the interpreter) never waits for a connect
/// cycle's slice or a worker's join. One per process, made on first use; a forked child makes
/// its own and leaves the parent's alone. At exit it finishes every logger handed to it before
/// the process's statics go. Thread: any. Locks: m_mutex, only to queue and take.
class LoggerReaper {
  public:
    /// Asks the logger to stop at once (no waiting), then destroys it on the reaper's thread.
    /// Never throws: if no thread can be started, the logger is destroyed here.
    static void Retire(std::unique_ptr<SocketLogger> logger) noexcept;

    /// Made by ForThisProcess only.
    LoggerReaper() = default;
    /// Finishes every logger handed over, then joins the thread.
    ~LoggerReaper();
    LoggerReaper(const LoggerReaper&) = delete;
    LoggerReaper& operator=(const LoggerReaper&) = delete;

  private:
    static LoggerReaper& ForThisProcess();
    void Hand(std::unique_ptr<SocketLogger> logger);
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<std::unique_ptr<SocketLogger>> m_queue;  // guarded by m_mutex
    bool m_stopping = false;                            // guarded by m_mutex
    std::thread m_thread;                               // started on the first Hand
    uint64_t m_generation = 0;
};

}  // namespace EndpointLog
