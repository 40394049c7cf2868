// Devavaduderi::EventFormatter: turns a Fluentd buffer chunk (its msgpack bytes) into DJSON
// records in native code, for SocketLogger#send_events.
#pragma once

#include <ruby.h>

#include <mutex>

#include "EventFormatter.h"

namespace OutqarvRuby {

/// Defines Devavaduderi::EventFormatter under module. Call once, from the extension's Init.
void DefineEventFormatterClass(VALUE module);

/// The formatter of an EventFormatter object, the lock that lets one thread at a time use it,
/// and its options, for a private formatter when another thread holds the lock (so that no
/// thread waits for another uninterruptibly). Valid while the object lives. Raises TypeError for
/// another object. Thread: holding the interpreter lock.
struct FormatterRef {
    EndpointLog::EventFormatter* formatter;
    std::mutex* lock;
    const EndpointLog::EventFormatter::Options* options;
};
FormatterRef FormatterOf(VALUE object);

}  // namespace OutqarvRuby
