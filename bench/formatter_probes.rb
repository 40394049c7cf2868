# Hostile and odd chunks through SocketLogger#send_events, each in a process of its own against
# agent_sim: what the call returns or raises, the records the agent gets, the peak RSS growth,
# the time, and whether every body is strict JSON. For comparing builds:
#   ruby bench/formatter_probes.rb [--build DIR]
require "optparse"
require "tmpdir"
require "rbconfig"

opts = { build: "build" }
OptionParser.new { |o| o.on("--build DIR") { |v| opts[:build] = v } }.parse!
build = File.expand_path(opts[:build])

CHILD = <<~'RUBY'
  require "Devavaduderi"
  require "msgpack"
  require "json"
  path, probe = ARGV
  def entry(time, record) = [time, record].to_msgpack
  good = entry(1, { "a" => "good" })
  field = [0x92, 0x01, 0x81, 0xa1, "d".ord].pack("C*")
  formatter = Devavaduderi::EventFormatter.new
  chunk, tag =
    case probe
    when "nested keys, 10 deep"
      key = { "a" => 1 }; 9.times { key = { key => 1 } }
      [good + entry(1, { key => 1 }) + good, "app"]
    when "nested keys, 14 deep (60 bytes)"
      key = { "a" => 1 }; 13.times { key = { key => 1 } }
      [good + entry(1, { key => 1 }) + good, "app"]
    when "8 MiB chunk declaring one 8 Mi-element array"
      [good + field + [0xdd, 8 << 20].pack("CN") + "\x01".b * ((8 << 20) - 2) + good, "app"]
    when "256 nested array32 headers"
      [good + field + [0xdd, 8 << 20].pack("CN") * 256, "app"]
    when "1000 entries and half of one"
      [good * 1000 + good[0, good.bytesize / 2], "app"]
    when "a [1,2,3] between good entries"
      [good + [1, 2, 3].to_msgpack + good, "app"]
    when "sources: LF, control byte, invalid UTF-8, tab, valid UTF-8"
      formatter = Devavaduderi::EventFormatter.new(source_key: "s")
      [["a\nb", "c\x01d", "caf\xE9".b, "t\tu", "h\u00E9"].map { |s| entry(1, { "s" => s }) }.join, "app"]
    when "a value caf\\xE9, an integer 2^64-1"
      [entry(1, { "v" => "caf\xE9".b, "u" => 2**64 - 1 }), "app"]
    end
  chunk = chunk.b
  logger = Devavaduderi::SocketLogger.open(path, ack_timeout: 60)
  status = ->(field) { File.read("/proc/self/status")[/^#{field}:\s+(\d+) kB/, 1].to_i / 1024.0 }
  GC.start
  File.write("/proc/self/clear_refs", "5")
  before = status.call("VmRSS")
  started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  outcome =
    begin
      r = logger.send_events(formatter, tag, chunk)
      r.wait(timeout: 30)
      extra = r.respond_to?(:refused) ? " refused=#{r.refused} #{r.refusals.inspect[0, 90]} repaired=#{r.repaired}" : ""
      "receipt size=#{r.size} delivered=#{r.delivered?}#{extra}"
    rescue Exception => e
      "#{e.class}: #{e.message[0, 80]}"
    end
  seconds = Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
  growth = status.call("VmHWM") - before
  puts format("%-58s chunk %9d B | %s | peak +%.1f MiB, %.2f s", probe, chunk.bytesize, outcome, growth, seconds)
  logger.close(timeout: 5)
RUBY

PROBES = ["nested keys, 10 deep", "nested keys, 14 deep (60 bytes)", "8 MiB chunk declaring one 8 Mi-element array",
          "256 nested array32 headers", "1000 entries and half of one", "a [1,2,3] between good entries",
          "sources: LF, control byte, invalid UTF-8, tab, valid UTF-8", "a value caf\\xE9, an integer 2^64-1"].freeze

strict = lambda do |body|
  text = body.dup.force_encoding(Encoding::UTF_8)
  text.valid_encoding? && text !~ /[\x00-\x1f]/ && (JSON.parse(text) rescue nil)
end

require "json"
require_relative "../test/tools/agent_sim_helper"
PROBES.each do |probe|
  Dir.mktmpdir("probe") do |dir|
    sock = File.join(dir, "agent.sock")
    ready = File.join(dir, "ready")
    records = File.join(dir, "records.txt")
    sim = Process.spawn(File.join(build, "tools", "agent_sim"), "--socket", sock, "--ready-file", ready,
                        "--records", records, "--quiet", out: File::NULL, err: File::NULL)
    50.times { break if File.exist?(ready); sleep 0.1 }
    child = Process.spawn({ "RUBYOPT" => nil }, RbConfig.ruby, "-I", File.join(build, "ruby"), "-e", CHILD, sock, probe,
                          rlimit_as: 8 << 30)
    limit = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 60
    sleep 0.05 until Process.wait(child, Process::WNOHANG) || Process.clock_gettime(Process::CLOCK_MONOTONIC) > limit
    if Process.clock_gettime(Process::CLOCK_MONOTONIC) > limit
      Process.kill("KILL", child)
      Process.wait(child)
      puts "#{probe}: killed after 60 s"
    end
    Process.kill("TERM", sim)
    Process.wait(sim)
    rows = File.exist?(records) ? File.binread(records).split("\n") : []
    bodies = rows.map do |line|
      tag, source, payload = line.split("\t", -1).map { |f| AgentSimHelper.unescape(f) }
      %(["#{source}",#{tag},#{payload}])
    end
    bad = bodies.count { |b| !strict.call(b) }
    sample = bodies.find { |b| b.include?("caf") || b.include?("18446744073709551615") }
    puts format("%-58s   agent: %d records, %d not strict JSON, longest body %d B%s", "", bodies.size, bad,
                bodies.map(&:bytesize).max || 0, sample ? " | #{sample[0, 120]}" : "")
  end
end
