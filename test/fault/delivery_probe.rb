# Measures how the extension delivers through the faults a collector meets, one line of figures
# per fault, in short forms that run in about a minute. Any build of the extension can be
# measured, so that two builds are compared with the same probe:
#
#   ruby -I BUILD/ruby test/fault/delivery_probe.rb [ROW ...]
#
# Rows: hangup batch_hangup slow_batch bounded_restart hung_agent trap fail_fast refusing.
# It asserts nothing: the fault suite and the Ruby tests do that.
require "Devavaduderi"
require "json"
require "socket"
require "tmpdir"
require "fileutils"
require "rbconfig"
require "timeout"
require_relative "../tools/agent_sim_helper"

def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

def sim(*args, path: nil)
  s = AgentSimHelper::Sim.new("--quiet", *args) { |x| x.instance_variable_set(:@socket_path, path) if path }
  yield s
ensure
  s&.cleanup
end

def row(name, figures)
  puts format("%-16s %s", name, figures.map { |k, v| "#{k}=#{v}" }.join(" "))
  $stdout.flush
end

def wait_for(seconds)
  deadline = now + seconds
  sleep 0.02 until yield || now > deadline
  yield
end

PROBES = {}

# An agent that acknowledges and closes after every message: do the acks that come with the
# hang-up settle their records?
PROBES["hangup"] = lambda do
  sim("--close-after", "1") do |s|
    logger = Devavaduderi::SocketLogger.new(s.socket_path, 10_000, 200, 2000)
    30.times do |i|
      3.times { break if logger.SendDjson("src", "1,[],[#{i}]") }
      sleep 0.02
    end
    settled = wait_for(7) { logger.GetNumItemsInCache.zero? }
    pending = logger.GetNumItemsInCache
    logger.close
    s.stop
    sm = s.summary
    row("hangup", unsettled_after_7s: pending, settled: settled, deliveries: sm["messages"],
                  duplicates: sm["duplicate_tags"], connections: sm["connections"])
  end
end

# A batch of 50 acknowledged in one write, then the connection closed.
PROBES["batch_hangup"] = lambda do
  sim("--close-after", "50") do |s|
    logger = Devavaduderi::SocketLogger.open(s.socket_path, ack_timeout: 10, resend_interval: 0.2)
    receipt = logger.send_batch("src", Array.new(50) { |i| "1,[],[#{i}]" })
    settled = receipt.wait(timeout: 5)
    figures = { acked: receipt.acked, dropped: receipt.dropped, pending: receipt.pending, settled: settled }
    logger.close
    s.stop
    row("batch_hangup", **figures, deliveries: s.summary["messages"],
                        duplicates: s.summary["duplicate_tags"])
  end
end

# A batch whose write takes about twice the ack timeout: 1000 records of ~250 B to an agent
# reading 50 KB/s (about 5 s), ack timeout 2.5 s.
PROBES["slow_batch"] = lambda do
  sim("--read-rate", "50000") do |s|
    logger = Devavaduderi::SocketLogger.open(s.socket_path, ack_timeout: 2.5, resend_interval: 0.5)
    text = "1,[[\"m\",\"string\"]],[\"#{"x" * 220}\"]"
    started = now
    receipt = logger.send_batch("src", Array.new(1000, text), timeout: 30)
    written_s = now - started
    receipt.wait(timeout: 15)
    figures = { written_s: written_s.round(1), size: receipt.size, unsent: receipt.unsent,
                acked: receipt.acked, dropped: receipt.dropped }
    logger.close
    s.stop
    row("slow_batch", **figures, agent_acked: s.summary["acks"])
  end
end

# A bounded batch across an agent restart: 600 records of ~250 B under a 64 KiB bound; the agent
# exits after 100 messages and a new one takes its socket.
PROBES["bounded_restart"] = lambda do
  dir = Dir.mktmpdir("probe")
  path = File.join(dir, "agent.sock")
  first = AgentSimHelper::Sim.new("--quiet", "--exit-after", "100") { |x| x.instance_variable_set(:@socket_path, path) }
  second = nil
  restarter = Thread.new do
    sleep 0.01 until first.exited?
    second = AgentSimHelper::Sim.new("--quiet") { |x| x.instance_variable_set(:@socket_path, path) }
  end
  logger = Devavaduderi::SocketLogger.open(path, ack_timeout: 5, resend_interval: 0.2,
                                                 max_pending_bytes: 64 << 10, send_timeout: 10)
  text = "1,[[\"m\",\"string\"]],[\"#{"x" * 220}\"]"
  started = now
  receipt = logger.send_batch("src", Array.new(600, text))
  receipt.wait(timeout: 10)
  figures = { seconds: (now - started).round(2), size: receipt.size, unsent: receipt.unsent,
              acked: receipt.acked, dropped: receipt.dropped, resent: logger.stats[:resent] }
  logger.close
  restarter.join
  row("bounded_restart", **figures)
ensure
  first&.cleanup
  second&.cleanup
  FileUtils.rm_rf(dir) if dir
end

# A hung agent (accepts, never reads): a record written before the hang, while another send is
# blocked; ack timeout 2 s. How long does the record stay pending, and does close end the send?
PROBES["hung_agent"] = lambda do
  dir = Dir.mktmpdir("probe")
  path = File.join(dir, "agent.sock")
  server = UNIXServer.new(path)
  accepted = []
  acceptor = Thread.new { loop { accepted << server.accept } }
  logger = Devavaduderi::SocketLogger.open(path, ack_timeout: 2, resend_interval: 0.2)
  logger.send_djson("src", "1,[],[\"before the hang\"]")
  started = now
  blocked = Thread.new { logger.send_djson("src", "1,[],[\"#{"x" * (8 << 20)}\"]") }
  given_up = wait_for(6) { logger.stats[:dropped] >= 1 }
  pending_s = now - started
  close_started = now
  logger.close(timeout: 0.1)
  ended = blocked.join(5)
  row("hung_agent", given_up: given_up, pending_s: pending_s.round(1),
                    blocked_send_ended: !ended.nil?, close_s: (now - close_started).round(2),
                    blocked_send_result: ended&.value.inspect)
ensure
  acceptor&.kill
  accepted&.each(&:close)
  server&.close
  FileUtils.rm_rf(dir) if dir
end

# trap("TERM") { logger.close } while the main thread waits in each call; the child is killed
# after 20 s.
TRAP_CHILD = <<~'RUBY'
  require "Devavaduderi"
  path, call = ARGV
  logger = Devavaduderi::SocketLogger.open(path, ack_timeout: 30, resend_interval: 5)
  closed = nil
  trap("TERM") { closed = logger.close(timeout: 0.2) }
  Thread.new { sleep 0.5; Process.kill("TERM", Process.pid) }
  result =
    begin
      case call
      when "flush" then logger.send_djson("s", "1,[],[1]"); logger.flush
      when "wait" then logger.send_batch("s", ["1,[],[1]"]).wait
      when "send_batch" then logger.send_batch("s", Array.new(2000, "1,[],[\"#{"x" * 4000}\"]")).inspect
      when "send_djson" then logger.send_djson("s", "1,[],[\"#{"x" * (16 << 20)}\"]")
      end
    rescue Exception => e
      "#{e.class}: #{e.message}"
    end
  puts "closed=#{closed.inspect} result=#{result.inspect}"
RUBY

PROBES["trap"] = lambda do
  sim("--ack", "none", "--read-rate", "20000") do |s|
    %w[flush wait send_batch send_djson].each do |call|
      started = now
      ext = $LOADED_FEATURES.find { |f| File.basename(f) == "Devavaduderi.so" }
      r, w = IO.pipe
      pid = Process.spawn(RbConfig.ruby, "-I", File.dirname(ext), "-e", TRAP_CHILD, s.socket_path, call,
                          out: w, err: w)
      w.close
      status = nil
      begin
        Timeout.timeout(20) { _, status = Process.wait2(pid) }
      rescue Timeout::Error
        Process.kill("KILL", pid)
        _, status = Process.wait2(pid)
      end
      out = r.read.lines.last.to_s.strip
      r.close
      row("trap/#{call}", exit: status.exitstatus.inspect, signaled: status.signaled?,
                          seconds: (now - started).round(1), out: out[0, 120].inspect)
    end
  end
end

# Paths that can never work, and an absent socket file.
PROBES["fail_fast"] = lambda do
  Dir.mktmpdir("probe") do |dir|
    file = File.join(dir, "file")
    File.write(file, "")
    { "enotdir" => File.join(file, "agent.sock"), "absent" => File.join(dir, "absent.sock") }.each do |name, path|
      logger = Devavaduderi::SocketLogger.open(path, connect_retry_timeout: name == "absent" ? 2 : 15)
      started = now
      receipt = logger.send_batch("src", ["1,[],[1]"])
      error = receipt.respond_to?(:error) ? receipt.error.inspect : "(no Receipt#error)"
      last = logger.stats.key?(:last_error) ? logger.stats[:last_error].inspect : "(no stats[:last_error])"
      row("fail_fast/#{name}", seconds: (now - started).round(2), unsent: receipt.unsent,
                               error: error, last_error: last)
      logger.close
    end
  end
end

# An agent that refuses every record for 6 s: deliveries per record.
PROBES["refusing"] = lambda do
  sim("--status", "9") do |s|
    logger = Devavaduderi::SocketLogger.open(s.socket_path, ack_timeout: 30, resend_interval: 0.2)
    receipt = logger.send_batch("src", Array.new(20) { |i| "1,[],[#{i}]" })
    sleep 6
    error = receipt.respond_to?(:error) ? receipt.error.inspect : "(no Receipt#error)"
    logger.close(timeout: 0.1)
    s.stop
    row("refusing", records: 20, deliveries_per_record: (s.summary["messages"] / 20.0).round(1),
                    error: error)
  end
end

(ARGV.empty? ? PROBES.keys : ARGV).each do |name|
  PROBES.fetch(name).call
rescue StandardError => e
  row(name, failed: "#{e.class}: #{e.message}".inspect)
end
