/*
 * Maps schema keys to an id and a text under one mutex, and ties the process-wide instance to the
 * fork hooks. Arguments are checked before the lock is taken.
 */
#include "IdMgr.h"

#include <stdexcept>

#include "ForkGeneration.h"

namespace EndpointLog {

IdMgr& IdMgr::Process() {
    static IdMgr m;
    // Static because the slot keeps only the address of the hooks; the lambdas reach m without a
    // capture since it is static as well.
    static constexpr ForkHooks hooks{[] { m.LockForFork(); }, [] { m.UnlockAfterFork(); },
                                     [] { m.UnlockAfterFork(); }};
    static const ForkHookInstaller installed(ForkSlot::SchemaRegistry, hooks);
    return m;
}

bool IdMgr::GetItem(const std::string& key, std::pair<unsigned long, std::string>& item) {
    if (key.empty()) {
        throw std::invalid_argument("GetItem(): invalid empty string for 'key' parameter.");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_schemaMap.find(key);
    if (it == m_schemaMap.end()) {
        return false;
    }
    item = it->second;
    return true;
}

unsigned long IdMgr::FindOrInsert(const std::string& key, const std::string& data) {
    if (key.empty()) {
        throw std::invalid_argument("FindOrInsert(): invalid empty string for 'key' parameter.");
    }
    if (data.empty()) {
        throw std::invalid_argument("FindOrInsert(): invalid empty string for 'data' parameter.");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_schemaMap.find(key);
    if (it == m_schemaMap.end()) {
        // Counted under the same lock as the lookup, so threads racing on a new key register it
        // once. With two entries stored, the next id is 3.
        const unsigned long id = m_schemaMap.size() + 1;
        m_schemaMap.try_emplace(key, id, data);
        return id;
    }
    // Reusing the id here would let one number stand for two schema texts.
    if (it->second.second != data) {
        throw std::runtime_error("FindOrInsert(): same key has diff values: expected=" + data +
                                 "; actual=" + it->second.second);
    }
    return it->second.first;
}

void IdMgr::Insert(const std::string& key, const std::pair<unsigned long, std::string>& value) {
    if (key.empty()) {
        throw std::invalid_argument("Insert(): invalid empty string for 'key' parameter.");
    }
    if (value.second.empty()) {
        throw std::invalid_argument("Insert(): invalid empty string for 'value' parameter.");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A key already present keeps its id and text silently, even when value differs, unlike in
    // FindOrInsert.
    m_schemaMap.try_emplace(key, value);
}

}  // namespace EndpointLog
