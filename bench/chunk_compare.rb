# frozen_string_literal: true

# Side by side, per Fluentd chunk: the chunk-level limit anchor (chunk_limit anchor), the
# library's batch path from C++ (chunk_limit lib: EventFormatter + SocketLogger::SendBatch),
# the extension's send_events through Ruby (chunk_events.rb) and, on request, the batch ledger
# alone (ledger_cpp: EventFormatter + BatchLedger + LedgerIndex), on 1, 2 and 4 sender threads. Each
# run is a process of its own against a fresh agent_sim; the order of the contenders rotates from
# round to round. A run counts only if every event was acknowledged and the simulator saw each
# tag exactly once. Prints medians, and the medians of the ratios within each round.
#   ruby bench/chunk_compare.rb [--build build-perf] [--rounds 5] [--chunks 50] [--threads 1,2,4]
#                               [--contenders anchor,lib_cpp,send_events,ledger_cpp] [--json FILE]
require "json"
require "optparse"
require "timeout"
require "tmpdir"

opts = { build: "build-perf", rounds: 5, chunks: 50, threads: [1, 2, 4],
         contenders: %w[anchor lib_cpp send_events], json: nil }
OptionParser.new do |o|
  o.on("--build DIR") { |v| opts[:build] = v }
  o.on("--rounds N", Integer) { |v| opts[:rounds] = v }
  o.on("--chunks N", Integer) { |v| opts[:chunks] = v }
  o.on("--threads LIST") { |v| opts[:threads] = v.split(",").map { |t| Integer(t) } }
  o.on("--contenders LIST") { |v| opts[:contenders] = v.split(",") }
  o.on("--json FILE") { |v| opts[:json] = v }
end.parse!

BENCH = File.expand_path(File.join(opts[:build], "bench/chunk_limit"))
AGENT = File.expand_path(File.join(opts[:build], "tools/agent_sim"))
RUBY_DIR = File.expand_path(File.join(opts[:build], "ruby"))
HERE = __dir__

def loadavg
  File.read("/proc/loadavg").split[0, 3].join(" ")
end

def median(values)
  s = values.sort
  s.size.odd? ? s[s.size / 2] : (s[s.size / 2 - 1] + s[s.size / 2]) / 2.0
end

def run_one(kind, threads, chunks, dir, chunk_file)
  sock = File.join(dir, "agent.sock")
  ready = File.join(dir, "ready")
  summary = File.join(dir, "summary.json")
  File.delete(summary) if File.exist?(summary)
  agent = Process.spawn(AGENT, "--socket", sock, "--quiet", "--ready-file", ready,
                        "--summary-json", summary, out: File::NULL, err: File::NULL)
  Timeout.timeout(10) { sleep 0.01 until File.exist?(ready) }
  cmd = case kind
        when "anchor" then [BENCH, "anchor", sock, threads.to_s, chunks.to_s]
        when "lib_cpp" then [BENCH, "lib", sock, threads.to_s, chunks.to_s]
        when "ledger_cpp" then [BENCH, "ledger", sock, threads.to_s, chunks.to_s]
        when "send_events"
          ["ruby", "-I", RUBY_DIR, File.join(HERE, "chunk_events.rb"), sock, threads.to_s, chunks.to_s, chunk_file]
        end
  out = IO.popen(cmd, &:read)
  ok = $?.success?
  Process.kill("TERM", agent)
  Process.wait(agent)
  result = JSON.parse(out.lines.last || "{}") rescue {}
  agent_summary = JSON.parse(File.read(summary)) rescue {}
  events = result["events"].to_i
  valid = ok && events.positive? && result["failed"].to_i.zero? && agent_summary["messages"] == events &&
          agent_summary["distinct_tags"] == events && agent_summary["duplicate_tags"].to_i.zero? &&
          agent_summary["malformed"].to_i.zero?
  result.merge("valid" => valid, "agent" => agent_summary)
end

raw = []
load_before = loadavg
started = Time.now.utc
Dir.mktmpdir("chunk-compare") do |dir|
  chunk_file = File.join(dir, "chunk.msgpack")
  system(BENCH, "chunk", chunk_file) or abort "cannot write the chunk"
  system(BENCH, "check", out: File::NULL) or abort "the anchor's formatter does not write EventFormatter's bytes"
  opts[:rounds].times do |round|
    opts[:threads].each do |threads|
      order = opts[:contenders].rotate(round % opts[:contenders].size)
      order.each do |kind|
        r = run_one(kind, threads, opts[:chunks], dir, chunk_file)
        r.merge!("kind" => kind, "threads" => threads, "round" => round)
        raw << r
        warn format("round %d threads %d %-12s %s %.3f us/event %.0f events/s", round, threads, kind,
                    r["valid"] ? "ok " : "BAD", 1e6 * r["cpu_seconds"].to_f / [r["events"].to_i, 1].max,
                    r["events"].to_f / [r["seconds"].to_f, 1e-9].max)
      end
    end
  end
end
load_after = loadavg
File.write(opts[:json], JSON.pretty_generate(raw)) if opts[:json]

valid = raw.select { |r| r["valid"] }
puts "Run #{started.strftime('%Y-%m-%d %H:%M')} UTC, #{opts[:rounds]} rounds, #{opts[:chunks]} chunks of 9000 events " \
     "per sender thread, load average before #{load_before}, after #{load_after}; #{raw.size - valid.size} invalid runs."
puts
puts "| threads | contender | events/s | CPU µs/event | peak RSS MiB |"
puts "|---:|---|---:|---:|---:|"
opts[:threads].each do |t|
  opts[:contenders].each do |k|
    runs = valid.select { |r| r["threads"] == t && r["kind"] == k }
    next if runs.empty?

    rate = median(runs.map { |r| r["events"] / r["seconds"] })
    cpu = median(runs.map { |r| 1e6 * r["cpu_seconds"] / r["events"] })
    rss = median(runs.map { |r| r["rss_kb"] / 1024.0 })
    puts format("| %d | %s | %.0f | %.3f | %.1f |", t, k, rate, cpu, rss)
  end
end
puts
others = opts[:contenders] - ["anchor"]
if opts[:contenders].include?("anchor") && !others.empty?
  puts "Ratios to the anchor within each round (median over rounds; per round in brackets)."
  puts
  puts "| threads | contender | CPU per event | events/s |"
  puts "|---:|---|---|---|"
  opts[:threads].each do |t|
    others.each do |k|
      cpu_ratios = []
      rate_ratios = []
      opts[:rounds].times do |round|
        a = valid.find { |r| r["threads"] == t && r["kind"] == "anchor" && r["round"] == round }
        b = valid.find { |r| r["threads"] == t && r["kind"] == k && r["round"] == round }
        next unless a && b

        cpu_ratios << (b["cpu_seconds"] / b["events"]) / (a["cpu_seconds"] / a["events"])
        rate_ratios << (b["events"] / b["seconds"]) / (a["events"] / a["seconds"])
      end
      next if cpu_ratios.empty?

      puts format("| %d | %s | %.2f (%s) | %.2f (%s) |", t, k, median(cpu_ratios),
                  cpu_ratios.map { |x| format("%.2f", x) }.join(", "), median(rate_ratios),
                  rate_ratios.map { |x| format("%.2f", x) }.join(", "))
    end
  end
end
