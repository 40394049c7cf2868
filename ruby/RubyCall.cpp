#include "RubyCall.h"

#include <ruby/thread.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "ForkGeneration.h"
#include "SocketLogger.h"

// Rules of this file: Ruby objects are touched only with the interpreter lock held, and never
// by the library's threads; a Ruby exception is raised only from a function whose C++ objects
// are all gone, since raising jumps over C++ frames without running their destructors.

namespace OutqarvRuby {

namespace {

using EndpointLog::CancellableWait;

// Longer timeouts count as none (and keep the deadline arithmetic far from overflow).
constexpr double kLongestTimeoutSeconds = 1e9;

// One wait per Ruby thread, made on the thread's first waiting call: an eventfd per call would
// cost a system call per record. A forked child makes its own, because the inherited descriptor
// shares its wake-ups with the parent's. Destroying the inherited one closes nothing: the fork
// closed its descriptor, whose number the new wait may have taken.
struct ThreadWait {
    std::unique_ptr<CancellableWait> wait;
    uint64_t generation = 0;
    bool inUse = false;
};

thread_local ThreadWait t_wait;
// The wait of a nestable call (close) that an interrupt handler makes while this thread's call
// waits on t_wait.
thread_local ThreadWait t_nestedWait;

CancellableWait& WaitOf(ThreadWait& slot) {
    const uint64_t generation = EndpointLog::ForkGeneration::Current();
    if (!slot.wait || slot.generation != generation) {
        slot.wait = std::make_unique<CancellableWait>();
        slot.generation = generation;
        slot.inUse = false;
    }
    return *slot.wait;
}

// The slot for a call: the thread's own, or, in a handler run by the thread's waiting call, the
// nested one when the call may nest; null when neither is free.
ThreadWait* FreeSlot(bool nestable) {
    WaitOf(t_wait);
    if (!t_wait.inUse) {
        return &t_wait;
    }
    if (!nestable) {
        return nullptr;
    }
    WaitOf(t_nestedWait);
    return t_nestedWait.inUse ? nullptr : &t_nestedWait;
}

VALUE CheckInterrupts(VALUE) {
    rb_thread_check_ints();
    return Qnil;
}

// The interpreter as the host of a wait: its pending-interrupt flag is read without the lock,
// and its interrupts run with the lock, caught so that the C++ frames of the wait unwind first.
class RubyInterrupts final : public EndpointLog::WaitHost {
  public:
    RubyInterrupts() : m_thread(rb_thread_current()) {}

    bool InterruptPending() noexcept override { return rb_thread_interrupted(m_thread) != 0; }

    bool InterruptsEndCall() noexcept override {
        rb_thread_call_with_gvl(&RubyInterrupts::RunWithLock, this);
        return m_jumpState != 0;
    }

    int JumpState() const { return m_jumpState; }

    // Runs the pending interrupts with the lock held; the jump of one that raises is kept.
    int RunNow() {
        int state = 0;
        rb_protect(CheckInterrupts, Qnil, &state);
        if (state != 0) {
            m_jumpState = state;
        }
        return state;
    }

  private:
    static void* RunWithLock(void* self) {
        static_cast<RubyInterrupts*>(self)->RunNow();
        return nullptr;
    }

    VALUE m_thread;
    int m_jumpState = 0;
};

struct BodyCall {
    const std::function<void(CancellableWait&)>* body;
    CancellableWait* wait;
    bool ran;
    std::exception_ptr error;
};

void* RunBody(void* arg) {
    auto* call = static_cast<BodyCall*>(arg);
    try {
        (*call->body)(*call->wait);
    } catch (...) {
        call->error = std::current_exception();
    }
    call->ran = true;
    return nullptr;
}

// The unblocking function: Ruby calls it from another thread (Thread#raise, Thread#kill) or from
// its signal handler (a signal for the main thread) while the body runs. Async-signal-safe.
void WakeBody(void* wait) { static_cast<CancellableWait*>(wait)->Wake(); }

}  // namespace

VALUE ErrorOf(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const EndpointLog::LoggerClosedException& e) {
        return rb_exc_new_cstr(rb_eIOError, e.what());
    } catch (const std::invalid_argument& e) {
        return rb_exc_new_cstr(rb_eArgError, e.what());
    } catch (const std::system_error& e) {
        return rb_syserr_new(e.code().value(), e.what());
    } catch (const std::exception& e) {
        return rb_exc_new_cstr(rb_eRuntimeError, e.what());
    } catch (...) {
        return rb_exc_new_cstr(rb_eRuntimeError, "unknown C++ exception");
    }
}

OUTQARV_LEFT_BY_RAISE void RaiseIfPending(const PendingRaise& pending) {
    if (pending.jumpState != 0) {
        rb_jump_tag(pending.jumpState);
    }
    if (!NIL_P(pending.error)) {
        rb_exc_raise(pending.error);
    }
}

bool RunWithoutLock(Clock::time_point deadline, const std::function<void(CancellableWait&)>& body,
                    PendingRaise& pending, bool nestable) noexcept {
    ThreadWait* slot = nullptr;
    try {
        slot = FreeSlot(nestable);
        if (slot == nullptr) {
            pending.error = rb_exc_new_cstr(
                rb_eThreadError, "a waiting call of this thread is running its interrupts");
            return false;
        }
        CancellableWait& wait = *slot->wait;
        RubyInterrupts host;
        slot->inUse = true;
        wait.Arm(deadline, &host);
        BodyCall call{&body, &wait, false, nullptr};
        for (;;) {
            // As rb_thread_call_without_gvl2: never raises, and does not call the body at all
            // when an interrupt is pending (even the interpreter's thread-switch tick). The
            // unblocking function is async-signal-safe, which spares the main thread a helper
            // thread that Ruby would otherwise start and join per call to run it on signals.
            rb_nogvl(RunBody, &call, WakeBody, &wait, RB_NOGVL_INTR_FAIL | RB_NOGVL_UBF_ASYNC_SAFE);
            if (call.ran) {
                break;
            }
            // Not started: run what is pending; go on unless it raised.
            if (host.RunNow() != 0) {
                break;
            }
        }
        slot->inUse = false;
        wait.Arm(CancellableWait::kNever, nullptr);  // the host object ends with this call
        pending.jumpState = host.JumpState();
        if (call.error && pending.jumpState == 0) {
            pending.error = ErrorOf(call.error);
        }
        return call.ran && !call.error && pending.jumpState == 0;
    } catch (...) {
        if (slot != nullptr) {
            slot->inUse = false;
        }
        pending.error = ErrorOf(std::current_exception());
    }
    return false;
}

OUTQARV_LEFT_BY_RAISE VALUE KeywordsOnly(int argc, VALUE* argv) {
    VALUE keywords = Qnil;
    if (argc > 0) {
        rb_scan_args(argc, argv, ":", &keywords);
    }
    return keywords;
}

OUTQARV_LEFT_BY_RAISE Clock::time_point DeadlineOf(VALUE timeout, unsigned int fallbackMS,
                                                   const char* name) {
    if (timeout == Qundef || NIL_P(timeout)) {
        return fallbackMS == 0 ? CancellableWait::kNever
                               : Clock::now() + std::chrono::milliseconds(fallbackMS);
    }
    const bool numeric = RB_INTEGER_TYPE_P(timeout) || RB_FLOAT_TYPE_P(timeout);
    const double seconds = numeric ? NUM2DBL(timeout) : 0.0;
    if (!(seconds > 0.0)) {  // also NaN
        rb_raise(rb_eArgError, "%s must be a positive Integer or Float (seconds), got %" PRIsVALUE,
                 name, rb_inspect(timeout));
    }
    if (seconds > kLongestTimeoutSeconds) {
        return CancellableWait::kNever;
    }
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace OutqarvRuby

// The generated wrapper's rb_iv_get (see Devavaduderi.i): the type tag's name resolved once.
extern "C" VALUE outqarv_iv_get(VALUE obj, const char* name) {
    static const ID swigType = rb_intern("@__swigtype__");
    if (std::strcmp(name, "@__swigtype__") == 0) {
        return rb_ivar_get(obj, swigType);
    }
    return rb_iv_get(obj, name);
}
