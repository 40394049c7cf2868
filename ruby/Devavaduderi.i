// Ruby binding of the outqarv socket logger. The specified API is declared here and generated;
// the methods that wait without the interpreter lock or build Ruby objects are written by hand in
// SocketLoggerMethods.cpp, ReceiptClass.cpp and EventFormatterClass.cpp, and the keyword methods
// over them in devavaduderi/keyword_api.rb. The generated wrapper is checked in
// (Devavaduderi_wrap.cxx, see CMakeLists.txt), so that the gem installs without SWIG.
%module Devavaduderi

%{
#include <exception>
#include <string>

#include "FileTracer.h"
#include "LoggerCache.h"
#include "RubyCall.h"
#include "SocketLogger.h"
#include "SocketLoggerMethods.h"
%}

// The generator's argument errors pass rb_raise a pointer into an unreferenced Ruby string, which
// the garbage collector may free while rb_raise allocates (seen under GC.stress as a garbled
// message). Copy the text out of the Ruby heap before anything allocates.
%{
static void OutqarvRaiseSwigError(int code, const char* msg) {
    VALUE error = Qnil;
    {
        // The copy is gone before the raise, which would skip its destructor.
        const std::string text(msg);
        error = rb_exc_new(SWIG_Ruby_ErrorType(code), text.data(), static_cast<long>(text.size()));
    }
    rb_exc_raise(error);
}
#undef SWIG_Error
#define SWIG_Error(code, msg) OutqarvRaiseSwigError(code, msg)
%}

// The bridge to the hand-written methods: conversions of the generated wrapper, so that they
// report a bad receiver or argument exactly as a generated method does, and make objects of
// the generated class.
%{
// typeName is the receiver's type as the generated methods name it in their errors.
static EndpointLog::SocketLogger* OutqarvLoggerAs(VALUE self, const char* method,
                                                  const char* typeName) {
    void* logger = 0;
    const int res = SWIG_ConvertPtr(self, &logger, SWIGTYPE_p_EndpointLog__SocketLogger, 0);
    if (!SWIG_IsOK(res)) {
        SWIG_Error(SWIG_ArgError(res), Ruby_Format_TypeError("", typeName, method, 1, self));
    }
    return static_cast<EndpointLog::SocketLogger*>(logger);
}

static VALUE OutqarvStringArgumentError(VALUE value, const char* method, int argn) {
    const bool null = NIL_P(value);
    const std::string text(Ruby_Format_TypeError(null ? "invalid null reference " : "",
                                                 "std::string const &", method, argn, value));
    return rb_exc_new(null ? rb_eArgError : rb_eTypeError, text.data(),
                      static_cast<long>(text.size()));
}

// The receiver of every method: the logger the generated conversion found before, or that
// conversion (whatever object layout the generator uses) with its errors.
static EndpointLog::SocketLogger* OutqarvLoggerOf(VALUE self, const char* method,
                                                  const char* typeName) {
    EndpointLog::SocketLogger* logger = OutqarvRuby::CachedLoggerOf(self);
    if (logger == 0) {
        logger = OutqarvLoggerAs(self, method, typeName);
        OutqarvRuby::CacheLogger(self, logger);
    }
    return logger;
}

// Whether self owns a logger already, by the generated conversion: an object whose initialize
// never ran or failed converts as previously deleted.
static bool OutqarvHoldsLogger(VALUE self) {
    void* logger = 0;
    return SWIG_IsOK(SWIG_ConvertPtr(self, &logger, SWIGTYPE_p_EndpointLog__SocketLogger, 0)) &&
           logger != 0;
}

// An object of the generated class that owns logger (its free function lets it go).
static VALUE OutqarvWrapLogger(EndpointLog::SocketLogger* logger) {
    return SWIG_NewPointerObj(logger, SWIGTYPE_p_EndpointLog__SocketLogger, SWIG_POINTER_OWN);
}
%}

%typemap(in) EndpointLog::SocketLogger* self {
    $1 = OutqarvLoggerOf($input, "$symname", "$1_type");
}

// A text argument read in place: the view lives only as long as the call, which keeps the
// interpreter lock throughout, so the string can neither change nor move meanwhile. Errors as the
// generated std::string conversion reports them.
%{
#include <string_view>
%}
%feature("novaluewrapper") std::string_view;
%typemap(in) std::string_view {
    if (!RB_TYPE_P($input, T_STRING)) {
        rb_exc_raise(OutqarvStringArgumentError($input, "$symname", $argnum));
    }
    $1 = std::string_view(RSTRING_PTR($input), static_cast<size_t>(RSTRING_LEN($input)));
}

%include <std_string.i>
%include <stdint.i>

// C++ exceptions never cross into the interpreter: one mapping (OutqarvRuby::ErrorOf) for the
// generated and the hand-written methods. The Ruby exception is built inside the catch and
// raised after leaving it, because raising jumps over C++ frames; the converted arguments are
// released first ($cleanup), since the raise skips the wrapper's own release.
%define OUTQARV_GUARDED_ACTION
    VALUE outqarv_error = Qnil;
    try {
        $action
    } catch (...) {
        outqarv_error = OutqarvRuby::ErrorOf(std::current_exception());
    }
    if (!NIL_P(outqarv_error)) {
        $cleanup
        rb_exc_raise(outqarv_error);
    }
%enddef

%exception {
    OUTQARV_GUARDED_ACTION
}

// The generated initialize would overwrite the pointer of a live object, orphaning its library
// object with two threads and a socket; refuse before anything is built.
%exception EndpointLog::SocketLogger::SocketLogger {
    if (OutqarvHoldsLogger(self)) {
        $cleanup
        rb_raise(rb_eRuntimeError, "already initialized");
    }
    OUTQARV_GUARDED_ACTION
}

// Freeing a logger must not hold the interpreter while its threads stop: OutqarvFreeLogger
// hands an open one to a background thread.
%feature("freefunc") EndpointLog::SocketLogger "OutqarvFreeLogger";

void InitLogger(const std::string& filepath, bool createIfNotExists);
void SetLogLevel(const std::string& levelName);

namespace EndpointLog {

/// One socket logger per agent endpoint; the Ruby object owns it and the garbage collector's
/// free function lets it go, which stops its connection and worker threads.
class SocketLogger {
public:
    SocketLogger(const std::string& socketFile, unsigned int ackTimeoutMS,
                 unsigned int resendIntervalMS, unsigned int connRetryTimeoutMS = 60000);
    ~SocketLogger();
    uint64_t GetNumTagsRead() const;
    uint64_t GetTotalSend() const;
    uint64_t GetTotalResend() const;
    uint64_t GetNumItemsInCache() const;
    uint64_t GetTotalDropped() const;
};

%extend SocketLogger {
    /// SendDjson without a C++ copy of either string: the library copies them once, into the
    /// message. Holds the interpreter lock throughout, as specified.
    bool SendDjson(std::string_view source, std::string_view schemaAndData) {
        return $self->SendDjsonView(source, schemaAndData);
    }
}

}  // namespace EndpointLog

// After the generated class: the hand-written methods of SocketLogger and the other classes,
// then their keyword face in Ruby (devavaduderi/keyword_api.rb), through Kernel#require so that
// RubyGems finds the file beside an installed extension.
%init %{
    OutqarvRuby::DefineLoggerCache();
    const OutqarvRuby::GeneratedConversions outqarvConversions = {
        OutqarvLoggerOf, OutqarvStringArgumentError, OutqarvWrapLogger};
    OutqarvRuby::DefineSocketLoggerMethods(mDevavaduderi, SwigClassSocketLogger.klass,
                                           outqarvConversions);
    rb_funcall(rb_cObject, rb_intern("require"), 1, rb_str_new_cstr("devavaduderi/keyword_api"));
%}
