# frozen_string_literal: true

# Side-by-side benchmark of Fluentd outputs inside real Fluentd processes (the registry's Fluentd
# of the bundle $BUNDLE_GEMFILE, default gemfiles/fluentd-1.18.gemfile; one worker each), all fed by the same input: in_forward fed by feeder.rb (the default), or in_sample
# (--input sample), which cannot feed a buffered output fast enough: its thread, which also
# packs every event into the buffer, costs more per event than the outputs do.
#   null          the input -> out_null: the input's own cost
#   bnull         the input -> out_null behind the outputs' buffer: the input's and the buffer's cost
#   devavaduderi  our output -> agent_sim, every record acknowledged
#   forward       out_forward (require_ack_response) -> a second Fluentd (in_forward -> null)
#   frames        the same frames written by plain Ruby (out_bench_frames.rb) -> agent_sim --ack none
# Each run warms up, measures events delivered and the sending worker's CPU over a fixed window
# (with the buffer's use at both ends: a full buffer means the output was the bottleneck), then
# closes the input gate (filter_bench_gate.rb), waits for every event to be delivered and stops. Rounds run
# the contenders in rotating order; the table shows medians and the ratios within each round.
#   ruby bench/fluentd/run.rb [--build DIR] [--rounds N] [--warmup S] [--seconds S]
#        [--contenders null,bnull,devavaduderi,forward,frames] [--input forward|sample] [--rate N] [--size N]
#        [--chunk-limit SIZE] [--total-limit SIZE] [--forward-total-limit SIZE]
#        [--flush-threads N] [--profile DIR [--call-graph fp|dwarf]] [--markdown FILE] [--json FILE] [--keep]
# bench/fluentd/perf_split.rb DIR splits the profiled run's CPU. DIR (--build) needs the extension
# and agent_sim: cmake -S . -B DIR -DCMAKE_BUILD_TYPE=Release
#                cmake --build DIR -j2 --target Devavaduderi agent_sim
# The bundle's Fluentd, here and in every process started here (Fluentd's workers, the feeder).
ENV["BUNDLE_GEMFILE"] = File.expand_path(ENV.fetch("BUNDLE_GEMFILE", File.expand_path("../../gemfiles/fluentd-1.18.gemfile", __dir__)))
require "bundler/setup"
ENV["RUBYOPT"] = [ENV["RUBYOPT"], "-rbundler/setup"].compact.join(" ")
require "erb"
require "fileutils"
require "json"
require "net/http"
require "optparse"
require "rbconfig"
require "socket"
require_relative "../../tools/forward_client"
require "tmpdir"

ROOT = File.expand_path("../..", __dir__)
HERE = __dir__

opts = { build: File.join(ROOT, "build-perf"), rounds: 3, warmup: 5.0, seconds: 15.0,
         contenders: %w[null bnull devavaduderi forward frames], input: "forward", rate: 10_000, size: nil,
         chunk_limit: "1m", total_limit: "256m", forward_total_limit: "1g", flush_threads: 2,
         drain_timeout: 120.0, profile: nil, call_graph: "fp", markdown: nil, json: nil, keep: false }
OptionParser.new do |o|
  o.on("--build DIR", "tree with ruby/Devavaduderi.so and tools/agent_sim") { |v| opts[:build] = File.expand_path(v) }
  o.on("--rounds N", Integer) { |v| opts[:rounds] = v }
  o.on("--warmup S", Float, "seconds from the sender's start to the window") { |v| opts[:warmup] = v }
  o.on("--seconds S", Float, "length of the measured window") { |v| opts[:seconds] = v }
  o.on("--contenders LIST") { |v| opts[:contenders] = v.split(",") }
  o.on("--input KIND", %w[forward sample]) { |v| opts[:input] = v }
  o.on("--rate N", Integer, "in_sample emits per second") { |v| opts[:rate] = v }
  o.on("--size N", Integer, "events per message (forward, 1000) or per emit (sample, 100)") { |v| opts[:size] = v }
  o.on("--chunk-limit SIZE") { |v| opts[:chunk_limit] = v }
  o.on("--total-limit SIZE") { |v| opts[:total_limit] = v }
  o.on("--forward-total-limit SIZE") { |v| opts[:forward_total_limit] = v }
  o.on("--flush-threads N", Integer) { |v| opts[:flush_threads] = v }
  o.on("--drain-timeout S", Float, "longest wait for the last events after the gate closes") { |v| opts[:drain_timeout] = v }
  o.on("--profile DIR", "after the rounds, one devavaduderi run under perf record; data in DIR") { |v| opts[:profile] = File.expand_path(v) }
  o.on("--call-graph MODE", %w[fp dwarf], "perf's unwinding: fp (-g, the default) or dwarf") { |v| opts[:call_graph] = v }
  o.on("--markdown FILE") { |v| opts[:markdown] = v }
  o.on("--json FILE", "raw results") { |v| opts[:json] = v }
  o.on("--keep", "keep the work directories (configurations, logs)") { opts[:keep] = true }
end.parse!
opts[:size] ||= opts[:input] == "forward" ? 1000 : 100

EXT_DIR = File.join(opts[:build], "ruby")
AGENT_SIM = File.join(opts[:build], "tools/agent_sim")
FLUENTD = [RbConfig.ruby, Gem.bin_path("fluentd", "fluentd")].freeze
PLUGIN_DIRS = [File.join(ROOT, "lib/fluent/plugin"), HERE].freeze
CLK_TCK = 100.0 # USER_HZ: /proc's CPU times are in these units on Linux
[File.join(EXT_DIR, "Devavaduderi.so"), AGENT_SIM].each do |f|
  abort "missing #{f}: build the extension and agent_sim (see the header of this file)" unless File.exist?(f)
end

# About 165 bytes as the devavaduderi output writes it (fields sorted, values as JSON).
SAMPLE = { "host" => "web-01.example.net", "level" => "info", "msg" => "GET /api/v1/orders/4711",
           "status" => 200, "duration_ms" => 12.5 }.freeze
NAMES = { "null" => "out_null (the input alone)",
          "bnull" => "out_null behind the same buffer",
          "devavaduderi" => "devavaduderi -> agent_sim, acks",
          "forward" => "out_forward, acks -> in_forward",
          "frames" => "Ruby frames, no acks -> agent_sim" }.freeze

def monotonic
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

def loadavg
  File.read("/proc/loadavg").split.first(3).join(" ")
end

def wait_until(seconds, what)
  deadline = monotonic + seconds
  until (value = yield)
    raise "timed out after #{seconds} s waiting for #{what}" if monotonic > deadline

    sleep 0.1
  end
  value
end

# CPU seconds (user + system, all threads) of a process, from /proc/PID/stat.
def cpu_seconds(pid)
  fields = File.read("/proc/#{pid}/stat").split(")").last.split
  (fields[11].to_i + fields[12].to_i) / CLK_TCK
rescue Errno::ENOENT
  nil
end

def render(name, vars)
  ERB.new(File.read(File.join(HERE, "conf", name)), trim_mode: "-").result_with_hash(vars)
end

# A Fluentd supervisor with its worker, in a process group of its own.
class Fluentd
  attr_reader :pid, :log_path, :monitor_port

  def initialize(conf_text, dir, name, monitor_port)
    @monitor_port = monitor_port
    conf = File.join(dir, "#{name}.conf")
    File.write(conf, conf_text)
    @log_path = File.join(dir, "#{name}.log")
    env = { "RUBYLIB" => [EXT_DIR, ENV["RUBYLIB"]].compact.join(":") }
    args = [*FLUENTD, "-c", conf] + PLUGIN_DIRS.flat_map { |d| ["-p", d] }
    @pid = Process.spawn(env, *args, out: [@log_path, "w"], err: %i[child out], pgroup: true)
    @status = nil
  end

  def log
    File.exist?(@log_path) ? File.read(@log_path) : ""
  end

  def exited?
    return true if @status

    _, @status = Process.wait2(@pid, Process::WNOHANG)
    !@status.nil?
  end

  def wait_running(seconds = 90)
    wait_until(seconds, "Fluentd #{@log_path} to run") do
      raise "Fluentd exited: #{@status.inspect}\n#{log}" if exited?

      log.include?("fluentd worker is now running worker=0") && plugins
    end
  end

  def worker
    Dir.glob("/proc/#{@pid}/task/*/children").flat_map { |f| File.read(f).split.map(&:to_i) }.first
  end

  def plugins
    body = Net::HTTP.start("127.0.0.1", @monitor_port, open_timeout: 5, read_timeout: 10) do |http|
      http.get("/api/plugins.json").body
    end
    JSON.parse(body)["plugins"]
  rescue SystemCallError, EOFError, IOError, Net::OpenTimeout, Net::ReadTimeout, JSON::ParserError
    nil
  end

  def plugin(type, category = nil)
    (plugins || raise("no answer from in_monitor_agent on port #{@monitor_port}")).find do |p|
      p["type"] == type && (category.nil? || p["plugin_category"] == category)
    end
  end

  def output(type)
    plugin(type, "output")
  end

  def stop(seconds = 120)
    started = monotonic
    Process.kill("TERM", @pid)
    wait_until(seconds, "Fluentd to exit") { exited? }
    [monotonic - started, @status.success?]
  rescue RuntimeError
    kill
    [monotonic - started, false]
  end

  def kill
    Process.kill("KILL", -@pid)
    Process.wait(@pid) unless exited?
  rescue Errno::ESRCH, Errno::ECHILD
    nil
  end
end

# agent_sim on a socket of its own; its summary on exit.
class Agent
  attr_reader :pid, :socket

  def initialize(dir, ack:)
    @socket = File.join(dir, "agent.sock")
    @summary = File.join(dir, "agent.json")
    ready = File.join(dir, "agent.ready")
    args = [AGENT_SIM, "--socket", @socket, "--quiet", "--ready-file", ready, "--summary-json", @summary]
    args += ["--ack", "none"] unless ack
    @pid = Process.spawn(*args, out: File::NULL, err: File.join(dir, "agent.log"))
    wait_until(10, "agent_sim to listen") { File.exist?(ready) }
  end

  def stop
    Process.kill("TERM", @pid)
    Process.wait(@pid)
    JSON.parse(File.read(@summary))
  end

  def kill
    Process.kill("KILL", @pid)
    Process.wait(@pid)
  rescue Errno::ESRCH, Errno::ECHILD
    nil
  end
end

OUTPUT_TYPE = { "null" => "null", "bnull" => "null", "devavaduderi" => "devavaduderi", "forward" => "forward",
                "frames" => "bench_frames" }.freeze

# One contender's run: returns its figures.
class Run
  def initialize(kind, opts, dir)
    @kind = kind
    @opts = opts
    @dir = dir
    @stop_file = File.join(dir, "stop")
  end

  def execute(profile_dir: nil)
    start_receiver
    start_sender
    start_feeder
    sleep @opts[:warmup]
    @worker = @sender.worker
    first = sample
    threads_first = threads(@worker) if profile_dir
    perf = start_perf(profile_dir) if profile_dir
    sleep @opts[:seconds]
    last = sample
    threads_last = threads(@worker) if profile_dir
    perf&.each { |pid| Process.wait(pid) }
    result = finish(first, last)
    if profile_dir
      File.write(File.join(profile_dir, "profile.json"),
                 JSON.pretty_generate(result.merge("threads" => thread_cpu(threads_first, threads_last))))
    end
    result
  ensure
    stop_feeder
    @sender&.kill
    @receiver_fluentd&.kill
    @agent&.kill
  end

  private

  def start_receiver
    case @kind
    when "devavaduderi" then @agent = Agent.new(@dir, ack: true)
    when "frames" then @agent = Agent.new(@dir, ack: false)
    when "forward"
      @forward_port = ForwardClient.free_port
      port = ForwardClient.free_port
      @receiver_fluentd = Fluentd.new(render("receiver.conf.erb", forward_port: @forward_port, monitor_port: port),
                                      @dir, "receiver", port)
      @receiver_fluentd.wait_running
    end
  end

  def start_sender
    buffer = render("buffer.conf.erb", chunk_limit: @opts[:chunk_limit], flush_threads: @opts[:flush_threads],
                                       total_limit: @kind == "forward" ? @opts[:forward_total_limit] : @opts[:total_limit])
    output = render("out_#{@kind}.conf.erb", buffer: buffer, socket: @agent&.socket, forward_port: @forward_port)
    port = ForwardClient.free_port
    @input_port = ForwardClient.free_port
    conf = render("sender.conf.erb", monitor_port: port, input: @opts[:input], input_port: @input_port,
                                     rate: @opts[:rate], size: @opts[:size], sample: JSON.generate(SAMPLE),
                                     stop_file: @stop_file, output: output)
    @sender = Fluentd.new(conf, @dir, "sender", port)
    @sender.wait_running
  end

  def start_feeder
    return unless @opts[:input] == "forward"

    @feeder = Process.spawn(RbConfig.ruby, File.join(HERE, "feeder.rb"), @input_port.to_s, @opts[:size].to_s,
                            JSON.generate(SAMPLE), out: File::NULL, err: File.join(@dir, "feeder.log"))
  end

  def stop_feeder
    return unless @feeder

    Process.kill("TERM", @feeder)
    Process.wait(@feeder)
  rescue Errno::ESRCH, Errno::ECHILD
    nil
  ensure
    @feeder = nil
  end

  def total_limit_bytes
    text = @kind == "forward" ? @opts[:forward_total_limit] : @opts[:total_limit]
    Integer(text[/\d+/]) * { "k" => 1 << 10, "m" => 1 << 20, "g" => 1 << 30 }.fetch(text[/[kmg]/i]&.downcase, 1)
  end

  def output(plugins = nil)
    (plugins || @sender.plugins || raise("no answer from the sender's in_monitor_agent"))
      .find { |p| p["plugin_category"] == "output" && p["type"] == OUTPUT_TYPE.fetch(@kind) }
  end

  # Events delivered so far, as the receiving side has confirmed them.
  def delivered(out = output)
    case @kind
    when "null", "bnull" then out["emit_records"]
    when "devavaduderi" then out["agent_acked"]
    when "frames" then out["records_written"]
    when "forward" then @receiver_fluentd.output("null")["emit_records"]
    end
  end

  def receiver_pid
    @agent&.pid || @receiver_fluentd&.worker
  end

  def sample
    plugins = @sender.plugins || raise("no answer from the sender's in_monitor_agent")
    out = output(plugins)
    gate = plugins.find { |p| p["type"] == "bench_gate" }
    count = delivered(out)
    { time: monotonic, cpu: cpu_seconds(@worker), supervisor_cpu: cpu_seconds(@sender.pid),
      receiver_cpu: receiver_pid && cpu_seconds(receiver_pid), feeder_cpu: @feeder && cpu_seconds(@feeder),
      delivered: count, buffer_use: out["buffer_total_queued_size"] && out["buffer_total_queued_size"].to_f / total_limit_bytes,
      generated: gate["emit_records"], load: loadavg }
  end

  # Each thread's name and CPU ticks (user, system), from /proc.
  def threads(pid)
    Dir.glob("/proc/#{pid}/task/*").to_h do |task|
      fields = File.read(File.join(task, "stat")).split(")").last.split
      [File.basename(task).to_i, [File.read(File.join(task, "comm")).chomp, fields[11].to_i, fields[12].to_i]]
    rescue Errno::ENOENT
      [0, nil]
    end
  end

  # The CPU seconds each thread used in the window.
  def thread_cpu(first, last)
    last.filter_map do |tid, (comm, user, system)|
      next unless comm

      _, user0, system0 = first[tid] || [nil, 0, 0]
      { "tid" => tid, "comm" => comm, "user" => (user - user0) / CLK_TCK, "system" => (system - system0) / CLK_TCK }
    end
  end

  def start_perf(dir)
    FileUtils.mkdir_p(dir)
    targets = { "sender" => @worker }
    targets["agent"] = @agent.pid if @agent
    targets.map do |name, pid|
      graph = @opts[:call_graph] == "dwarf" ? ["--call-graph", "dwarf"] : ["-g"]
      Process.spawn("perf", "record", "-e", "cpu-clock", "-F", "999", *graph, "-p", pid.to_s,
                    "-o", File.join(dir, "#{name}.data"), "--", "sleep", @opts[:seconds].to_s,
                    out: File.join(dir, "#{name}.perf.log"), err: %i[child out])
    end
  end

  def finish(first, last)
    FileUtils.touch(@stop_file)
    wait_until(10, "the gate to close") { @sender.plugin("bench_gate")["gate_closed"] }
    generated = @sender.plugin("bench_gate")["emit_records"]
    drain_started = monotonic
    drained = begin
      wait_until(@opts[:drain_timeout], "#{generated} events delivered") { delivered.to_i >= generated }
      true
    rescue RuntimeError
      false
    end
    drain_seconds = monotonic - drain_started
    out = output
    stop_feeder
    sender_exit_seconds, sender_clean = @sender.stop
    result = { "kind" => @kind, "buffer_use" => [first[:buffer_use], last[:buffer_use]],
               "window_seconds" => last[:time] - first[:time],
               "window_events" => last[:delivered] - first[:delivered],
               "window_generated" => last[:generated] - first[:generated],
               "sender_cpu_seconds" => last[:cpu] - first[:cpu],
               "supervisor_cpu_seconds" => last[:supervisor_cpu] - first[:supervisor_cpu],
               "load_start" => first[:load], "load_end" => last[:load], "generated" => generated,
               "drained" => drained, "drain_seconds" => drain_seconds,
               "sender_exit_seconds" => sender_exit_seconds, "sender_exit_clean" => sender_clean,
               "output" => out.reject { |k, _| %w[config plugin_id plugin_category type output_plugin].include?(k) } }
    result["receiver_cpu_seconds"] = last[:receiver_cpu] - first[:receiver_cpu] if first[:receiver_cpu]
    result["feeder_cpu_seconds"] = last[:feeder_cpu] - first[:feeder_cpu] if first[:feeder_cpu]
    result.merge!(received(generated))
    result
  end

  # What reached the receiver over the whole run, and what was lost or came twice.
  def received(generated)
    case @kind
    when "devavaduderi", "frames"
      agent = @agent.stop
      @agent = nil
      distinct = agent["distinct_tags"]
      # A chunk rolled back and sent again arrives under new tags: beyond the events generated.
      { "received" => agent["messages"], "lost" => [generated - distinct, 0].max,
        "duplicated" => agent["duplicate_tags"] + [distinct - generated, 0].max,
        "malformed" => agent["malformed"], "agent" => agent }
    when "forward"
      count = @receiver_fluentd.output("null")["emit_records"]
      @receiver_fluentd.stop
      { "received" => count, "lost" => [generated - count, 0].max, "duplicated" => [count - generated, 0].max }
    else
      { "received" => generated, "lost" => 0, "duplicated" => 0 }
    end
  end
end

def median(values)
  s = values.compact.sort
  return nil if s.empty?

  n = s.size
  n.odd? ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0
end

def rate(r)
  r["window_events"] / r["window_seconds"]
end

def cpu_us(r)
  r["sender_cpu_seconds"] / r["window_events"] * 1e6
end

# The share of total_limit_size the buffer held at the window's start and end.
def use_text(r)
  return "-" unless r["buffer_use"]&.first

  r["buffer_use"].map { |u| format("%.0f %%", u * 100) }.join(" -> ")
end

def describe(r)
  problems = []
  problems << "not drained in #{r['drain_seconds'].round(1)} s" unless r["drained"]
  problems << "lost #{r['lost']}" if r["lost"].positive?
  problems << "duplicated #{r['duplicated']}" if r["duplicated"].positive?
  problems << "sender exit not clean" unless r["sender_exit_clean"]
  problems << "window events 0" if r["window_events"].to_i.zero?
  problems
end

def one_run(kind, opts, label, profile_dir: nil)
  dir = Dir.mktmpdir("outqarv-fdbench-#{kind}-")
  r = Run.new(kind, opts, dir).execute(profile_dir: profile_dir).merge("label" => label)
  r["problems"] = describe(r)
  warn format("%-13s %s: %8.0f events/s, sender %.2f us/event, in/out %.2f, received %d of %d, lost %d, " \
              "duplicated %d, rollbacks %s, retries %s, buffer use %s, drain %.1f s, exit %.1f s, load %s -> %s %s",
              kind, label, rate(r), cpu_us(r), r["window_generated"].to_f / r["window_events"], r["received"],
              r["generated"], r["lost"], r["duplicated"], r["output"]["rollback_count"].inspect,
              r["output"]["retry_count"].inspect, use_text(r), r["drain_seconds"],
              r["sender_exit_seconds"], r["load_start"], r["load_end"],
              r["problems"].empty? ? "ok" : "PROBLEMS: #{r['problems'].join(', ')}")
  r
rescue StandardError => e
  warn "#{kind} #{label}: FAILED #{e.class}: #{e.message.lines.first(40).join}"
  { "kind" => kind, "label" => label, "failed" => "#{e.class}: #{e.message.lines.first}" }
ensure
  if dir && !opts[:keep]
    FileUtils.rm_rf(dir)
  elsif dir
    warn "  kept #{dir}"
  end
end

started = Time.now
load_before = loadavg
results = []
opts[:rounds].times do |round|
  opts[:contenders].rotate(round).each do |kind|
    results << one_run(kind, opts, "round #{round + 1}").merge("round" => round)
  end
end
load_after = loadavg
if opts[:profile]
  profiled = one_run("devavaduderi", opts, "profiled", profile_dir: opts[:profile])
  results << profiled.merge("round" => -1)
end
File.write(opts[:json], JSON.pretty_generate(results)) if opts[:json]

valid = results.select { |r| r["round"] >= 0 && !r["failed"] }
lines = []
lines << "Run #{started.utc.strftime('%Y-%m-%d %H:%M UTC')}: #{opts[:rounds]} rounds, warm-up #{opts[:warmup]} s after " \
         "the sender started, #{opts[:seconds]} s measured; input " \
         "#{opts[:input] == 'forward' ? "in_forward fed by feeder.rb, #{opts[:size]} events per message" : "in_sample rate #{opts[:rate]} size #{opts[:size]}"}; " \
         "chunk_limit_size #{opts[:chunk_limit]}, total_limit_size #{opts[:total_limit]} (out_forward " \
         "#{opts[:forward_total_limit]}), #{opts[:flush_threads]} flush threads. Load average before #{load_before}, " \
         "after #{load_after}; at the windows' ends #{valid.map { |r| r['load_end'].split.first }.join(', ')}. " \
         "#{results.count { |r| r['failed'] }} failed runs."
lines << ""
lines << "| output | events/s | sender CPU µs/event | above the input, µs/event | receiver CPU µs/event | " \
         "events in / out | buffer use, window start -> end | generated / received per run | lost | duplicated |"
lines << "|---|---:|---:|---:|---:|---:|---|---|---:|---:|"
# The cost above the input is read against the buffered out_null when it ran: the input and the
# buffer are then out of every output's figure alike.
baseline = opts[:contenders].include?("bnull") ? "bnull" : "null"
input_cpu = median(valid.select { |r| r["kind"] == baseline }.map { |r| cpu_us(r) })
opts[:contenders].each do |kind|
  rs = valid.select { |r| r["kind"] == kind }
  next if rs.empty?

  cpu = median(rs.map { |r| cpu_us(r) })
  receiver = median(rs.map { |r| r["receiver_cpu_seconds"] && r["receiver_cpu_seconds"] / r["window_events"] * 1e6 })
  lines << format("| %s | %.0f | %.2f | %s | %s | %.2f | %s | %s | %d | %d |", NAMES.fetch(kind),
                  median(rs.map { |r| rate(r) }), cpu, input_cpu && kind != baseline ? format("%.2f", cpu - input_cpu) : "-",
                  receiver ? format("%.2f", receiver) : "-",
                  median(rs.map { |r| r["window_generated"].to_f / r["window_events"] }),
                  rs.map { |r| use_text(r) }.join("; "),
                  rs.map { |r| "#{r['generated']} / #{r['received']}" }.join("; "),
                  rs.sum { |r| r["lost"] }, rs.sum { |r| r["duplicated"] })
end

def round_ratio(valid, num, den)
  ratios = valid.group_by { |r| r["round"] }.filter_map do |_, rs|
    a = rs.find { |r| r["kind"] == num }
    b = rs.find { |r| r["kind"] == den }
    a && b ? yield(a, b) : nil
  end
  median(ratios)
end

rate_ratio = round_ratio(valid, "devavaduderi", "forward") { |a, b| rate(a) / rate(b) }
cpu_ratio = round_ratio(valid, "devavaduderi", "forward") { |a, b| cpu_us(a) / cpu_us(b) }
above_ratio = round_ratio(valid, "devavaduderi", "forward") do |a, b|
  base = valid.find { |r| r["kind"] == baseline && r["round"] == a["round"] }
  base && cpu_us(b) > cpu_us(base) ? (cpu_us(a) - cpu_us(base)) / (cpu_us(b) - cpu_us(base)) : nil
end
if rate_ratio && cpu_ratio
  lines << ""
  lines << format("Within each round, devavaduderi / out_forward (median): events/s %.2f, sender CPU per event %.2f%s.",
                  rate_ratio, cpu_ratio,
                  above_ratio ? format(", sender CPU per event above %s %.2f", NAMES.fetch(baseline), above_ratio) : "")
  lines << format("Targets: CPU above the baseline at most 1.5 times out_forward's: %s; events/s at least " \
                  "out_forward's: %s.", above_ratio ? (above_ratio <= 1.5 ? "met" : "missed") : "not measured",
                  rate_ratio >= 1 ? "met" : "missed")
end
if opts[:profile] && !profiled["failed"]
  lines << ""
  lines << format("Profiled run (perf record attached): %.0f events/s, sender %.2f µs/event.", rate(profiled),
                  cpu_us(profiled))
end
puts lines
File.write(opts[:markdown], lines.join("\n") + "\n") if opts[:markdown]
