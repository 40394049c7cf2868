#include "ForkGeneration.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace EndpointLog {

std::atomic<uint64_t> ForkGeneration::s_generation{0};

namespace {

constexpr unsigned kSlotCount = static_cast<unsigned>(ForkSlot::Count);

// Guards s_descriptors. A leaf: nothing else is locked while it is held.
std::mutex s_descriptorMutex;
// Made on the first registration and never destroyed: a descriptor may be closed by a thread
// that outlives the static destructors at exit.
std::vector<int>* s_descriptors = nullptr;

void LockDescriptors() { s_descriptorMutex.lock(); }

void UnlockDescriptors() { s_descriptorMutex.unlock(); }

// No code of the child has run yet, so every registered number is still the library's own.
void CloseDescriptorsInChild() {
    if (s_descriptors != nullptr) {
        for (const int fd : *s_descriptors) {
            ::close(fd);
        }
        s_descriptors->clear();
    }
    s_descriptorMutex.unlock();
}

constexpr ForkHooks kDescriptorHooks{&LockDescriptors, &UnlockDescriptors,
                                     &CloseDescriptorsInChild};

// Constant-initialised, so an installer running during another file's static initialisation
// finds the array ready.
std::atomic<const ForkHooks*> s_slots[kSlotCount] = {nullptr, nullptr, &kDescriptorHooks, nullptr};

// The hooks whose prepare this thread ran at its current fork; parent and child run exactly
// those, even when a slot was installed meanwhile. Per thread, so forks need no lock for it.
thread_local const ForkHooks* t_prepared[kSlotCount];

}  // namespace

struct ForkHandlers {
    static void Prepare() {
        for (unsigned i = 0; i < kSlotCount; ++i) {
            const ForkHooks* hooks = s_slots[i].load(std::memory_order_acquire);
            t_prepared[i] = hooks;
            if (hooks != nullptr && hooks->prepare != nullptr) {
                hooks->prepare();
            }
        }
    }

    static void Parent() {
        for (unsigned i = kSlotCount; i-- > 0;) {
            const ForkHooks* hooks = t_prepared[i];
            if (hooks != nullptr && hooks->parent != nullptr) {
                hooks->parent();
            }
        }
    }

    static void Child() {
        ForkGeneration::s_generation.fetch_add(1, std::memory_order_acq_rel);
        for (unsigned i = kSlotCount; i-- > 0;) {
            const ForkHooks* hooks = t_prepared[i];
            if (hooks != nullptr && hooks->child != nullptr) {
                hooks->child();
            }
        }
    }

    // Registered while the library loads, before any logger exists that a fork could copy.
    ForkHandlers() noexcept { pthread_atfork(&Prepare, &Parent, &Child); }
};

namespace {

const ForkHandlers s_handlers;

}  // namespace

void ForkGeneration::Install(ForkSlot slot, const ForkHooks& hooks) noexcept {
    s_slots[static_cast<unsigned>(slot)].store(&hooks, std::memory_order_release);
}

ForkGeneration::Opened ForkGeneration::OpenRegistered(int (*call)(void*), void* open) {
    std::lock_guard<std::mutex> lock(s_descriptorMutex);
    if (s_descriptors == nullptr) {
        s_descriptors = std::make_unique<std::vector<int>>().release();
    }
    // Room first: once open has succeeded, nothing may fail before the number is registered.
    if (s_descriptors->size() == s_descriptors->capacity()) {
        s_descriptors->reserve(std::max<size_t>(8, 2 * s_descriptors->capacity()));
    }
    const int fd = call(open);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        s_descriptors->push_back(fd);
    }
    // Read under the lock: a fork cannot come between the registration and this number.
    return Opened{fd, error, Current()};
}

void ForkGeneration::CloseDescriptor(int fd, uint64_t generation) noexcept {
    if (fd < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(s_descriptorMutex);
    if (generation != Current()) {
        return;
    }
    if (s_descriptors != nullptr) {
        const auto it = std::find(s_descriptors->begin(), s_descriptors->end(), fd);
        if (it != s_descriptors->end()) {
            s_descriptors->erase(it);
        }
    }
    // Closed under the lock: a fork after the erase but before the close would leave the child
    // holding a descriptor that nothing closes.
    ::close(fd);
}

}  // namespace EndpointLog
