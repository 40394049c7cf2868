/*
 * Both constructors pass number and text to std::system_error, which keeps the number readable
 * through code().
 */
#include "SocketException.h"

namespace EndpointLog {

SocketException::SocketException(int errnum, const char* msg)
    : std::system_error(errnum, std::system_category(), msg) {}

SocketException::SocketException(int errnum, const std::string& msg)
    : std::system_error(errnum, std::system_category(), msg) {}

// Defined out of line, so this file holds the class's vtable.
SocketException::~SocketException() = default;

}  // namespace EndpointLog
