#pragma once

// The names that the SocketClient test files share, declared once so that each file lists only
// the names of its own.

#include <chrono>

#include "SocketClient.h"
#include "support/FakeAgent.h"
#include "support/RecordingTracer.h"
#include "support/SocketClientPeer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using EndpointLog::SocketClient;
using EndpointLog::SocketException;
using EndpointLog::TraceLevel;
using EndpointLog::testing::CountOpenFds;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::MsSince;
using EndpointLog::testing::SocketClientPeer;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
