#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace AgentSim {

/// Set of u64 tags as a bitmap in pages of 512 consecutive tags (one cache line each), found by
/// page number. A sender's tags come in long consecutive runs, so an insert mostly sets a bit in
/// the page of the one before: about a bit per tag and no cache miss per insert, where a hash
/// of every tag missed the cache at every insert once millions were held. A scattered tag costs
/// a page of its own (about 100 bytes). The simulator keeps one set per sending process; an
/// empty set allocates nothing. Single thread.
class TagSet {
  public:
    TagSet() = default;
    TagSet(const TagSet&) = delete;
    TagSet& operator=(const TagSet&) = delete;
    TagSet(TagSet&& other) noexcept;
    TagSet& operator=(TagSet&& other) noexcept;

    /// Adds `tag`; returns true when it was not yet in the set.
    bool Insert(std::uint64_t tag);
    /// Number of distinct tags held.
    std::size_t Size() const noexcept { return m_count; }

  private:
    static constexpr unsigned kPageBits = 9;  // 512 tags per page
    using Page = std::array<std::uint64_t, (std::size_t{1} << kPageBits) / 64>;

    // Node-based: a page stays where it is when the map grows, so the last one can be kept.
    std::unordered_map<std::uint64_t, Page> m_pages;
    Page* m_last = nullptr;  // the page of the latest insert
    std::uint64_t m_lastNumber = 0;
    std::size_t m_count = 0;
};

}  // namespace AgentSim
