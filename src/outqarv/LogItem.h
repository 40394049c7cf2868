#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace EndpointLog {

class DeliveryCounters;

/// A record to send to the agent, shared through std::shared_ptr by the sending thread, the
/// pending item cache and the resender. Its tag is unique within the process and never changes.
class LogItem {
  public:
    /// Takes the next tag from s_counter and touches the item.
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

    /// Restarts the item's age. Thread: the sending thread, before the item is shared.
    void Touch();
    /// The time of the last Touch. Thread: any once the item is shared.
    std::chrono::steady_clock::time_point GetTouchTime() const;

    /// The last tag handed out in this process; 0 before the first item.
    static std::atomic<uint64_t> s_counter;

    /// Draws the next tag from s_counter. Thread: any.
    static uint64_t NextTag();

  private:
    friend class DeliveryCounters;

    // The number, not its text: the text is made on demand, and the item stays small while it
    // waits in the pending item cache.
    const uint64_t m_tag;
    std::chrono::steady_clock::time_point m_touchTime;
    // Whether the first send has returned, or who settled the item before it did; kept by
    // DeliveryCounters so that an item is counted as acked or dropped only once its first send
    // succeeded.
    std::atomic<uint8_t> m_account{0};
};

}  // namespace EndpointLog
