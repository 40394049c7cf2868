#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace EndpointLog {

/// Registry of schema ids: gives each distinct schema cache key a number (1, 2, 3, ... in order of
/// first registration) and keeps the schema text composed for it. Entries are never removed.
/// Thread: any (host threads and the resender compose items). Locks: m_mutex, per operation; no
/// other lock is taken while it is held.
class IdMgr {
  public:
    IdMgr() = default;
    IdMgr(const IdMgr&) = delete;
    IdMgr& operator=(const IdMgr&) = delete;

    /// The process-wide registry (created on first use, held across a fork): one numbering for
    /// every formatter and every composed item. Thread: any.
    static IdMgr& Process();

    /// True when key is registered; item then holds its id and schema text, else it is untouched.
    /// Throws std::invalid_argument for an empty key.
    bool GetItem(const std::string& key, std::pair<unsigned long, std::string>& item);

    /// The id of key, registering it with data first when it is new. Throws std::invalid_argument
    /// for an empty key or data, std::runtime_error when key is registered with another text.
    unsigned long FindOrInsert(const std::string& key, const std::string& data);

    /// Stores value under key unless key is present (then nothing changes). Throws
    /// std::invalid_argument for an empty key or an empty text in value.
    void Insert(const std::string& key, const std::pair<unsigned long, std::string>& value);

    /// For fork handlers: held across a fork and released in both processes, so that a child
    /// never inherits it locked by a thread that is not there. Thread: the forking thread.
    void LockForFork() { m_mutex.lock(); }
    void UnlockAfterFork() { m_mutex.unlock(); }

  private:
    std::unordered_map<std::string, std::pair<unsigned long, std::string>> m_schemaMap;
    std::mutex m_mutex;
};

}  // namespace EndpointLog
