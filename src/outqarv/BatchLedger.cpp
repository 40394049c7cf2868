#include "BatchLedger.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "Receipt.h"

namespace EndpointLog {

namespace {

// `["`, `",`, `,` and `]` around the source, the tag and the text.
constexpr size_t kBodyFraming = 6;

size_t DecimalSize(uint64_t value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

char* PutDecimal(char* out, uint64_t value) { return std::to_chars(out, out + 20, value).ptr; }

char* Put(char* out, std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

}  // namespace

BatchLedger::BatchLedger(uint64_t firstTag, std::shared_ptr<Receipt> receipt)
    : m_firstTag(firstTag), m_receipt(std::move(receipt)) {}

void BatchLedger::Reserve(size_t records, size_t bytes) {
    m_frames.reserve(bytes);
    m_ends.reserve(records);
    m_states.reserve(records);
}

void BatchLedger::Append(std::string_view source, std::string_view schemaAndData) {
    const uint64_t tag = EndTag();
    const size_t body = source.size() + DecimalSize(tag) + schemaAndData.size() + kBodyFraming;
    const size_t start = m_frames.size();
    // Zero-filled and then overwritten: cheaper than appending piece by piece.
    m_frames.resize(start + DecimalSize(body) + 1 + body);
    char* out = m_frames.data() + start;
    out = PutDecimal(out, body);
    out = Put(out, "\n[\"");
    out = Put(out, source);
    out = Put(out, "\",");
    out = PutDecimal(out, tag);
    *out++ = ',';
    out = Put(out, schemaAndData);
    *out = ']';
    m_ends.push_back(m_frames.size());
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    m_states.push_back(kWriting);
    ++m_open;
}

std::string_view BatchLedger::Frames(size_t from, size_t to) const {
    const size_t begin = from == 0 ? 0 : m_ends[from - 1];
    const size_t end = to == 0 ? 0 : m_ends[to - 1];
    return std::string_view(m_frames).substr(begin, end - begin);
}

void BatchLedger::Count(Settled& settled) {
    m_open -= settled.acked + settled.dropped + settled.unsent;
    settled.open = m_open;
    if (m_receipt) {
        if (settled.acked != 0) {
            m_receipt->AckedSome(settled.acked);
        }
        if (settled.dropped != 0) {
            m_receipt->DroppedSome(settled.dropped);
        }
    }
}

BatchLedger::Settled BatchLedger::RunWritten(size_t from, size_t to, Clock::time_point written) {
    Settled settled;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    for (size_t i = from; i < to; ++i) {
        if (m_states[i] == kAckedEarly) {
            m_states[i] = kAcked;
            ++settled.acked;
            settled.ackedBytes += FrameBytes(i);
        } else if (m_states[i] == kWriting) {
            m_states[i] = kPending;
        }
    }
    m_runs.push_back(Run{from, to, written});
    Count(settled);
    return settled;
}

BatchLedger::Settled BatchLedger::RunNotWritten(size_t from, size_t to) {
    Settled settled;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    for (size_t i = from; i < to; ++i) {
        if (m_states[i] == kWriting || m_states[i] == kAckedEarly) {
            m_states[i] = kUnsent;
            ++settled.unsent;
            settled.unsentBytes += FrameBytes(i);
        }
    }
    Count(settled);
    return settled;
}

BatchLedger::Settled BatchLedger::Acknowledge(const uint64_t* tags, size_t count,
                                              std::vector<size_t>* absent, size_t positionBase) {
    Settled settled;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    for (size_t k = 0; k < count; ++k) {
        const size_t i = static_cast<size_t>(tags[k] - m_firstTag);
        State& state = m_states[i];
        if (state == kPending) {
            state = kAcked;
            ++settled.acked;
            settled.ackedBytes += FrameBytes(i);
        } else if (state == kWriting) {
            state = kAckedEarly;
        } else if (absent != nullptr) {
            absent->push_back(positionBase + k);
        }
    }
    Count(settled);
    return settled;
}

BatchLedger::Settled BatchLedger::Sweep(Clock::time_point dropUpTo, Clock::time_point resendUpTo,
                                        std::vector<std::pair<size_t, size_t>>& resend) {
    Settled settled;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    for (const Run& run : m_runs) {
        if (run.written > resendUpTo && run.written > dropUpTo) {
            continue;
        }
        const bool drop = run.written <= dropUpTo;
        size_t i = run.from;
        while (i < run.to) {
            if (m_states[i] != kPending) {
                ++i;
                continue;
            }
            const size_t from = i;
            while (i < run.to && m_states[i] == kPending) {
                if (drop) {
                    m_states[i] = kDropped;
                    ++settled.dropped;
                    settled.droppedBytes += FrameBytes(i);
                }
                ++i;
            }
            if (!drop) {
                resend.emplace_back(from, i);
            }
        }
    }
    Count(settled);
    return settled;
}

BatchLedger::Settled BatchLedger::GiveUp() {
    Settled settled;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    for (size_t i = 0; i < m_states.size(); ++i) {
        if (m_states[i] == kPending) {
            m_states[i] = kDropped;
            ++settled.dropped;
            settled.droppedBytes += FrameBytes(i);
        }
    }
    Count(settled);
    return settled;
}

uint64_t BatchLedger::Open() const {
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    return m_open;
}

}  // namespace EndpointLog
