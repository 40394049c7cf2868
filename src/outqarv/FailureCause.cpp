/*
 * Keeps one failure text behind a mutex and turns caught exceptions into such texts. The atomic
 * flag goes from false to true once and never back, so readers that find it false skip the lock.
 */
#include "FailureCause.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "CancellableWait.h"
#include "SocketLogger.h"

namespace EndpointLog {

const char* const FailureCause::kAckTimeout = "no acknowledgement within the ack timeout";

bool FailureCause::Set(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is tested too, so a first empty text still counts as a change.
    if (m_set.load(std::memory_order_relaxed) && m_text == text) {
        return false;
    }
    m_text = text;
    m_set.store(true, std::memory_order_release);
    return true;
}

void FailureCause::SetIfNone(const std::string& text) {
    if (m_set.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked again under the lock: two threads may both have seen false above, and only the first
    // may store its text.
    if (!m_set.load(std::memory_order_relaxed)) {
        m_text = text;
        m_set.store(true, std::memory_order_release);
    }
}

std::string FailureCause::Get() const {
    if (!m_set.load(std::memory_order_acquire)) {
        return std::string();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

std::string FailureCause::AgentStatus(std::string_view status) {
    return "agent answered status " + std::string(status);
}

std::string FailureCause::Of(const std::exception& e) {
    // Tested before the general cases, so an ended wait gets a fixed phrase instead of its
    // message.
    if (const auto* ended = dynamic_cast<const WaitEndedException*>(&e)) {
        return ended->code().value() == ETIMEDOUT ? "send timeout passed" : "interrupted";
    }
    if (dynamic_cast<const LoggerClosedException*>(&e) != nullptr) {
        return e.what();
    }
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    std::string text = e.what();
    if (system == nullptr) {
        return text;
    }
    if (system->code().value() == 0) {
        // No system call failed: the message without the text of error number 0.
        const std::string none = ": " + system->code().message();
        // With glibc's "Success" for 0, "read(): Success" becomes "read()"; a text that is nothing
        // but the suffix stays, so the result is not cut to empty.
        if (text.size() > none.size() &&
            text.compare(text.size() - none.size(), none.size(), none) == 0) {
            text.resize(text.size() - none.size());
        }
        return text;
    }
    // glibc's name of the number; the message alone can be ambiguous in a log.
    const char* name = ::strerrorname_np(system->code().value());
    if (name != nullptr) {
        text.append(" (").append(name).append(")");
    }
    return text;
}

}  // namespace EndpointLog
