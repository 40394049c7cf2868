// Record composition, the pending item cache's add/get/erase cycle and ack parsing.
// No trace sink is installed, so trace statements cost what they cost below the minimum level.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ConcurrentMap.h"
#include "DataReader.h"
#include "DjsonLogItem.h"

namespace {

using EndpointLog::DataReader;
using EndpointLog::DjsonLogItem;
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
