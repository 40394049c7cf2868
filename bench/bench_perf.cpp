// Costs that the side-by-side run cannot show: a trace statement below the minimum level,
// SendDjson with many records pending, one resend pass, resident memory per pending record and
// the time the logger's destructor takes. The agent here is an in-process drain on a Unix socket
// that reads everything and acknowledges nothing, so records stay pending.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ConcurrentMap.h"
#include "DataReader.h"
#include "DataResender.h"
#include "DjsonLogItem.h"
#include "FileTracer.h"
#include "Payload.h"
#include "PlainCache.h"
#include "SocketClient.h"
#include "SocketLogger.h"
#include "Trace.h"

namespace {

using EndpointLog::DataReader;
using EndpointLog::DataResender;
using EndpointLog::DjsonLogItem;
using EndpointLog::LogItem;
using EndpointLog::PendingCache;
using EndpointLog::SocketClient;
using EndpointLog::SocketLogger;
using EndpointLog::Trace;
using EndpointLog::TraceLevel;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kLong = 600000;  // ack timeout and resend interval: no pass runs

// Accepts connections one after the other and reads everything, acknowledging nothing.
class DrainAgent {
  public:
    DrainAgent() : m_path(MakePath()) {
        m_listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_path.c_str());
        if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            ::listen(m_listenFd, 4)) {
            std::perror("drain agent");
            std::abort();
        }
        m_thread = std::thread([this] { Serve(); });
    }
    ~DrainAgent() { Leave(); }
    DrainAgent(const DrainAgent&) = delete;
    DrainAgent& operator=(const DrainAgent&) = delete;

    const std::string& Path() const { return m_path; }

    // The agent goes away: the connection ends and nobody listens any more.
    void Leave() {
        if (!m_thread.joinable()) {
            return;
        }
        m_stop = true;
        ::shutdown(m_listenFd, SHUT_RDWR);
        const int conn = m_connFd.exchange(-1);
        if (conn >= 0) {
            ::shutdown(conn, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listenFd);
        ::unlink(m_path.c_str());
    }

  private:
    static std::string MakePath() {
        static std::atomic<int> serial{0};
        return "/tmp/outqarv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) +
               ".sock";
    }

    void Serve() {
        std::vector<char> buf(1 << 18);
        while (!m_stop) {
            const int fd = ::accept(m_listenFd, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            m_connFd = fd;
            while (::read(fd, buf.data(), buf.size()) > 0) {
            }
            m_connFd.exchange(-1);
            ::close(fd);
        }
    }

    std::string m_path;
    int m_listenFd = -1;
    std::atomic<int> m_connFd{-1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void InstallDevNullTracer() {
    static bool installed = false;
    if (!installed) {
        Trace::SetTracer(new EndpointLog::FileTracer("/dev/null", false));
        installed = true;
    }
}

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A statement below the minimum level, with a sink installed: one comparison, nothing composed.
void BM_TraceBelowMinLevel(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    int i = 0;
    for (auto _ : state) {
        ADD_TRACE(TraceLevel::Debug, "value=" << i << " text " << 'c');
        benchmark::ClobberMemory();
        ++i;
    }
}
BENCHMARK(BM_TraceBelowMinLevel);

void ScopedFunction() { ADD_SCOPE_TRACE(TraceLevel::Debug); }

// A scope trace below the minimum level (both its ends).
void BM_ScopeTraceBelowMinLevel(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    for (auto _ : state) {
        ScopedFunction();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopeTraceBelowMinLevel);

// One enabled line, composed, formatted and written to /dev/null.
void BM_TraceLineEnabled(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Info);
    for (auto _ : state) {
        ADD_TRACE(TraceLevel::Info, "start poll() ...");
    }
    Trace::SetMinLevel(TraceLevel::Error);
}
BENCHMARK(BM_TraceLineEnabled);

// The same line appended to a real trace file, as the info level does before every send and
// every read; set against BM_SendMessage, the send that such a line describes.
void BM_TraceLineToFile(benchmark::State& state) {
    const std::string path = "/tmp/outqarv-bench-trace-" + std::to_string(::getpid()) + ".log";
    Trace::SetTracer(new EndpointLog::FileTracer(path, true));
    Trace::SetMinLevel(TraceLevel::Info);
    for (auto _ : state) {
        ADD_TRACE(TraceLevel::Info, "start poll() ...");
    }
    Trace::SetMinLevel(TraceLevel::Error);
    Trace::SetTracer(new EndpointLog::FileTracer("/dev/null", false));
    ::unlink(path.c_str());
}
BENCHMARK(BM_TraceLineToFile);

// One 100 B record's message through SocketClient::Send (connected): poll, send, to an agent
// that reads everything.
void BM_SendMessage(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    DrainAgent agent;
    SocketClient client(agent.Path(), 5000);
    auto item = DjsonLogItem::Make("bench", Payload(100));
    for (auto _ : state) {
        client.Send(item->GetData(), item->GetDataLength());
    }
    client.Stop();
}
BENCHMARK(BM_SendMessage);

double ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double ThreadUserNs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) * 1e9 +
           static_cast<double>(usage.ru_utime.tv_usec) * 1e3;
}

double ThreadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// CPU time of the calling thread per SendDjson of a 100 B record, over 50k calls, with pending
// records already waiting (nothing is acknowledged). Each measurement uses a fresh logger; the
// three pending counts are measured in turn, in several rounds. Reported: the medians, and the
// median over rounds of the ratio 1M / 0 within a round (less exposed to load that changes from
// one round to the next). With range(0) = 1 the allocator keeps freed memory (no trimming), so
// that the records beyond 1M reuse pages an earlier round faulted in, as those beyond 0 reuse
// the pages of the logger before: it separates the cost of a large cache from the cost of
// memory growth (about 14 us per page fault on this VM, one per 14 records of 100 B).
void BM_SendDjsonWithPending(benchmark::State& state) {
    if (state.range(0) == 1) {
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
    }
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    constexpr int kRounds = 5;
    constexpr int kCalls = 50000;
    const int64_t counts[] = {0, 100000, 1000000};
    const std::string text = Payload(100);
    std::vector<double> cpuNs[3];
    std::vector<double> wallNs[3];
    std::vector<double> userNs[3];
    std::vector<double> faults[3];
    std::vector<double> cpuRatio;
    std::vector<double> userRatio;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int c = 0; c < 3; ++c) {
                DrainAgent agent;
                SocketLogger logger(agent.Path(), kLong, kLong, 5000);
                for (int64_t i = 0; i < counts[c]; ++i) {
                    logger.SendDjson("bench", text);
                }
                const double cpu0 = ThreadCpuNs();
                const double user0 = ThreadUserNs();
                const double faults0 = ThreadMinorFaults();
                const auto wall0 = Clock::now();
                for (int i = 0; i < kCalls; ++i) {
                    if (!logger.SendDjson("bench", text)) {
                        state.SkipWithError("SendDjson failed");
                        return;
                    }
                }
                cpuNs[c].push_back((ThreadCpuNs() - cpu0) / kCalls);
                userNs[c].push_back((ThreadUserNs() - user0) / kCalls);
                faults[c].push_back((ThreadMinorFaults() - faults0) / kCalls);
                wallNs[c].push_back(
                    std::chrono::duration<double, std::nano>(Clock::now() - wall0).count() /
                    kCalls);
            }
            cpuRatio.push_back(cpuNs[2].back() / cpuNs[0].back());
            userRatio.push_back(userNs[2].back() / userNs[0].back());
        }
    }
    const char* names[] = {"0", "100k", "1M"};
    for (int c = 0; c < 3; ++c) {
        state.counters[std::string("cpu_ns_pending_") + names[c]] = Median(cpuNs[c]);
        state.counters[std::string("wall_ns_pending_") + names[c]] = Median(wallNs[c]);
        state.counters[std::string("user_ns_pending_") + names[c]] = Median(userNs[c]);
        state.counters[std::string("faults_per_call_pending_") + names[c]] = Median(faults[c]);
    }
    state.counters["cpu_ratio_1M_vs_0"] = Median(cpuRatio);
    state.counters["user_ratio_1M_vs_0"] = Median(userRatio);
    state.counters["wall_ratio_1M_vs_0"] = Median(wallNs[2]) / Median(wallNs[0]);
}
BENCHMARK(BM_SendDjsonWithPending)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// The cache's share of SendDjson: Add and Get of a new item while range(0) items are pending
// (the items are made outside the timing; each is erased again after 1024 adds).
void BM_CacheAddGetWithPending(benchmark::State& state) {
    PendingCache cache;
    for (int64_t i = 0; i < state.range(0); ++i) {
        auto item = std::make_shared<DjsonLogItem>("bench", "x");
        const std::string tag = item->GetTag();
        cache.Add(tag, std::move(item));
    }
    std::vector<std::shared_ptr<LogItem>> items;
    std::vector<std::string> tags;
    for (int i = 0; i < 1024; ++i) {
        items.push_back(std::make_shared<DjsonLogItem>("bench", "x"));
        tags.push_back(items.back()->GetTag());
    }
    size_t i = 0;
    for (auto _ : state) {
        cache.Add(tags[i], items[i]);
        benchmark::DoNotOptimize(cache.Get(tags[i]));
        if (++i == items.size()) {
            state.PauseTiming();
            cache.Erase(tags);
            i = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_CacheAddGetWithPending)->Arg(0)->Arg(100000)->Arg(1000000);

// The design's plain form of the pending cache, for comparison.
using PlainItemCache = PlainCache<std::shared_ptr<LogItem>>;

// The library's way: the batch under one hold of the lock, each item's length read as the
// reader reads it, the small items' entries left to the next Add.
size_t SettleTags(PendingCache& cache, const std::vector<std::string>&,
                  const std::vector<std::string_view>& views) {
    return cache.EraseReleasingLater(views, [](const std::shared_ptr<LogItem>& item) {
        return item->GetDataLength() <= DataReader::kKeptItemMaxBytes;
    });
}

size_t SettleTags(PlainItemCache& cache, const std::vector<std::string>& tags,
                  const std::vector<std::string_view>&) {
    size_t settled = 0;
    for (const auto& tag : tags) {
        settled += cache.Erase(tag);
    }
    return settled;
}

// Settles tags in order, a batch of kBatch at a time, kLag records behind the newest: the
// reader's part of BM_CacheHandoff.
template <typename Cache>
class HandoffSettler {
  public:
    static constexpr uint64_t kBatch = 8;
    static constexpr uint64_t kLag = 256;

    HandoffSettler(Cache& cache, uint64_t firstTag)
        : m_cache(cache), m_next(firstTag), m_tags(kBatch), m_views(kBatch) {}

    // Settles one batch if `newest` is far enough ahead; false when there was nothing to do.
    bool SettleBatch(uint64_t newest) {
        if (m_next + kBatch + kLag > newest) {
            return false;
        }
        for (uint64_t i = 0; i < kBatch; ++i) {
            m_tags[i] = std::to_string(m_next + i);
            m_views[i] = m_tags[i];
        }
        if (SettleTags(m_cache, m_tags, m_views) != kBatch) {
            std::abort();  // every tag of the batch was added before
        }
        m_next += kBatch;
        return true;
    }

  private:
    Cache& m_cache;
    uint64_t m_next;
    std::vector<std::string> m_tags;
    std::vector<std::string_view> m_views;
};

// Runs a settler's batches on a thread of its own while it lives, as the reader does: whenever
// no batch is due it sleeps 50 us, as the reader sleeps in poll. Stops and joins on destruction.
template <typename Cache>
class SettlerThread {
  public:
    SettlerThread(HandoffSettler<Cache>& settler, const std::atomic<uint64_t>& published)
        : m_thread([this, &settler, &published] {
              while (!m_stop.load(std::memory_order_relaxed)) {
                  if (!settler.SettleBatch(published.load(std::memory_order_acquire))) {
                      std::this_thread::sleep_for(std::chrono::microseconds(50));
                  }
              }
          }) {}
    ~SettlerThread() {
        m_stop.store(true);
        m_thread.join();
    }
    SettlerThread(const SettlerThread&) = delete;
    SettlerThread& operator=(const SettlerThread&) = delete;

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The pending cache as the logger's two threads use it, without the socket: each 100 B record is
// made and added by the benchmark's thread and settled in a batch 256 records later. range(0) =
// 0: the batches also run on the benchmark's thread; 1: on a SettlerThread. Reported per record:
// real time, and the benchmark thread's CPU time. With two threads that thread does less work, so
// whatever it costs more is the cache's lock, entries and items moving between the two cores.
template <typename Cache>
void BM_CacheHandoff(benchmark::State& state) {
    const bool twoThreads = state.range(0) == 1;
    const std::string payload = Payload(100);
    Cache cache;
    // Only this thread draws tags while the benchmark runs, so they follow each other.
    const uint64_t firstTag = LogItem::s_counter.load() + 1;
    HandoffSettler<Cache> settler(cache, firstTag);
    std::atomic<uint64_t> published{0};
    std::optional<SettlerThread<Cache>> reader;  // joined before the cache and the settler go
    if (twoThreads) {
        reader.emplace(settler, published);
    }
    uint64_t newest = firstTag - 1;
    for (auto _ : state) {
        std::shared_ptr<LogItem> item = DjsonLogItem::Make("bench", payload);
        const std::string tag = item->GetTag();
        cache.Add(tag, std::move(item));
        ++newest;
        if (!twoThreads) {
            settler.SettleBatch(newest);
        } else if (newest % HandoffSettler<Cache>::kBatch == 0) {
            // Once per batch, as acks come in groups: the signal itself costs the adding thread
            // one line per batch, not one per record.
            published.store(newest, std::memory_order_release);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_CacheHandoff, PendingCache)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CacheHandoff, PlainItemCache)->Arg(0)->Arg(1)->UseRealTime();

// One resend pass (obsolete filter, then one send per record) over range(0) pending records of
// 100 B; ns_per_record should stay flat as the count grows.
void BM_ResendPass(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    DrainAgent agent;
    auto client = std::make_shared<SocketClient>(agent.Path(), 5000);
    auto cache = std::make_shared<PendingCache>();
    const std::string text = Payload(100);
    for (int64_t i = 0; i < state.range(0); ++i) {
        auto item = std::make_shared<DjsonLogItem>("bench", text);
        item->GetData();
        cache->Add(item->GetTag(), item);
    }
    DataResender resender(client, cache, kLong, kLong);
    for (auto _ : state) {
        resender.ResendData();
    }
    state.counters["ns_per_record"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    client->Stop();
}
BENCHMARK(BM_ResendPass)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Resident memory and heap bytes per pending record of range(0) bytes of schema-and-data. Run
// it alone (--benchmark_filter=PendingMemory) so that no earlier benchmark's freed memory is
// reused.
void BM_PendingMemory(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    constexpr int kRecords = 200000;
    const std::string text = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        DrainAgent agent;
        SocketLogger logger(agent.Path(), kLong, kLong, 5000);
        logger.SendDjson("bench", text);  // threads and connection exist before the baseline
        const long rssBefore = ResidentBytes();
        const size_t heapBefore = mallinfo2().uordblks;
        for (int i = 1; i < kRecords; ++i) {
            logger.SendDjson("bench", text);
        }
        const double pending = static_cast<double>(kRecords - 1);
        state.counters["rss_per_record"] =
            static_cast<double>(ResidentBytes() - rssBefore) / pending;
        state.counters["heap_per_record"] =
            static_cast<double>(mallinfo2().uordblks - heapBefore) / pending;
        auto probe = std::make_shared<DjsonLogItem>("bench", text);
        probe->GetData();
        state.counters["message_bytes"] = static_cast<double>(probe->GetDataLength());
        state.counters["pending"] = static_cast<double>(logger.GetNumItemsInCache());
    }
}
BENCHMARK(BM_PendingMemory)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

// The destructor of a logger that sent one record and is idle: reader in poll, resender waiting.
void BM_DestructorIdle(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    DrainAgent agent;
    for (auto _ : state) {
        auto logger = std::make_unique<SocketLogger>(agent.Path(), kLong, kLong, 5000);
        logger->SendDjson("bench", Payload(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        logger.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_DestructorIdle)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The destructor of a logger whose agent went away after the first record: the reader waits
// for a connection that does not come.
void BM_DestructorAgentDown(benchmark::State& state) {
    InstallDevNullTracer();
    Trace::SetMinLevel(TraceLevel::Error);
    for (auto _ : state) {
        DrainAgent agent;
        auto logger = std::make_unique<SocketLogger>(agent.Path(), kLong, kLong, 5000);
        logger->SendDjson("bench", Payload(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        agent.Leave();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = Clock::now();
        logger.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_DestructorAgentDown)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
