// Feeds arbitrary bytes to EventFormatter as a chunk and checks what comes out: every text is a
// strict DJSON text (the two arrays strict JSON, valid UTF-8) no longer than the formatter's
// bound for its entry, every source reads as a JSON string between quotes and is one the library
// takes, and the records and refusals account for the entries, in chunk order.
//
// Input layout: byte 0 chooses the options (bit 0: a time key; bits 1-2: the source from the tag,
// a fixed name or a record key; bit 3: long type names); the rest is the chunk.

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <msgpack.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "EventBatch.h"
#include "EventFormatter.h"
#include "SocketLogger.h"
#include "support/StrictJson.h"

namespace {

using EndpointLog::EventBatch;
using EndpointLog::EventFormatter;

EventFormatter::Options OptionsOf(uint8_t choice) {
    EventFormatter::Options options;
    if (choice & 1) {
        options.timeKey = "time";
    }
    switch ((choice >> 1) & 3) {
        case 1:
            options.sourceMode = EventFormatter::SourceMode::Fixed;
            options.source = "fixed\n\"\xFF";
            break;
        case 2:
        case 3:
            options.sourceMode = EventFormatter::SourceMode::RecordKey;
            options.source = "a";
            break;
        default:
            break;
    }
    if (choice & 8) {
        options.types.string = std::string(40, '"');
        options.types.floating = "\x01float";
    }
    return options;
}

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "formatter fuzz: %s\n", what);
        std::abort();
    }
}

// The entries' byte ranges as msgpack-cxx reads them, up to the first that does not parse.
std::vector<std::pair<size_t, size_t>> EntryRanges(const char* bytes, size_t size) {
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t offset = 0;
    while (offset < size) {
        msgpack::null_visitor skip;
        size_t end = offset;
        if (!msgpack::parse(bytes, size, end, skip)) {
            ranges.emplace_back(offset, size);  // cut short or not msgpack: the rest
            break;
        }
        ranges.emplace_back(offset, end);
        offset = end;
    }
    return ranges;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    EventFormatter formatter(OptionsOf(data[0]));
    const char* chunk = reinterpret_cast<const char*>(data) + 1;
    const size_t chunkSize = size - 1;
    EventBatch batch;
    try {
        formatter.Format("fuzz.tag\t\xC3", chunk, chunkSize, batch);
    } catch (const std::invalid_argument&) {
        Check(batch.Size() == 0 && batch.Refusals().empty(), "a throw left records behind");
        return 0;
    }
    const auto ranges = EntryRanges(chunk, chunkSize);
    Check(batch.Size() + batch.Refusals().size() == ranges.size(),
          "records and refusals do not account for the entries");
    Check(batch.Repaired() <= batch.Size(), "more records repaired than made");
    size_t record = 0;
    size_t refusal = 0;
    for (size_t entry = 0; entry < ranges.size(); ++entry) {
        if (refusal < batch.Refusals().size() && batch.Refusals()[refusal].entry == entry) {
            Check(batch.Refusals()[refusal].reason != nullptr, "a refusal without a reason");
            ++refusal;
            continue;
        }
        Check(record < batch.Size(), "a refusal out of chunk order");
        const std::string_view text = batch.Text(record);
        const std::string_view source = batch.Source(record);
        Check(EndpointLog::testing::IsStrictDjson(text), "a text that is not strict DJSON");
        Check(text.size() <= formatter.TextBound(ranges[entry].second - ranges[entry].first),
              "a text beyond the output bound");
        Check(!source.empty() && EndpointLog::SocketLogger::SourceRefusal(source).empty(),
              "a source the library refuses");
        Check(EndpointLog::testing::IsStrictJson("\"" + std::string(source) + "\""),
              "a source that needs escaping");
        ++record;
    }
    Check(record == batch.Size() && refusal == batch.Refusals().size(),
          "records or refusals left over");
    return 0;
}
