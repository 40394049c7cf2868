#include "DataResender.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "FailureCause.h"
#include "SocketClient.h"
#include "SocketException.h"
#include "Trace.h"

namespace EndpointLog {

DataResender::DataResender(const std::shared_ptr<SocketClient>& client,
                           const std::shared_ptr<PendingCache>& cache, unsigned int ackTimeoutMS,
                           unsigned int resendIntervalMS,
                           std::shared_ptr<DeliveryCounters> counters)
    : m_client(client),
      m_cache(cache),
      m_counters(std::move(counters)),
      m_ackTimeoutMS(ackTimeoutMS),
      m_resendIntervalMS(resendIntervalMS) {
    if (ackTimeoutMS == 0) {
        throw std::invalid_argument("DataResender: ack timeout must be a positive integer.");
    }
    if (resendIntervalMS == 0) {
        throw std::invalid_argument("DataResender: resend interval must be a positive integer.");
    }
}

DataResender::~DataResender() {
    try {
        Stop();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "~DataResender() exception: " << e.what());
    } catch (...) {
    }
}

void DataResender::PrepareRun() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sendWait) {
        return;
    }
    try {
        auto wait = std::make_unique<CancellableWait>();
        wait->Arm(CancellableWait::kNever, this);
        m_sendWait = std::move(wait);
    } catch (const std::exception& e) {
        // Resends then wait as plainly as any send, and Stop still ends them by the close.
        ADD_TRACE(TraceLevel::Error, "DataResender wait: " << e.what());
    }
}

void DataResender::Run() {
    ADD_SCOPE_TRACE(TraceLevel::Info);
    PrepareRun();
    uint64_t passes = 0;
    while (!m_stopFlag) {
        WaitForNextResend();
        if (m_stopFlag) {
            break;
        }
        ResendOnce();
        ++passes;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendWait.reset();
    }
    ADD_TRACE(TraceLevel::Debug, "DataResender finished: total resend round: " << passes << ".");
}

void DataResender::Stop() {
    ADD_SCOPE_TRACE(TraceLevel::Info);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopFlag.exchange(true);
    m_cv.notify_one();
    if (m_sendWait) {
        m_sendWait->Wake();
    }
}

void DataResender::WaitForNextResend() {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_resendIntervalMS);
    m_cv.wait_until(lock, deadline, [this] { return m_stopFlag.load(); });
}

void DataResender::ResendOnce() {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    try {
        // What the reader left to be freed by the sending thread is freed here if no send has
        // reused it since the last pass, so it waits one interval at most.
        m_cache->ReleaseDeferred();
        if (m_cache->Size() > 0 || (m_ledgers && !m_ledgers->Empty())) {
            ResendData();
        }
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "DataResender send failed: " << e.what());
    }
}

bool DataResender::IsObsolete(const std::shared_ptr<LogItem>& item) const {
    // Its age starts when its first send returns: until then the sender decides its fate.
    if (!item || item->FirstSendUnderWay()) {
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - item->GetTouchTime());
    return static_cast<uint32_t>(age.count()) > m_ackTimeoutMS;
}

void DataResender::DropObsolete() {
    DropObsoleteItems();
    static_cast<void>(SweepLedgers(false));
}

void DataResender::DropObsoleteItems() {
    // The predicate runs under the copy's lock, which nobody else contends for.
    const std::vector<std::string> obsolete = PendingCache(*m_cache).FilterKeys(
        [this](const std::shared_ptr<LogItem>& item) { return IsObsolete(item); });
    if (obsolete.empty()) {
        return;
    }
    // Keys acknowledged since the snapshot are not in `dropped`: only these were lost.
    const std::vector<std::shared_ptr<LogItem>> dropped = m_cache->Extract(obsolete);
    for (const auto& key : obsolete) {
        ADD_TRACE(TraceLevel::Trace, "obsolete key erased: '" << key << "'.");
    }
    if (dropped.empty()) {
        return;
    }
    // The cause first: whoever sees the drop counted sees why.
    m_counters->Failed(FailureCause::kAckTimeout);
    m_counters->Dropped(dropped);
    NoteDropped(dropped.size());
}

void DataResender::NoteDropped(uint64_t dropped) {
    ADD_TRACE(TraceLevel::Warn,
              "DataResender dropped " << dropped << " records past the ack timeout.");
}

BatchLedger::SweepRules DataResender::RulesNow(bool resend) const {
    const auto now = std::chrono::steady_clock::now();
    BatchLedger::SweepRules rules;
    // As for an item: given up once its age in whole milliseconds exceeds the ack timeout.
    rules.dropUpTo = now - std::chrono::milliseconds(m_ackTimeoutMS + 1);
    rules.resendUpTo = !resend             ? BatchLedger::Clock::time_point::min()
                       : m_resendOnlyStale ? now - std::chrono::milliseconds(m_resendIntervalMS)
                                           : now;
    rules.dropCause = FailureCause::kAckTimeout;
    if (m_backOffRefused) {
        const unsigned int ackTimeoutMS = m_ackTimeoutMS;
        const unsigned int intervalMS = m_resendIntervalMS;
        rules.passesToSkip = [ackTimeoutMS, intervalMS](unsigned refusals) {
            return PassesToSkip(refusals, ackTimeoutMS, intervalMS);
        };
    }
    return rules;
}

std::vector<DataResender::LedgerRange> DataResender::SweepLedgers(bool resend) {
    std::vector<LedgerRange> due;
    if (!m_ledgers || m_ledgers->Empty()) {
        return due;
    }
    const BatchLedger::SweepRules rules = RulesNow(resend);
    std::vector<std::pair<size_t, size_t>> ranges;
    uint64_t dropped = 0;
    for (const std::shared_ptr<BatchLedger>& ledger : m_ledgers->Snapshot()) {
        ranges.clear();
        const BatchLedger::Settled settled = ledger->Sweep(rules, ranges);
        dropped += settled.dropped;  // counted, with the cause, by the ledger
        m_ledgers->Account(ledger, settled);
        for (const auto& range : ranges) {
            due.push_back(LedgerRange{ledger, range.first, range.second});
        }
    }
    if (dropped != 0) {
        NoteDropped(dropped);
    }
    return due;
}

void DataResender::ResendRange(const LedgerRange& range) {
    // Without the ledger's lock: its frames never change, and the reader settles it meanwhile.
    const std::string_view frames = range.ledger->Frames(range.from, range.to);
    m_client->Send(frames.data(), frames.size(),
                   m_sendWait ? *m_sendWait : CancellableWait::Never());
    m_counters->Resent(range.to - range.from);
}

uint16_t DataResender::PassesToSkip(unsigned refusals, unsigned int ackTimeoutMS,
                                    unsigned int resendIntervalMS) {
    if (refusals <= 1 || resendIntervalMS == 0) {
        return 0;
    }
    // The wait doubles with each refusal: 1, 2, 4, ... intervals, at most the ack timeout.
    const uint64_t longest = std::max<uint64_t>(ackTimeoutMS / resendIntervalMS, 1);
    const uint64_t intervals = std::min<uint64_t>(uint64_t{1} << std::min(refusals - 1, 15u),
                                                  std::min<uint64_t>(longest, UINT16_MAX));
    return static_cast<uint16_t>(intervals - 1);
}

bool DataResender::ShouldResend(LogItem& item, std::chrono::steady_clock::time_point freshSince) {
    if (m_resendOnlyStale && item.GetTouchTime() > freshSince) {
        return false;
    }
    // A collector's record is resent only once its first send returned: until then the sender
    // may still report it unsent, and it must not arrive.
    if (m_resendOnlyStale && item.FirstSendUnderWay()) {
        return false;
    }
    if (m_backOffRefused) {
        const unsigned refusals = item.Refusals();
        if (refusals != 0 && item.SkipThisPass()) {
            return false;
        }
        item.SkipPasses(PassesToSkip(refusals, m_ackTimeoutMS, m_resendIntervalMS));
    }
    return true;
}

bool DataResender::InterruptPending() noexcept {
    return m_stopFlag.load() || std::chrono::steady_clock::now() >= m_nextDropLook;
}

bool DataResender::InterruptsEndCall() noexcept {
    if (m_stopFlag.load()) {
        return true;
    }
    m_nextDropLook =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_resendIntervalMS);
    try {
        DropObsolete();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "DataResender drop failed: " << e.what());
    }
    return false;
}

void DataResender::ResendData() {
    ADD_SCOPE_TRACE(TraceLevel::Trace);
    DropObsoleteItems();
    // The ledgers' drops and resends come from one sweep each, before any send can block.
    const std::vector<LedgerRange> ledgerResends = SweepLedgers(true);
    try {
        // Records first sent less than one interval ago wait for the next pass, when asked:
        // their acknowledgement is most likely on its way.
        const auto freshSince =
            std::chrono::steady_clock::now() - std::chrono::milliseconds(m_resendIntervalMS);
        m_nextDropLook =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_resendIntervalMS);
        m_cache->ForEach([this, freshSince](const std::shared_ptr<LogItem>& item) {
            if (!item || !ShouldResend(*item, freshSince)) {
                return;
            }
            const char* data = item->GetData();
            m_client->Send(data, item->GetDataLength(),
                           m_sendWait ? *m_sendWait : CancellableWait::Never());
            m_counters->Resent();
        });
        for (const LedgerRange& range : ledgerResends) {
            ResendRange(range);
        }
        ADD_TRACE(TraceLevel::Trace, "ResendData(): m_totalSend=" << m_counters->GetResent());
    } catch (const SocketException& e) {
        ADD_TRACE(TraceLevel::Info, "SocketException: " << e.what());
    }
}

}  // namespace EndpointLog
