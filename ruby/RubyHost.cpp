#include "RubyHost.h"

#include <ruby/thread.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "CancellableWait.h"
#include "ForkGeneration.h"
#include "SocketLogger.h"

// Rules of this file: Ruby objects are touched only with the interpreter lock held, and never
// by the library's threads; a Ruby exception is raised only from a function whose C++ objects
// are all gone, since raising jumps over C++ frames without running their destructors.

// For functions that Ruby may leave by raising: the jump bypasses AddressSanitizer, so their
// stack red zones would stay poisoned and be reported later in the (uninstrumented) interpreter.
#define OUTQARV_LEFT_BY_RAISE __attribute__((no_sanitize_address))

namespace OutqarvRuby {

namespace {

using EndpointLog::CancellableWait;
using Clock = CancellableWait::Clock;

// Longer timeouts count as none (and keep the deadline arithmetic far from overflow).
constexpr double kLongestTimeoutSeconds = 1e9;

GeneratedConversions s_conversions;
ID s_timeoutKeyword;

// One wait per Ruby thread, made on the thread's first send_djson: an eventfd per call would
// cost a system call per record. A forked child makes its own, because the inherited descriptor
// shares its wake-ups with the parent's.
struct ThreadWait {
    std::unique_ptr<CancellableWait> wait;
    uint64_t generation = 0;
};

thread_local ThreadWait t_wait;

CancellableWait& CurrentThreadWait() {
    const uint64_t generation = EndpointLog::ForkGeneration::Current();
    if (!t_wait.wait || t_wait.generation != generation) {
        t_wait.wait = std::make_unique<CancellableWait>();
        t_wait.generation = generation;
    }
    return *t_wait.wait;
}

// What one send without the interpreter lock works on: the bytes of two frozen strings that the
// caller keeps referenced, and no Ruby object is touched through it.
struct SendCall {
    EndpointLog::SocketLogger* logger;
    const char* source;
    long sourceLength;
    const char* schemaAndData;
    long schemaAndDataLength;
    CancellableWait* wait;
    bool ran;
    bool sent;
    std::exception_ptr error;
};

void* SendWithoutLock(void* arg) {
    auto* call = static_cast<SendCall*>(arg);
    try {
        // The one copy of the texts, into the message, is made here, without the lock: a large
        // record does not stall the interpreter while it is copied.
        const std::string_view source(call->source, static_cast<size_t>(call->sourceLength));
        const std::string_view data(call->schemaAndData,
                                    static_cast<size_t>(call->schemaAndDataLength));
        call->sent = call->logger->SendDjsonView(source, data, call->wait);
    } catch (...) {
        call->error = std::current_exception();
    }
    call->ran = true;
    return nullptr;
}

// The unblocking function: Ruby calls it from another thread (Thread#raise, Thread#kill) or from
// its signal handler (a signal for the main thread) while the send runs. Async-signal-safe.
void WakeSender(void* wait) { static_cast<CancellableWait*>(wait)->Wake(); }

enum class Outcome { Sent, Failed, Interrupted, Error };

// One attempt to send the texts of two frozen strings without the interpreter lock. Returns with
// its C++ objects destroyed, so that the caller may raise; *error receives the exception for
// Error.
Outcome AttemptSend(EndpointLog::SocketLogger* logger, VALUE source, VALUE schemaAndData,
                    Clock::time_point deadline, VALUE* error) noexcept {
    try {
        CancellableWait& wait = CurrentThreadWait();
        wait.Arm(deadline);
        SendCall call{logger,
                      RSTRING_PTR(source),
                      RSTRING_LEN(source),
                      RSTRING_PTR(schemaAndData),
                      RSTRING_LEN(schemaAndData),
                      &wait,
                      false,
                      false,
                      nullptr};
        // As rb_thread_call_without_gvl2: never raises, and does not call the function at all
        // when an interrupt is pending (even the interpreter's thread-switch tick: the caller
        // handles that and comes back). The unblocking function is async-signal-safe, which
        // spares the main thread a helper thread that Ruby would otherwise start and join per
        // call to run it on signals.
        rb_nogvl(SendWithoutLock, &call, WakeSender, &wait,
                 RB_NOGVL_INTR_FAIL | RB_NOGVL_UBF_ASYNC_SAFE);
        if (call.error) {
            std::rethrow_exception(call.error);
        }
        if (call.sent) {
            return Outcome::Sent;
        }
        return !call.ran || wait.Woken() ? Outcome::Interrupted : Outcome::Failed;
    } catch (const std::system_error& e) {
        *error = rb_syserr_new(e.code().value(), e.what());
    } catch (const std::exception& e) {
        *error = rb_exc_new_cstr(rb_eRuntimeError, e.what());
    } catch (...) {
        *error = rb_exc_new_cstr(rb_eRuntimeError, "unknown C++ exception");
    }
    return Outcome::Error;
}

// The ArgumentError for a source that SendDjson refuses (its trace text), or nil.
VALUE SourceRefusalError(VALUE source) noexcept {
    try {
        const std::string refusal = EndpointLog::SocketLogger::SourceRefusal(
            std::string_view(RSTRING_PTR(source), static_cast<size_t>(RSTRING_LEN(source))));
        return refusal.empty() ? Qnil : rb_exc_new_cstr(rb_eArgError, refusal.c_str());
    } catch (const std::exception& e) {
        return rb_exc_new_cstr(rb_eRuntimeError, e.what());
    }
}

bool TimeoutPassed(Clock::time_point deadline) {
    return deadline != CancellableWait::kNever && Clock::now() >= deadline;
}

// The deadline that `timeout:` sets, CancellableWait::kNever for nil. Raises ArgumentError for
// an unknown keyword and for a timeout that is not a positive Integer or Float.
OUTQARV_LEFT_BY_RAISE Clock::time_point DeadlineOf(VALUE options) {
    if (NIL_P(options)) {
        return CancellableWait::kNever;
    }
    VALUE timeout = Qundef;
    rb_get_kwargs(options, &s_timeoutKeyword, 0, 1, &timeout);
    if (timeout == Qundef || NIL_P(timeout)) {
        return CancellableWait::kNever;
    }
    const bool numeric = RB_INTEGER_TYPE_P(timeout) || RB_FLOAT_TYPE_P(timeout);
    const double seconds = numeric ? NUM2DBL(timeout) : 0.0;
    if (!(seconds > 0.0)) {  // also NaN
        rb_raise(rb_eArgError,
                 "timeout must be a positive Integer or Float (seconds), got %" PRIsVALUE,
                 rb_inspect(timeout));
    }
    if (seconds > kLongestTimeoutSeconds) {
        return CancellableWait::kNever;
    }
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

OUTQARV_LEFT_BY_RAISE void CheckString(VALUE value, int argn) {
    if (!RB_TYPE_P(value, T_STRING)) {
        rb_exc_raise(s_conversions.stringArgumentError(value, "send_djson", argn));
    }
}

// send_djson(source, schema_and_data, timeout: nil) -> true or false
OUTQARV_LEFT_BY_RAISE VALUE SendDjsonMethod(int argc, VALUE* argv, VALUE self) {
    VALUE source = Qnil;
    VALUE schemaAndData = Qnil;
    VALUE options = Qnil;
    if (argc == 2 && !rb_keyword_given_p()) {
        // The common call, without the general parser's cost; the same result as the parser's.
        source = argv[0];
        schemaAndData = argv[1];
    } else {
        rb_scan_args(argc, argv, "2:", &source, &schemaAndData, &options);
    }
    EndpointLog::SocketLogger* logger = s_conversions.loggerOf(self, "send_djson");
    CheckString(source, 2);
    CheckString(schemaAndData, 3);
    const VALUE refusal = SourceRefusalError(source);
    if (!NIL_P(refusal)) {
        rb_exc_raise(refusal);
    }
    const Clock::time_point deadline = DeadlineOf(options);
    // Copies that nobody can change while the lock is released: without a byte copy for a string
    // that is frozen already, copy-on-write otherwise. Referenced from this frame, so the
    // collector neither frees nor moves them meanwhile.
    volatile VALUE frozenSource = rb_str_new_frozen(source);
    volatile VALUE frozenData = rb_str_new_frozen(schemaAndData);
    for (;;) {
        VALUE error = Qnil;
        switch (AttemptSend(logger, frozenSource, frozenData, deadline, &error)) {
            case Outcome::Sent:
                // A record written whole stays pending even if an exception interrupts now.
                rb_thread_check_ints();
                return Qtrue;
            case Outcome::Failed:
                return Qfalse;
            case Outcome::Error:
                rb_exc_raise(error);
            case Outcome::Interrupted:
                // Raises what interrupted the send (Thread#raise, Thread#kill, Interrupt, ...).
                rb_thread_check_ints();
                // Nothing to raise (a trap handler ran, or Thread#wakeup): send again.
                if (TimeoutPassed(deadline)) {
                    return Qfalse;
                }
                break;
        }
    }
}

}  // namespace

void DefineSocketLoggerMethods(VALUE socketLoggerClass, const GeneratedConversions& conversions) {
    s_conversions = conversions;
    s_timeoutKeyword = rb_intern("timeout");
    rb_define_method(socketLoggerClass, "send_djson", RUBY_METHOD_FUNC(SendDjsonMethod), -1);
}

}  // namespace OutqarvRuby
