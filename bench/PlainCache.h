#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// The pending cache in the plain form the design describes, for the benchmarks to set beside the
// library's: one std::unordered_map from tag to value (the standard string hash) under one
// std::mutex. Erase releases the value under the lock, on the erasing thread.
template <typename T>
class PlainCache {
  public:
    void Add(const std::string& key, T value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map[key] = std::move(value);
    }
    // A copy of the value; a default-constructed T when the key is absent.
    T Get(const std::string& key) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(key);
        return it == m_map.end() ? T() : it->second;
    }
    size_t Erase(const std::string& key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_map.erase(key);
    }

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, T> m_map;
};
