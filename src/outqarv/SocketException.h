#pragma once

#include <string>
#include <system_error>

namespace EndpointLog {

/// The transport's one error type: an error number in the system category and a message naming
/// the failed call. what() is the message, ": " and the system's text for the number (0 is legal
/// where no system call failed). Caught by handlers for std::system_error and std::exception.
class SocketException : public std::system_error {
  public:
    SocketException(int errnum, const char* msg);
    SocketException(int errnum, const std::string& msg);
    ~SocketException() override;
};

}  // namespace EndpointLog
