/*
 * Copies the logger's counters into a frozen Ruby Hash with one Symbol key each.
 */
#include "LoggerStats.h"

namespace {

// ULL2NUM covers the whole unsigned 64-bit range, using a big Integer where needed.
void Put(VALUE hash, const char* key, uint64_t value) {
    rb_hash_aset(hash, ID2SYM(rb_intern(key)), ULL2NUM(value));
}

}  // namespace

VALUE OutqarvStatsHash(const EndpointLog::SocketLogger::Stats& stats) {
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
    // Set apart from the counters because Put would store 0 or 1.
    rb_hash_aset(hash, ID2SYM(rb_intern("connected")), stats.connected ? Qtrue : Qfalse);
    return rb_obj_freeze(hash);
}
