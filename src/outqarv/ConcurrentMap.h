#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AdaptiveMutex.h"

namespace EndpointLog {

/// The cache's key hash. Keys are tags, decimal numbers handed out in sequence: hashed to their
/// value, consecutive tags fall into consecutive buckets and are linked next to each other, so an
/// insert or an erase touches memory that was used a moment before instead of random lines of a
/// table that may hold a million entries. Any other key gets the standard string hash.
struct TagHash {
    size_t operator()(const std::string& key) const noexcept {
        if (key.empty() || key.size() > 19) {
            return std::hash<std::string>()(key);
        }
        size_t value = 0;
        for (const char c : key) {
            if (c < '0' || c > '9') {
                return std::hash<std::string>()(key);
            }
            value = value * 10 + static_cast<size_t>(c - '0');
        }
        return value;
    }
};

/// A map from a non-empty string key to T, guarded by one mutex. Used as the pending item cache
/// (tag to item), shared through std::shared_ptr by the logger, the reader and the resender.
/// Thread: any. Locks: its own mutex only, never while calling the socket or the trace facility;
/// ForEach runs its function with no lock held.
template <typename T>
class ConcurrentMap {
  public:
    ConcurrentMap() = default;

    /// Copies the entries (keys and values, not what they point to) under other's lock.
    ConcurrentMap(const ConcurrentMap& other) : m_map(other.CopyEntries()) {}
    ConcurrentMap& operator=(const ConcurrentMap&) = delete;

    /// Inserts, or replaces the value of an existing key. Returns the replaced value (a
    /// default-constructed T when the key was new), which the caller releases after the lock.
    /// Reuses an entry that EraseReleasingLater kept, if any, and releases its old value after
    /// the lock. Throws std::invalid_argument for an empty key.
    T Add(const std::string& key, T value) {
        CheckKey(key);
        T released;  // destroyed after the lock
        T replaced;
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        if (m_keptCount == 0) {
            auto inserted = m_map.try_emplace(key, std::move(value));
            if (!inserted.second) {
                replaced = std::exchange(inserted.first->second, std::move(value));
            }
            return replaced;
        }
        // The node needs no allocation, and its old value is freed by the thread that made it.
        typename Map::node_type& node = m_kept[m_keptCount - 1];
        released = std::exchange(node.mapped(), std::move(value));
        node.key() = key;
        auto result = m_map.insert(std::move(node));
        if (result.inserted) {
            --m_keptCount;
            return replaced;
        }
        // The key is present: it takes the new value, and the node goes back for reuse.
        replaced = std::exchange(result.position->second, std::move(result.node.mapped()));
        node = std::move(result.node);
        return replaced;
    }

    /// A copy of the value. Throws std::invalid_argument for an empty key, std::out_of_range for
    /// an absent one.
    T Get(const std::string& key) const {
        CheckKey(key);
        {
            std::lock_guard<AdaptiveMutex> lock(m_mutex);
            auto it = m_map.find(key);
            if (it != m_map.end()) {
                return it->second;
            }
        }
        throw std::out_of_range("ConcurrentMap::Get(): key not found " + key);
    }

    /// Removes key; returns the number removed (0 or 1). The empty key gives 0 without locking.
    /// The value is released after the lock.
    size_t Erase(const std::string& key) {
        if (key.empty()) {
            return 0;
        }
        typename Map::node_type node;  // destroyed after the lock
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        node = m_map.extract(key);
        return node.empty() ? 0 : 1;
    }

    /// Removes every listed key that is present, under one lock; absent keys are skipped. The
    /// values are released after the lock.
    void Erase(const std::vector<std::string>& keys) { Extract(keys); }

    /// Erase for a caller that needs the values: returns those of the listed keys that were
    /// present, in list order, for the caller to release after the lock.
    std::vector<T> Extract(const std::vector<std::string>& keys) {
        std::vector<T> values;
        if (keys.empty()) {
            return values;
        }
        values.reserve(keys.size());
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        for (const auto& key : keys) {
            auto it = m_map.find(key);
            if (it != m_map.end()) {
                values.push_back(std::move(it->second));
                m_map.erase(it);
            }
        }
        return values;
    }

    /// Erase for a thread that did not make the values, under one hold of the lock: the entries
    /// leave the map at once, and a small value may wait to be freed by the thread that made
    /// it, as one freed here would take that thread's allocator arena lock. For each present key
    /// keep(value) runs under the lock (so it must not use the map) and tells whether the value
    /// may wait: then its entry is kept, up to kKeptMax of them, until the next Add reuses it
    /// and releases the value, or until ReleaseDeferred. Every other value is released here,
    /// after the lock. Empty keys are skipped; the positions in keys of the absent ones are
    /// appended to absent, when given. Returns how many keys were present.
    template <typename Keep>
    size_t EraseReleasingLater(const std::vector<std::string_view>& keys, Keep&& keep,
                               std::vector<size_t>* absent = nullptr) {
        size_t longest = 0;
        for (const auto& key : keys) {
            longest = std::max(longest, key.size());
        }
        // Nothing allocates under the lock unless a value is released at once.
        std::string key;
        key.reserve(longest);
        if (absent != nullptr) {
            absent->reserve(absent->size() + keys.size());
        }
        std::vector<typename Map::node_type> releaseNow;  // destroyed after the lock
        size_t erased = 0;
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        for (size_t at = 0; at < keys.size(); ++at) {
            if (keys[at].empty()) {
                continue;
            }
            key.assign(keys[at]);
            typename Map::node_type node = m_map.extract(key);
            if (node.empty()) {
                if (absent != nullptr) {
                    absent->push_back(at);
                }
                continue;
            }
            ++erased;
            if (keep(node.mapped()) && m_keptCount < kKeptMax) {
                m_kept[m_keptCount++] = std::move(node);
            } else {
                if (releaseNow.capacity() == 0) {
                    releaseNow.reserve(keys.size() - at);
                }
                releaseNow.push_back(std::move(node));
            }
        }
        return erased;
    }

    /// Releases, after the lock, the values of the entries EraseReleasingLater kept, so that
    /// none waits longer than the interval between two calls. Returns how many were released.
    size_t ReleaseDeferred() {
        std::array<typename Map::node_type, kKeptMax> released;  // destroyed after the lock
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        const size_t count = m_keptCount;
        std::move(m_kept.begin(), m_kept.begin() + count, released.begin());
        m_keptCount = 0;
        return count;
    }

    /// The number of entries.
    size_t Size() const {
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        return m_map.size();
    }

    /// The keys whose value satisfies predicate, in iteration order. predicate runs under this
    /// map's lock, so it must not call back into the map; exceptions from it propagate.
    std::vector<std::string> FilterKeys(std::function<bool(T)> predicate) const {
        std::vector<std::string> keys;
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        for (const auto& entry : m_map) {
            if (predicate(entry.second)) {
                keys.push_back(entry.first);
            }
        }
        return keys;
    }

    /// Calls fn with each value of a snapshot taken under the lock, with no lock held: fn may use
    /// this map; entries added later are not visited, entries erased later still are. An
    /// exception from fn propagates at once and leaves the map as it was.
    void ForEach(std::function<void(T)> fn) const {
        std::vector<T> snapshot;
        {
            std::lock_guard<AdaptiveMutex> lock(m_mutex);
            snapshot.reserve(m_map.size());
            for (const auto& entry : m_map) {
                snapshot.push_back(entry.second);
            }
        }
        for (auto& value : snapshot) {
            fn(std::move(value));
        }
    }

  private:
    using Map = std::unordered_map<std::string, T, TagHash>;
    static constexpr size_t kKeptMax = 64;

    static void CheckKey(const std::string& key) {
        if (key.empty()) {
            throw std::invalid_argument("Invalid empty string for map key.");
        }
    }

    Map CopyEntries() const {
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        return m_map;
    }

    // Entries erased by EraseReleasingLater whose values wait for the next Add or
    // ReleaseDeferred; guarded by m_mutex.
    std::array<typename Map::node_type, kKeptMax> m_kept;
    size_t m_keptCount = 0;
    Map m_map;
    mutable AdaptiveMutex m_mutex;
};

class LogItem;

/// The pending item cache: tag to record, shared by the logger, the reader and the resender.
using PendingCache = ConcurrentMap<std::shared_ptr<LogItem>>;

}  // namespace EndpointLog
