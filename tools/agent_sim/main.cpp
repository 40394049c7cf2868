// agent_sim: a stand-in for the local agent, for tests and benchmarks of the logging library.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgentSimulator.h"
#include "SimOptions.h"

namespace {

// 1 reports a failure while setting up or running, 2 a rejected command line.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
    AgentSim::SimOptions options;
    try {
        // argv + 1 skips the program name; with no arguments the vector is empty.
        options = AgentSim::SimOptions::Parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "agent_sim: %s\n%s", e.what(), AgentSim::SimOptions::Usage().c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(AgentSim::SimOptions::Usage().c_str(), stdout);
        return 0;
    }
    try {
        // Built inside the try so that constructor errors are reported too; on an exception from
        // Run the simulator is destroyed before the handler prints.
        AgentSim::AgentSimulator simulator(options);
        simulator.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_sim: error: %s\n", e.what());
        return kExitFailure;
    }
    return 0;
}
