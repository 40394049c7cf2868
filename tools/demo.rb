# Sends records through Devavaduderi::SocketLogger to an agent listening on the given socket,
# with acknowledgements enabled, the way a collector drives it (open, batches with receipts,
# flush, close), and reports what was acknowledged.
#   ruby -I build/ruby tools/demo.rb SOCKET [RECORDS] [TRACE_FILE]
require "Devavaduderi"

socket = ARGV.fetch(0) { abort "usage: demo.rb SOCKET [RECORDS] [TRACE_FILE]" }
records = Integer(ARGV.fetch(1, "100000"))
trace_file = ARGV[2]
BATCH = 1000

if trace_file
  Devavaduderi.InitLogger(trace_file, true)
  Devavaduderi.SetLogLevel("warn")
end

schema = '1,[["host","string"],["seq","int"],["msg","string"]],'
receipts = []
started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
given_up = nil
stats = nil
sent_at = nil
Devavaduderi::SocketLogger.open(socket, ack_timeout: 30, resend_interval: 5,
                                connect_retry_timeout: 5) do |logger|
  (0...records).each_slice(BATCH) do |seqs|
    texts = seqs.map { |i| "#{schema}[\"web-01\",#{i},\"request served in #{i % 97} ms\"]" }
    receipts << logger.send_batch("demo", texts)
    next unless (receipts.size % 10).zero? || seqs.last + 1 == records

    stats = logger.stats
    $stdout.print format("\rsent %7d/%d  pending %7d  acked %7d", seqs.last + 1, records,
                         stats[:pending], stats[:acked])
    $stdout.flush
  end
  sent_at = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  logger.flush(timeout: 60)
  stats = logger.stats
  given_up = logger.close
end
done_at = Process.clock_gettime(Process::CLOCK_MONOTONIC)
puts

unsent = receipts.sum(&:unsent)
delivered = receipts.count(&:delivered?)
puts "records:            #{records} in #{receipts.size} batches of up to #{BATCH}"
puts "receipts delivered: #{delivered} of #{receipts.size} (#{receipts.sum(&:acked)} records acknowledged, " \
     "#{unsent} unsent, #{receipts.sum(&:dropped)} dropped)"
puts "given up at close:  #{given_up}"
puts "stats:"
width = stats.keys.map(&:length).max
stats.each { |key, value| puts format("  %-*s %s", width, key, value.nil? ? "none" : value) }
puts format("send rate:          %.0f records/s (%.2f s)", records / (sent_at - started), sent_at - started)
puts format("acknowledged rate:  %.0f records/s (%.2f s until nothing pending)",
            records / (done_at - started), done_at - started)
exit(delivered == receipts.size && unsent.zero? ? 0 : 1)
