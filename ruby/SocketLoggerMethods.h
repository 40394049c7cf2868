// Hand-written Ruby methods of Devavaduderi::SocketLogger: the ones SWIG cannot generate because
// they release the interpreter lock, can be interrupted, take keyword arguments or build Ruby
// objects, and open's primitive under devavaduderi/keyword_api.rb. The specified API stays
// generated (Devavaduderi.i).
#pragma once

#include <ruby.h>

namespace EndpointLog {
class SocketLogger;
}

namespace OutqarvRuby {

/// Conversions of the generated wrapper, handed over by the interface so that a hand-written
/// method reports a bad receiver or argument exactly as a generated one does.
struct GeneratedConversions {
    /// The logger of self. Raises as a generated method does (ObjectPreviouslyDeleted for an
    /// object whose initialize failed or never ran).
    /// typeName is the receiver's type as the generated methods name it in their errors.
    EndpointLog::SocketLogger* (*loggerOf)(VALUE self, const char* method, const char* typeName);
    /// The exception a generated method raises when `value`, its argument number argn (counted
    /// as the generator counts, the receiver being 1), should be a String: ArgumentError for nil,
    /// TypeError otherwise.
    VALUE (*stringArgumentError)(VALUE value, const char* method, int argn);
    /// A new object of the generated class that owns logger.
    VALUE (*wrapLogger)(EndpointLog::SocketLogger* logger);
};

/// Defines the private SocketLogger.native_open (open's primitive) and SocketLogger#send_djson,
/// #send_batch, #send_events, #flush, #close, #closed? and #stats, and the Receipt and
/// EventFormatter classes. Call once, from the extension's Init, after the class exists.
void DefineSocketLoggerMethods(VALUE module, VALUE socketLoggerClass,
                               const GeneratedConversions& conversions);

}  // namespace OutqarvRuby

/// The free function of SocketLogger objects: a closed logger is destroyed at once (nothing is
/// left to wait for); an open one is handed to the process's LoggerReaper, so that the
/// interpreter never waits while its threads stop. Touches no Ruby object.
void OutqarvFreeLogger(void* logger);
