#pragma once

#include <atomic>
#include <cstdint>

namespace EndpointLog {

/// A class's work at a fork, as plain functions (any may be null). They run in the forking
/// thread while other fork locks are held (the trace sink's and the descriptor registry's among
/// them), so they must not trace, open or close a registered descriptor, or throw.
struct ForkHooks {
    void (*prepare)();  // in the parent, before the fork
    void (*parent)();   // in the parent, after the fork (also after a failed one)
    void (*child)();    // in the child, before fork() returns there
};

/// The fixed slots for ForkHooks; prepare functions run in this order, parent and child ones in
/// the reverse order.
enum class ForkSlot : unsigned {
    SchemaRegistry,  // IdMgr: locks its mutex; installed on the registry's first use
    TraceSink,       // Trace: locks the sink mutex
    Descriptors,     // ForkGeneration's own: the descriptor registry
    Tags,            // LogItem: cuts the child's tag range; no lock
    Count
};

/// The one home of the library's fork handling: the only pthread_atfork registration, the
/// generation that tells a process from the one it was forked from, and the registry of the
/// descriptors the library opened itself.
///
/// At a fork, in the forking thread:
///   prepare: 1. the schema registry mutex, 2. the trace sink mutex, 3. the descriptor registry
///            mutex (a leaf) are locked in this order; 4. the child's tag range is cut from the
///            top of the parent's, so the parent knows it too.
///   parent:  unlocks 3, 2, 1.
///   child:   raises the generation by one; moves the tag counter into the cut range; closes
///            every registered descriptor (still the library's at that instant: no code of the
///            child has run) and empties the registry; unlocks 3, 2, 1.
/// Forks from several threads therefore run one at a time.
class ForkGeneration {
  public:
    /// The calling process's generation: 0 in a process that has not forked since it loaded
    /// the library. Thread: any. Locks: none.
    static uint64_t Current() { return s_generation.load(std::memory_order_acquire); }

    /// Puts hooks into slot, replacing what was there; hooks must live until the process ends.
    /// A fork whose prepare step has passed the slot already runs none of them. Thread: any.
    /// Locks: none.
    static void Install(ForkSlot slot, const ForkHooks& hooks) noexcept;

    /// What OpenDescriptor made: the descriptor (or -1, with the errno of the failed call in
    /// error) and the generation it belongs to.
    struct Opened {
        int fd;
        int error;
        uint64_t generation;
    };

    /// Runs open (returning a new descriptor, or -1 with errno set) and registers its result
    /// under the registry's lock, so no fork comes in between: a child either never had the
    /// descriptor or closes it at the fork. open must take no other lock. Throws std::bad_alloc
    /// before calling open. Thread: any. Locks: the registry mutex.
    template <typename Open>
    static Opened OpenDescriptor(Open open) {
        return OpenRegistered(&CallOpen<Open>, &open);
    }

    /// Closes fd and forgets it when generation is the calling process's, the one that opened
    /// it. Does nothing in a forked child: the fork closed it there, and the number may be the
    /// child's own now. Thread: any. Locks: the registry mutex. Never throws.
    static void CloseDescriptor(int fd, uint64_t generation) noexcept;

  private:
    template <typename Open>
    static int CallOpen(void* open) {
        return (*static_cast<Open*>(open))();
    }
    static Opened OpenRegistered(int (*call)(void*), void* open);

    static std::atomic<uint64_t> s_generation;
    friend struct ForkHandlers;
};

/// Installs hooks while the library loads, before any fork: a namespace-scope constant
/// `const ForkHookInstaller s_x(ForkSlot::Tags, kHooks);`.
struct ForkHookInstaller {
    ForkHookInstaller(ForkSlot slot, const ForkHooks& hooks) noexcept {
        ForkGeneration::Install(slot, hooks);
    }
};

}  // namespace EndpointLog
