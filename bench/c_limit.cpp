// The physical limit for the DJSON framing on a Unix socket: sends COUNT messages (tags 1..COUNT,
// the same bytes the library would send), one send per message on a blocking socket, while a
// second thread reads the acks; ends once COUNT ack lines have arrived. Each message is composed
// into one reused buffer just before its send, with plain copies: composing all of them up front
// makes every send copy from memory that is no longer cached, which costs more than the send.
// MODE "design" makes the system calls the library's design prescribes and nothing more: a
// non-blocking socket, poll(POLLOUT) before every send, and an ack reader that polls for POLLIN
// before every read of at most 511 bytes. It is the bound for any implementation of that design.
// MODE "design_cache" adds to those calls the one pending cache the design prescribes, in its
// plainest form: each record is composed into a string of its own and kept in a
// std::unordered_map from tag to record under one std::mutex; the sender adds it and takes it
// back out under the lock before its send, the reader erases the tag of every ack line (releasing
// the record there). It is the bound for that design with its cache, and has nothing else: no
// trace, no counters, no resender.
//   c_limit SOCKET COUNT PAYLOAD_BYTES [SOURCE] [limit|design|design_cache]
// Prints one JSON line: records, bytes, seconds, cpu_seconds (user+sys, all threads), rss_kb.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Payload.h"
#include "PlainCache.h"

namespace {

// Waits without a time limit for events on fd; false on an error or a hang-up.
bool Await(int fd, short events) {
    pollfd entry{fd, events, 0};
    int rc = 0;
    do {
        rc = ::poll(&entry, 1, -1);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (entry.revents & POLLHUP) == 0 && (entry.revents & events) != 0;
}

bool SendAll(int fd, const char* data, size_t size, bool design) {
    while (size > 0) {
        if (design && !Await(fd, POLLOUT)) {
            return false;
        }
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One read step of the ack reader: a plain read (limit), or poll then a read of at most 511
// bytes (design). Returns what read returned.
ssize_t ReadAcks(int fd, char* buf, size_t size, bool design) {
    if (!design) {
        return ::read(fd, buf, size);
    }
    for (;;) {
        if (!Await(fd, POLLIN)) {
            return -1;
        }
        const ssize_t n = ::read(fd, buf, 511);
        if (n >= 0 || errno != EAGAIN) {
            return n;
        }
    }
}

// The framed message of one record, composed into out with plain copies.
void Compose(std::string& out, const std::string& head, std::string_view tag,
             const std::string& payload) {
    const size_t body = head.size() + tag.size() + 1 + payload.size() + 1;
    char lenText[24];
    const int lenLen = std::snprintf(lenText, sizeof lenText, "%zu\n", body);
    out.reserve(static_cast<size_t>(lenLen) + body);
    out.assign(lenText, static_cast<size_t>(lenLen));
    out.append(head).append(tag).append(1, ',').append(payload).append(1, ']');
}

using RecordCache = PlainCache<std::shared_ptr<const std::string>>;

// Erases the tag of every complete ack line in rest + chunk and keeps the unfinished end in rest;
// returns the number of tags that were pending.
unsigned long long SettleAcks(RecordCache& cache, std::string& rest, const char* chunk,
                              size_t size) {
    rest.append(chunk, size);
    unsigned long long settled = 0;
    size_t start = 0;
    for (size_t end = rest.find('\n'); end != std::string::npos; end = rest.find('\n', start)) {
        const std::string_view line(rest.data() + start, end - start);
        settled += cache.Erase(std::string(line.substr(0, line.find(':'))));
        start = end + 1;
    }
    rest.erase(0, start);
    return settled;
}

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s SOCKET COUNT PAYLOAD_BYTES [SOURCE] [limit|design|design_cache]\n",
                     argv[0]);
        return 2;
    }
    const bool cached = argc > 5 && std::strcmp(argv[5], "design_cache") == 0;
    const bool design = cached || (argc > 5 && std::strcmp(argv[5], "design") == 0);
    const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
    const size_t payloadSize = std::strtoull(argv[3], nullptr, 10);
    const std::string source = argc > 4 ? argv[4] : "bench";
    const std::string payload = Payload(payloadSize);

    const std::string head = "[\"" + source + "\",";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | (design ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<unsigned long long> acks{0};
    std::atomic<unsigned long long> settled{0};
    RecordCache cache;
    std::thread reader([&] {
        char buf[1 << 16];
        std::string rest;
        unsigned long long seen = 0;
        while (seen < count) {
            const ssize_t n = ReadAcks(fd, buf, sizeof buf, design);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                seen += buf[i] == '\n';
            }
            if (cached) {
                settled += SettleAcks(cache, rest, buf, static_cast<size_t>(n));
            }
        }
        acks = seen;
    });
    bool ok = true;
    size_t bytes = 0;
    std::string message;
    message.reserve(payload.size() + head.size() + 64);
    for (unsigned long long tag = 1; tag <= count; ++tag) {
        char tagText[24];
        const int tagLen = std::snprintf(tagText, sizeof tagText, "%llu", tag);
        const std::string_view tagView(tagText, static_cast<size_t>(tagLen));
        if (cached) {
            // Kept until acknowledged, so each record is composed into a string of its own.
            auto record = std::make_shared<std::string>();
            Compose(*record, head, tagView, payload);
            const std::string key(tagView);
            cache.Add(key, std::move(record));
            const std::shared_ptr<const std::string> sent = cache.Get(key);
            ok = SendAll(fd, sent->data(), sent->size(), design);
            bytes += sent->size();
        } else {
            Compose(message, head, tagView, payload);
            ok = SendAll(fd, message.data(), message.size(), design);
            bytes += message.size();
        }
        if (!ok) {
            std::perror("send");
            break;
        }
    }
    if (!ok) {
        ::shutdown(fd, SHUT_RDWR);
    }
    reader.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ::close(fd);
    // With the cache, an ack counts only when it settled a pending record.
    const unsigned long long acked = cached ? settled.load() : acks.load();
    std::printf(
        "{\"records\":%llu,\"acked\":%llu,\"bytes\":%zu,\"seconds\":%.6f,\"cpu_seconds\":%.6f,"
        "\"rss_kb\":%ld}\n",
        count, acked, bytes, seconds, CpuSeconds(after) - CpuSeconds(before), after.ru_maxrss);
    return ok && acked == count ? 0 : 1;
}
