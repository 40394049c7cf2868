/*
 * Keeps a batch of records as ready-framed bytes, with a delivery state for each, so that a range
 * of them can be written or resent straight from one buffer. Append gives a record the next tag;
 * the outcome of its write then makes it pending or unsent, and Acknowledge, Sweep or GiveUp
 * settles what is pending. A tag minus m_firstTag is the record's index in m_ends and m_states.
 * Methods that settle records do so under m_mutex and finish in Count, which keeps the open count,
 * the account and the receipt in step.
 */
#include "BatchLedger.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "AckLatency.h"
#include "DeliveryCounters.h"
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

// 20 digits hold the largest uint64_t, so the conversion cannot run out of room; the caller must
// have sized the buffer for the digits really written.
char* PutDecimal(char* out, uint64_t value) { return std::to_chars(out, out + 20, value).ptr; }

char* Put(char* out, std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

}  // namespace

BatchLedger::BatchLedger(uint64_t firstTag, std::shared_ptr<Receipt> receipt)
    : m_firstTag(firstTag), m_receipt(std::move(receipt)) {}

void BatchLedger::Reserve(size_t records, size_t textBytes) {
    // Also keeps the average below from dividing by zero.
    if (records == 0) {
        return;
    }
    // Each frame adds its length line, its tag and the brackets around them; the widest tag
    // and the average body stand for every record's.
    const size_t tagDigits = DecimalSize(EndTag() + records);
    // For 10 records, 1000 text bytes and 3-digit tags, body is 109 and framing 13, so 1130 bytes
    // are reserved. It is only an estimate: Append still grows the buffer when bodies are uneven.
    const size_t body = textBytes / records + tagDigits + kBodyFraming;
    const size_t framing = DecimalSize(body) + 1 + tagDigits + kBodyFraming;
    m_frames.reserve(m_frames.size() + textBytes + records * framing);
    m_ends.reserve(m_ends.size() + records);
    m_states.reserve(m_states.size() + records);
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
    // The record counts as being written from the start, so an acknowledgement that overtakes
    // RunWritten still finds a state it can mark.
    m_states.push_back(kWriting);
    ++m_open;
}

// Takes the half-open record range from..to. The view points into m_frames, so a later Append that
// reallocates the buffer invalidates it.
std::string_view BatchLedger::Frames(size_t from, size_t to) const {
    const size_t begin = from == 0 ? 0 : m_ends[from - 1];
    const size_t end = to == 0 ? 0 : m_ends[to - 1];
    return std::string_view(m_frames).substr(begin, end - begin);
}

// The caller holds m_mutex, so the account and receipt are called under it and must not call back
// into this ledger. Unsent records leave the open count but are not reported to either.
void BatchLedger::Count(Settled& settled) {
    m_open -= settled.acked + settled.dropped + settled.unsent;
    settled.open = m_open;
    if (m_account && settled.acked + settled.dropped != 0) {
        m_account->LedgerSettled(settled);
    }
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
        // An early acknowledgement was left open until now; it settles only once the write is
        // known to have succeeded.
        if (m_states[i] == kAckedEarly) {
            m_states[i] = kAcked;
            ++settled.acked;
            settled.ackedBytes += FrameBytes(i);
        } else if (m_states[i] == kWriting) {
            m_states[i] = kPending;
        }
    }
    // Runs must be added in record order, because WrittenAt searches them by their start.
    m_runs.push_back(Run{from, to, written});
    Count(settled);
    return settled;
}

// Even records acknowledged early become unsent here. No run is stored, so Sweep never visits
// them.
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

// Each tag must belong to this ledger, as the index is not checked here. A tag repeated after it
// settled, or already marked early, goes to absent as its position plus positionBase.
BatchLedger::Settled BatchLedger::Acknowledge(const uint64_t* tags, size_t count,
                                              std::vector<size_t>* absent, size_t positionBase,
                                              AckLatency* latency, Clock::time_point now) {
    Settled settled;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    // Acks come in tag order mostly: records of one run are recorded with one call.
    size_t run = 0;
    Clock::time_point runWritten;
    uint64_t runAcked = 0;
    const auto flush = [&] {
        if (latency != nullptr && runAcked != 0) {
            latency->Record(now - runWritten, runAcked);
        }
        runAcked = 0;
    };
    for (size_t k = 0; k < count; ++k) {
        const size_t i = static_cast<size_t>(tags[k] - m_firstTag);
        State& state = m_states[i];
        if (state == kPending) {
            state = kAcked;
            ++settled.acked;
            settled.ackedBytes += FrameBytes(i);
            if (latency != nullptr) {
                const size_t before = run;
                const Clock::time_point written = WrittenAt(i, run);
                // The group must be recorded before runWritten changes: 50 acks from one run make
                // one Record call with count 50, and the first ack of another run starts a new
                // group.
                if (runAcked != 0 && (run != before || written != runWritten)) {
                    flush();
                }
                runWritten = written;
                ++runAcked;
            }
        } else if (state == kWriting) {
            // Stays open until RunWritten or RunNotWritten decides. The write time is not known
            // yet, so the latency counts as zero.
            state = kAckedEarly;
            if (latency != nullptr) {
                latency->Record(Clock::duration::zero());
            }
        } else if (absent != nullptr) {
            absent->push_back(positionBase + k);
        }
    }
    flush();
    Count(settled);
    return settled;
}

// run is a hint carried between calls, which spares the search while acks stay in one run. Record
// i must lie in a stored run: with runs 0..10 and 10..25, i = 12 finds the end, and one step back
// gives run 1.
BatchLedger::Clock::time_point BatchLedger::WrittenAt(size_t i, size_t& run) const {
    if (run < m_runs.size() && m_runs[run].from <= i && i < m_runs[run].to) {
        return m_runs[run].written;
    }
    // Runs are written in order and cover consecutive records.
    const auto it = std::upper_bound(m_runs.begin(), m_runs.end(), i,
                                     [](size_t at, const Run& r) { return at < r.from; });
    run = static_cast<size_t>(it - m_runs.begin()) - 1;
    return m_runs[run].written;
}

bool BatchLedger::Refused(uint64_t tag) {
    if (!Holds(tag)) {
        return false;
    }
    const size_t i = static_cast<size_t>(tag - m_firstTag);
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    if (m_states[i] != kPending && m_states[i] != kWriting) {
        return false;
    }
    // Only the count changes: the record stays open and Sweep may offer it again, less often if
    // passesToSkip says so.
    ++m_backOff[i].refusals;
    return true;
}

// Called with m_mutex held, and each call uses up one pass. If passesToSkip gives 2, a refused
// record is resent now, held back for the next two passes, then resent again.
bool BatchLedger::HeldBack(size_t i, const SweepRules& rules) {
    if (!rules.passesToSkip || m_backOff.empty()) {
        return false;
    }
    const auto it = m_backOff.find(i);
    if (it == m_backOff.end()) {
        return false;
    }
    BackOff& backOff = it->second;
    if (backOff.skip != 0) {
        --backOff.skip;
        return true;
    }
    backOff.skip = rules.passesToSkip(backOff.refusals);
    return false;
}

BatchLedger::Settled BatchLedger::Sweep(Clock::time_point dropUpTo, Clock::time_point resendUpTo,
                                        std::vector<std::pair<size_t, size_t>>& resend) {
    SweepRules rules;
    rules.dropUpTo = dropUpTo;
    rules.resendUpTo = resendUpTo;
    return Sweep(rules, resend);
}

BatchLedger::Settled BatchLedger::Sweep(const SweepRules& rules,
                                        std::vector<std::pair<size_t, size_t>>& resend) {
    Settled settled;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    constexpr size_t kNone = SIZE_MAX;
    for (const Run& run : m_runs) {
        // Age is judged per run, and dropping wins over resending. Written times are not changed
        // here, so a record still pending is offered again by a later sweep.
        const bool drop = run.written <= rules.dropUpTo;
        if (!drop && run.written > rules.resendUpTo) {
            continue;
        }
        size_t from = kNone;  // start of the range of resends under way
        const auto endRange = [&](size_t at) {
            if (from != kNone) {
                resend.emplace_back(from, at);
                from = kNone;
            }
        };
        for (size_t i = run.from; i < run.to; ++i) {
            // A record that is no longer pending splits the range: a run 0..5 with record 2 acked
            // gives 0..2 and 3..5.
            if (m_states[i] != kPending) {
                endRange(i);
            } else if (drop) {
                m_states[i] = kDropped;
                ++settled.dropped;
                settled.droppedBytes += FrameBytes(i);
            } else if (HeldBack(i, rules)) {
                endRange(i);
            } else if (from == kNone) {
                from = i;
            }
        }
        endRange(run.to);
    }
    if (settled.dropped != 0 && !rules.dropCause.empty()) {
        // Before the drops count: whoever sees them counted sees why.
        if (m_account) {
            m_account->Failed(rules.dropCause);
        }
        if (m_receipt) {
            m_receipt->FailedIfNone(rules.dropCause);
        }
    }
    Count(settled);
    return settled;
}

// Takes pending records only; those still being written are left for RunWritten or RunNotWritten
// to decide.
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
