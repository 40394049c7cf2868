/*
 * Inserts set bits in tag pages through a cached page pointer, and moves hand that pointer over
 * along with the pages.
 */
#include "TagSet.h"

#include <utility>

namespace AgentSim {

TagSet::TagSet(TagSet&& other) noexcept
    : m_pages(std::move(other.m_pages)),
      m_last(std::exchange(other.m_last, nullptr)),
      m_lastNumber(other.m_lastNumber),
      m_count(std::exchange(other.m_count, 0)) {}

TagSet& TagSet::operator=(TagSet&& other) noexcept {
    m_pages = std::move(other.m_pages);
    // Moving the map keeps its nodes in place, so the pointer stays valid here; the source's null
    // forces a fresh lookup.
    m_last = std::exchange(other.m_last, nullptr);
    m_lastNumber = other.m_lastNumber;
    m_count = std::exchange(other.m_count, 0);
    return *this;
}

bool TagSet::Insert(std::uint64_t tag) {
    const std::uint64_t number = tag >> kPageBits;
    if (m_last == nullptr || number != m_lastNumber) {
        m_last = &m_pages[number];  // a new page starts zeroed
        m_lastNumber = number;
    }
    // Tag 1000 lies in page 1 at bit 488, which is bit 40 of word 7.
    const unsigned bit = static_cast<unsigned>(tag & ((std::uint64_t{1} << kPageBits) - 1));
    std::uint64_t& word = (*m_last)[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if ((word & mask) != 0) return false;
    word |= mask;
    ++m_count;
    return true;
}

}  // namespace AgentSim
