#pragma once

#include <ruby.h>

#include "SocketLogger.h"

/// SocketLogger#stats: the snapshot as a frozen Hash of Symbol keys (:sent, :send_failures,
/// :resent, :acks_read, :acked, :ack_failures, :dropped, :pending, :pending_bytes, :connects,
/// :connected) with Integer values and true/false for :connected. Thread: a Ruby thread holding
/// the interpreter lock. May raise NoMemoryError; the snapshot is plain data, so the jump leaves
/// no C++ object behind.
VALUE OutqarvStatsHash(const EndpointLog::SocketLogger::Stats& stats);
