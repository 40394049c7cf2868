#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace AgentSim {

/// How a delivery that is acknowledged with success is answered.
enum class AckMode {
    Ok,    ///< `tag:0`
    Bare,  ///< `tag`
    None,  ///< nothing at all
};

/// The simulator's settings, taken from the command line. A zero limit means no limit.
struct SimOptions {
    std::string socketPath;                     ///< --socket: where to listen
    AckMode ackMode = AckMode::Ok;              ///< --ack: form of a success ack
    std::string status;                         ///< --status: failure status text, empty for none
    std::uint64_t failFirst = 0;                ///< --fail-first: failed deliveries per tag
    std::uint64_t every = 1;                    ///< --every: acknowledge every K-th message
    std::uint64_t delayMs = 0;                  ///< --delay-ms: hold each ack batch this long
    bool splitAcks = false;                     ///< --split-acks: two writes per ack line
    std::uint64_t splitPauseMs = 5;             ///< --split-pause-ms: pause between the halves
    std::uint64_t closeAfter = 0;               ///< --close-after: messages per connection
    std::uint64_t exitAfter = 0;                ///< --exit-after: messages in total
    std::uint64_t readRate = 0;                 ///< --read-rate: bytes per second, 0 unlimited
    std::uint64_t maxFrame = 64 * 1024 * 1024;  ///< --max-frame: largest body length accepted
    std::string recordsPath;                    ///< --records: records file, empty for none
    std::string summaryJsonPath;                ///< --summary-json: JSON summary, empty for none
    std::string readyFile;                      ///< --ready-file: empty for none
    bool quiet = false;                         ///< --quiet: no connection lines on stderr
    bool help = false;                          ///< --help: print usage and exit

    /// Parses the arguments after the program name. Accepts `--name=value` and `--name value`.
    /// Throws std::invalid_argument naming the offending option.
    static SimOptions Parse(const std::vector<std::string>& args);
    /// The usage text printed by --help.
    static std::string Usage();
};

}  // namespace AgentSim
