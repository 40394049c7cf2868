# frozen_string_literal: true

# One contender of bench/compare.rb, in a process of its own: sends COUNT records with tags
# 1..COUNT and the schema-and-data text of PAYLOAD_BYTES bytes, waits until nothing is pending,
# and prints one JSON line.
#   ruby -I BUILD/ruby bench/contender.rb lib|lib_nogvl|lib_info|lib_batch|ruby SOCKET COUNT
#                                         PAYLOAD_BYTES [TRACE_FILE]
# lib:      the extension's SendDjson, trace file at level error;  lib_info: the same at level
#           info;  lib_nogvl: send_djson (without the interpreter lock), as lib otherwise;
#           lib_batch: send_batch of BATCH records per call, as lib otherwise;
# ruby:     bench/pure_ruby_logger.rb.
require "json"

kind, socket, count, payload_size, trace_file = ARGV
count = Integer(count)
payload_size = Integer(payload_size)
abort "usage: contender.rb lib|lib_nogvl|lib_info|ruby SOCKET COUNT PAYLOAD_BYTES [TRACE_FILE]" unless socket

SOURCE = "bench"
# Long enough that no record becomes obsolete and no resend pass runs during a run.
ACK_TIMEOUT_MS = 600_000
RESEND_INTERVAL_MS = 600_000
WAIT_LIMIT_S = 120
BATCH = 1000

def payload(size)
  head = '1,[["msg","string"]],["'
  tail = '"]'
  head + ("x" * (size - head.bytesize - tail.bytesize)) + tail
end

def cpu_now
  Process.clock_gettime(Process::CLOCK_PROCESS_CPUTIME_ID)
end

def peak_rss_kb
  File.read("/proc/self/status")[/^VmHWM:\s+(\d+)/, 1].to_i
end

text = payload(payload_size).freeze
case kind
when "lib", "lib_nogvl", "lib_info", "lib_batch"
  require "Devavaduderi"
  if trace_file
    Devavaduderi.InitLogger(trace_file, true)
    Devavaduderi.SetLogLevel(kind == "lib_info" ? "info" : "error")
  end
  logger = Devavaduderi::SocketLogger.new(socket, ACK_TIMEOUT_MS, RESEND_INTERVAL_MS, 5_000)
  pending = -> { logger.GetNumItemsInCache }
  counters = -> { { tags_read: logger.GetNumTagsRead, sent: logger.GetTotalSend, resent: logger.GetTotalResend } }
when "ruby"
  require_relative "pure_ruby_logger"
  logger = PureRubyLogger.new(socket, ACK_TIMEOUT_MS, RESEND_INTERVAL_MS)
  pending = -> { logger.pending_count }
  counters = -> { { tags_read: logger.tags_read, sent: logger.total_send, resent: logger.total_resend } }
else
  abort "unknown contender #{kind}"
end

GC.start
cpu0 = cpu_now
t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
failed = 0
i = 0
# The loop a host would write: a direct method call per record.
if kind == "lib_batch"
  texts = Array.new(BATCH, text).freeze
  while i < count
    batch = i + BATCH <= count ? texts : texts.first(count - i)
    failed += logger.send_batch(SOURCE, batch).unsent
    i += batch.size
  end
elsif kind == "ruby" || kind == "lib_nogvl"
  while i < count
    failed += 1 unless logger.send_djson(SOURCE, text)
    i += 1
  end
else
  while i < count
    failed += 1 unless logger.SendDjson(SOURCE, text)
    i += 1
  end
end
deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + WAIT_LIMIT_S
sleep 0.0005 while pending.call.positive? && Process.clock_gettime(Process::CLOCK_MONOTONIC) < deadline
t1 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
cpu1 = cpu_now

result = { records: count, failed: failed, pending: pending.call, seconds: t1 - t0,
           cpu_seconds: cpu1 - cpu0, rss_kb: peak_rss_kb }.merge(counters.call)
puts JSON.generate(result)
logger.close if logger.respond_to?(:close)
