#include "LogDrain.h"

#include <ruby/thread.h>

#include <chrono>
#include <exception>
#include <vector>

#include "ForkGeneration.h"
#include "LogQueue.h"
#include "LogRoute.h"
#include "RubyCall.h"
#include "Trace.h"

// Rules of this file, beside RubyCall's: only the drain thread consumes the queue while it runs
// in this process (so each sink sees its lines in order); the functions Ruby may leave by a jump
// (the thread's kill at exit) keep no C++ object with a destructor on their frames.

namespace OutqarvRuby {

namespace {

using EndpointLog::LogQueue;
using EndpointLog::TraceLevel;

// How long a close, a log_to or the exit hook waits for the drain thread to hand over what was
// queued before it: a host logger that blocks longer loses its sink's last lines, not the call.
constexpr auto kSettleWait = std::chrono::seconds(5);
constexpr int kSettlePollMS = 2;
constexpr int kLevels = static_cast<int>(TraceLevel::Fatal) + 1;

// Route id (Integer) => [sink, nil] for add(severity, message), or [sink, [method per level]].
VALUE s_sinks = Qnil;
// The drain thread of the process s_threadGeneration names; nil while none runs there.
VALUE s_thread = Qnil;
uint64_t s_threadGeneration = 0;
bool s_exitHookSet = false;
ID s_add;
ID s_levelMethods[kLevels];
ID s_levelKeyword;
ID s_name;

// ::Logger's severities for trace, debug, info, warn, error, fatal.
constexpr int kLoggerSeverity[kLevels] = {0, 0, 1, 2, 3, 4};

// The lines the consumer took and has not finished yet; the consumer's only, never freed (the
// exit hook may use it after static destructors would have run).
struct Batch {
    std::vector<LogQueue::Line> lines;
    size_t next = 0;
    std::vector<uint64_t> goneRoutes;
    uint64_t generation = 0;
};

Batch& TakenLines() {
    static Batch* batch = std::make_unique<Batch>().release();
    const uint64_t generation = EndpointLog::ForkGeneration::Current();
    if (batch->generation != generation) {
        // A fork while the parent's drain thread was between two lines (a sink let the lock go):
        // the rest are the parent's to deliver.
        batch->lines.clear();
        batch->next = 0;
        batch->goneRoutes.clear();
        batch->generation = generation;
    }
    return *batch;
}

bool DrainRunsHere() {
    return !NIL_P(s_thread) && s_threadGeneration == EndpointLog::ForkGeneration::Current();
}

struct SinkCall {
    VALUE entry;
    int level;
    VALUE text;
};

OUTQARV_LEFT_BY_RAISE VALUE CallSink(VALUE arg) {
    const auto* call = reinterpret_cast<const SinkCall*>(arg);
    const VALUE sink = RARRAY_AREF(call->entry, 0);
    const VALUE methods = RARRAY_AREF(call->entry, 1);
    if (NIL_P(methods)) {
        return rb_funcall(sink, s_add, 2, INT2FIX(kLoggerSeverity[call->level]), call->text);
    }
    return rb_funcall(sink, SYM2ID(RARRAY_AREF(methods, call->level)), 1, call->text);
}

// A sink that raises loses that line only; the trace file says so.
VALUE SinkRaised(VALUE, VALUE error) {
    const char* name = rb_obj_classname(error);
    ADD_TRACE(TraceLevel::Error, "a log sink raised " << name << "; its line is lost.");
    return Qnil;
}

OUTQARV_LEFT_BY_RAISE void Deliver(const LogQueue::Line& line) {
    const VALUE entry = rb_hash_lookup2(s_sinks, ULL2NUM(line.routeId), Qnil);
    const int level = static_cast<int>(line.level);
    if (NIL_P(entry) || level < 0 || level >= kLevels) {
        return;  // the sink went away after the line was queued
    }
    SinkCall call{entry, level,
                  rb_utf8_str_new(line.text.data(), static_cast<long>(line.text.size()))};
    rb_rescue2(CallSink, reinterpret_cast<VALUE>(&call), SinkRaised, Qnil, rb_eException,
               static_cast<VALUE>(0));
    RB_GC_GUARD(call.text);
}

bool PopAllNoThrow(LogQueue& queue, Batch& batch) noexcept {
    try {
        // The gone routes first: their lines are all queued by then.
        queue.TakeGoneRoutes(batch.goneRoutes);
        return queue.PopAll(batch.lines) != 0;
    } catch (...) {
        return false;  // no memory for the batch: the lines wait for the next pass
    }
}

// The sinks of loggers freed without a close, once their last lines are delivered.
void ForgetGoneRoutes(Batch& batch) {
    while (!batch.goneRoutes.empty()) {
        const uint64_t id = batch.goneRoutes.back();
        batch.goneRoutes.pop_back();
        rb_hash_delete(s_sinks, ULL2NUM(id));
    }
}

// Hands every queued line to its sink, oldest first, with the lock held. A kill may leave it
// between two lines: the rest stay taken, and the next pass (or the exit hook) delivers them.
OUTQARV_LEFT_BY_RAISE void DeliverQueued() {
    LogQueue& queue = LogQueue::ForThisProcess();
    Batch& batch = TakenLines();
    for (;;) {
        while (batch.next < batch.lines.size()) {
            const LogQueue::Line& line = batch.lines[batch.next];
            ++batch.next;
            Deliver(line);
            queue.MarkFinished(1);
        }
        batch.lines.clear();
        batch.next = 0;
        ForgetGoneRoutes(batch);
        if (!PopAllNoThrow(queue, batch)) {
            ForgetGoneRoutes(batch);
            return;
        }
    }
}

void* WaitForLines(void*) {
    try {
        LogQueue::ForThisProcess().WaitForLines();
    } catch (...) {
        // The mutex or the condition failed: the loop looks again.
    }
    return nullptr;
}

void WakeDrain(void*) {
    try {
        LogQueue::ForThisProcess().WakeConsumer();
    } catch (...) {
    }
}

OUTQARV_LEFT_BY_RAISE VALUE DrainLoop(VALUE) {
    for (;;) {
        // Woken by a line, or by the interpreter (the thread's kill at exit), which then runs the
        // interrupt as the call returns.
        rb_thread_call_without_gvl(WaitForLines, nullptr, WakeDrain, nullptr);
        DeliverQueued();
    }
    return Qnil;
}

VALUE DrainEnded(VALUE) {
    if (s_thread == rb_thread_current()) {
        s_thread = Qnil;
    }
    return Qnil;
}

VALUE DrainThreadBody(void*) { return rb_ensure(DrainLoop, Qnil, DrainEnded, Qnil); }

// Waits without the lock until the lines queued so far are finished. Leaves an interrupt in
// pending.
void WaitFinished(PendingRaise& pending) noexcept {
    try {
        if (s_thread == rb_thread_current()) {
            return;  // a sink's own call: the drain goes on once it returns
        }
        LogQueue& queue = LogQueue::ForThisProcess();
        const uint64_t ticket = queue.Queued();
        if (queue.Finished() >= ticket) {
            return;
        }
        RunWithoutLock(
            Clock::now() + kSettleWait,
            [&queue, ticket](EndpointLog::CancellableWait& wait) {
                wait.PollUntil([&queue, ticket] { return queue.Finished() >= ticket; },
                               kSettlePollMS);
            },
            pending);
    } catch (...) {
        pending.error = ErrorOf(std::current_exception());
    }
}

// At exit, before the interpreter kills its threads: what is queued reaches its sinks.
OUTQARV_LEFT_BY_RAISE void AtExit(VALUE) {
    if (DrainRunsHere()) {
        PendingRaise pending;
        WaitFinished(pending);
        return;  // an interrupt now ends the wait only
    }
    DeliverQueued();  // no drain thread in this process: this thread is the only consumer
}

OUTQARV_LEFT_BY_RAISE TraceLevel LevelOf(VALUE options) {
    VALUE level = Qundef;
    if (!NIL_P(options)) {
        rb_get_kwargs(options, &s_levelKeyword, 0, 1, &level);
    }
    if (level == Qundef || NIL_P(level)) {
        return TraceLevel::Warn;
    }
    if (SYMBOL_P(level)) {
        level = rb_sym2str(level);
    }
    if (RB_TYPE_P(level, T_STRING)) {
        const std::string name(RSTRING_PTR(level), static_cast<size_t>(RSTRING_LEN(level)));
        const auto& table = EndpointLog::Trace::GetStr2LevelTable();
        const auto it = table.find(name);
        if (it != table.end()) {
            return it->second;
        }
    }
    rb_raise(rb_eArgError,
             "level must be one of trace, debug, info, warn, error, fatal, got %" PRIsVALUE,
             rb_inspect(level));
}

// [sink, nil] for a sink with add(severity, message); [sink, [methods]] for one with a method
// per level (Fluentd's plugin log), trace falling back to debug.
OUTQARV_LEFT_BY_RAISE VALUE EntryOf(VALUE sink) {
    if (rb_respond_to(sink, s_add)) {
        return rb_ary_new_from_args(2, sink, Qnil);
    }
    const VALUE methods = rb_ary_new_capa(kLevels);
    for (int level = 0; level < kLevels; ++level) {
        ID method = s_levelMethods[level];
        if (level == static_cast<int>(TraceLevel::Trace) && !rb_respond_to(sink, method)) {
            method = s_levelMethods[static_cast<int>(TraceLevel::Debug)];
        }
        if (!rb_respond_to(sink, method)) {
            rb_raise(rb_eArgError,
                     "log_to: %" PRIsVALUE
                     " responds neither to add(severity, message) nor to %" PRIsVALUE "(message)",
                     rb_inspect(sink), rb_id2str(method));
        }
        rb_ary_push(methods, ID2SYM(method));
    }
    return rb_ary_new_from_args(2, sink, rb_obj_freeze(methods));
}

}  // namespace

void InitLogDrain() {
    s_sinks = rb_hash_new();
    rb_gc_register_address(&s_sinks);
    rb_gc_register_address(&s_thread);
    s_add = rb_intern("add");
    const char* const names[kLevels] = {"trace", "debug", "info", "warn", "error", "fatal"};
    for (int level = 0; level < kLevels; ++level) {
        s_levelMethods[level] = rb_intern(names[level]);
    }
    s_levelKeyword = rb_intern("level");
    s_name = rb_intern("name=");
}

OUTQARV_LEFT_BY_RAISE void EnsureLogDrain() {
    if (DrainRunsHere()) {
        return;
    }
    if (!s_exitHookSet) {
        // Inherited by forked children, where it drains their own queue.
        rb_set_end_proc(AtExit, Qnil);
        s_exitHookSet = true;
    }
    const VALUE thread = rb_thread_create(DrainThreadBody, nullptr);
    s_thread = thread;
    s_threadGeneration = EndpointLog::ForkGeneration::Current();
    rb_funcall(thread, s_name, 1, rb_str_new_cstr("outqarv-log"));
}

OUTQARV_LEFT_BY_RAISE void SettleLogRoute(EndpointLog::LogRoute& route) {
    const VALUE key = ULL2NUM(route.Id());
    if (!route.IsAttached() && NIL_P(rb_hash_lookup2(s_sinks, key, Qnil))) {
        return;
    }
    route.Detach();
    EnsureLogDrain();
    PendingRaise pending;
    WaitFinished(pending);
    RaiseIfPending(pending);
    rb_hash_delete(s_sinks, key);
}

OUTQARV_LEFT_BY_RAISE void LogTo(EndpointLog::LogRoute& route, VALUE sink, VALUE options) {
    const TraceLevel level = LevelOf(options);
    const VALUE entry = NIL_P(sink) ? Qnil : EntryOf(sink);
    SettleLogRoute(route);
    if (NIL_P(entry)) {
        return;
    }
    rb_hash_aset(s_sinks, ULL2NUM(route.Id()), entry);
    EnsureLogDrain();
    route.Attach(level);
}

}  // namespace OutqarvRuby
