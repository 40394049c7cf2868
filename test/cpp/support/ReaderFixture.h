#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "ConcurrentMap.h"
#include "DataReader.h"
#include "LogItem.h"
#include "SocketClient.h"
#include "support/FakeAgent.h"

namespace EndpointLog {
namespace testing {

/// Adds a new, touched record with payload to cache under its tag and returns it.
std::shared_ptr<LogItem> AddPending(PendingCache& cache, const std::string& payload = "1,[],[]");

/// What the reader thread works with inside a logger: a fake agent, a client on it, a pending
/// item cache and a reader on both. Nothing connects and no thread runs until the test asks.
/// TearDown stops the client and the reader and waits for the reader thread.
class ReaderFixture : public ::testing::Test {
  protected:
    void TearDown() override;

    /// Adds a record to the cache; returns its tag.
    std::string AddPending();
    /// Connects the client with a one-byte frame and waits until the agent has it.
    void Connect();
    /// Sends until the agent has accepted a second connection (the first one has gone); false
    /// after 5 s.
    bool Reconnect();
    /// Runs the reader on its own thread.
    void StartReader();

    FakeAgent agent;
    std::shared_ptr<SocketClient> client = std::make_shared<SocketClient>(agent.SocketPath(), 2000);
    std::shared_ptr<PendingCache> cache = std::make_shared<PendingCache>();
    std::unique_ptr<DataReader> reader = std::make_unique<DataReader>(client, cache);
    std::future<void> worker;
};

}  // namespace testing
}  // namespace EndpointLog
