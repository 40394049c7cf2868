// The logger of a SocketLogger object, remembered in the object after the generated conversion
// found it: that conversion looks up and compares the object's type tag on every call, most of
// the cost of a short method.
#pragma once

#include <ruby.h>

namespace EndpointLog {
class SocketLogger;
}

namespace OutqarvRuby {

/// The logger remembered for self, or null when none is (then take the generated conversion and
/// its errors). A copy made by dup or clone shares the original's record but is not its owner,
/// so it finds nothing. Thread: holding the interpreter lock. Raises nothing.
EndpointLog::SocketLogger* CachedLoggerOf(VALUE self);

/// Remembers logger, which the generated conversion found in self, for self. Nothing for a
/// frozen self. The record keeps self alive and in place, so that what it names stays valid for
/// as long as the record can be found. Thread: holding the interpreter lock. May raise
/// NoMemoryError; call it from a frame without C++ objects.
void CacheLogger(VALUE self, EndpointLog::SocketLogger* logger);

/// Call once, from the extension's Init.
void DefineLoggerCache();

}  // namespace OutqarvRuby
