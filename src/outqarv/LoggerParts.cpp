#include "LoggerParts.h"

#include <exception>
#include <utility>

#include "DataReader.h"
#include "DataResender.h"
#include "LogSinkScope.h"
#include "SocketClient.h"
#include "Trace.h"

namespace EndpointLog {

LoggerParts::LoggerParts(const LoggerOptions& options, std::shared_ptr<LogRoute> route)
    : m_account(std::make_shared<DeliveryCounters>()),
      m_client(std::make_shared<SocketClient>(options.socketFile, options.connRetryTimeoutMS)),
      m_route(std::move(route)) {
    m_client->SetReconnectPolicy(options.resetBackoffAfterConnect, options.reconnectMaxWaitMS);
    m_client->SetFailFast(options.failFastConnect);
    m_client->ShareAccount(m_account);
    // Room for both futures up front: a failed push_back would block on the started task.
    m_workers.reserve(2);
    if (options.ackTimeoutMS != 0) {
        m_cache = std::make_shared<PendingCache>();
        m_ledgers = std::make_shared<LedgerIndex>();
    }
    m_reader = std::make_unique<DataReader>(m_client, m_cache, m_account);
    m_reader->SetWarnOnNewCause(options.failFastConnect);
    m_reader->ShareLedgers(m_ledgers);
    m_reader->SetReadBytes(options.readBytes);
    if (options.ackTimeoutMS != 0) {
        m_resender = std::make_unique<DataResender>(m_client, m_cache, options.ackTimeoutMS,
                                                    options.resendIntervalMS, m_account);
        m_resender->SetResendOnlyStale(options.resendOnlyStale);
        m_resender->SetBackOffRefused(options.backOffRefused);
        m_resender->ShareLedgers(m_ledgers);
    }
}

LoggerParts::~LoggerParts() {
    try {
        Stop();
    } catch (const std::exception& e) {
        ADD_TRACE(TraceLevel::Error, "unexpected exception: " << e.what());
    } catch (...) {
    }
    // Every worker has ended before the reader and resender go away, even after a failure above.
    for (auto& worker : m_workers) {
        if (worker.valid()) {
            worker.wait();
        }
    }
    m_resender.reset();
    m_reader.reset();
}

void LoggerParts::Abandon(std::unique_ptr<LoggerParts> inherited) {
    static_cast<void>(inherited.release());
}

void LoggerParts::EnsureStarted() {
    // One atomic load per send once both workers run.
    if (m_started.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_startMutex);
    StartWorkers();
}

void LoggerParts::StartWorkers() {
    // After a failed start this runs again: start only what is not running yet.
    if (!m_readerStarted) {
        DataReader* reader = m_reader.get();
        m_workers.push_back(std::async(std::launch::async, [reader, route = m_route] {
            const LogSinkScope scope(route.get());
            reader->Run();
        }));
        m_readerStarted = true;
    }
    if (m_resender && !m_resenderStarted) {
        DataResender* resender = m_resender.get();
        // Here rather than on its thread: a send that started the workers has opened all they use.
        resender->PrepareRun();
        m_workers.push_back(std::async(std::launch::async, [resender, route = m_route] {
            const LogSinkScope scope(route.get());
            resender->Run();
        }));
        m_resenderStarted = true;
    }
    m_started.store(true, std::memory_order_release);
}

void LoggerParts::RequestStop() {
    m_client->RequestStop();
    if (m_resender) {
        m_resender->Stop();
    }
    m_reader->Stop();
}

bool LoggerParts::Stop() {
    m_client->Stop();
    if (m_resender) {
        m_resender->Stop();
    }
    m_reader->Stop();
    if (m_client->ConnectingOnThisThread()) {
        // A handler run inside this thread's connect cycle: the reader may wait for the lock the
        // cycle holds, so it ends once the cycle returns; a later Stop joins it.
        return false;
    }
    JoinWorkers();
    return true;
}

void LoggerParts::JoinWorkers() {
    // No worker starts any more: a start takes this lock, and the client is stopped.
    std::lock_guard<std::mutex> lock(m_startMutex);
    std::exception_ptr firstError;
    for (auto& worker : m_workers) {
        if (!worker.valid()) {
            continue;
        }
        try {
            worker.get();
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

}  // namespace EndpointLog
