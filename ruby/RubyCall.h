// How a hand-written method runs library code: without the interpreter lock where it waits, with
// the host's interrupts run (and raised) from a clean frame, and C++ exceptions mapped to Ruby's.
#pragma once

#include <ruby.h>

#include <chrono>
#include <exception>
#include <functional>

#include "CancellableWait.h"

// For functions that Ruby may leave by raising: the jump bypasses AddressSanitizer, so their
// stack red zones would stay poisoned and be reported later in the (uninstrumented) interpreter.
#define OUTQARV_LEFT_BY_RAISE __attribute__((no_sanitize_address))

namespace OutqarvRuby {

using Clock = EndpointLog::CancellableWait::Clock;

/// The Ruby exception for a C++ one: std::invalid_argument → ArgumentError, std::system_error
/// → its Errno class, the closed logger → IOError, anything else → RuntimeError, each with the
/// what() text. Thread: holding the interpreter lock. Never raises (may return NoMemoryError).
VALUE ErrorOf(const std::exception_ptr& error) noexcept;

/// What a call leaves for its method to raise once no C++ object of the call is alive: an
/// exception, or the jump of an interrupt (Thread#raise, Thread#kill, a signal) that the call
/// stopped for.
struct PendingRaise {
    VALUE error = Qnil;
    int jumpState = 0;
    bool Any() const { return jumpState != 0 || !NIL_P(error); }
};

/// Raises what is pending, if anything. Call it from a frame without C++ objects.
OUTQARV_LEFT_BY_RAISE void RaiseIfPending(const PendingRaise& pending);

/// Runs body(wait) without the interpreter lock, on the calling thread's wait armed with
/// deadline. A wake-up (Thread#raise, a signal, Thread#wakeup) runs the host's interrupts with
/// the lock; when none raises, body goes on where it was; when one does, body's wait ends
/// (WaitEndedException) and the interrupt is left in `pending` after body returns. Exceptions of
/// body are left in `pending` too. Returns whether body ran to its end without an exception.
/// Raises nothing itself. Thread: a Ruby thread holding the lock. From an interrupt handler
/// (a signal trap) that a waiting call of the same thread runs, only a nestable call runs, on a
/// wait of its own, one deep; any other leaves ThreadError in `pending`.
bool RunWithoutLock(Clock::time_point deadline,
                    const std::function<void(EndpointLog::CancellableWait&)>& body,
                    PendingRaise& pending, bool nestable = false) noexcept;

/// The keywords of a method that takes nothing else (nil when none were given). Raises
/// ArgumentError for positional arguments. Ruby passes no argument vector for a call without
/// arguments, which rb_scan_args must not be handed.
OUTQARV_LEFT_BY_RAISE VALUE KeywordsOnly(int argc, VALUE* argv);

/// The deadline of a `timeout:` value: kNever for nil or a fallback of 0 ms; fallbackMS when
/// the keyword is absent or nil. Raises ArgumentError naming `name` for a value that is not a
/// positive Integer or Float.
OUTQARV_LEFT_BY_RAISE Clock::time_point DeadlineOf(VALUE timeout, unsigned int fallbackMS,
                                                   const char* name);

}  // namespace OutqarvRuby
