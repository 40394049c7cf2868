// The chunk-level limit: what the protocol costs per event when a Fluentd chunk goes out as one
// batch, written from the wire format alone, beside the library's own batch path fed the same
// chunk.
//
//   chunk_limit anchor SOCKET THREADS CHUNKS [EVENTS]   the limit (below)
//   chunk_limit lib SOCKET THREADS CHUNKS [EVENTS]      EventFormatter + SocketLogger::SendBatch
//   chunk_limit ledger SOCKET THREADS CHUNKS [EVENTS]   EventFormatter + BatchLedger + LedgerIndex
//   chunk_limit check                                   the lean formatter's texts against
//                                                       EventFormatter's, byte for byte
//   chunk_limit chunk FILE [EVENTS]                     writes the chunk bytes (for Ruby)
//
// Every sender thread formats and sends CHUNKS chunks of EVENTS events (9000 by default, about
// what Fluentd's 1 MiB chunk holds of the sample record) under one process-wide tag counter, on
// one shared connection, and keeps at most kWindow of its chunks unacknowledged.
//
// anchor: a chunk's frames are formatted by ChunkFormat straight into the chunk's own buffer,
// back to back, and written with as few send calls as the socket takes, under a send lock. One
// reader thread reads the acks with plain blocking reads of 64 KiB, finds each tag's chunk by its
// range (the chunk of the last ack first, then a table of the chunks in flight) and checks it
// exactly once: its status is 0 (or absent) and its bit in the chunk's bitmap was not yet set.
// Nothing is allocated per record; a chunk's slot, buffer and bitmap are reused.
//
// Prints one JSON line: events, failed, seconds, cpu_seconds (user + sys, whole process, from the
// first send to the last ack), rss_kb.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BatchLedger.h"
#include "ChunkFormat.h"
#include "EventBatch.h"
#include "EventFormatter.h"
#include "FileTracer.h"
#include "LedgerIndex.h"
#include "ProcessCpu.h"
#include "Receipt.h"
#include "SocketLogger.h"
#include "Trace.h"

namespace {

constexpr size_t kWindow = 4;
constexpr size_t kDefaultEvents = 9000;
const char* const kTag = "bench.sample";

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// --- msgpack of the chunk ------------------------------------------------------------------

void PackStr(std::string& out, std::string_view s) {
    if (s.size() < 32) {
        out.push_back(static_cast<char>(0xa0 | s.size()));
    } else if (s.size() < 256) {
        out.push_back(static_cast<char>(0xd9));
        out.push_back(static_cast<char>(s.size()));
    } else {
        out.push_back(static_cast<char>(0xda));
        out.push_back(static_cast<char>(s.size() >> 8));
        out.push_back(static_cast<char>(s.size() & 0xff));
    }
    out.append(s);
}

void PackF64(std::string& out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    out.push_back(static_cast<char>(0xcb));
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
}

void PackEventTime(std::string& out, uint32_t sec, uint32_t nsec) {
    out.push_back(static_cast<char>(0xd7));
    out.push_back(0);
    for (const uint32_t v : {sec, nsec}) {
        for (int i = 3; i >= 0; --i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
    }
}

// The sample record of bench/fluentd (feeder.rb), as Fluentd's buffer holds it.
std::string SampleChunk(size_t events) {
    std::string entry;
    entry.push_back(static_cast<char>(0x92));
    PackEventTime(entry, 1767225600, 123456789);
    entry.push_back(static_cast<char>(0x85));
    PackStr(entry, "host");
    PackStr(entry, "web-01.example.net");
    PackStr(entry, "level");
    PackStr(entry, "info");
    PackStr(entry, "msg");
    PackStr(entry, "GET /api/v1/orders/4711");
    PackStr(entry, "status");
    entry.push_back(static_cast<char>(0xcc));
    entry.push_back(static_cast<char>(200));
    PackStr(entry, "duration_ms");
    PackF64(entry, 12.5);
    std::string chunk;
    chunk.reserve(entry.size() * events);
    for (size_t i = 0; i < events; ++i) {
        chunk += entry;
    }
    return chunk;
}

// --- the anchor ------------------------------------------------------------------------------

// One chunk in flight: its frames and its acknowledgement bitmap. The sender fills it while it
// is not in the reader's table; the reader alone touches the bitmap while it is.
struct Slot {
    ChunkFormat::Buffer frames;
    std::vector<uint64_t> bits;
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t acked = 0;  // reader's
    bool done = false;   // under the owner's mutex
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
};

struct Shared {
    int fd = -1;
    std::atomic<uint64_t> nextTag{1};
    std::mutex sendMutex;
    std::mutex tableMutex;
    std::vector<Slot*> table;  // chunks in flight, under tableMutex
    std::atomic<uint64_t> failures{0};
    std::atomic<bool> sendFailed{false};
};

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

class AckReader {
  public:
    AckReader(Shared& shared, uint64_t expected) : m_shared(shared), m_expected(expected) {}

    void Run() {
        std::vector<char> buf(1 << 16);
        size_t have = 0;  // unfinished line at the front
        uint64_t seen = 0;
        while (seen < m_expected) {
            const ssize_t n = ::read(m_shared.fd, buf.data() + have, buf.size() - have);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            const char* p = buf.data();
            const char* end = p + have + static_cast<size_t>(n);
            const char* line = p;
            for (const char* q = line; q < end; ++q) {
                if (*q != '\n') {
                    continue;
                }
                Settle(line, q);
                ++seen;
                line = q + 1;
            }
            have = static_cast<size_t>(end - line);
            std::memmove(buf.data(), line, have);
        }
        m_seen = seen;
    }
    uint64_t Seen() const { return m_seen; }

  private:
    void Settle(const char* line, const char* end) {
        uint64_t tag = 0;
        const char* q = line;
        while (q < end && *q >= '0' && *q <= '9') {
            tag = tag * 10 + static_cast<uint64_t>(*q++ - '0');
        }
        const bool ok = q == end || (end - q == 2 && q[0] == ':' && q[1] == '0');
        if (!ok || q == line) {
            m_shared.failures.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (m_current == nullptr || tag < m_current->first ||
            tag >= m_current->first + m_current->count) {
            m_current = Find(tag);
            if (m_current == nullptr) {
                m_shared.failures.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        Slot& slot = *m_current;
        const uint64_t i = tag - slot.first;
        const uint64_t bit = uint64_t{1} << (i & 63);
        if ((slot.bits[i >> 6] & bit) != 0) {
            m_shared.failures.fetch_add(1, std::memory_order_relaxed);  // acknowledged twice
            return;
        }
        slot.bits[i >> 6] |= bit;
        if (++slot.acked == slot.count) {
            {
                std::lock_guard<std::mutex> lock(m_shared.tableMutex);
                auto& table = m_shared.table;
                for (size_t k = 0; k < table.size(); ++k) {
                    if (table[k] == &slot) {
                        table[k] = table.back();
                        table.pop_back();
                        break;
                    }
                }
            }
            m_current = nullptr;
            std::lock_guard<std::mutex> lock(*slot.mutex);
            slot.done = true;
            slot.cv->notify_one();
        }
    }

    Slot* Find(uint64_t tag) {
        std::lock_guard<std::mutex> lock(m_shared.tableMutex);
        for (Slot* s : m_shared.table) {
            if (tag >= s->first && tag < s->first + s->count) {
                return s;
            }
        }
        return nullptr;
    }

    Shared& m_shared;
    const uint64_t m_expected;
    Slot* m_current = nullptr;
    uint64_t m_seen = 0;
};

void AnchorSender(Shared& shared, const std::string& chunk, size_t chunks) {
    ChunkFormat::Formatter formatter;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Slot> slots(kWindow);
    for (Slot& s : slots) {
        s.mutex = &mutex;
        s.cv = &cv;
        s.done = true;
    }
    for (size_t c = 0; c < chunks && !shared.sendFailed.load(); ++c) {
        Slot& slot = slots[c % kWindow];
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&slot] { return slot.done; });
            slot.done = false;
        }
        // Tags are in the bytes, so the chunk's range is drawn before it is formatted.
        const uint64_t count = ChunkFormat::CountEntries(chunk.data(), chunk.size());
        const uint64_t first = shared.nextTag.fetch_add(count, std::memory_order_relaxed);
        slot.frames.Clear();
        const uint64_t events =
            formatter.Format(kTag, chunk.data(), chunk.size(), first, slot.frames);
        slot.count = events;
        slot.acked = 0;
        slot.bits.assign((events + 63) / 64, 0);
        slot.first = first;
        {
            std::lock_guard<std::mutex> lock(shared.tableMutex);
            shared.table.push_back(&slot);
        }
        std::lock_guard<std::mutex> lock(shared.sendMutex);
        if (!WriteAll(shared.fd, slot.frames.Data(), slot.frames.Size())) {
            shared.sendFailed = true;
        }
    }
    std::unique_lock<std::mutex> lock(mutex);
    for (Slot& s : slots) {
        cv.wait(lock, [&] { return s.done || shared.sendFailed.load(); });
    }
}

}  // namespace

namespace {

// --- the library -----------------------------------------------------------------------------

// Waits for the oldest receipt of a sender's window and lets it go; counts it in failed when not
// every record of it was acknowledged.
void SettleOldest(std::deque<std::shared_ptr<EndpointLog::Receipt>>& window,
                  EndpointLog::CancellableWait& wait, std::atomic<uint64_t>& failed) {
    wait.Arm(EndpointLog::CancellableWait::Clock::now() + std::chrono::seconds(120));
    window.front()->Wait(wait);
    if (!window.front()->Delivered()) {
        failed.fetch_add(1);
    }
    window.pop_front();
}

void LibSender(EndpointLog::SocketLogger& logger, const std::string& chunk, size_t chunks,
               std::atomic<uint64_t>& failed) {
    EndpointLog::EventFormatter formatter(EndpointLog::EventFormatter::Options{});
    EndpointLog::EventBatch batch;
    std::vector<EndpointLog::SocketLogger::Record> records;
    std::deque<std::shared_ptr<EndpointLog::Receipt>> window;
    EndpointLog::CancellableWait wait;
    const auto settle = [&] { SettleOldest(window, wait, failed); };
    for (size_t c = 0; c < chunks; ++c) {
        if (window.size() == kWindow) {
            settle();
        }
        batch.Clear();
        formatter.Format(kTag, chunk.data(), chunk.size(), batch);
        records.clear();
        for (size_t i = 0; i < batch.Size(); ++i) {
            records.emplace_back(batch.Source(i), batch.Text(i));
        }
        wait.Arm(EndpointLog::CancellableWait::kNever);
        window.push_back(logger.SendBatch(records, wait));
    }
    while (!window.empty()) {
        settle();
    }
}

// --- the ledger, without the logger -------------------------------------------------------
//
// The library's formatter and the batch ledger wired the simplest way: one ledger per chunk in a
// LedgerIndex, its frames written with as few sends as the socket takes, one run; a reader that
// parses each read's acks into tag numbers and settles them with one LedgerIndex::Acknowledge.
// What the batch path would cost with the ledger, before the logger's connection handling,
// counters and trace.

struct LedgerShared {
    int fd = -1;
    std::atomic<uint64_t> nextTag{1};
    std::mutex sendMutex;
    EndpointLog::LedgerIndex index;
    std::atomic<uint64_t> failures{0};
    std::atomic<bool> sendFailed{false};
    // By the reader, and by the senders for acks that came while their run was being written.
    std::atomic<uint64_t> acked{0};
};

void LedgerReader(LedgerShared& shared, uint64_t expected) {
    std::vector<char> buf(1 << 16);
    std::vector<uint64_t> tags;
    std::vector<size_t> absent;
    size_t have = 0;
    uint64_t seen = 0;
    while (seen < expected) {
        const ssize_t n = ::read(shared.fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const char* end = buf.data() + have + static_cast<size_t>(n);
        const char* line = buf.data();
        tags.clear();
        for (const char* q = line; q < end; ++q) {
            if (*q != '\n') {
                continue;
            }
            uint64_t tag = 0;
            const char* d = line;
            while (d < q && *d >= '0' && *d <= '9') {
                tag = tag * 10 + static_cast<uint64_t>(*d++ - '0');
            }
            if (d == line || !(d == q || (q - d == 2 && d[0] == ':' && d[1] == '0'))) {
                shared.failures.fetch_add(1);
            } else {
                tags.push_back(tag);
            }
            ++seen;
            line = q + 1;
        }
        absent.clear();
        shared.acked.fetch_add(shared.index.Acknowledge(tags, &absent).acked);
        shared.failures.fetch_add(absent.size());
        have = static_cast<size_t>(end - line);
        std::memmove(buf.data(), line, have);
    }
}

void LedgerSender(LedgerShared& shared, const std::string& chunk, size_t chunks,
                  std::atomic<uint64_t>& failed) {
    EndpointLog::EventFormatter formatter(EndpointLog::EventFormatter::Options{});
    EndpointLog::EventBatch batch;
    std::deque<std::shared_ptr<EndpointLog::Receipt>> window;
    EndpointLog::CancellableWait wait;
    const auto settle = [&] { SettleOldest(window, wait, failed); };
    for (size_t c = 0; c < chunks && !shared.sendFailed.load(); ++c) {
        if (window.size() == kWindow) {
            settle();
        }
        batch.Clear();
        formatter.Format(kTag, chunk.data(), chunk.size(), batch);
        const uint64_t first = shared.nextTag.fetch_add(batch.Size());
        auto receipt = std::make_shared<EndpointLog::Receipt>(first, true);
        auto ledger = std::make_shared<EndpointLog::BatchLedger>(first, receipt);
        size_t bytes = 0;
        for (size_t i = 0; i < batch.Size(); ++i) {
            bytes += batch.Source(i).size() + batch.Text(i).size();
        }
        ledger->Reserve(batch.Size(), bytes);
        for (size_t i = 0; i < batch.Size(); ++i) {
            ledger->Append(batch.Source(i), batch.Text(i));
        }
        shared.index.Add(ledger);
        shared.index.Admit(ledger->Size());
        const std::string_view frames = ledger->Frames(0, ledger->Size());
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(shared.sendMutex);
            ok = WriteAll(shared.fd, frames.data(), frames.size());
        }
        if (!ok) {
            shared.sendFailed = true;
            shared.index.Account(ledger, ledger->RunNotWritten(0, ledger->Size()));
            receipt->Written(0, ledger->Size());
        } else {
            const EndpointLog::BatchLedger::Settled settled =
                ledger->RunWritten(0, ledger->Size(), EndpointLog::BatchLedger::Clock::now());
            shared.acked.fetch_add(settled.acked);
            shared.index.Account(ledger, settled);
            receipt->Written(ledger->Size(), 0);
        }
        window.push_back(std::move(receipt));
    }
    while (!window.empty()) {
        settle();
    }
}

int Check() {
    // Shapes, kinds and bytes that ask for the formatter's rules: escapes, invalid UTF-8,
    // duplicate and unsorted keys, nested values, ext, floats, integers at their limits.
    std::vector<std::string> chunks;
    chunks.push_back(SampleChunk(3));
    {
        std::string c;
        const auto entry = [&c](auto&& record) {
            c.push_back(static_cast<char>(0x92));
            c.push_back(static_cast<char>(0xce));
            c.append("\x65\x92\x00\x00", 4);
            record(c);
        };
        entry([](std::string& o) {
            o.push_back(static_cast<char>(0x86));
            PackStr(o, "z");
            PackStr(o, std::string_view("quote \" backslash \\ tab \t nul \0 end", 35));
            PackStr(o, "a");
            o.push_back(static_cast<char>(0xd3));
            o.append("\x80\0\0\0\0\0\0\0", 8);  // INT64_MIN
            PackStr(o, "b\u00e9");
            PackStr(o, "bad \xc3 utf8 \xed\xa0\x80 \xf0\x9f\x98\x80 ok");
            PackStr(o, "a");
            o.push_back(static_cast<char>(0xcf));
            o.append("\xff\xff\xff\xff\xff\xff\xff\xff", 8);  // UINT64_MAX, last "a" counts
            PackStr(o, "f");
            o.push_back(static_cast<char>(0xca));
            o.append("\x3d\xcc\xcc\xcd", 4);  // 0.1f
            PackStr(o, "n");
            o.push_back(static_cast<char>(0xc0));
        });
        entry([](std::string& o) {
            o.push_back(static_cast<char>(0x84));
            PackStr(o, "arr");
            o.push_back(static_cast<char>(0x93));
            o.push_back(1);
            PackStr(o, "x\"y");
            o.push_back(static_cast<char>(0x81));
            o.push_back(2);  // an integer key
            o.push_back(static_cast<char>(0xc3));
            PackStr(o, "map");
            o.push_back(static_cast<char>(0x81));
            PackStr(o, "k");
            PackF64(o, 1e300);
            PackStr(o, "ext");
            o.push_back(static_cast<char>(0xd5));
            o.push_back(5);
            o.append("\xab\x01", 2);
            PackStr(o, "inf");
            PackF64(o, 1.0 / 0.0);
        });
        entry([](std::string& o) { o.push_back(static_cast<char>(0x80)); });
        chunks.push_back(c);
    }
    int bad = 0;
    ChunkFormat::Formatter lean;
    for (const std::string& c : chunks) {
        const std::vector<std::string> texts = lean.Texts(c.data(), c.size());
        EndpointLog::EventFormatter reference(EndpointLog::EventFormatter::Options{});
        EndpointLog::EventBatch batch;
        reference.Format(kTag, c.data(), c.size(), batch);
        if (batch.Size() != texts.size()) {
            std::fprintf(stderr, "check: %zu records, EventFormatter %zu\n", texts.size(),
                         batch.Size());
            return 1;
        }
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] != batch.Text(i)) {
                std::fprintf(stderr, "check: record %zu differs:\n  lean %s\n  ref  %.*s\n", i,
                             texts[i].c_str(), static_cast<int>(batch.Text(i).size()),
                             batch.Text(i).data());
                ++bad;
            }
        }
        // The frames: as the library frames the reference's texts under the same tags.
        ChunkFormat::Buffer frames;
        lean.Format(kTag, c.data(), c.size(), 41, frames);
        std::string expected;
        for (size_t i = 0; i < batch.Size(); ++i) {
            const std::string body = "[\"" + std::string(batch.Source(i)) + "\"," +
                                     std::to_string(41 + i) + "," + std::string(batch.Text(i)) +
                                     "]";
            expected += std::to_string(body.size()) + "\n" + body;
        }
        if (std::string(frames.Data(), frames.Size()) != expected) {
            std::fprintf(stderr, "check: frames differ\n");
            ++bad;
        }
        if (ChunkFormat::CountEntries(c.data(), c.size()) != batch.Size()) {
            std::fprintf(stderr, "check: entry count differs\n");
            ++bad;
        }
    }
    // The schema numbering of a fresh process: both number shapes 1, 2, ... in order of first use
    // (the reference through the process-wide registry, so this needs the chunks in this order).
    std::printf("check: %zu chunks, %s\n", chunks.size(), bad == 0 ? "same bytes" : "DIFFERENT");
    return bad == 0 ? 0 : 1;
}

int Connect(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "check") {
        return Check();
    }
    if (mode == "chunk" && argc > 2) {
        const std::string chunk =
            SampleChunk(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : kDefaultEvents);
        std::ofstream(argv[2], std::ios::binary)
            .write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        return 0;
    }
    if ((mode != "anchor" && mode != "lib" && mode != "ledger") || argc < 5) {
        std::fprintf(
            stderr,
            "usage: %s anchor|lib|ledger SOCKET THREADS CHUNKS [EVENTS] | check | chunk FILE "
            "[EVENTS]\n",
            argv[0]);
        return 2;
    }
    const size_t threads = std::strtoull(argv[3], nullptr, 10);
    const size_t chunks = std::strtoull(argv[4], nullptr, 10);
    const size_t eventsPerChunk = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : kDefaultEvents;
    const std::string chunk = SampleChunk(eventsPerChunk);
    const uint64_t events = uint64_t{threads} * chunks * eventsPerChunk;
    uint64_t failed = 0;
    double cpu = 0;
    double seconds = 0;
    if (mode == "anchor") {
        Shared shared;
        shared.fd = Connect(argv[2]);
        AckReader reader(shared, events);
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread readerThread([&reader] { reader.Run(); });
        std::vector<std::thread> senders;
        for (size_t t = 0; t < threads; ++t) {
            senders.emplace_back([&] { AnchorSender(shared, chunk, chunks); });
        }
        for (std::thread& s : senders) {
            s.join();
        }
        if (shared.sendFailed) {
            ::shutdown(shared.fd, SHUT_RDWR);
        }
        readerThread.join();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = CpuSeconds() - cpu0;
        failed = shared.failures.load() + (events - reader.Seen()) + (shared.sendFailed ? 1 : 0);
        ::close(shared.fd);
    } else if (mode == "ledger") {
        LedgerShared shared;
        shared.fd = Connect(argv[2]);
        std::atomic<uint64_t> chunkFailures{0};
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread readerThread([&] { LedgerReader(shared, events); });
        std::vector<std::thread> senders;
        for (size_t t = 0; t < threads; ++t) {
            senders.emplace_back([&] { LedgerSender(shared, chunk, chunks, chunkFailures); });
        }
        for (std::thread& s : senders) {
            s.join();
        }
        if (shared.sendFailed) {
            ::shutdown(shared.fd, SHUT_RDWR);
        }
        readerThread.join();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = CpuSeconds() - cpu0;
        failed = shared.failures.load() + chunkFailures.load() + (events - shared.acked.load()) +
                 shared.index.OpenRecords();
        ::close(shared.fd);
    } else {
        const std::string trace = std::string(argv[2]) + ".trace";
        InitLogger(trace, true);
        SetLogLevel("error");
        EndpointLog::SocketLogger logger(argv[2], 600000, 600000, 5000);
        std::atomic<uint64_t> chunkFailures{0};
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> senders;
        for (size_t t = 0; t < threads; ++t) {
            senders.emplace_back([&] { LibSender(logger, chunk, chunks, chunkFailures); });
        }
        for (std::thread& s : senders) {
            s.join();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = CpuSeconds() - cpu0;
        const EndpointLog::SocketLogger::Stats stats = logger.GetStats();
        failed = chunkFailures.load() + (events - stats.acked);
        std::remove(trace.c_str());
    }
    std::printf(
        "{\"events\":%llu,\"failed\":%llu,\"seconds\":%.6f,\"cpu_seconds\":%.6f,\"rss_kb\":%ld}\n",
        static_cast<unsigned long long>(events), static_cast<unsigned long long>(failed), seconds,
        cpu, PeakRssKb());
    return failed == 0 ? 0 : 1;
}
