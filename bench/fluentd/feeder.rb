# The benchmark's fast client of in_forward: writes one pre-packed PackedForward message of
# EVENTS copies of the sample record, over and over, until it is stopped. No ack is asked for;
# TCP's flow control holds it back once the sending Fluentd's buffer is full and in_forward stops
# reading. The message carries its event count, so Fluentd never unpacks the events to count them.
#   ruby bench/fluentd/feeder.rb PORT EVENTS SAMPLE_JSON
require "json"
require "msgpack"
require "socket"

port, events, sample = ARGV
abort "usage: feeder.rb PORT EVENTS SAMPLE_JSON" unless port && events && sample
record = JSON.parse(sample)
now = Process.clock_gettime(Process::CLOCK_REALTIME, :nanosecond)
# Fluentd's EventTime: ext type 0, seconds and nanoseconds as two big-endian 32-bit integers.
time = MessagePack::ExtensionValue.new(0, [now / 1_000_000_000, now % 1_000_000_000].pack("NN"))
entries = [time, record].to_msgpack * Integer(events)
message = ["bench.sample", entries, { "size" => Integer(events) }].to_msgpack
socket = TCPSocket.new("127.0.0.1", Integer(port))
Signal.trap("TERM") { exit!(0) }
loop { socket.write(message) }
