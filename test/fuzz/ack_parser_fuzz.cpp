// Feeds arbitrary bytes to the ack parser in arbitrary chunks, the way the reader thread does
// (the previous rest followed by the new chunk), and checks the result against feeding the whole
// input at once.
//
// Input layout: byte 0 gives the number n (0 to 7) of chunk-size bytes that follow; each gives a
// chunk length of 1 to 256 bytes, used in turn. The rest is the ack stream. With n = 0 the stream
// is fed in 511-byte chunks, as the reader reads it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ConcurrentMap.h"
#include "DataReader.h"
#include "DjsonLogItem.h"
#include "Trace.h"

namespace {

using EndpointLog::DataReader;
using EndpointLog::LogItem;
using EndpointLog::PendingCache;

// Formats every trace line and drops it, so the trace texts are built from fuzzed bytes too.
class DiscardingTracer : public EndpointLog::ITracer {
  public:
    void WriteLog(const std::string&) override {}
};

// Keys "1" to "16": short decimal tags the fuzzer finds quickly.
std::shared_ptr<PendingCache> MakeCache(const std::shared_ptr<LogItem>& item) {
    auto cache = std::make_shared<PendingCache>();
    for (int key = 1; key <= 16; ++key) {
        cache->Add(std::to_string(key), item);
    }
    return cache;
}

struct Outcome {
    size_t pending;
    uint64_t read;
    std::string rest;
};

Outcome Feed(const std::string& stream, const std::vector<size_t>& chunkSizes,
             const std::shared_ptr<LogItem>& item) {
    auto cache = MakeCache(item);
    DataReader reader(nullptr, cache);
    std::string rest;
    size_t from = 0;
    for (size_t i = 0; from < stream.size(); ++i) {
        const size_t size = chunkSizes.empty() ? stream.size() : chunkSizes[i % chunkSizes.size()];
        rest = reader.ProcessData(rest + stream.substr(from, size));
        from += size;
    }
    return Outcome{cache->Size(), reader.GetNumTagsRead(), rest};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EndpointLog::Trace::SetTracer(new DiscardingTracer());
    EndpointLog::Trace::SetMinLevel(EndpointLog::TraceLevel::Trace);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t controlBytes = std::min<size_t>(data[0] % 8, size - 1);
    std::vector<size_t> chunkSizes;
    for (size_t i = 0; i < controlBytes; ++i) {
        chunkSizes.push_back(1 + static_cast<size_t>(data[1 + i]));
    }
    if (chunkSizes.empty()) {
        chunkSizes.push_back(511);
    }
    const std::string stream(reinterpret_cast<const char*>(data) + 1 + controlBytes,
                             size - 1 - controlBytes);

    auto item = std::make_shared<EndpointLog::DjsonLogItem>("fuzz", "x");
    const Outcome whole = Feed(stream, {}, item);
    const Outcome chunked = Feed(stream, chunkSizes, item);
    if (whole.pending != chunked.pending || whole.read != chunked.read ||
        whole.rest != chunked.rest) {
        std::abort();
    }
    // Only complete lines are counted, so never more than there are line feeds.
    size_t lineFeeds = 0;
    for (char c : stream) {
        lineFeeds += c == '\n' ? 1 : 0;
    }
    if (whole.read > lineFeeds) {
        std::abort();
    }
    return 0;
}
