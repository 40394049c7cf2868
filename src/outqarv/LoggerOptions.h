#pragma once

#include <cstdint>
#include <string>

namespace EndpointLog {

/// What a SocketLogger is made of: the four arguments of its specified constructor, and the
/// behaviours a collector chooses through the keyword constructor. The specified constructor
/// leaves every collector behaviour off, so it keeps the specified back-off, resend passes and
/// unbounded cache.
struct LoggerOptions {
    std::string socketFile;
    unsigned int ackTimeoutMS = 0;  // 0: no acknowledgements, no cache, no resender
    unsigned int resendIntervalMS = 0;
    unsigned int connRetryTimeoutMS = 60000;

    /// The back-off attempt count starts again after every successful connect.
    bool resetBackoffAfterConnect = false;
    /// No back-off wait exceeds this (ms); 0: only the connect retry timeout bounds it.
    unsigned int reconnectMaxWaitMS = 0;
    /// A resend pass skips records first sent less than one resend interval ago.
    bool resendOnlyStale = false;
    /// Bounds the message bytes waiting for acknowledgement; 0: no bound.
    uint64_t maxPendingBytes = 0;
    /// The bound of a send that may wait when its caller gives none (ms); 0: none.
    unsigned int sendTimeoutMS = 0;
    /// Connect errors that waiting cannot mend (a path that can never work) fail a send at once
    /// instead of being retried until the connect retry timeout.
    bool failFastConnect = false;
    /// Records the agent refused with a failure status are resent with a growing back-off.
    bool backOffRefused = false;
    /// The most bytes the reader takes in one read of the ack stream (at least 511, the
    /// specified size): a batch's thousands of acks arrive together.
    unsigned int readBytes = 511;
};

}  // namespace EndpointLog
