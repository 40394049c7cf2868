# Peak memory of SocketLogger#send_events for one valid chunk, in a process of its own: the
# growth of the peak RSS (VmHWM, reset through /proc/self/clear_refs) over the RSS before the
# call, with the chunk already built, against agent_sim acknowledging every record.
#   ruby bench/formatter_memory.rb [--build DIR] [--mib 8,64] [--record bench|1k] [--acks on|off]
require "optparse"
require "msgpack"
require "tmpdir"

opts = { build: "build", mib: [8, 64], record: "bench", acks: "on" }
OptionParser.new do |o|
  o.on("--build DIR") { |v| opts[:build] = v }
  o.on("--mib LIST", Array) { |v| opts[:mib] = v.map(&:to_i) }
  o.on("--record KIND", %w[bench 1k]) { |v| opts[:record] = v }
  o.on("--acks ON", %w[on off]) { |v| opts[:acks] = v }
end.parse!
build = File.expand_path(opts[:build])

CHILD = <<~'RUBY'
  require "Devavaduderi"
  require "msgpack"
  path, mib, kind, acks = ARGV
  record = { "host" => "web-01.example.net", "level" => "info", "msg" => "GET /api/v1/orders/4711",
             "status" => 200, "duration_ms" => 12.5 }
  record["msg"] = "x" * 1000 if kind == "1k"
  now = Process.clock_gettime(Process::CLOCK_REALTIME, :nanosecond)
  time = MessagePack::ExtensionValue.new(0, [now / 1_000_000_000, now % 1_000_000_000].pack("NN"))
  entry = [time, record].to_msgpack
  chunk = entry * (Integer(mib) * 1_048_576 / entry.bytesize)
  logger = Devavaduderi::SocketLogger.open(path, ack_timeout: acks == "on" ? 600 : 0)
  formatter = Devavaduderi::EventFormatter.new
  logger.send_events(formatter, "warm", entry * 10).wait(timeout: 10)
  status = ->(field) { File.read("/proc/self/status")[/^#{field}:\s+(\d+) kB/, 1].to_i * 1024 }
  GC.start
  File.write("/proc/self/clear_refs", "5")
  before = status.call("VmRSS")
  started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  receipt = logger.send_events(formatter, "bench", chunk)
  seconds = Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
  growth = status.call("VmHWM") - before
  kept = status.call("VmRSS") - before
  raise "not all sent" unless receipt.size == chunk.bytesize / entry.bytesize
  receipt.wait(timeout: 120)
  puts format("%-5s %3d MiB chunk (%d events, %d B/event, acks %s): peak +%.1f MiB = %.2fx the chunk; " \
              "+%.1f MiB (%.2fx) still held when the call returns; %.2f s",
              kind, Integer(mib), receipt.size, entry.bytesize, acks, growth / 1048576.0,
              growth.to_f / chunk.bytesize, kept / 1048576.0, kept.to_f / chunk.bytesize, seconds)
  logger.close(timeout: 10)
RUBY

opts[:mib].each do |mib|
  Dir.mktmpdir("fmtmem") do |dir|
    sock = File.join(dir, "agent.sock")
    ready = File.join(dir, "ready")
    sim = Process.spawn(File.join(build, "tools", "agent_sim"), "--socket", sock, "--ready-file", ready, "--quiet",
                        out: File::NULL, err: File::NULL)
    50.times { break if File.exist?(ready); sleep 0.1 }
    system(RbConfig.ruby, "-I", File.join(build, "ruby"), "-e", CHILD, sock, mib.to_s, opts[:record], opts[:acks])
    Process.kill("TERM", sim)
    Process.wait(sim)
  end
end
