// Peak resident memory per pending record: COUNT records of PAYLOAD_BYTES bytes sent to an agent
// that reads everything and acknowledges nothing (agent_sim --ack none), so all stay pending,
// one SendDjson each (djson) or in send_batch calls of 1000 (batch); or kept the way the batch
// ledger keeps them (ledger: ledgers of 1000 records, written and pending in a LedgerIndex, no
// socket).
//   pending_memory SOCKET djson|batch|ledger PAYLOAD_BYTES COUNT
// Prints one JSON line: peak (VmHWM) and current (VmRSS) growth per record over the figures after
// the first send (threads and connection up), and the pending count.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BatchLedger.h"
#include "CancellableWait.h"
#include "FileTracer.h"
#include "LedgerIndex.h"
#include "Payload.h"
#include "SocketLogger.h"
#include "Trace.h"

namespace {

long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SOCKET djson|batch PAYLOAD_BYTES COUNT\n", argv[0]);
        return 2;
    }
    const bool batch = std::strcmp(argv[2], "batch") == 0;
    const std::string text = Payload(std::strtoull(argv[3], nullptr, 10));
    const size_t count = std::strtoull(argv[4], nullptr, 10);
    const std::string trace = std::string(argv[1]) + ".trace";
    InitLogger(trace, true);
    SetLogLevel("error");
    EndpointLog::SocketLogger logger(argv[1], 600000, 600000, 5000);
    const std::string source = "bench";
    logger.SendDjson(source, text);
    const long hwm0 = StatusKb("VmHWM:");
    const long rss0 = StatusKb("VmRSS:");
    EndpointLog::LedgerIndex index;
    if (std::strcmp(argv[2], "ledger") == 0) {
        constexpr size_t kBatch = 1000;
        for (size_t sent = 1; sent < count; sent += kBatch) {
            const size_t n = std::min(kBatch, count - sent);
            auto ledger = std::make_shared<EndpointLog::BatchLedger>(sent + 1, nullptr);
            ledger->Reserve(n, n * (source.size() + text.size()));
            for (size_t i = 0; i < n; ++i) {
                ledger->Append(source, text);
            }
            index.Add(ledger);
            index.Admit(n);
            index.Account(ledger, ledger->RunWritten(0, n, EndpointLog::BatchLedger::Clock::now()));
        }
    } else if (batch) {
        constexpr size_t kBatch = 1000;
        const std::vector<EndpointLog::SocketLogger::Record> records(kBatch, {source, text});
        for (size_t sent = 1; sent < count; sent += kBatch) {
            const std::vector<EndpointLog::SocketLogger::Record> part(
                records.begin(),
                records.begin() + static_cast<long>(std::min(kBatch, count - sent)));
            logger.SendBatch(part, EndpointLog::CancellableWait::Never());
        }
    } else {
        for (size_t i = 1; i < count; ++i) {
            logger.SendDjson(source, text);
        }
    }
    const double n = static_cast<double>(count - 1);
    std::printf(
        "{\"kind\":\"%s\",\"payload\":%zu,\"pending\":%llu,\"peak_per_record\":%.0f,"
        "\"rss_per_record\":%.0f}\n",
        argv[2], text.size(),
        static_cast<unsigned long long>(logger.GetNumItemsInCache() + index.OpenRecords()),
        1024.0 * static_cast<double>(StatusKb("VmHWM:") - hwm0) / n,
        1024.0 * static_cast<double>(StatusKb("VmRSS:") - rss0) / n);
    logger.RequestStop();
    std::remove(trace.c_str());
    return 0;
}
