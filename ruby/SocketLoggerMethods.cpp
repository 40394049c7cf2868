#include "SocketLoggerMethods.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "BatchLedger.h"
#include "DjsonLogItem.h"
#include "EventBatch.h"
#include "EventFormatter.h"
#include "EventFormatterClass.h"
#include "LogDrain.h"
#include "LoggerReaper.h"
#include "ReceiptClass.h"
#include "RubyCall.h"
#include "SocketLogger.h"

namespace OutqarvRuby {

namespace {

using EndpointLog::CancellableWait;
using EndpointLog::SocketLogger;

GeneratedConversions s_conversions;
ID s_timeoutKeyword;

SocketLogger* LoggerOf(VALUE self, const char* method) {
    return s_conversions.loggerOf(self, method, "EndpointLog::SocketLogger *");
}

std::string_view ViewOf(VALUE string) {
    return std::string_view(RSTRING_PTR(string), static_cast<size_t>(RSTRING_LEN(string)));
}

OUTQARV_LEFT_BY_RAISE void CheckString(VALUE value, const char* method, int argn) {
    if (!RB_TYPE_P(value, T_STRING)) {
        rb_exc_raise(s_conversions.stringArgumentError(value, method, argn));
    }
}

// The ArgumentError for a source that SendDjson refuses (its trace text), or nil.
VALUE SourceRefusalError(VALUE source) noexcept {
    try {
        const std::string refusal = SocketLogger::SourceRefusal(ViewOf(source));
        return refusal.empty() ? Qnil : rb_exc_new_cstr(rb_eArgError, refusal.c_str());
    } catch (...) {
        return ErrorOf(std::current_exception());
    }
}

OUTQARV_LEFT_BY_RAISE void CheckSource(VALUE source, const char* method) {
    CheckString(source, method, 2);
    const VALUE refusal = SourceRefusalError(source);
    if (!NIL_P(refusal)) {
        rb_exc_raise(refusal);
    }
}

OUTQARV_LEFT_BY_RAISE void CheckOpen(const SocketLogger* logger) {
    if (logger->IsClosed()) {
        rb_raise(rb_eIOError, "closed logger");
    }
}

// The `timeout:` keyword of options (Qundef when absent). Raises ArgumentError for others.
OUTQARV_LEFT_BY_RAISE VALUE TimeoutKeyword(VALUE options) {
    VALUE timeout = Qundef;
    if (!NIL_P(options)) {
        rb_get_kwargs(options, &s_timeoutKeyword, 0, 1, &timeout);
    }
    return timeout;
}

// A forked child's first use of a logger with a sink starts the child's drain thread.
OUTQARV_LEFT_BY_RAISE void UseLogDrain(const SocketLogger* logger) {
    if (logger->Route().IsAttached()) {
        EnsureLogDrain();
    }
}

// --- send_djson ---------------------------------------------------------------------------

// Composes the record with the lock held (its one copy of the texts: the send reads no Ruby
// memory, which the garbage collector may move or free once the lock is released), then sends
// it without the lock.
void SendDjsonNoRaise(SocketLogger* logger, VALUE source, VALUE schemaAndData,
                      Clock::time_point deadline, bool& sent, PendingRaise& pending) noexcept {
    try {
        const std::string_view sourceText = ViewOf(source);
        const std::string_view dataText = ViewOf(schemaAndData);
        if (sourceText.empty() || dataText.empty()) {
            // Refused at once with SendDjson's trace line and count; nothing waits.
            sent = logger->SendDjsonView(sourceText, dataText);
            return;
        }
        std::shared_ptr<EndpointLog::LogItem> item =
            EndpointLog::DjsonLogItem::Make(sourceText, dataText);
        RunWithoutLock(
            deadline,
            [logger, &item, &sent](CancellableWait& wait) {
                sent = logger->SendComposed(item, wait);
            },
            pending);
    } catch (...) {
        pending.error = ErrorOf(std::current_exception());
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
        if (argc < 2) {
            rb_error_arity(argc, 2, 2);  // no argument vector to scan
        }
        rb_scan_args(argc, argv, "2:", &source, &schemaAndData, &options);
    }
    SocketLogger* logger = LoggerOf(self, "send_djson");
    CheckSource(source, "send_djson");
    CheckString(schemaAndData, "send_djson", 3);
    CheckOpen(logger);
    UseLogDrain(logger);
    const Clock::time_point deadline =
        DeadlineOf(TimeoutKeyword(options), logger->Options().sendTimeoutMS, "timeout");
    bool sent = false;
    PendingRaise pending;
    SendDjsonNoRaise(logger, source, schemaAndData, deadline, sent, pending);
    RaiseIfPending(pending);
    if (sent) {
        // A record written whole stays pending even if an exception interrupts now.
        rb_thread_check_ints();
    }
    return sent ? Qtrue : Qfalse;
}

// --- send_batch ---------------------------------------------------------------------------

OUTQARV_LEFT_BY_RAISE void CheckTexts(VALUE texts) {
    Check_Type(texts, T_ARRAY);
    const long count = RARRAY_LEN(texts);
    for (long i = 0; i < count; ++i) {
        const VALUE text = RARRAY_AREF(texts, i);
        if (!RB_TYPE_P(text, T_STRING)) {
            rb_raise(rb_eTypeError, "send_batch: texts[%ld] is a %" PRIsVALUE ", not a String", i,
                     rb_obj_class(text));
        }
        if (RSTRING_LEN(text) == 0) {
            rb_raise(rb_eArgError, "send_batch: texts[%ld] is empty", i);
        }
    }
}

void SendBatchNoRaise(SocketLogger* logger, VALUE source, VALUE texts, Clock::time_point deadline,
                      VALUE receiptObject, PendingRaise& pending) noexcept {
    try {
        std::shared_ptr<EndpointLog::Receipt>& slot = ReceiptSlotOf(receiptObject);
        const std::string_view sourceText = ViewOf(source);
        const long count = RARRAY_LEN(texts);
        // Composed with the lock held: the send reads no Ruby memory.
        size_t bytes = 0;
        for (long i = 0; i < count; ++i) {
            bytes += static_cast<size_t>(RSTRING_LEN(RARRAY_AREF(texts, i)));
        }
        const std::shared_ptr<EndpointLog::BatchLedger> ledger =
            logger->NewBatch(static_cast<size_t>(count));
        ledger->Reserve(static_cast<size_t>(count),
                        bytes + static_cast<size_t>(count) * sourceText.size());
        for (long i = 0; i < count; ++i) {
            ledger->Append(sourceText, ViewOf(RARRAY_AREF(texts, i)));
        }
        RunWithoutLock(
            deadline,
            [logger, &ledger](CancellableWait& wait) { logger->SendLedger(ledger, wait); },
            pending);
        slot = ledger->GetReceipt();
    } catch (...) {
        pending.error = ErrorOf(std::current_exception());
    }
}

// send_batch(source, texts, timeout: nil) -> Devavaduderi::Receipt
OUTQARV_LEFT_BY_RAISE VALUE SendBatchMethod(int argc, VALUE* argv, VALUE self) {
    VALUE source = Qnil;
    VALUE texts = Qnil;
    VALUE options = Qnil;
    if (argc < 2) {
        rb_error_arity(argc, 2, 2);  // no argument vector to scan
    }
    rb_scan_args(argc, argv, "2:", &source, &texts, &options);
    SocketLogger* logger = LoggerOf(self, "send_batch");
    CheckSource(source, "send_batch");
    if (RSTRING_LEN(source) == 0) {
        rb_raise(rb_eArgError, "send_batch: empty source name");
    }
    CheckTexts(texts);
    CheckOpen(logger);
    UseLogDrain(logger);
    const Clock::time_point deadline =
        DeadlineOf(TimeoutKeyword(options), logger->Options().sendTimeoutMS, "timeout");
    const VALUE receipt = NewReceiptObject();
    PendingRaise pending;
    SendBatchNoRaise(logger, source, texts, deadline, receipt, pending);
    RaiseIfPending(pending);
    if (!ReceiptSlotOf(receipt)) {
        rb_raise(rb_eIOError, "closed logger");  // closed while the batch was being composed
    }
    return rb_obj_freeze(receipt);
}

// --- send_events --------------------------------------------------------------------------

// The bytes of a formatted batch's sources and texts, for its ledger's one allocation.
size_t BatchBytes(const EndpointLog::EventBatch& batch) {
    size_t bytes = 0;
    for (size_t i = 0; i < batch.Size(); ++i) {
        bytes += batch.Source(i).size() + batch.Text(i).size();
    }
    return bytes;
}

// Formats with the formatter, or with a private one made from its options when another thread is
// using it: a thread never waits for another's formatting without a way to be interrupted.
void FormatChunk(FormatterRef formatter, const std::string& tag, const std::string& bytes,
                 EndpointLog::EventBatch& batch) {
    std::unique_lock<std::mutex> lock(*formatter.lock, std::try_to_lock);
    if (lock.owns_lock()) {
        formatter.formatter->Format(tag, bytes.data(), bytes.size(), batch);
        return;
    }
    EndpointLog::EventFormatter own(*formatter.options);
    own.Format(tag, bytes.data(), bytes.size(), batch);
}

// Copies the tag and the chunk with the lock held (the send reads no Ruby memory), then formats
// and sends without it. The chunk's copy goes once formatted, and each block of texts once its
// records are composed, so that the chunk, its texts and its records are not all held at once.
void SendEventsNoRaise(SocketLogger* logger, FormatterRef formatter, VALUE tag, VALUE chunk,
                       Clock::time_point deadline, VALUE receiptObject,
                       PendingRaise& pending) noexcept {
    try {
        std::shared_ptr<EndpointLog::Receipt>& slot = ReceiptSlotOf(receiptObject);
        const std::string tagText(ViewOf(tag));
        std::string bytes(ViewOf(chunk));
        std::shared_ptr<EndpointLog::Receipt> receipt;
        RunWithoutLock(
            deadline,
            [&](CancellableWait& wait) {
                std::shared_ptr<EndpointLog::BatchLedger> ledger;
                std::vector<EndpointLog::EntryRefusal> refusals;
                uint64_t repaired = 0;
                {
                    EndpointLog::EventBatch batch;
                    FormatChunk(formatter, tagText, bytes, batch);
                    std::string().swap(bytes);
                    if (logger->IsClosed()) {
                        throw EndpointLog::LoggerClosedException();
                    }
                    const size_t count = batch.Size();
                    for (size_t i = 0; i < count; ++i) {
                        if (batch.Source(i).empty()) {
                            throw std::invalid_argument("send_events: empty source name");
                        }
                    }
                    ledger = logger->NewBatch(count);
                    ledger->Reserve(count, BatchBytes(batch));
                    for (size_t i = 0; i < count; ++i) {
                        ledger->Append(batch.Source(i), batch.Text(i));
                        if (i % 1024 == 1023) {
                            batch.ReleaseBefore(i + 1);
                        }
                    }
                    refusals = batch.TakeRefusals();
                    repaired = batch.Repaired();
                }  // the batch goes before the send holds its own account of the records
                receipt = ledger->GetReceipt();
                logger->SendLedger(ledger, wait);
                receipt->SetChunkOutcome(std::move(refusals), repaired);
            },
            pending);
        slot = std::move(receipt);
    } catch (...) {
        pending.error = ErrorOf(std::current_exception());
    }
}

// send_events(formatter, tag, chunk, timeout: nil) -> Devavaduderi::Receipt: the events of a
// Fluentd chunk (its msgpack bytes), formatted by formatter and sent as one batch.
OUTQARV_LEFT_BY_RAISE VALUE SendEventsMethod(int argc, VALUE* argv, VALUE self) {
    VALUE formatter = Qnil;
    VALUE tag = Qnil;
    VALUE chunk = Qnil;
    VALUE options = Qnil;
    if (argc < 3) {
        rb_error_arity(argc, 3, 3);  // no argument vector to scan
    }
    rb_scan_args(argc, argv, "3:", &formatter, &tag, &chunk, &options);
    SocketLogger* logger = LoggerOf(self, "send_events");
    const FormatterRef ref = FormatterOf(formatter);
    CheckString(tag, "send_events", 3);
    CheckString(chunk, "send_events", 4);
    CheckOpen(logger);
    UseLogDrain(logger);
    const Clock::time_point deadline =
        DeadlineOf(TimeoutKeyword(options), logger->Options().sendTimeoutMS, "timeout");
    const VALUE receipt = NewReceiptObject();
    PendingRaise pending;
    SendEventsNoRaise(logger, ref, tag, chunk, deadline, receipt, pending);
    RaiseIfPending(pending);
    if (!ReceiptSlotOf(receipt)) {
        rb_raise(rb_eIOError, "closed logger");
    }
    return rb_obj_freeze(receipt);
}

// --- flush and close ----------------------------------------------------------------------

// flush(timeout: nil) -> true once nothing is pending, false when the timeout passes first
OUTQARV_LEFT_BY_RAISE VALUE FlushMethod(int argc, VALUE* argv, VALUE self) {
    const VALUE options = KeywordsOnly(argc, argv);
    SocketLogger* logger = LoggerOf(self, "flush");
    const Clock::time_point deadline = DeadlineOf(TimeoutKeyword(options), 0, "timeout");
    bool flushed = false;
    PendingRaise pending;
    RunWithoutLock(
        deadline, [logger, &flushed](CancellableWait& wait) { flushed = logger->Flush(wait); },
        pending);
    RaiseIfPending(pending);
    return flushed ? Qtrue : Qfalse;
}

// close(timeout: nil) -> the number of records given up; 0 for a closed logger
OUTQARV_LEFT_BY_RAISE VALUE CloseMethod(int argc, VALUE* argv, VALUE self) {
    const VALUE options = KeywordsOnly(argc, argv);
    SocketLogger* logger = LoggerOf(self, "close");
    // Without a timeout, up to the ack timeout: by then every record is settled or given up.
    const Clock::time_point deadline =
        DeadlineOf(TimeoutKeyword(options), logger->Options().ackTimeoutMS, "timeout");
    uint64_t gaveUp = 0;
    PendingRaise pending;
    // Nestable: a trap handler closes the logger while this thread's own send, flush or
    // receipt wait is waiting; that call then ends on the closed logger.
    RunWithoutLock(
        deadline, [logger, &gaveUp](CancellableWait& wait) { gaveUp = logger->Close(wait); },
        pending, true);
    RaiseIfPending(pending);
    // Its lines, the close's own among them, reach its sink before close returns.
    SettleLogRoute(logger->Route());
    return ULL2NUM(gaveUp);
}

// log_to(sink, level: "warn") -> self: the logger's diagnostic lines at level and above also go
// to sink (nil: no longer anywhere but the trace file)
OUTQARV_LEFT_BY_RAISE VALUE LogToMethod(int argc, VALUE* argv, VALUE self) {
    VALUE sink = Qnil;
    VALUE options = Qnil;
    if (argc < 1) {
        rb_error_arity(argc, 1, 1);  // no argument vector to scan
    }
    rb_scan_args(argc, argv, "1:", &sink, &options);
    SocketLogger* logger = LoggerOf(self, "log_to");
    CheckOpen(logger);
    LogTo(logger->Route(), sink, options);
    return self;
}

VALUE ClosedMethod(VALUE self) { return LoggerOf(self, "closed?")->IsClosed() ? Qtrue : Qfalse; }

// --- stats --------------------------------------------------------------------------------

void Put(VALUE hash, const char* key, uint64_t value) {
    rb_hash_aset(hash, ID2SYM(rb_intern(key)), ULL2NUM(value));
}

// Causes are short texts; a longer one is cut here.
constexpr size_t kCauseBytes = 512;

// A collector's reads of the ack stream: a chunk's acks (about 12 bytes each) in a few reads
// instead of one per 42 of them.
constexpr unsigned int kCollectorReadBytes = 64 * 1024;

// Copies the latest failure's cause into buffer (kCauseBytes) and returns its length, 0 for
// none: no C++ string is alive when the hash is built, which may raise.
size_t LastErrorOf(const SocketLogger* logger, char* buffer) noexcept {
    try {
        const std::string cause = logger->GetLastError();
        const size_t length = std::min(cause.size(), kCauseBytes);
        std::memcpy(buffer, cause.data(), length);
        return length;
    } catch (...) {
        return 0;
    }
}

// stats -> a frozen Hash of the delivery account; never waits behind a send. The snapshot is
// plain data, so a NoMemoryError leaves no C++ object behind.
OUTQARV_LEFT_BY_RAISE VALUE StatsMethod(int argc, VALUE*, VALUE self) {
    if (argc != 0) {
        // The generated methods' own words, as for the other counters.
        rb_raise(rb_eArgError, "wrong # of arguments(%d for 0)", argc);
    }
    const SocketLogger* logger =
        s_conversions.loggerOf(self, "stats", "EndpointLog::SocketLogger const *");
    const SocketLogger::Stats stats = logger->GetStats();
    VALUE hash = rb_hash_new();
    Put(hash, "sent", stats.sent);
    Put(hash, "send_failures", stats.sendFailures);
    Put(hash, "resent", stats.resent);
    Put(hash, "acks_read", stats.acksRead);
    Put(hash, "acked", stats.acked);
    Put(hash, "ack_failures", stats.ackFailures);
    Put(hash, "dropped", stats.dropped);
    Put(hash, "pending", stats.pending);
    Put(hash, "pending_bytes", stats.pendingBytes);
    Put(hash, "connects", stats.connects);
    Put(hash, "overflows", stats.overflows);
    rb_hash_aset(hash, ID2SYM(rb_intern("connected")), stats.connected ? Qtrue : Qfalse);
    char cause[kCauseBytes];
    const size_t causeLength = LastErrorOf(logger, cause);
    rb_hash_aset(hash, ID2SYM(rb_intern("last_error")),
                 causeLength == 0 ? Qnil : rb_obj_freeze(rb_str_new(cause, causeLength)));
    Put(hash, "in_flight", stats.inFlight);
    rb_hash_aset(hash, ID2SYM(rb_intern("ack_latency_p50")),
                 stats.ackLatencyP50 < 0 ? Qnil : DBL2NUM(stats.ackLatencyP50));
    rb_hash_aset(hash, ID2SYM(rb_intern("ack_latency_p99")),
                 stats.ackLatencyP99 < 0 ? Qnil : DBL2NUM(stats.ackLatencyP99));
    Put(hash, "log_lines_dropped", stats.logLinesDropped);
    return rb_obj_freeze(hash);
}

// --- open ---------------------------------------------------------------------------------

// open's figures, plain data: converting them may raise.
struct OpenFigures {
    unsigned int ackTimeoutMS;
    unsigned int resendIntervalMS;
    unsigned int connRetryTimeoutMS;
    unsigned int sendTimeoutMS;
    unsigned long long maxPendingBytes;
    unsigned int reconnectMaxWaitMS;
};

// The logger made without raising: the options' errors (a bad path) are left in pending.
SocketLogger* MakeLogger(VALUE path, const OpenFigures& figures, PendingRaise& pending) noexcept {
    try {
        EndpointLog::LoggerOptions options;
        options.socketFile = std::string(ViewOf(path));
        options.ackTimeoutMS = figures.ackTimeoutMS;
        options.resendIntervalMS = figures.resendIntervalMS;
        options.connRetryTimeoutMS = figures.connRetryTimeoutMS;
        options.sendTimeoutMS = figures.sendTimeoutMS;
        options.maxPendingBytes = figures.maxPendingBytes;
        options.reconnectMaxWaitMS = figures.reconnectMaxWaitMS;
        // The behaviours a collector needs; the specified constructor leaves them off.
        options.resetBackoffAfterConnect = true;
        options.resendOnlyStale = true;
        options.failFastConnect = true;
        options.backOffRefused = true;
        options.readBytes = kCollectorReadBytes;
        return std::make_unique<SocketLogger>(options).release();
    } catch (...) {
        pending.error = ErrorOf(std::current_exception());
    }
    return nullptr;
}

// SocketLogger.native_open(socket_file, ack_timeout_ms, resend_interval_ms,
//     connect_retry_timeout_ms, send_timeout_ms, max_pending_bytes, reconnect_max_wait_ms):
// open's primitive, private; keyword_api.rb checks the options (0: none where none is allowed).
OUTQARV_LEFT_BY_RAISE VALUE NativeOpenMethod(VALUE, VALUE path, VALUE ackTimeoutMS,
                                             VALUE resendIntervalMS, VALUE connRetryTimeoutMS,
                                             VALUE sendTimeoutMS, VALUE maxPendingBytes,
                                             VALUE reconnectMaxWaitMS) {
    CheckString(path, "open", 1);
    const OpenFigures figures = {NUM2UINT(ackTimeoutMS),       NUM2UINT(resendIntervalMS),
                                 NUM2UINT(connRetryTimeoutMS), NUM2UINT(sendTimeoutMS),
                                 NUM2ULL(maxPendingBytes),     NUM2UINT(reconnectMaxWaitMS)};
    PendingRaise pending;
    SocketLogger* made = MakeLogger(path, figures, pending);
    RaiseIfPending(pending);
    return s_conversions.wrapLogger(made);
}

}  // namespace

void DefineSocketLoggerMethods(VALUE module, VALUE socketLoggerClass,
                               const GeneratedConversions& conversions) {
    s_conversions = conversions;
    s_timeoutKeyword = rb_intern("timeout");
    rb_define_private_method(rb_singleton_class(socketLoggerClass), "native_open",
                             RUBY_METHOD_FUNC(NativeOpenMethod), 7);
    rb_define_method(socketLoggerClass, "send_djson", RUBY_METHOD_FUNC(SendDjsonMethod), -1);
    rb_define_method(socketLoggerClass, "send_batch", RUBY_METHOD_FUNC(SendBatchMethod), -1);
    rb_define_method(socketLoggerClass, "send_events", RUBY_METHOD_FUNC(SendEventsMethod), -1);
    rb_define_method(socketLoggerClass, "flush", RUBY_METHOD_FUNC(FlushMethod), -1);
    rb_define_method(socketLoggerClass, "close", RUBY_METHOD_FUNC(CloseMethod), -1);
    rb_define_method(socketLoggerClass, "closed?", RUBY_METHOD_FUNC(ClosedMethod), 0);
    rb_define_method(socketLoggerClass, "stats", RUBY_METHOD_FUNC(StatsMethod), -1);
    rb_define_method(socketLoggerClass, "log_to", RUBY_METHOD_FUNC(LogToMethod), -1);
    InitLogDrain();
    DefineReceiptClass(module);
    DefineEventFormatterClass(module);
}

}  // namespace OutqarvRuby

void OutqarvFreeLogger(void* logger) {
    std::unique_ptr<EndpointLog::SocketLogger> owned(
        static_cast<EndpointLog::SocketLogger*>(logger));
    if (!owned || owned->IsClosed()) {
        return;  // a closed logger has stopped already: destroying it waits for nothing
    }
    EndpointLog::LoggerReaper::Retire(std::move(owned));
}
