// Devavaduderi::EventFormatter: turns a Fluentd buffer chunk (its msgpack bytes) into DJSON
// records in native code, for SocketLogger#send_events.
#pragma once

#include <ruby.h>

#include <mutex>

namespace EndpointLog {
class EventFormatter;
}

namespace OutqarvRuby {

/// Defines Devavaduderi::EventFormatter under module. Call once, from the extension's Init.
void DefineEventFormatterClass(VALUE module);

/// The formatter of an EventFormatter object and the lock that lets one thread at a time use
/// it. Raises TypeError for another object. Thread: holding the interpreter lock.
struct FormatterRef {
    EndpointLog::EventFormatter* formatter;
    std::mutex* lock;
};
FormatterRef FormatterOf(VALUE object);

}  // namespace OutqarvRuby
