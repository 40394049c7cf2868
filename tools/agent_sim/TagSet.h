#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace AgentSim {

/// Set of u64 tags in one flat open-addressing table of bare u64 slots, kept at most half full:
/// 16 to 32 bytes per tag and no allocation per insert, so that dedup keeps up with millions of
/// tags a second. The simulator keeps one per sending process, so an empty set allocates nothing
/// and the table starts small. Single thread.
class TagSet {
  public:
    TagSet() = default;
    /// Adds `tag`; returns true when it was not yet in the set.
    bool Insert(std::uint64_t tag);
    /// Number of distinct tags held.
    std::size_t Size() const noexcept { return m_count + (m_hasZero ? 1 : 0); }

  private:
    void Grow();
    bool InsertNonZero(std::uint64_t tag);
    static std::uint64_t Mix(std::uint64_t key) noexcept;

    // 0 marks an empty slot, so tag 0 is tracked by a flag instead.
    std::vector<std::uint64_t> m_slots;
    std::size_t m_count = 0;
    bool m_hasZero = false;
};

}  // namespace AgentSim
