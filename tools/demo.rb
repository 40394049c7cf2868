# Sends records through Devavaduderi::SocketLogger to an agent listening on the given socket,
# with acknowledgements enabled, and reports what was acknowledged.
#   ruby -I build/ruby tools/demo.rb SOCKET [RECORDS] [TRACE_FILE]
require "Devavaduderi"

socket = ARGV.fetch(0) { abort "usage: demo.rb SOCKET [RECORDS] [TRACE_FILE]" }
records = Integer(ARGV.fetch(1, "100000"))
trace_file = ARGV[2]

if trace_file
  Devavaduderi.InitLogger(trace_file, true)
  Devavaduderi.SetLogLevel("warn")
end

# ack timeout 30 s, resend every 5 s, give up connecting after 5 s
logger = Devavaduderi::SocketLogger.new(socket, 30_000, 5_000, 5_000)
schema = '1,[["host","string"],["seq","int"],["msg","string"]],'
failed = 0
started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
step = [records / 20, 1].max

records.times do |i|
  ok = logger.SendDjson("demo", "#{schema}[\"web-01\",#{i},\"request served in #{i % 97} ms\"]")
  failed += 1 unless ok
  next unless (i + 1) % step == 0 || i + 1 == records

  $stdout.print format("\rsent %7d/%d  pending %7d  acks read %7d", i + 1, records,
                       logger.GetNumItemsInCache, logger.GetNumTagsRead)
  $stdout.flush
end
sent_at = Process.clock_gettime(Process::CLOCK_MONOTONIC)

deadline = sent_at + 60
while logger.GetNumItemsInCache > 0 && Process.clock_gettime(Process::CLOCK_MONOTONIC) < deadline
  sleep 0.01
end
done_at = Process.clock_gettime(Process::CLOCK_MONOTONIC)
puts

puts "records:            #{records} (#{failed} refused)"
puts "GetTotalSend:       #{logger.GetTotalSend}"
puts "GetTotalResend:     #{logger.GetTotalResend}"
puts "GetNumTagsRead:     #{logger.GetNumTagsRead}"
puts "GetNumItemsInCache: #{logger.GetNumItemsInCache}"
puts "stats:"
logger.stats.each { |key, value| puts format("  %-14s %s", key, value) }
puts format("send rate:          %.0f records/s (%.2f s)", records / (sent_at - started), sent_at - started)
puts format("acknowledged rate:  %.0f records/s (%.2f s until nothing pending)",
            records / (done_at - started), done_at - started)
exit(logger.GetNumItemsInCache.zero? && failed.zero? ? 0 : 1)
