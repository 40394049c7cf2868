#include "TagSet.h"

namespace AgentSim {

namespace {

// 512 bytes: a process that sends a few tags costs little, and doubling from there to millions
// of tags rehashes each tag about twice in all.
constexpr std::size_t kInitialSlots = 64;

}  // namespace

bool TagSet::Insert(std::uint64_t tag) {
    if (tag == 0) {
        const bool added = !m_hasZero;
        m_hasZero = true;
        return added;
    }
    // Keeping the load at or below one half keeps probe chains short.
    if ((m_count + 1) * 2 > m_slots.size()) Grow();
    return InsertNonZero(tag);
}

bool TagSet::InsertNonZero(std::uint64_t tag) {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t index = static_cast<std::size_t>(Mix(tag)) & mask;
    while (m_slots[index] != 0) {
        if (m_slots[index] == tag) return false;
        index = (index + 1) & mask;
    }
    m_slots[index] = tag;
    ++m_count;
    return true;
}

void TagSet::Grow() {
    std::vector<std::uint64_t> old(m_slots.empty() ? kInitialSlots : m_slots.size() * 2, 0);
    old.swap(m_slots);
    m_count = 0;
    for (std::uint64_t tag : old) {
        if (tag != 0) InsertNonZero(tag);
    }
}

std::uint64_t TagSet::Mix(std::uint64_t key) noexcept {
    // splitmix64 finaliser: sequential tags spread over the whole table.
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebULL;
    key ^= key >> 31;
    return key;
}

}  // namespace AgentSim
