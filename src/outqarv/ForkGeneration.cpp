#include "ForkGeneration.h"

#include <pthread.h>

namespace EndpointLog {

std::atomic<uint64_t> ForkGeneration::s_generation{0};

void ForkGeneration::OnForkInChild() { s_generation.fetch_add(1, std::memory_order_acq_rel); }

// Registered while the library loads, before any logger exists that a fork could copy.
struct ForkGenerationRegistration {
    ForkGenerationRegistration() {
        pthread_atfork(nullptr, nullptr, &ForkGeneration::OnForkInChild);
    }
};

namespace {

const ForkGenerationRegistration s_registration;

}  // namespace

}  // namespace EndpointLog
