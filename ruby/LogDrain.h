// The Ruby half of the library's diagnostics in the host's logger: one Ruby thread per process
// takes the lines the library queued (LogQueue) and hands each to the logger object the host
// attached to the SocketLogger that wrote it. The library's threads never call Ruby.
#pragma once

#include <ruby.h>

#include "RubyCall.h"

namespace EndpointLog {
class LogRoute;
}

namespace OutqarvRuby {

/// Call once from the extension's Init.
void InitLogDrain();

/// Starts the drain thread of this process unless it runs (the first use, and the first use in
/// a forked child), and registers the exit hook that delivers what is queued then. Cheap when
/// it runs. Thread: a Ruby thread holding the lock.
OUTQARV_LEFT_BY_RAISE void EnsureLogDrain();

/// SocketLogger#log_to(sink, level: "warn"): waits (without the lock, bounded) until the lines
/// queued for the route so far have reached its old sink, then attaches sink (or only detaches,
/// for nil). sink must respond to add(severity, message) or to warn(message). Raises
/// ArgumentError for anything else or an unknown level. Thread: a Ruby thread holding the lock.
OUTQARV_LEFT_BY_RAISE void LogTo(EndpointLog::LogRoute& route, VALUE sink, VALUE options);

/// At close: detaches the route and waits (without the lock, bounded) until every line queued
/// for it has reached its sink, then forgets the sink. Thread: a Ruby thread holding the lock.
/// Raises only the interrupt that ended the wait.
OUTQARV_LEFT_BY_RAISE void SettleLogRoute(EndpointLog::LogRoute& route);

}  // namespace OutqarvRuby
