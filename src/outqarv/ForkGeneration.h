#pragma once

#include <atomic>
#include <cstdint>

namespace EndpointLog {

/// Tells a process apart from the process it was forked from: a number that every fork raises
/// by one in the child (through pthread_atfork, so Ruby's fork, Process.daemon and a fork made
/// from C all count). An object that compares the number it was made under with Current() knows
/// whether it was inherited. Thread: any. Locks: none.
class ForkGeneration {
  public:
    /// The calling process's generation: 0 in a process that has not forked since it loaded
    /// the library.
    static uint64_t Current() { return s_generation.load(std::memory_order_acquire); }

  private:
    friend struct ForkGenerationRegistration;
    static void OnForkInChild();

    static std::atomic<uint64_t> s_generation;
};

}  // namespace EndpointLog
