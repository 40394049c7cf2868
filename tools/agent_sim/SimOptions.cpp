/*
 * Builds a SimOptions from the argument list with one table, kOptions, that drives both parsing
 * and the usage text. Parse splits each argument into name and value, finds the table row and
 * calls its apply function, which stores the value in a field. Validate runs after the last
 * argument, because its checks combine options that may come in any order. Bad input is reported
 * as std::invalid_argument.
 */
#include "SimOptions.h"

#include <charconv>
#include <stdexcept>

namespace AgentSim {

namespace {

// A Unix socket path must fit sun_path (108 bytes) with its terminating NUL.
constexpr std::size_t kMaxSocketPath = 107;
// The smallest well-formed body is `["",0,]`.
constexpr std::uint64_t kMinFrame = 7;

// The whole text must be consumed, so `12x` fails because parsing stops at the x. A minus sign, a
// leading space and a value above the 64-bit range fail through ec. Leading zeros are accepted:
// `007` gives 7.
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

using Apply = void (*)(SimOptions& options, const std::string& name, const std::string& value);

// The field is a template argument, so each instantiation is a plain function that fits the Apply
// pointer in the table and needs no captured state.
template <std::uint64_t SimOptions::*kField>
void SetNumber(SimOptions& options, const std::string& name, const std::string& value) {
    options.*kField = ParseNumber(name, value);
}

// The text is stored unchecked. An empty value, as in `--records=`, equals the field's default and
// so leaves the feature off.
template <std::string SimOptions::*kField>
void SetText(SimOptions& options, const std::string& /*name*/, const std::string& value) {
    options.*kField = value;
}

template <bool SimOptions::*kField>
void SetFlag(SimOptions& options, const std::string& /*name*/, const std::string& /*value*/) {
    options.*kField = true;
}

void SetAckMode(SimOptions& options, const std::string& /*name*/, const std::string& value) {
    options.ackMode = ParseAckMode(value);
}

// An empty status is refused because an empty field means that no status was given. A line feed
// would break the one-line form of an ack.
void SetStatus(SimOptions& options, const std::string& /*name*/, const std::string& value) {
    options.status = value;
    if (value.empty() || value.find('\n') != std::string::npos) {
        throw std::invalid_argument("--status must be a non-empty text without line feed");
    }
}

// One row of kOptions. A null value makes Parse refuse `--name=...` and makes Usage print the name
// alone.
struct Option {
    const char* name;
    const char* value;  // the value's name in the usage; nullptr for a flag
    const char* help;   // a line feed continues the help on an indented line
    Apply apply;
};

// Every option, once: its name, its value, its usage line and what it sets.
const Option kOptions[] = {
    {"socket", "PATH", "socket file to listen on (a stale socket is replaced)",
     SetText<&SimOptions::socketPath>},
    {"ack", "ok|bare|none", "success ack form: tag:0 (default), tag, or no ack", SetAckMode},
    {"status", "S", "answer every ack with tag:S (a failure status)", SetStatus},
    {"fail-first", "M",
     "answer the first M deliveries of each tag with tag:S\n"
     "(S from --status, default 1), later ones with success",
     SetNumber<&SimOptions::failFirst>},
    {"every", "K", "acknowledge only every K-th message", SetNumber<&SimOptions::every>},
    {"delay-ms", "D", "write each batch of acks D ms after it was read",
     SetNumber<&SimOptions::delayMs>},
    {"split-acks", nullptr, "write each ack line in two writes with a pause",
     SetFlag<&SimOptions::splitAcks>},
    {"split-pause-ms", "P", "pause between the two halves (default 5)",
     SetNumber<&SimOptions::splitPauseMs>},
    {"close-after", "N", "close each connection after N messages",
     SetNumber<&SimOptions::closeAfter>},
    {"exit-after", "N", "exit after N messages in total", SetNumber<&SimOptions::exitAfter>},
    {"read-rate", "B", "read at most B bytes per second (slow reader)",
     SetNumber<&SimOptions::readRate>},
    {"max-frame", "B", "largest accepted body length (default 67108864)",
     SetNumber<&SimOptions::maxFrame>},
    {"records", "FILE", "write each record as TAG<TAB>SOURCE<TAB>PAYLOAD<LF>",
     SetText<&SimOptions::recordsPath>},
    {"summary-json", "FILE", "write the summary as JSON on exit",
     SetText<&SimOptions::summaryJsonPath>},
    {"ready-file", "FILE", "create FILE once listening (READY is also printed)",
     SetText<&SimOptions::readyFile>},
    {"quiet", nullptr, "no connection lines on stderr", SetFlag<&SimOptions::quiet>},
    {"help", nullptr, "this text", SetFlag<&SimOptions::help>},
};

// The help column of the usage text.
constexpr std::size_t kHelpColumn = 25;

// Names must match in full, so abbreviations are unknown options. The pointer refers to the static
// table and stays valid.
const Option* FindOption(const std::string& name) {
    for (const Option& option : kOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

void Validate(SimOptions& options) {
    // Help skips the checks, so `--help` works without --socket.
    if (options.help) return;
    if (options.socketPath.empty()) throw std::invalid_argument("--socket PATH is required");
    if (options.socketPath.size() > kMaxSocketPath) {
        throw std::invalid_argument("--socket path is longer than 107 bytes");
    }
    if (options.every == 0) throw std::invalid_argument("--every must be at least 1");
    // With a smaller limit the parser would refuse the length prefix of even the shortest
    // well-formed body.
    if (options.maxFrame < kMinFrame) throw std::invalid_argument("--max-frame must be >= 7");
    const bool failing = !options.status.empty() || options.failFirst > 0;
    if (options.ackMode == AckMode::None && failing) {
        throw std::invalid_argument("--status and --fail-first need acks, not --ack=none");
    }
    // A status without --fail-first applies to every ack, which would leave the bare form unused.
    // With --fail-first the later, successful acks can still be bare.
    if (options.ackMode == AckMode::Bare && options.failFirst == 0 && !options.status.empty()) {
        throw std::invalid_argument("--status conflicts with --ack=bare (without --fail-first)");
    }
    // `--fail-first=2` alone therefore answers the first two deliveries of a tag with status 1.
    if (options.failFirst > 0 && options.status.empty()) options.status = "1";
}

}  // namespace

SimOptions SimOptions::Parse(const std::vector<std::string>& args) {
    SimOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // At least one character must follow the dashes, so `-q`, `--` and `socket` all stop here.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            throw std::invalid_argument("unexpected argument '" + arg + "'");
        }
        // Only the first equals sign splits: `--status=a=b` gives the name `status` and the value
        // `a=b`.
        const std::size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Option* option = FindOption(name);
        if (option == nullptr) throw std::invalid_argument("unknown option --" + name);
        std::string value;
        if (option->value == nullptr) {
            if (eq != std::string::npos) {
                throw std::invalid_argument("--" + name + " takes no value");
            }
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so `--records --quiet` names a
            // file `--quiet`. Advancing i keeps it from being parsed as an option.
            value = args[++i];
        } else {
            throw std::invalid_argument("--" + name + " needs a value");
        }
        // Options apply in order, so a repeated option keeps its last value.
        option->apply(options, name, value);
    }
    Validate(options);
    return options;
}

std::string SimOptions::Usage() {
    std::string text =
        "usage: agent_sim --socket PATH [options]\n"
        "Plays the local agent: listens on a Unix stream socket, reads length-prefixed\n"
        "DJSON messages and writes acknowledgement lines.\n";
    for (const Option& option : kOptions) {
        std::string head = std::string("  --") + option.name;
        if (option.value != nullptr) head += std::string(" ") + option.value;
        // resize pads a short head but would also cut a long one. The longest, `  --summary-json
        // FILE`, has 21 characters; a new one must stay under 25 to keep a gap before the help.
        head.resize(kHelpColumn, ' ');
        text += head;
        for (const char* c = option.help; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n') text.append(kHelpColumn, ' ');
        }
        text += '\n';
    }
    return text;
}

}  // namespace AgentSim
