#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace EndpointLog {

/// A record to send to the agent, shared through std::shared_ptr by the sending thread, the
/// pending item cache and the resender. Its tag never changes and is unique among the process
/// and its forks (see s_counter for the tag ranges).
class LogItem {
  public:
    /// Takes the next tag (NextTag) and touches the item.
    LogItem();
    /// Takes a tag drawn with NextTag and touches the item.
    explicit LogItem(uint64_t tag);
    virtual ~LogItem();
    LogItem(const LogItem&) = delete;
    LogItem& operator=(const LogItem&) = delete;

    /// The tag as decimal text. Thread: any.
    virtual std::string GetTag() const;
    /// The tag as a number. Thread: any.
    uint64_t GetTagNumber() const { return m_tag; }

    /// The complete message text, owned by the item and valid while it lives. It may hold zero
    /// bytes, so send GetDataLength() bytes. Thread: any; the first call composes, later ones read.
    virtual const char* GetData() = 0;

    /// The number of bytes of the message text, composing it first when needed. Thread: any.
    virtual size_t GetDataLength() = 0;

    /// Restarts the item's age: the ack timeout counts from here. The sending thread touches a
    /// cached item once its bytes are written, so the item may be shared already. Thread: the
    /// sending thread.
    void Touch();
    /// Touch with a time the caller read once for many items.
    void Touch(std::chrono::steady_clock::time_point now) {
        m_touchTime.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    /// The time of the last Touch. Thread: any.
    std::chrono::steady_clock::time_point GetTouchTime() const;

    /// Tags stay below 2^53, so that an agent reading them as JSON doubles tells them apart,
    /// and no two processes share one. Each process owns a range [next, end); the first one
    /// [1, 2^53). A fork cuts the child's range from the top of the parent's remaining one:
    /// min(2^40, remaining / 2) tags; the parent's end drops by as many, and a child forks again
    /// the same way inside its own range (a failed fork still costs the parent its piece). Once
    /// the counter reaches end, numbering goes on past it (no send fails) with tags that another
    /// process may use too, and one warning trace line is written the first time.
    ///
    /// The last tag handed out in this process: the next one is s_counter + 1.
    static std::atomic<uint64_t> s_counter;

    /// Draws the next tag from s_counter. Thread: any. Locks: none; the trace sink's once, for
    /// the warning when the range runs out.
    static uint64_t NextTag();

    /// The end of this process's tag range. Thread: any.
    static uint64_t TagRangeEnd();

    /// Test hook: makes [next, end) this process's tag range, next >= 1, and forgets an earlier
    /// exhaustion warning. Thread: any, with no tag drawn at the same time.
    static void SetTagRangeForTesting(uint64_t next, uint64_t end);

    /// Draws count consecutive tags with one step of s_counter; returns the first. count > 0.
    /// Thread: any.
    static uint64_t NextTags(uint64_t count);

    /// Where the item's first send stands in its delivery account: an item is counted as acked
    /// or dropped only once its first send succeeded, so one settled before that is marked and
    /// counted when the send returns. Each state is left once.
    enum class Account : uint8_t { kFirstSendUnderWay, kFirstSendDone, kAckedEarly, kDroppedEarly };
    /// Whether the first send has not returned yet. Thread: any.
    bool FirstSendUnderWay() const {
        return m_account.load(std::memory_order_acquire) ==
               static_cast<uint8_t>(Account::kFirstSendUnderWay);
    }
    /// Marks the first send done; returns the state it left. A Touch before it is seen by
    /// whoever then sees the send done. Thread: the sending thread.
    Account FirstSendDone();
    /// Marks an item whose first send is under way as settled (true), else tells that the item
    /// can be counted at once (false). Thread: the reader, the resender, Close.
    bool SettleBeforeFirstSend(Account settled);

    /// Counts a failure status the agent answered for the item. Thread: the reader.
    void Refused() {
        if (m_refusals.load(std::memory_order_relaxed) != UINT8_MAX) {
            m_refusals.fetch_add(1, std::memory_order_relaxed);
        }
    }
    /// Failure statuses answered so far (at most 255). Thread: any.
    unsigned Refusals() const { return m_refusals.load(std::memory_order_relaxed); }
    /// The resender's back-off after refusals: whether this pass skips the item, counting the
    /// pass down; SkipPasses sets how many passes follow before its next resend. Thread: the
    /// resender only.
    bool SkipThisPass() {
        if (m_passesToSkip == 0) {
            return false;
        }
        --m_passesToSkip;
        return true;
    }
    void SkipPasses(uint16_t passes) { m_passesToSkip = passes; }

  private:
    // The number, not its text: the text is made on demand, and the item stays small while it
    // waits in the pending item cache.
    const uint64_t m_tag;
    // steady_clock ticks: written after the item is shared, read by the resender.
    std::atomic<std::chrono::steady_clock::rep> m_touchTime{0};
    // An Account value.
    std::atomic<uint8_t> m_account{0};
    // Failure statuses the agent answered for the item, saturating; written by the reader.
    std::atomic<uint8_t> m_refusals{0};
    // Resend passes still to skip after a refusal; the resender's own.
    uint16_t m_passesToSkip = 0;
};

}  // namespace EndpointLog
