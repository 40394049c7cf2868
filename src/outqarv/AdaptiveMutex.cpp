/*
 * Destroys the statically initialised pthread mutex.
 */
#include "AdaptiveMutex.h"

namespace EndpointLog {

// Must be unlocked by now: destroying a held mutex is undefined.
AdaptiveMutex::~AdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }

}  // namespace EndpointLog
