# frozen_string_literal: true

# Side-by-side benchmark: the extension through Ruby, a pure-Ruby logger, the C limit and the C
# sender making exactly the design's system calls (design; design_cache adds the design's pending
# cache in its plain form), each
# in its own process against a fresh agent_sim that acknowledges every tag. Runs are repeated in
# rotating order and reported as medians; a run counts only when every record was acknowledged
# and the agent saw exactly the expected messages and bytes, with no duplicate or malformed one.
#   ruby bench/compare.rb [--build DIR] [--reps N] [--sizes 100,1024,16384] [--scale F]
#                         [--contenders c_limit,design,lib,lib_nogvl,lib_info,ruby,lib_cpp,
#                                       lib_cpp_noack,design_cache,lib_batch]
#                         [--markdown FILE] [--before-lib DIR]
require "json"
require "optparse"
require "tmpdir"
require "fileutils"
require "timeout"

opts = { build: File.expand_path("../build-perf", __dir__), reps: 5, sizes: [100, 1024, 16_384],
         scale: 1.0, contenders: %w[c_limit design design_cache lib lib_nogvl lib_info ruby],
         markdown: nil, before: nil }
OptionParser.new do |o|
  o.on("--build DIR") { |v| opts[:build] = File.expand_path(v) }
  o.on("--reps N", Integer) { |v| opts[:reps] = v }
  o.on("--sizes LIST") { |v| opts[:sizes] = v.split(",").map { |s| Integer(s) } }
  o.on("--scale F", Float) { |v| opts[:scale] = v }
  o.on("--contenders LIST") { |v| opts[:contenders] = v.split(",") }
  o.on("--markdown FILE") { |v| opts[:markdown] = v }
  # Another build of the extension (e.g. of an earlier revision), run as the contender lib_before.
  o.on("--before-lib DIR") { |v| opts[:before] = File.expand_path(v) }
end.parse!

BENCH = __dir__
AGENT = File.join(opts[:build], "tools/agent_sim")
C_LIMIT = File.join(opts[:build], "bench/c_limit")
LIB_CPP = File.join(opts[:build], "bench/lib_cpp")
RUBY_LIB = File.join(opts[:build], "ruby")
BEFORE_LIB = opts[:before]
SOURCE = "bench"
COUNTS = { 100 => 200_000, 1024 => 100_000, 16_384 => 20_000 }.freeze
[AGENT, C_LIMIT, File.join(RUBY_LIB, "Devavaduderi.so")].each do |f|
  abort "missing #{f}: build the perf preset (cmake --preset perf && cmake --build --preset perf)" unless File.exist?(f)
end

def expected_bytes(count, payload)
  (1..count).sum do |tag|
    body = SOURCE.bytesize + tag.to_s.bytesize + payload + 6
    body.to_s.bytesize + 1 + body
  end
end

def loadavg
  File.read("/proc/loadavg").split.first(3).join(" ")
end

def start_agent(dir)
  sock = File.join(dir, "agent.sock")
  ready = File.join(dir, "ready")
  summary = File.join(dir, "summary.json")
  pid = Process.spawn(AGENT, "--socket", sock, "--quiet", "--ready-file", ready,
                      "--summary-json", summary, out: File::NULL)
  Timeout.timeout(10) { sleep 0.01 until File.exist?(ready) }
  [pid, sock, summary]
end

def stop_agent(pid, summary)
  Process.kill("TERM", pid)
  Process.wait(pid)
  JSON.parse(File.read(summary))
end

def command(kind, sock, count, size, dir)
  case kind
  when "c_limit" then [C_LIMIT, sock, count.to_s, size.to_s, SOURCE]
  when "design", "design_cache" then [C_LIMIT, sock, count.to_s, size.to_s, SOURCE, kind]
  when "lib_cpp" then [LIB_CPP, sock, count.to_s, size.to_s, File.join(dir, "trace.log")]
  when "lib_cpp_noack" then [LIB_CPP, sock, count.to_s, size.to_s, File.join(dir, "trace.log"), "noack"]
  when "lib", "lib_nogvl", "lib_info", "lib_batch"
    ["ruby", "-I", RUBY_LIB, File.join(BENCH, "contender.rb"), kind, sock, count.to_s, size.to_s,
     File.join(dir, "trace.log")]
  when "lib_before"
    ["ruby", "-I", BEFORE_LIB, File.join(BENCH, "contender.rb"), "lib", sock, count.to_s, size.to_s,
     File.join(dir, "trace.log")]
  else ["ruby", File.join(BENCH, "contender.rb"), kind, sock, count.to_s, size.to_s]
  end
end

def run_one(kind, count, size)
  Dir.mktmpdir("outqarv-bench-") do |dir|
    pid, sock, summary_file = start_agent(dir)
    out = IO.popen(command(kind, sock, count, size, dir), &:read)
    ok_exit = $?.success?
    agent = stop_agent(pid, summary_file)
    res = JSON.parse(out.lines.last || "{}")
    want = expected_bytes(count, size)
    problems = []
    problems << "exit status" unless ok_exit
    problems << "failed=#{res['failed']}" if res["failed"].to_i.positive?
    problems << "pending=#{res['pending']}" if res["pending"].to_i.positive?
    problems << "acked=#{res['acked']}" if res.key?("acked") && res["acked"] != count
    problems << "tags_read=#{res['tags_read']}" if res.key?("tags_read") && res["tags_read"] != count
    problems << "sent=#{res['sent']}" if res.key?("sent") && res["sent"] != count
    problems << "resent=#{res['resent']}" if res["resent"].to_i.positive?
    problems << "agent messages=#{agent['messages']}" if agent["messages"] != count
    problems << "agent bytes=#{agent['bytes']} want #{want}" if agent["bytes"] != want
    problems << "duplicates=#{agent['duplicate_tags']}" if agent["duplicate_tags"] != 0
    problems << "malformed=#{agent['malformed']}" if agent["malformed"] != 0
    res.merge("kind" => kind, "size" => size, "valid" => problems.empty?, "problems" => problems,
              "agent_bytes" => agent["bytes"])
  end
end

def median(values)
  s = values.sort
  n = s.size
  n.odd? ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0
end

load_before = loadavg
started = Time.now
results = []
opts[:sizes].each do |size|
  count = (COUNTS.fetch(size, 20_000) * opts[:scale]).to_i
  opts[:reps].times do |rep|
    opts[:contenders].rotate(rep).each do |kind|
      r = run_one(kind, count, size).merge("rep" => rep)
      warn format("%-8s %6d B rep %d: %9.0f rec/s cpu %.2f us/rec rss %d KiB %s", kind, size, rep,
                  r["records"] / r["seconds"], r["cpu_seconds"] / r["records"] * 1e6, r["rss_kb"],
                  r["valid"] ? "ok" : "INVALID #{r['problems'].join(', ')}")
      results << r
    end
  end
end
load_after = loadavg

lines = []
lines << "Run #{started.utc.strftime('%Y-%m-%d %H:%M UTC')}, #{opts[:reps]} runs per cell, load average " \
         "before #{load_before}, after #{load_after}; #{results.count { |r| !r['valid'] }} invalid runs."
lines << ""
lines << "| payload | contender | records/s | MB/s | CPU us/record | peak RSS MiB |"
lines << "|---|---|---:|---:|---:|---:|"
opts[:sizes].each do |size|
  opts[:contenders].each do |kind|
    rs = results.select { |r| r["size"] == size && r["kind"] == kind && r["valid"] }
    next if rs.empty?

    rate = median(rs.map { |r| r["records"] / r["seconds"] })
    mbs = median(rs.map { |r| r["agent_bytes"] / r["seconds"] / 1e6 })
    cpu = median(rs.map { |r| r["cpu_seconds"] / r["records"] * 1e6 })
    rss = median(rs.map { |r| r["rss_kb"] }) / 1024.0
    lines << format("| %d B | %s | %.0f | %.1f | %.2f | %.1f |", size, kind, rate, mbs, cpu, rss)
  end
end
# Ratios within each round (the contenders ran back to back), then their median: less exposed
# to load that changes between rounds than a ratio of medians.
# A run's figure for a ratio: records per second, or CPU seconds per record.
def figure(run, field)
  field == :rate ? run["records"] / run["seconds"] : run["cpu_seconds"] / run["records"]
end

def round_ratio(results, size, num, den, field)
  ratios = results.group_by { |r| r["rep"] }.filter_map do |_, rs|
    a = rs.find { |r| r["size"] == size && r["kind"] == num && r["valid"] }
    b = rs.find { |r| r["size"] == size && r["kind"] == den && r["valid"] }
    next unless a && b

    figure(a, field) / figure(b, field)
  end
  ratios.empty? ? "-" : format("%.2f", median(ratios))
end

def best_ratio(results, size, num, den, field)
  best = lambda do |kind|
    rs = results.select { |r| r["size"] == size && r["kind"] == kind && r["valid"] }
    next nil if rs.empty?

    figures = rs.map { |r| figure(r, field) }
    field == :rate ? figures.max : figures.min
  end
  a = best.call(num)
  b = best.call(den)
  a && b ? format("%.2f", a / b) : "-"
end

RATIOS = [["lib/design rate", "lib", "design", :rate], ["lib/limit rate", "lib", "c_limit", :rate],
          ["lib_info/lib rate", "lib_info", "lib", :rate], ["lib/ruby rate", "lib", "ruby", :rate],
          ["lib/design CPU per record", "lib", "design", :cpu],
          ["lib_cpp/design rate", "lib_cpp", "design", :rate],
          ["lib_cpp/design CPU per record", "lib_cpp", "design", :cpu],
          ["lib_cpp_noack/design rate", "lib_cpp_noack", "design", :rate],
          ["lib_cpp_noack/design CPU per record", "lib_cpp_noack", "design", :cpu],
          ["design_cache/design rate", "design_cache", "design", :rate],
          ["lib/design_cache rate", "lib", "design_cache", :rate],
          ["lib/design_cache CPU per record", "lib", "design_cache", :cpu],
          ["lib_cpp/design_cache rate", "lib_cpp", "design_cache", :rate],
          ["lib_cpp/design_cache CPU per record", "lib_cpp", "design_cache", :cpu],
          ["lib/limit CPU per record", "lib", "c_limit", :cpu],
          ["lib_nogvl/lib rate", "lib_nogvl", "lib", :rate],
          ["lib_nogvl/lib CPU per record", "lib_nogvl", "lib", :cpu],
          ["lib_batch/c_limit rate", "lib_batch", "c_limit", :rate],
          ["lib_batch/lib rate", "lib_batch", "lib", :rate],
          ["lib_batch/lib CPU per record", "lib_batch", "lib", :cpu],
          ["lib_batch/design_cache rate", "lib_batch", "design_cache", :rate],
          ["lib/lib_before rate", "lib", "lib_before", :rate],
          ["lib/lib_before CPU per record", "lib", "lib_before", :cpu]].freeze
ratios = RATIOS.select { |_, a, b, _| opts[:contenders].include?(a) && opts[:contenders].include?(b) }
# One table of ratios, a cell per payload size and ratio from `cell`.
def ratio_table(lines, title, ratios, sizes)
  lines << ""
  lines << title
  lines << ""
  lines << "| payload | #{ratios.map(&:first).join(' | ')} |"
  lines << "|---|#{'---:|' * ratios.size}"
  sizes.each do |size|
    cells = ratios.map { |_, a, b, field| yield(size, a, b, field) }
    lines << "| #{size} B | #{cells.join(' | ')} |"
  end
end

unless ratios.empty?
  ratio_table(lines, "Ratios: median over rounds of the ratio within a round.", ratios, opts[:sizes]) do |size, a, b, field|
    round_ratio(results, size, a, b, field)
  end
  # Interference from other work on the machine only ever slows a run down, so the best run of
  # each contender is its least disturbed one; on a shared machine these ratios scatter less.
  ratio_table(lines, "Ratios of the best runs: the highest rate and the lowest CPU per record of each contender.",
              ratios, opts[:sizes]) do |size, a, b, field|
    best_ratio(results, size, a, b, field)
  end
end
puts lines
File.write(opts[:markdown], lines.join("\n") + "\n") if opts[:markdown]
File.write(File.join(Dir.tmpdir, "outqarv-compare-raw.json"), JSON.pretty_generate(results))
exit(results.all? { |r| r["valid"] } ? 0 : 1)
