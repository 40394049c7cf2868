# frozen_string_literal: true

# The extension's send_events fed Fluentd chunks, for bench/chunk_compare.rb: THREADS Ruby
# threads each send CHUNKS copies of the chunk in CHUNK_FILE (written by `chunk_limit chunk`),
# each keeping at most WINDOW receipts unsettled, as the plugin's delayed commits do. One
# formatter per thread. Prints one JSON line as chunk_limit does (CPU of the whole process from
# the first send to the last receipt).
#   ruby -I BUILD/ruby bench/chunk_events.rb SOCKET THREADS CHUNKS CHUNK_FILE
require "json"
require "Devavaduderi"

socket, threads, chunks, chunk_file = ARGV
abort "usage: chunk_events.rb SOCKET THREADS CHUNKS CHUNK_FILE" unless chunk_file
threads = Integer(threads)
chunks = Integer(chunks)
chunk = File.binread(chunk_file).freeze
TAG = "bench.sample"
WINDOW = 4

def cpu_now
  Process.clock_gettime(Process::CLOCK_PROCESS_CPUTIME_ID)
end

Devavaduderi.InitLogger("#{socket}.trace", true)
Devavaduderi.SetLogLevel("error")
formatters = Array.new(threads) { Devavaduderi::EventFormatter.new }
logger = Devavaduderi::SocketLogger.open(socket, ack_timeout: 600, resend_interval: 600)
GC.start
failed = 0
lock = Mutex.new
cpu0 = cpu_now
t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
workers = Array.new(threads) do |t|
  Thread.new do
    window = []
    settle = lambda do
      receipt = window.shift
      ok = receipt.wait(timeout: 120) && receipt.delivered?
      lock.synchronize { failed += 1 } unless ok
    end
    chunks.times do
      settle.call if window.size == WINDOW
      window << logger.send_events(formatters[t], TAG, chunk)
    end
    settle.call until window.empty?
  end
end
workers.each(&:join)
seconds = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
cpu = cpu_now - cpu0
stats = logger.stats
logger.close
File.delete("#{socket}.trace") if File.exist?("#{socket}.trace")
events = stats[:sent]
puts JSON.generate(events: events, failed: failed + (events - stats[:acked]), seconds: seconds,
                   cpu_seconds: cpu, rss_kb: File.read("/proc/self/status")[/^VmHWM:\s+(\d+)/, 1].to_i)
exit(failed.zero? ? 0 : 1)
