# The main job through Fluentd: starts Fluentd (the registry's, from the bundle $BUNDLE_GEMFILE,
# default gemfiles/fluentd-1.18.gemfile) with in_forward, in_monitor_agent and the devavaduderi
# output writing to the agent at SOCKET; posts EVENTS events to in_forward, waits until the agent
# has acknowledged them, reports the plugin's figures and stops Fluentd. Run from
# tools/demo.sh --fluentd, with the built extension on the load path:
#   ruby -I build/ruby tools/fluentd_demo.rb SOCKET EVENTS WORKDIR
root = File.expand_path("..", __dir__)
ENV["BUNDLE_GEMFILE"] ||= File.join(root, "gemfiles/fluentd-1.18.gemfile")
require "bundler/setup"
require "json"
require "net/http"
require "socket"
require "rbconfig"

socket, events, work = ARGV
abort "usage: fluentd_demo.rb SOCKET EVENTS WORKDIR" unless socket && events && work
events = Integer(events)
fluentd = Gem.loaded_specs["fluentd"] or abort "no fluentd in #{ENV['BUNDLE_GEMFILE']}: run tools/setup.sh"
require_relative "forward_client"

def monotonic
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

forward_port = ForwardClient.free_port
monitor_port = ForwardClient.free_port
conf = File.join(work, "fluentd.conf")
File.write(conf, <<~CONF)
  <source>
    @type forward
    bind 127.0.0.1
    port #{forward_port}
  </source>
  <source>
    @type monitor_agent
    bind 127.0.0.1
    port #{monitor_port}
  </source>
  <match demo.**>
    @type devavaduderi
    socket_path #{socket}
    ack_timeout 30s
    resend_interval 5s
    connect_retry_timeout 5s
    <buffer tag>
      flush_mode interval
      flush_interval 0.2
      flush_thread_interval 0.1
      chunk_limit_size 4m
    </buffer>
  </match>
CONF

extension_dir = File.dirname($LOADED_FEATURES.find { |f| File.basename(f) == "Devavaduderi.so" } ||
                              File.join(root, "build/ruby/Devavaduderi.so"))
log_path = File.join(work, "fluentd.log")
# The same bundle in Fluentd's processes, the workers it spawns included.
env = { "RUBYLIB" => [extension_dir, ENV["RUBYLIB"]].compact.join(":"),
        "BUNDLE_GEMFILE" => ENV["BUNDLE_GEMFILE"], "RUBYOPT" => [ENV["RUBYOPT"], "-rbundler/setup"].compact.join(" ") }
puts "Fluentd #{fluentd.version} (#{File.basename(ENV['BUNDLE_GEMFILE'])})"
pid = Process.spawn(env, RbConfig.ruby, Gem.bin_path("fluentd", "fluentd"), "-c", conf,
                    "-p", File.join(root, "lib/fluent/plugin"), out: log_path, err: %i[child out], pgroup: true)

plugin_figures = lambda do
  body = Net::HTTP.get(URI("http://127.0.0.1:#{monitor_port}/api/plugins.json"))
  JSON.parse(body)["plugins"].find { |p| p["type"] == "devavaduderi" }
end

status = 1
begin
  deadline = monotonic + 60
  begin
    plugin_figures.call
  rescue SystemCallError, EOFError, Net::ReadTimeout
    abort "Fluentd did not start; its log:\n#{File.read(log_path)}" if monotonic > deadline || Process.wait(pid, Process::WNOHANG)

    sleep 0.2
    retry
  end

  client = ForwardClient.new("127.0.0.1", forward_port, timeout: 60)
  started = monotonic
  batch = 1000
  generated = 0
  while generated < events
    count = [batch, events - generated].min
    now = Time.now.to_i
    client.post("demo.web", Array.new(count) do |i|
      seq = generated + i
      [now, { "host" => "web-01", "seq" => seq, "msg" => "request served in #{seq % 97} ms" }]
    end)
    generated += count
    next unless (generated / batch) % 10 == 0 || generated == events

    $stdout.print format("\revents generated %7d/%d  acknowledged %7d", generated, events, plugin_figures.call["agent_acked"])
    $stdout.flush
  end
  client.close
  posted_at = monotonic

  figures = plugin_figures.call
  deadline = monotonic + 120
  while (figures["agent_acked"] < events || figures["chunks_waiting_ack"].positive?) && monotonic < deadline
    sleep 0.2
    figures = plugin_figures.call
  end
  done_at = monotonic
  puts format("\revents generated %7d/%d  acknowledged %7d", generated, events, figures["agent_acked"])
  puts "events generated:        #{generated} (taken by in_forward)"
  puts "records acknowledged:    #{figures['agent_acked']}"
  puts "plugin figures (in_monitor_agent):"
  %w[emit_records write_count chunks_committed chunks_dropped rollback_count retry_count agent_sent agent_resent
     agent_acked agent_dropped agent_pending agent_connects].each do |key|
    puts format("  %-18s %s", key, figures[key])
  end
  puts format("posting rate:            %.0f events/s (%.2f s)", generated / (posted_at - started), posted_at - started)
  puts format("acknowledged rate:       %.0f records/s (%.2f s until every record was acknowledged)",
              figures["agent_acked"] / (done_at - started), done_at - started)
  status = figures["agent_acked"] == events ? 0 : 1
ensure
  begin
    Process.kill("TERM", pid)
    stopped = monotonic
    Process.wait(pid)
    puts format("Fluentd stopped in %.2f s after SIGTERM", monotonic - stopped)
  rescue Errno::ESRCH, Errno::ECHILD
    nil
  end
end
exit status
