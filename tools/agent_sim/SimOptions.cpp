#include "SimOptions.h"

#include <charconv>
#include <stdexcept>

namespace AgentSim {

namespace {

// A Unix socket path must fit sun_path (108 bytes) with its terminating NUL.
constexpr std::size_t kMaxSocketPath = 107;
// The smallest well-formed body is `["",0,]`.
constexpr std::uint64_t kMinFrame = 7;

std::uint64_t ParseNumber(const std::string& name, const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || text[0] == '+' || ec != std::errc() || ptr != end) {
        throw std::invalid_argument("--" + name + " needs an unsigned decimal number, got '" +
                                    text + "'");
    }
    return value;
}

AckMode ParseAckMode(const std::string& text) {
    if (text == "ok") return AckMode::Ok;
    if (text == "bare") return AckMode::Bare;
    if (text == "none") return AckMode::None;
    throw std::invalid_argument("--ack must be ok, bare or none, got '" + text + "'");
}

bool IsValueOption(const std::string& name) {
    static const char* const kNames[] = {
        "socket",         "ack",         "status",     "fail-first", "every",     "delay-ms",
        "split-pause-ms", "close-after", "exit-after", "read-rate",  "max-frame", "records",
        "summary-json",   "ready-file"};
    for (const char* known : kNames) {
        if (name == known) return true;
    }
    return false;
}

bool IsFlag(const std::string& name) {
    return name == "split-acks" || name == "quiet" || name == "help";
}

void ApplyFlag(SimOptions& options, const std::string& name) {
    if (name == "split-acks") {
        options.splitAcks = true;
    } else if (name == "quiet") {
        options.quiet = true;
    } else {
        options.help = true;
    }
}

void ApplyValue(SimOptions& options, const std::string& name, const std::string& value) {
    if (name == "socket") {
        options.socketPath = value;
    } else if (name == "ack") {
        options.ackMode = ParseAckMode(value);
    } else if (name == "status") {
        options.status = value;
        if (value.empty() || value.find('\n') != std::string::npos) {
            throw std::invalid_argument("--status must be a non-empty text without line feed");
        }
    } else if (name == "fail-first") {
        options.failFirst = ParseNumber(name, value);
    } else if (name == "every") {
        options.every = ParseNumber(name, value);
    } else if (name == "delay-ms") {
        options.delayMs = ParseNumber(name, value);
    } else if (name == "split-pause-ms") {
        options.splitPauseMs = ParseNumber(name, value);
    } else if (name == "close-after") {
        options.closeAfter = ParseNumber(name, value);
    } else if (name == "exit-after") {
        options.exitAfter = ParseNumber(name, value);
    } else if (name == "read-rate") {
        options.readRate = ParseNumber(name, value);
    } else if (name == "max-frame") {
        options.maxFrame = ParseNumber(name, value);
    } else if (name == "records") {
        options.recordsPath = value;
    } else if (name == "summary-json") {
        options.summaryJsonPath = value;
    } else if (name == "ready-file") {
        options.readyFile = value;
    } else {
        throw std::invalid_argument("unknown option --" + name);
    }
}

void Validate(SimOptions& options) {
    if (options.help) return;
    if (options.socketPath.empty()) throw std::invalid_argument("--socket PATH is required");
    if (options.socketPath.size() > kMaxSocketPath) {
        throw std::invalid_argument("--socket path is longer than 107 bytes");
    }
    if (options.every == 0) throw std::invalid_argument("--every must be at least 1");
    if (options.maxFrame < kMinFrame) throw std::invalid_argument("--max-frame must be >= 7");
    const bool failing = !options.status.empty() || options.failFirst > 0;
    if (options.ackMode == AckMode::None && failing) {
        throw std::invalid_argument("--status and --fail-first need acks, not --ack=none");
    }
    if (options.ackMode == AckMode::Bare && options.failFirst == 0 && !options.status.empty()) {
        throw std::invalid_argument("--status conflicts with --ack=bare (without --fail-first)");
    }
    if (options.failFirst > 0 && options.status.empty()) options.status = "1";
}

}  // namespace

SimOptions SimOptions::Parse(const std::vector<std::string>& args) {
    SimOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            throw std::invalid_argument("unexpected argument '" + arg + "'");
        }
        const std::size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (IsFlag(name)) {
            if (eq != std::string::npos)
                throw std::invalid_argument("--" + name + " takes no value");
            ApplyFlag(options, name);
            continue;
        }
        if (!IsValueOption(name)) throw std::invalid_argument("unknown option --" + name);
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw std::invalid_argument("--" + name + " needs a value");
        }
        ApplyValue(options, name, value);
    }
    Validate(options);
    return options;
}

std::string SimOptions::Usage() {
    return "usage: agent_sim --socket PATH [options]\n"
           "Plays the local agent: listens on a Unix stream socket, reads length-prefixed\n"
           "DJSON messages and writes acknowledgement lines.\n"
           "  --socket PATH          socket file to listen on (a stale socket is replaced)\n"
           "  --ack ok|bare|none     success ack form: tag:0 (default), tag, or no ack\n"
           "  --status S             answer every ack with tag:S (a failure status)\n"
           "  --fail-first M         answer the first M deliveries of each tag with tag:S\n"
           "                         (S from --status, default 1), later ones with success\n"
           "  --every K              acknowledge only every K-th message\n"
           "  --delay-ms D           write each batch of acks D ms after it was read\n"
           "  --split-acks           write each ack line in two writes with a pause\n"
           "  --split-pause-ms P     pause between the two halves (default 5)\n"
           "  --close-after N        close each connection after N messages\n"
           "  --exit-after N         exit after N messages in total\n"
           "  --read-rate B          read at most B bytes per second (slow reader)\n"
           "  --max-frame B          largest accepted body length (default 67108864)\n"
           "  --records FILE         write each record as TAG<TAB>SOURCE<TAB>PAYLOAD<LF>\n"
           "  --summary-json FILE    write the summary as JSON on exit\n"
           "  --ready-file FILE      create FILE once listening (READY is also printed)\n"
           "  --quiet                no connection lines on stderr\n"
           "  --help                 this text\n";
}

}  // namespace AgentSim
