// Record composition, chunk formatting, the pending item cache's add/get/erase cycle and ack
// parsing.
// No trace sink is installed, so trace statements cost what they cost below the minimum level.

#include <benchmark/benchmark.h>

// As in EventFormatter.cpp: no Boost for msgpack-cxx.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <memory>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "ConcurrentMap.h"
#include "DataReader.h"
#include "DjsonLogItem.h"
#include "EventBatch.h"
#include "EventFormatter.h"

namespace {

using EndpointLog::DataReader;
using EndpointLog::DjsonLogItem;
using EndpointLog::EventBatch;
using EndpointLog::EventFormatter;
using EndpointLog::LogItem;
using EndpointLog::PendingCache;

// One record as the logger makes it: copy the host's texts into a new shared item, compose.
void BM_ComposeRecord(benchmark::State& state) {
    const std::string source("syslog.app");
    const std::string text(static_cast<size_t>(state.range(0)), 'd');
    size_t bytes = 0;
    for (auto _ : state) {
        auto item = std::make_shared<DjsonLogItem>(source, text);
        benchmark::DoNotOptimize(item->GetData());
        bytes += item->GetDataLength();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ComposeRecord)->Arg(100)->Arg(1024)->Arg(16384);

// A Fluentd chunk of range(0) entries [EventTime, record] of 161 bytes each (six fields: four
// strings, an integer, a float) into DJSON texts with a time field, the batch reused as the
// plugin would. The time_per_record counter (CPU time) is the figure to watch.
void BM_FormatChunk(benchmark::State& state) {
    const auto records = static_cast<size_t>(state.range(0));
    msgpack::sbuffer chunk;
    msgpack::packer<msgpack::sbuffer> packer(chunk);
    size_t entryBytes = 0;
    for (size_t i = 0; i < records; ++i) {
        const size_t before = chunk.size();
        packer.pack_array(2);
        // 1700000000 s and 123456789 ns, big-endian.
        const char eventTime[] = "\x65\x53\xF1\x00\x07\x5B\xCD\x15";
        packer.pack_ext(8, 0);
        packer.pack_ext_body(eventTime, 8);
        packer.pack_map(6);
        packer.pack(std::string("host"));
        packer.pack(std::string("web-01.example.com"));
        packer.pack(std::string("ident"));
        packer.pack(std::string("nginx"));
        packer.pack(std::string("pid"));
        packer.pack(12345 + static_cast<int>(i));
        packer.pack(std::string("level"));
        packer.pack(std::string("info"));
        packer.pack(std::string("message"));
        packer.pack(
            std::string("GET /api/v1/items?page=2 HTTP/1.1 200 5123 \"-\" \"curl/8.0\" "
                        "req=4f1c9a"));
        packer.pack(std::string("latency"));
        packer.pack(0.0123);
        entryBytes = chunk.size() - before;
    }
    EventFormatter::Options options;
    options.timeKey = "time";
    EventFormatter formatter(options);
    EventBatch batch;
    size_t textBytes = 0;
    for (auto _ : state) {
        batch.Clear();
        formatter.Format("app.nginx", chunk.data(), chunk.size(), batch);
        textBytes = batch.Size() == 0 ? 0 : batch.Text(0).size();
        benchmark::ClobberMemory();
    }
    if (batch.Size() != records) {
        state.SkipWithError("records missing from the batch");
    }
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(records);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(chunk.size()));
    state.counters["entry_bytes"] = static_cast<double>(entryBytes);
    state.counters["text_bytes"] = static_cast<double>(textBytes);
    state.counters["time_per_record"] =
        benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FormatChunk)->Arg(1)->Arg(1000);

// A send with acknowledgements on: Add, Get, then Erase when the ack arrives; range(0) other
// records are pending meanwhile.
void BM_CacheAddGetErase(benchmark::State& state) {
    PendingCache cache;
    std::vector<std::shared_ptr<LogItem>> items;
    for (int64_t i = 0; i < state.range(0); ++i) {
        auto item = std::make_shared<DjsonLogItem>("s", "x");
        cache.Add(item->GetTag(), item);
    }
    for (int i = 0; i < 1024; ++i) {
        items.push_back(std::make_shared<DjsonLogItem>("s", "x"));
    }
    std::vector<std::string> tags;
    for (const auto& item : items) {
        tags.push_back(item->GetTag());
    }
    size_t i = 0;
    for (auto _ : state) {
        const std::string& tag = tags[i];
        cache.Add(tag, items[i]);
        benchmark::DoNotOptimize(cache.Get(tag));
        benchmark::DoNotOptimize(cache.Erase(tag));
        i = (i + 1) % tags.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CacheAddGetErase)->Arg(0)->Arg(10000);

// Acks "<tag>:0\n" arriving in 511-byte reads, fed as the reader does (rest + chunk). With
// range(0) = 1 every ack settles a pending item; the cache is refilled outside the timing.
void BM_ParseAcks511(benchmark::State& state) {
    const bool withCache = state.range(0) != 0;
    const int kAcks = 4096;
    std::vector<std::shared_ptr<LogItem>> items;
    std::string stream;
    for (int i = 0; i < kAcks; ++i) {
        items.push_back(std::make_shared<DjsonLogItem>("s", "x"));
        stream += items.back()->GetTag() + ":0\n";
    }
    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size(); at += 511) {
        chunks.push_back(stream.substr(at, 511));
    }
    auto cache = withCache ? std::make_shared<PendingCache>() : nullptr;
    DataReader reader(nullptr, cache);
    for (auto _ : state) {
        if (withCache) {
            state.PauseTiming();
            for (const auto& item : items) {
                cache->Add(item->GetTag(), item);
            }
            state.ResumeTiming();
        }
        std::string rest;
        for (const auto& chunk : chunks) {
            rest = reader.ProcessData(rest + chunk);
        }
        benchmark::DoNotOptimize(rest);
    }
    if (withCache && cache->Size() != 0) {
        state.SkipWithError("acks left items pending");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAcks);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseAcks511)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
