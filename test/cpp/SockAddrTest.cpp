/*
 * Checks the socket address classes and the socket exception, reading the raw address structures
 * field by field because the system calls take them in that form. Constructing an address fills
 * the structure and traces a creation line; a bad socket path throws std::invalid_argument before
 * anything is traced. The exception tests compare its text and code with what the system reports
 * for the same errno value.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "SockAddr.h"
#include "SocketException.h"
#include "support/RecordingTracer.h"

using EndpointLog::SocketException;
using EndpointLog::TcpSockAddr;
using EndpointLog::TraceLevel;
using EndpointLog::UnixSockAddr;
using EndpointLog::testing::TraceCapture;

namespace {

// Other exception types are not caught here and fail the calling test.
std::string InvalidArgumentText(const std::function<void()>& build) {
    try {
        build();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no std::invalid_argument)";
}

}  // namespace

TEST(UnixSockAddr, HoldsPathFollowedByZeroBytesAndFullLength) {
    // sun_path holds 108 bytes, so 107 is the longest path with a closing zero and 108 fills the
    // field, leaving the zero-byte loop nothing to check.
    for (size_t len : {size_t{1}, size_t{20}, size_t{107}, size_t{108}}) {
        const std::string path(len, 'p');
        TraceCapture cap(TraceLevel::Info);
        const UnixSockAddr addr(path);
        EXPECT_EQ(addr.GetDomain(), AF_UNIX);
        // The length is that of the whole structure, 2 bytes of family plus 108 of path, however
        // short the path is.
        EXPECT_EQ(addr.GetAddrLen(), 110u);
        const auto* un = reinterpret_cast<const sockaddr_un*>(addr.GetAddress());
        EXPECT_EQ(un->sun_family, AF_UNIX);
        // The length is passed explicitly because a 108-byte path has no terminator to stop at.
        EXPECT_EQ(std::string(un->sun_path, len), path);
        for (size_t i = len; i < sizeof(un->sun_path); ++i) {
            EXPECT_EQ(un->sun_path[i], '\0') << "byte " << i << " of a path of " << len;
        }
        EXPECT_TRUE(cap.Lines().Contains("Create UNIX socket with '" + path + "'\n")) << len;
    }
}

TEST(UnixSockAddr, RefusesEmptyAndTooLongPathsWithoutTracing) {
    TraceCapture cap(TraceLevel::Trace);
    EXPECT_EQ(InvalidArgumentText([] { UnixSockAddr addr(""); }),
              "UnixSockAddr: unexpected empty socketfile parameter.");
    // 109 is one byte over the limit, the smallest length that must be refused.
    const std::string path(109, 'q');
    EXPECT_EQ(InvalidArgumentText([&] { UnixSockAddr addr(path); }),
              "UnixSockAddr: socketfile '" + path + "' exceeds max allowed length 108");
    EXPECT_TRUE(cap.Lines().All().empty());
}

TEST(TcpSockAddr, HoldsLoopbackAndPortInNetworkOrder) {
    TraceCapture cap(TraceLevel::Info);
    const TcpSockAddr addr(8080);
    EXPECT_EQ(addr.GetDomain(), AF_INET);
    EXPECT_EQ(addr.GetAddrLen(), 16u);
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr.GetAddress());
    EXPECT_EQ(in->sin_family, AF_INET);
    // 8080 is 0x1F90, and network order puts the high byte 0x1F first. Reading single bytes makes
    // the check independent of the host's byte order.
    const auto* port = reinterpret_cast<const unsigned char*>(&in->sin_port);
    EXPECT_EQ(port[0], 0x1F);
    EXPECT_EQ(port[1], 0x90);
    const auto* ip = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    EXPECT_EQ(ip[0], 127);
    EXPECT_EQ(ip[1], 0);
    EXPECT_EQ(ip[2], 0);
    EXPECT_EQ(ip[3], 1);
    EXPECT_TRUE(cap.Lines().Contains("Create IP socket with port=8080\n"));
}

TEST(TcpSockAddr, RefusesPortsBelowOneAndAcceptsOne) {
    EXPECT_EQ(InvalidArgumentText([] { TcpSockAddr addr(0); }), "TcpSockAddr: invalid port 0");
    EXPECT_EQ(InvalidArgumentText([] { TcpSockAddr addr(-1); }), "TcpSockAddr: invalid port -1");
    const TcpSockAddr one(1);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(one.GetAddress())->sin_port), 1);
}

TEST(SocketException, TextIsMessageColonAndSystemText) {
    struct Row {
        int errnum;
        const char* msg;
    };
    // An errno of 0 is not special: the system text for 0 is still appended after the colon.
    const Row rows[] = {{0, "WaitForSocketToBeReady: socket fd is invalid"},
                        {EPIPE, "socket send()"},
                        {ECONNREFUSED, "SocketClient connect()"}};
    for (const auto& row : rows) {
        const SocketException fromChars(row.errnum, row.msg);
        const SocketException fromString(row.errnum, std::string(row.msg));
        const std::string expected = std::string(row.msg) + ": " + std::strerror(row.errnum);
        EXPECT_EQ(std::string(fromChars.what()), expected);
        EXPECT_EQ(std::string(fromString.what()), expected);
        EXPECT_EQ(fromChars.code().value(), row.errnum);
        EXPECT_EQ(fromChars.code().category(), std::system_category());
    }
}

TEST(SocketException, IsCaughtAsStdException) {
    try {
        throw SocketException(EPIPE, "socket send()");
    } catch (const std::exception& e) {
        // The error code stays reachable through the std::system_error base after a catch by
        // std::exception.
        EXPECT_EQ(dynamic_cast<const std::system_error*>(&e)->code().value(), EPIPE);
        return;
    }
    FAIL() << "not caught as std::exception";
}
