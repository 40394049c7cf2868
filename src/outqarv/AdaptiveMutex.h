#pragma once

#include <pthread.h>

namespace EndpointLog {

/// A mutex that spins briefly before it sleeps (glibc's adaptive kind). For locks held for a
/// few hundred nanoseconds by two busy threads: a plain mutex puts the waiter to sleep in the
/// kernel and makes the holder wake it with a second system call, which costs far more than the
/// hold itself. Meets the standard Lockable requirements, so std::lock_guard takes it. Not
/// copyable. Thread: any.
class AdaptiveMutex {
  public:
    AdaptiveMutex() = default;
    ~AdaptiveMutex();
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

  private:
    pthread_mutex_t m_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace EndpointLog
