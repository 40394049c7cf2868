#include "LedgerIndex.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace EndpointLog {

void LedgerIndex::Add(std::shared_ptr<BatchLedger> ledger) {
    if (!ledger || ledger->Size() == 0) {
        return;
    }
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    auto next = m_ledgers.lower_bound(ledger->FirstTag());
    const bool overlapsNext = next != m_ledgers.end() && next->first < ledger->EndTag();
    const bool overlapsPrevious =
        next != m_ledgers.begin() && std::prev(next)->second->EndTag() > ledger->FirstTag();
    if (overlapsNext || overlapsPrevious) {
        throw std::invalid_argument("LedgerIndex::Add(): tag range already entered.");
    }
    m_ledgers.emplace_hint(next, ledger->FirstTag(), std::move(ledger));
    m_entered.store(m_ledgers.size(), std::memory_order_release);
}

std::shared_ptr<BatchLedger> LedgerIndex::Find(uint64_t tag) const {
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    auto it = m_ledgers.upper_bound(tag);
    if (it == m_ledgers.begin()) {
        return nullptr;
    }
    --it;
    return it->second->Holds(tag) ? it->second : nullptr;
}

BatchLedger::Settled LedgerIndex::Acknowledge(const std::vector<uint64_t>& tags,
                                              std::vector<size_t>* absent, AckLatency* latency,
                                              BatchLedger::Clock::time_point now) {
    BatchLedger::Settled total;
    std::shared_ptr<BatchLedger> ledger;
    size_t k = 0;
    while (k < tags.size()) {
        if (!ledger || !ledger->Holds(tags[k])) {
            ledger = Find(tags[k]);
            if (!ledger) {
                if (absent != nullptr) {
                    absent->push_back(k);
                }
                ++k;
                continue;
            }
        }
        size_t end = k + 1;
        while (end < tags.size() && ledger->Holds(tags[end])) {
            ++end;
        }
        const BatchLedger::Settled settled =
            ledger->Acknowledge(&tags[k], end - k, absent, k, latency, now);
        Account(ledger, settled);
        total.acked += settled.acked;
        total.ackedBytes += settled.ackedBytes;
        k = end;
    }
    total.open = OpenRecords();
    return total;
}

void LedgerIndex::Account(const std::shared_ptr<BatchLedger>& ledger,
                          const BatchLedger::Settled& settled, bool admitted) {
    const uint64_t final = settled.acked + settled.dropped + (admitted ? settled.unsent : 0);
    if (final != 0) {
        m_open.fetch_sub(final, std::memory_order_acq_rel);
    }
    if (settled.open == 0) {
        TakeOut(ledger);  // released here, after the index's lock
    }
}

std::shared_ptr<BatchLedger> LedgerIndex::TakeOut(const std::shared_ptr<BatchLedger>& ledger) {
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    auto it = m_ledgers.find(ledger->FirstTag());
    if (it == m_ledgers.end() || it->second != ledger) {
        return nullptr;  // let go already
    }
    std::shared_ptr<BatchLedger> out = std::move(it->second);
    m_ledgers.erase(it);
    m_entered.store(m_ledgers.size(), std::memory_order_release);
    return out;
}

bool LedgerIndex::TagNumber(std::string_view text, uint64_t& tag) {
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) {
        return false;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    tag = value;
    return true;
}

std::vector<std::shared_ptr<BatchLedger>> LedgerIndex::Snapshot() const {
    std::vector<std::shared_ptr<BatchLedger>> out;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    out.reserve(m_ledgers.size());
    for (const auto& entry : m_ledgers) {
        out.push_back(entry.second);
    }
    return out;
}

size_t LedgerIndex::Size() const {
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    return m_ledgers.size();
}

}  // namespace EndpointLog
