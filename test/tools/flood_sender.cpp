// Throughput probe for agent_sim: sends COUNT frames of exactly 100 bytes (tags 1..COUNT) on
// one connection while a second thread reads the acks, and prints the rate once every ack has
// arrived. Not part of the build:
//   g++ -std=c++17 -O2 -pthread test/tools/flood_sender.cpp -o /tmp/flood_sender
//   /tmp/flood_sender SOCKET [COUNT] [ACKS_EXPECTED]
// ACKS_EXPECTED defaults to COUNT; pass 0 when the simulator runs with --ack=none.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kFrameSize = 100;
constexpr std::size_t kFramesPerWrite = 2000;

std::string Frame(unsigned long long tag) {
    const std::string head = "[\"bench\"," + std::to_string(tag) + ",";
    // Prefix "NN\n" is 3 bytes, so the body has 97 bytes.
    const std::size_t bodySize = kFrameSize - 3;
    std::string body = head + std::string(bodySize - head.size() - 1, 'x') + "]";
    return std::to_string(body.size()) + "\n" + body;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SOCKET [COUNT] [ACKS_EXPECTED]\n", argv[0]);
        return 2;
    }
    const unsigned long long count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const unsigned long long acksExpected = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : count;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    unsigned long long acks = 0;
    std::thread reader([&] {
        char buf[1 << 16];
        while (acks < acksExpected) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) acks += buf[i] == '\n';
        }
    });
    const auto start = std::chrono::steady_clock::now();
    std::string batch;
    for (unsigned long long tag = 1; tag <= count; ++tag) {
        batch += Frame(tag);
        if (tag % kFramesPerWrite == 0 || tag == count) {
            if (!WriteAll(fd, batch)) {
                std::perror("send");
                break;
            }
            batch.clear();
        }
    }
    const auto sent = std::chrono::steady_clock::now();
    reader.join();
    const auto end = std::chrono::steady_clock::now();
    const double sendSeconds = std::chrono::duration<double>(sent - start).count();
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf(
        "frames=%llu bytes=%llu acks=%llu send_s=%.3f total_s=%.3f rate=%.0f msg/s (%.1f MB/s)\n",
        count, count * kFrameSize, acks, sendSeconds, seconds, count / seconds,
        count * kFrameSize / seconds / 1e6);
    ::close(fd);
    return acks == acksExpected ? 0 : 1;
}
