/*
 * Supplies the pending records, the connection and the reader thread for reader tests; StartReader
 * leaves its future in worker, which TearDown waits on after stopping client and reader.
 */
#include "support/ReaderFixture.h"

#include <chrono>

#include "DjsonLogItem.h"
#include "SocketException.h"
#include "support/Wait.h"

namespace EndpointLog {
namespace testing {

std::shared_ptr<LogItem> AddPending(PendingCache& cache, const std::string& payload) {
    auto item = std::make_shared<DjsonLogItem>("src", payload);
    item->Touch();
    cache.Add(item->GetTag(), item);
    return item;
}

void ReaderFixture::TearDown() {
    client->Stop();
    reader->Stop();
    // worker is valid only once StartReader has run.
    if (worker.valid()) {
        EXPECT_EQ(worker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

std::string ReaderFixture::AddPending() { return testing::AddPending(*cache)->GetTag(); }

void ReaderFixture::Connect() {
    client->Send("1\nx");
    // The frame has 3 bytes: the digit, the line feed and x.
    ASSERT_TRUE(agent.WaitForBytes(3));
}

bool ReaderFixture::Reconnect() {
    return WaitFor([&] {
        try {
            client->Send("1\ny");
            return agent.Accepted() == 2;
        } catch (const SocketException&) {
            // A failed send counts as not reconnected yet.
            return false;
        }
    });
}

void ReaderFixture::StartReader() {
    worker = std::async(std::launch::async, [this] { reader->Run(); });
}

}  // namespace testing
}  // namespace EndpointLog
