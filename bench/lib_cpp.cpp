// The library without Ruby: SocketLogger::SendDjson in a plain C++ loop, otherwise as the `lib`
// contender of bench/contender.rb (acks on, ack timeout and resend interval long enough that no
// resend pass runs, trace sink at level error, then a wait until nothing is pending). Set beside
// `lib` and `design`, it separates the cost of the library from the cost of the Ruby call.
// With `noack`, acknowledgements are off (ack timeout 0): no pending item cache, no resender,
// and the reader still reads every ack; the run ends when all acks were read, as the design
// contender's does. Set beside the default, it shows what the shared cache costs.
//   lib_cpp SOCKET COUNT PAYLOAD_BYTES TRACE_FILE [noack]
// Prints one JSON line as contender.rb does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "FileTracer.h"
#include "Payload.h"
#include "ProcessCpu.h"
#include "SocketLogger.h"
#include "Trace.h"

namespace {

constexpr unsigned int kLongMS = 600000;
constexpr auto kWaitLimit = std::chrono::seconds(120);

long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SOCKET COUNT PAYLOAD_BYTES TRACE_FILE [noack]\n", argv[0]);
        return 2;
    }
    const bool noAck = argc > 5 && std::strcmp(argv[5], "noack") == 0;
    const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
    const std::string text = Payload(std::strtoull(argv[3], nullptr, 10));
    InitLogger(argv[4], true);
    SetLogLevel("error");
    EndpointLog::SocketLogger logger(argv[1], noAck ? 0 : kLongMS, kLongMS, 5000);
    const std::string source = "bench";
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    unsigned long long failed = 0;
    for (unsigned long long i = 0; i < count; ++i) {
        failed += logger.SendDjson(source, text) ? 0 : 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    const auto settled = [&logger, noAck, count] {
        return noAck ? logger.GetNumTagsRead() >= count : logger.GetNumItemsInCache() == 0;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    std::printf(
        "{\"records\":%llu,\"failed\":%llu,\"pending\":%llu,\"seconds\":%.6f,\"cpu_seconds\":%.6f,"
        "\"rss_kb\":%ld,\"tags_read\":%llu,\"sent\":%llu,\"resent\":%llu}\n",
        count, failed, static_cast<unsigned long long>(logger.GetNumItemsInCache()), seconds, cpu,
        PeakRssKb(), static_cast<unsigned long long>(logger.GetNumTagsRead()),
        static_cast<unsigned long long>(logger.GetTotalSend()),
        static_cast<unsigned long long>(logger.GetTotalResend()));
    return 0;
}
