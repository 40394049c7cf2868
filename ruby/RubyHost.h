// Hand-written Ruby methods of Devavaduderi::SocketLogger: the ones SWIG cannot generate because
// they release the interpreter lock, can be interrupted and take keyword arguments.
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
    EndpointLog::SocketLogger* (*loggerOf)(VALUE self, const char* method);
    /// The exception a generated method raises when `value`, its argument number argn (counted
    /// as the generator counts, the receiver being 1), should be a String: ArgumentError for nil,
    /// TypeError otherwise.
    VALUE (*stringArgumentError)(VALUE value, const char* method, int argn);
};

/// Defines SocketLogger#send_djson(source, schema_and_data, timeout: nil). Call once, from the
/// extension's Init, after the class exists. A source that SendDjson refuses raises
/// ArgumentError with the text SendDjson traces.
void DefineSocketLoggerMethods(VALUE socketLoggerClass, const GeneratedConversions& conversions);

}  // namespace OutqarvRuby
