// Ruby binding of the outqarv socket logger.
%module Devavaduderi

%{
#include <stdexcept>
#include <system_error>

#include "FileTracer.h"
%}

%include <std_string.i>
%include <stdint.i>

// C++ exceptions never cross into the interpreter. The Ruby exception is built inside the catch
// and raised after leaving it, because raising jumps over C++ frames.
%exception {
    VALUE outqarv_error = Qnil;
    try {
        $action
    } catch (const std::invalid_argument& e) {
        outqarv_error = rb_exc_new_cstr(rb_eArgError, e.what());
    } catch (const std::system_error& e) {
        outqarv_error = rb_syserr_new(e.code().value(), e.what());
    } catch (const std::exception& e) {
        outqarv_error = rb_exc_new_cstr(rb_eRuntimeError, e.what());
    } catch (...) {
        outqarv_error = rb_exc_new_cstr(rb_eRuntimeError, "unknown C++ exception");
    }
    if (!NIL_P(outqarv_error)) {
        rb_exc_raise(outqarv_error);
    }
}

void InitLogger(const std::string& filepath, bool createIfNotExists);
void SetLogLevel(const std::string& levelName);
