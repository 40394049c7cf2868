# The plugin inside real Fluentd processes (the release line of $BUNDLE_GEMFILE, run through
# Bundler with the built extension on RUBYLIB): in_forward -> devavaduderi -> agent_sim. Events
# carry a sequence number, so what reached the agent is checked event by event. Each test prints
# its figures (lost, duplicates, exit times, threads and connections) on a "figures:" line.
require_relative "helper"
require_relative "../ruby/helper"
require "fiddle"
require "net/http"
require_relative "../../tools/forward_client"

class TestFluentdEndToEnd < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket

  # From 1.18 on a reload starts a new supervisor beside the old one, which is orphaned when the
  # old one exits: as the subreaper of what it starts, this process can still reap all of them.
  PR_SET_CHILD_SUBREAPER = 36
  Fiddle::Function.new(Fiddle::Handle::DEFAULT["prctl"], [Fiddle::TYPE_INT, Fiddle::TYPE_LONG], Fiddle::TYPE_INT)
                  .call(PR_SET_CHILD_SUBREAPER, 1)

  # A Fluentd supervisor and its workers (and, after a 1.18 reload, the supervisor and workers
  # that replace them), in a process group of their own so that a failed test can stop all of
  # them.
  class Fluentd
    attr_reader :pid, :log_path

    def initialize(conf_path, log_path)
      @log_path = log_path
      env = FluentdTestHelper.fluentd_env(OutqarvTestHelper.extension_dir)
      @pid = Process.spawn(env, *FluentdTestHelper.fluentd_command, "-c", conf_path,
                           "-p", FluentdTestHelper::PLUGIN_DIR, out: [log_path, "a"], err: %i[child out], pgroup: true)
      @status = nil
    end

    def log
      File.exist?(@log_path) ? File.read(@log_path) : ""
    end

    def count(text)
      log.scan(text).size
    end

    def wait_for(text, times, seconds, what)
      TestFluentdEndToEnd.poll(seconds, what) do
        raise "Fluentd exited: #{@status.inspect}\n#{log}" if exited? && !group_alive?

        count(text) >= times
      end
    end

    def wait_running(workers, seconds = 60)
      workers.times do |id|
        wait_for("fluentd worker is now running worker=#{id}", 1, seconds, "worker #{id} to run")
      end
    end

    # True once the first supervisor exited (on 1.18 a reload ends it too); reaps whatever of
    # the group has ended.
    def exited?
      reap
      !@status.nil?
    end

    attr_reader :status

    # The live processes of the group, as pid => command line.
    def processes
      reap
      Dir.glob("/proc/[0-9]*/stat").each_with_object({}) do |stat, found|
        fields = read_proc(stat)&.split(")")&.last&.split
        next unless fields && fields[2].to_i == @pid && fields[0] != "Z"

        pid = File.basename(File.dirname(stat)).to_i
        found[pid] = read_proc("/proc/#{pid}/cmdline")&.tr("\0", " ") || ""
      end
    end

    # Worker processes, oldest first.
    def workers
      processes.select { |_, cmd| cmd.include?("--under-supervisor") }.keys.sort
    end

    def supervisors
      processes.reject { |_, cmd| cmd.include?("--under-supervisor") }.keys.sort
    end

    # The names of a worker's threads (the library's take the name of the thread that started them).
    def threads(worker)
      Dir.glob("/proc/#{worker}/task/*/comm").filter_map { |f| read_proc(f)&.chomp }.sort
    end

    # A process or thread may end between the listing and the read: it is gone, so it counts as nothing.
    def read_proc(path)
      File.read(path)
    rescue Errno::ENOENT, Errno::ESRCH
      nil
    end

    # Sends signal to the supervisors and waits for the whole group to exit; returns the seconds
    # it took.
    def stop(signal = "TERM", seconds = 120)
      started = OutqarvTestHelper.monotonic
      supervisors.each do |supervisor|
        Process.kill(signal, supervisor)
      rescue Errno::ESRCH
        nil
      end
      TestFluentdEndToEnd.poll(seconds, "Fluentd to exit after SIG#{signal}") { exited? }
      TestFluentdEndToEnd.poll(seconds, "Fluentd's workers to exit") { !group_alive? }
      OutqarvTestHelper.monotonic - started
    end

    def group_alive?
      reap
      Process.kill(0, -@pid)
      true
    rescue Errno::ESRCH
      false
    end

    def kill
      Process.kill("KILL", -@pid) if group_alive?
      TestFluentdEndToEnd.poll(30, "Fluentd's processes to be killed") { !group_alive? }
    rescue Errno::ESRCH, Errno::ECHILD
      nil
    end

    private

    def reap
      loop do
        pid, status = Process.wait2(-@pid, Process::WNOHANG)
        break unless pid

        @status = status if pid == @pid
      end
    rescue Errno::ECHILD
      nil
    end
  end

  def setup
    super
    @fluentds = []
    @events = 0
  end

  def teardown
    @fluentds&.each(&:kill)
    if failures.any? || ENV["FLUENTD_TEST_LOGS"]
      @fluentds&.each { |f| $stderr.puts "--- Fluentd log #{f.log_path}:\n#{f.log}" }
    end
  ensure
    super
  end

  def start_fluentd(name, workers: 1, buffer: "@type memory", plugin: "", monitor_port: nil, sources: "",
                    running: true)
    @forward_port ||= ForwardClient.free_port
    monitor = monitor_port ? "<source>\n@type monitor_agent\nbind 127.0.0.1\nport #{monitor_port}\n</source>" : ""
    conf = File.join(@dir, "#{name}.conf")
    File.write(conf, <<~CONF)
      <system>
        workers #{workers}
        root_dir #{File.join(@dir, 'root')}
      </system>
      <source>
        @type forward
        bind 127.0.0.1
        port #{@forward_port}
      </source>
      #{monitor}
      #{sources}
      <match test.**>
        @type devavaduderi
        @id qarv
        socket_path #{@path}
        #{plugin}
        <buffer tag>
          #{buffer}
          flush_mode interval
          flush_interval 0.2
          chunk_limit_records 250
          retry_forever true
          retry_wait 0.5
          retry_max_interval 2
          retry_randomize false
        </buffer>
      </match>
    CONF
    fluentd = Fluentd.new(conf, File.join(@dir, "#{name}.log"))
    @fluentds << fluentd
    fluentd.wait_running(workers) if running
    fluentd
  end

  # Posts count events with the next sequence numbers, in batches; a new connection per batch
  # when spread, so that every worker's in_forward gets some.
  def post(count, batch: 250, spread: false, pause: 0, padding: 0)
    client = ForwardClient.new("127.0.0.1", @forward_port, timeout: 60)
    pad = "x" * padding
    (count / batch).times do
      entries = Array.new(batch) { |i| [Time.now.to_i, { "seq" => @events + i, "text" => "event #{@events + i}#{pad}" }] }
      client.post("test.seq", entries)
      @events += batch
      client.close if spread
      sleep pause if pause.positive?
    end
  ensure
    client&.close
  end

  # The sequence numbers of the posted events that reached the agent, deliveries again included.
  def seqs(*sims)
    sims.flat_map do |sim|
      FluentdTestHelper.events(sim).filter_map { |_, source, fields| fields["seq"] if source == "test.seq" }
    end
  end

  def wait_all_received(sims, seconds = 90)
    TestFluentdEndToEnd.poll(seconds, "all #{@events} events at the agent") { seqs(*sims).uniq.size >= @events }
  end

  # Waits for the block like wait_until, looking less often: the checks here read whole files,
  # and the Fluentd processes share the machine with the test.
  def self.poll(seconds, what)
    deadline = OutqarvTestHelper.monotonic + seconds
    until yield
      raise "timed out waiting for #{what}" if OutqarvTestHelper.monotonic > deadline

      sleep 0.1
    end
  end

  def agent_connections
    File.readlines("/proc/net/unix").count do |line|
      fields = line.split
      fields[7] == @path && fields[5] == "03"
    end
  end

  # The plugin's entry in in_monitor_agent's answer.
  def plugin_output(port)
    body = Net::HTTP.start("127.0.0.1", port, open_timeout: 10, read_timeout: 10) { |http| http.get("/api/plugins.json").body }
    JSON.parse(body)["plugins"].find { |p| p["type"] == "devavaduderi" }
  end

  def figures(name, values)
    puts "\nfigures: #{name}: " + values.map { |k, v| "#{k}=#{v.is_a?(Float) ? format('%.2f', v) : v}" }.join(" ")
  end

  def test_agent_killed_and_restarted_under_load_loses_nothing
    # A slow reader, so that every kill finds records written to the socket and not yet read;
    # what the agent read it acknowledges at once, so its records file holds what it took.
    agent = ["--read-rate", "80000"]
    sims = [start_sim(*agent)]
    monitor_port = ForwardClient.free_port
    fluentd = start_fluentd("restarts", monitor_port: monitor_port,
                                        plugin: "ack_timeout 3\nresend_interval 1\nconnect_retry_timeout 1\n" \
                                                "reconnect_max_wait 0.5\nflush_timeout 5")
    poster = Thread.new { post(6000, pause: 0.15) }
    restarts = 4
    restarts.times do
      sleep 1.2
      sims.last.kill9
      sleep 0.5
      sims << start_sim(*agent)
    end
    poster.value
    wait_all_received(sims)
    received = seqs(*sims)
    output = plugin_output(monitor_port)
    exit_seconds = fluentd.stop
    lost = (0...@events).to_a - received
    figures("agent killed #{restarts} times", generated: @events, received: received.uniq.size, lost: lost.size,
                                              extra_deliveries: received.size - received.uniq.size,
                                              per_agent: sims.map { |sim| seqs(sim).size }.join("+"),
                                              **output.slice("agent_resent", "agent_dropped", "agent_connects",
                                                             "chunks_dropped", "retry_count"),
                                              exit_seconds: exit_seconds)
    assert_operator sims.count { |sim| seqs(sim).any? }, :>=, 3, "the agents took turns under load"
    assert_empty lost
    assert_equal (0...@events).to_a, received.uniq.sort
    assert fluentd.status.success?, fluentd.log
  end

  FILE_BUFFER_PLUGIN = "ack_timeout 60\nflush_timeout 2"

  # Posts count events to a Fluentd with a file buffer whose agent never acknowledges, and stops
  # it, so that the chunks stay in the buffer. Returns [that Fluentd, the buffer's configuration,
  # the seconds its stop took].
  def leave_chunks_in_a_file_buffer(count)
    buffer = "@type file\npath #{File.join(@dir, 'buffer')}"
    silent = start_sim("--ack", "none")
    first = start_fluentd("first", buffer: buffer, plugin: FILE_BUFFER_PLUGIN)
    post(count)
    wait_all_received([silent], 60)
    exit_seconds = first.stop
    silent.cleanup
    [first, buffer, exit_seconds]
  end

  def test_stopped_with_records_pending_sends_them_after_a_restart
    first, buffer, exit_seconds = leave_chunks_in_a_file_buffer(2000)
    left_in_buffer = Dir.glob(File.join(@dir, "buffer", "*.log")).size
    plugin = FILE_BUFFER_PLUGIN

    sim = start_sim
    second = start_fluentd("second", buffer: buffer, plugin: plugin)
    wait_all_received([sim], 60)
    second_exit = second.stop
    received = seqs(sim)
    lost = (0...@events).to_a - received
    figures("stopped with records pending", generated: @events, pending_at_stop: @events, lost: lost.size,
                                            chunk_files_after_stop: left_in_buffer, exit_seconds: exit_seconds,
                                            resent_after_restart: received.size, second_exit_seconds: second_exit)
    assert_empty lost
    assert_operator left_in_buffer, :>=, 1, "the rolled-back chunks stay in the file buffer"
    assert_operator exit_seconds, :<, 60
    assert_empty Dir.glob(File.join(@dir, "buffer", "*.log")), "committed chunks leave the buffer"
    assert first.log.include?("gave up records still waiting for acknowledgements at shutdown"), first.log
    assert first.status.success? && second.status.success?
  end

  # in_forward takes any msgpack: a record the formatter cannot make a record of goes to the
  # @ERROR label, its neighbours to the agent, and the chunk commits.
  def test_a_refused_record_reaches_the_error_label_and_its_neighbours_the_agent
    sim = start_sim
    errors = File.join(@dir, "errors")
    label = <<~LABEL
      <label @ERROR>
        <match **>
          @type file
          path #{errors}
          append true
          <buffer>
            flush_mode immediate
          </buffer>
        </match>
      </label>
    LABEL
    fluentd = start_fluentd("refused", sources: label)
    client = ForwardClient.new("127.0.0.1", @forward_port, timeout: 60)
    now = Time.now.to_i
    client.post("test.seq", [[now, { "seq" => 0 }], [now, "not a map"], [now, { "seq" => 2 }]])
    client.close
    written = -> { Dir.glob("#{errors}*").select { |f| File.file?(f) }.map { |f| File.read(f) }.join }
    TestFluentdEndToEnd.poll(60, "the refused entry in the @ERROR file") { written.call.include?("not a map") }
    TestFluentdEndToEnd.poll(60, "both good events at the agent") { seqs(sim).sort == [0, 2] }
    exit_seconds = fluentd.stop
    figures("refused record", at_agent: seqs(sim).size, error_lines: written.call.lines.size, exit_seconds: exit_seconds)
    assert_equal 1, written.call.lines.size, written.call
    assert_match(/"entry":\[#{now},"not a map"\]/, written.call)
    refute_match(/failed to flush|rolled back/, fluentd.log)
    assert_match(/send an error event to @ERROR/, fluentd.log)
    assert fluentd.status.success?
  end

  # A file-buffer chunk cut short (a crash in mid-write): after a restart its whole entries reach
  # the agent, the cut one is logged, and the chunk commits.
  def test_a_chunk_file_cut_short_delivers_its_whole_events_after_a_restart
    _, buffer = leave_chunks_in_a_file_buffer(500)
    plugin = FILE_BUFFER_PLUGIN
    chunk = Dir.glob(File.join(@dir, "buffer", "*.log")).max_by { |f| File.size(f) }
    refute_nil chunk, "the rolled-back chunks stay in the file buffer"
    File.truncate(chunk, File.size(chunk) - 10)

    sim = start_sim
    second = start_fluentd("second", buffer: buffer, plugin: plugin)
    TestFluentdEndToEnd.poll(60, "the buffer emptied") { Dir.glob(File.join(@dir, "buffer", "*.log")).empty? }
    second.stop
    lost = (0...@events).to_a - seqs(sim)
    figures("chunk file cut short", generated: @events, lost: lost.size)
    assert_equal 1, lost.size, "only the entry cut short is missing"
    assert_match(/refused entries of a chunk cannot be read back/, second.log)
    assert second.status.success?
  end

  # With no agent nothing is in flight: the stop waits for the send under way (its send_timeout,
  # 5 s by default), not for flush_timeout.
  def test_agent_absent_fluentd_stays_responsive_and_stops_in_time
    monitor_port = ForwardClient.free_port
    flush_timeout = 30
    fluentd = start_fluentd("absent", monitor_port: monitor_port, plugin: "flush_timeout #{flush_timeout}")
    post(500)
    # The flush threads now wait in send_events for the agent.
    sleep 1
    latencies = []
    output = nil
    5.times do
      started = monotonic
      output = plugin_output(monitor_port)
      latencies << monotonic - started
      sleep 0.3
    end
    exit_seconds = fluentd.stop
    figures("agent absent", monitor_max_latency: latencies.max, exit_seconds: exit_seconds,
                            flush_timeout: flush_timeout, agent_send_failures: output["agent_send_failures"])
    assert_operator latencies.max, :<, 5, "in_monitor_agent answers while sends wait for the agent"
    assert_equal false, output["agent_connected"]
    assert_equal 0, output["agent_sent"]
    assert_equal 0, output["chunks_committed"]
    assert_operator exit_seconds, :<, flush_timeout - 10
    assert_equal "unreachable", output["agent_state"], "a connect of the plugin's own found no agent"
    assert fluentd.status.success?, fluentd.log
  end

  def test_verify_connection_at_startup_fails_the_start_without_an_agent_and_starts_with_one
    plugin = "verify_connection_at_startup true\nconnect_retry_timeout 2"
    refused = start_fluentd("verify-none", plugin: plugin, running: false)
    TestFluentdEndToEnd.poll(60, "Fluentd to give up its start") { refused.exited? && !refused.group_alive? }
    message = "verify_connection_at_startup: no agent accepted a connection at #{@path} within " \
              "connect_retry_timeout (2s): connect(): No such file or directory (ENOENT)"
    assert_includes refused.log, message
    refute refused.status.success?, refused.log
    refute_includes refused.log, "fluentd worker is now running"

    sim = start_sim
    started = start_fluentd("verify-agent", plugin: plugin)
    post(250)
    wait_all_received([sim], 60)
    exit_seconds = started.stop
    figures("verify_connection_at_startup", refused_exit_status: refused.status.exitstatus,
                                            started_exit_seconds: exit_seconds)
    assert started.status.success?, started.log
  end

  def test_two_workers_reloaded_three_times_leave_no_thread_or_connection_behind
    if FluentdTestHelper::PARALLEL_RELOAD
      skip "Fluentd #{Fluent::VERSION} replaces its processes on SIGUSR2: the parallel reload test covers it"
    end
    sim = start_sim
    # in_sample runs in each worker, so that both send in every round whichever takes the posts.
    sample = "<source>\n@type sample\ntag test.sample\nrate 5\n</source>"
    fluentd = start_fluentd("reload", workers: 2, plugin: "flush_timeout 5", sources: sample)
    workers = fluentd.workers
    assert_equal 2, workers.size
    rounds = []
    4.times do |round|
      if round.positive?
        Process.kill("USR2", fluentd.pid)
        2.times { |id| fluentd.wait_for("restart fluentd worker worker=#{id}", round, 60, "reload #{round}") }
      end
      post(1000, batch: 100, spread: true)
      wait_all_received([sim], 60)
      settled = true
      if round.zero?
        TestFluentdEndToEnd.poll(30, "both workers connected to the agent") { agent_connections == 2 }
      else
        # The new plugins connect as in_sample feeds them, the old ones must be gone; threads of
        # the reload itself may still be ending meanwhile.
        baseline = rounds.first[:threads].map(&:size)
        settled = begin
          TestFluentdEndToEnd.poll(30, "threads and connections back to the baseline") do
            workers.map { |w| fluentd.threads(w).size } == baseline && agent_connections == 2
          end
          true
        rescue RuntimeError
          false
        end
      end
      rounds << { threads: workers.map { |w| fluentd.threads(w) }, connections: agent_connections, settled: settled }
    end
    assert_equal workers, fluentd.workers, "the reloads kept the worker processes"
    exit_seconds = fluentd.stop
    sim.stop
    summary = sim.summary
    received = seqs(sim)
    lost = (0...@events).to_a - received
    figures("workers 2, 3 reloads", generated: @events, lost: lost.size, duplicate_tags: summary["duplicate_tags"],
                                    senders: summary["senders"], connections_accepted: summary["connections"],
                                    threads: rounds.map { |r| r[:threads].map(&:size).join("+") }.join(","),
                                    open_connections: rounds.map { |r| r[:connections] }.join(","),
                                    exit_seconds: exit_seconds)
    assert_empty lost
    assert_equal 0, summary["duplicate_tags"]
    assert_equal 2, summary["senders"], "both workers sent"
    baseline = rounds.first
    assert_equal 2, baseline[:connections]
    rounds.drop(1).each_with_index do |round, i|
      assert round[:settled], "threads and connections after reload #{i + 1}: #{rounds.inspect}"
      assert_equal baseline[:connections], round[:connections], "connections after reload #{i + 1}"
      assert_equal baseline[:threads], round[:threads], "threads after reload #{i + 1}: #{rounds.inspect}"
    end
  end

  # A sender-aware simulator: without --quiet, its stderr names the pid of each connection.
  def start_loud_sim
    sim = AgentSimHelper::Sim.new { |s| s.instance_variable_set(:@socket_path, @path) }
    (@sims ||= []) << sim
    sim
  end

  # pid => number of connections accepted from it, from a stopped simulator's stderr.
  def connections_by_pid(sim)
    sim.stderr.scan(/connection \d+ accepted from pid (\d+)/).flatten.map(&:to_i).tally
  end

  def test_parallel_reload_under_load_loses_nothing_and_hands_the_connections_over
    skip "Fluentd #{Fluent::VERSION} reloads in place on SIGUSR2: the three-reload test covers it" unless
      FluentdTestHelper::PARALLEL_RELOAD
    posting = watching = true
    sim = start_loud_sim
    sample = "<source>\n@type sample\ntag test.sample\nrate 5\n</source>"
    fluentd = start_fluentd("parallel-reload", workers: 2, plugin: "flush_timeout 5", sources: sample)
    old_workers = fluentd.workers
    assert_equal 2, old_workers.size
    post(1000, batch: 100, spread: true)
    wait_all_received([sim], 60)
    TestFluentdEndToEnd.poll(30, "both workers connected to the agent") { agent_connections == 2 }
    connections_before = agent_connections

    # In-flight posts, and a watch on the processes and the agent's connections, throughout.
    poster = Thread.new { post(100, batch: 100, spread: true, pause: 0.05) while posting }
    seen = { new_first: nil, old_last: nil, max_connections: connections_before, new_workers: [] }
    watcher = Thread.new do
      while watching
        now = monotonic
        workers = fluentd.workers
        fresh = workers - old_workers
        seen[:new_first] ||= now unless fresh.empty?
        seen[:new_workers] |= fresh
        seen[:old_last] = now unless (workers & old_workers).empty?
        seen[:max_connections] = [seen[:max_connections], agent_connections].max
        sleep 0.1
      end
    end
    reload_at = monotonic
    Process.kill("USR2", fluentd.pid)
    fluentd.wait_for("now new processes start to work fully", 1, 120, "the new processes to take over")
    taken_over_at = monotonic
    sleep 2
    posting = false
    poster.value
    wait_all_received([sim], 90)
    TestFluentdEndToEnd.poll(60, "the old workers gone and one connection per new worker") do
      (fluentd.workers & old_workers).empty? && fluentd.workers.size == 2 && agent_connections == 2
    end
    watching = false
    watcher.join
    connections_after = agent_connections
    new_workers = fluentd.workers
    # The old workers' plugins shut down (their loggers closed) before the reload completed.
    old_shutdowns = fluentd.count("shutting down output plugin type=:devavaduderi")
    exit_seconds = fluentd.stop
    sim.stop
    received = seqs(sim)
    lost = (0...@events).to_a - received
    by_pid = connections_by_pid(sim)
    figures("workers 2, parallel reload under load", generated: @events, lost: lost.size,
                                                     duplicates: received.size - received.uniq.size,
                                                     duplicate_tags: sim.summary["duplicate_tags"],
                                                     connections_before: connections_before,
                                                     connections_max: seen[:max_connections],
                                                     connections_after: connections_after,
                                                     connections_accepted: sim.summary["connections"],
                                                     senders: sim.summary["senders"],
                                                     overlap_seconds: seen[:old_last] - seen[:new_first],
                                                     old_gone_after: seen[:old_last] - reload_at,
                                                     takeover_after: taken_over_at - reload_at,
                                                     exit_seconds: exit_seconds)
    assert_empty lost
    assert_equal (0...@events).to_a, received.uniq.sort
    assert_equal 2, new_workers.size
    assert_empty new_workers & old_workers, "the reload replaced the worker processes"
    assert_equal new_workers, seen[:new_workers].sort, "no other worker came and went"
    assert_operator seen[:old_last], :>, seen[:new_first], "old and new workers ran side by side"
    assert_equal 2, connections_after
    # One connection per worker process, old and new: none reconnected, none came from elsewhere.
    assert_equal (old_workers + new_workers).to_h { |pid| [pid, 1] }, by_pid.slice(*old_workers, *new_workers),
                 sim.stderr
    assert_equal 4, sim.summary["senders"]
    assert_equal 2, old_shutdowns, fluentd.log
  ensure
    posting = watching = false
    # A thread that failed has failed the test already.
    [poster, watcher].compact.each do |thread|
      thread.join(70)
    rescue StandardError
      nil
    end
  end

  # An agent that accepts connections and never reads from them.
  class HungAgent
    def initialize(path)
      @path = path
      @server = UNIXServer.new(path)
      @clients = Queue.new
      @thread = Thread.new do
        loop { @clients << @server.accept }
      rescue IOError, SystemCallError
        nil
      end
    end

    def stop
      @server.close
      @thread.join
      @clients.pop.close until @clients.empty?
      File.unlink(@path) if File.exist?(@path)
    end
  end

  # name => [the agent at the start, the plugin's line that names the fault, a library line the
  # fault brings (per record or per send) that reaches the plugin's log]; the socket path is
  # @dir/agent/agent.sock, and @dir/agent a directory except where the row makes it a file.
  AGENT_FAULTS = {
    "status 9" => [:refusing, /agent refuses records: agent answered status 9 \(\d+ records refused/,
                   /\[error\]: #0 \[qarv\] unexpected qarv ack status: Unknown-ACK-CODE, tag '\d+'/],
    "absent" => [:absent, /agent unreachable: connect\(\): No such file or directory \(ENOENT\)/,
                 /\[warn\]: #0 \[qarv\] send failed: connect\(\): No such file or directory \(ENOENT\)/],
    "path under a regular file" => [:enotdir, /agent unreachable: connect\(\): Not a directory \(ENOTDIR\)/,
                                    /\[warn\]: #0 \[qarv\] send failed: connect\(\): Not a directory \(ENOTDIR\)/],
    "accepts and never reads" => [:hung, /agent not reading: a send has waited \d+\.\ds on the connection/,
                                  /\[warn\]: #0 \[qarv\] send failed: send timeout passed/],
  }.freeze
  # Every line the plugin's watch writes.
  STATE_LINE = /\[qarv\] (agent (unreachable|not reading|refuses records|acknowledges nothing|too slow|back)|sends to the agent fail)/

  AGENT_FAULTS.each do |name, (fault, line, library_line)|
    define_method("test_fluentds_log_names_the_agent_fault_once_and_its_return: #{name}") do
      check_agent_fault(name, fault, line, library_line)
    end
  end

  def check_agent_fault(name, fault, line, library_line)
    agent_dir = File.join(@dir, "agent")
    @path = File.join(agent_dir, "agent.sock")
    fault == :enotdir ? File.write(agent_dir, "a regular file") : FileUtils.mkdir_p(agent_dir)
    faulty = case fault
             when :refusing then start_sim("--status", "9")
             when :hung then HungAgent.new(@path)
             end
    fluentd = start_fluentd("fault", plugin: "ack_timeout 20\nresend_interval 1\nreconnect_max_wait 0.5")
    started = monotonic
    # Records big enough that a few chunks fill the socket of an agent that never reads.
    post(2000, padding: fault == :hung ? 500 : 0)
    fluentd.wait_for(line, 1, 30, "the line naming the fault")
    named_after = monotonic - started
    # The fault lasts while Fluentd retries its chunks and the agent refuses their records.
    sleep 8
    during = fluentd.log
    faulty.is_a?(HungAgent) ? faulty.stop : faulty&.cleanup
    if fault == :enotdir
      File.unlink(agent_dir)
      FileUtils.mkdir_p(agent_dir)
    end
    sim = start_sim
    fixed = monotonic
    fluentd.wait_for(/\[qarv\] agent back after/, 1, 60, "the line saying the agent is back")
    back_after = monotonic - fixed
    wait_all_received([sim], 90)
    exit_seconds = fluentd.stop
    lines = fluentd.log.lines.grep(STATE_LINE).map { |l| l.sub(/\A\S+ \S+ \S+ /, "").chomp }
    figures("agent fault #{name}", named_after: named_after, back_after: back_after, exit_seconds: exit_seconds,
                                   lines_naming_it: during.scan(line).size,
                                   library_lines: during.scan(library_line).size,
                                   fluentd_retry_lines: during.scan("failed to flush the buffer").size)
    lines.each { |l| puts "  #{l}" }
    puts "  #{during.lines.grep(library_line).first&.sub(/\A\S+ \S+ \S+ /, '')&.chomp}"
    assert_equal 1, during.scan(line).size, during
    # The library's line, in the plugin's log under its id, once: the rest alike are counted.
    assert_equal 1, during.scan(library_line).size, during
    assert_equal 1, fluentd.count(/\[qarv\] agent back after/), fluentd.log
    # The plugin's lines are one per change: a handful, while thousands of records were refused
    # or retried.
    assert_operator lines.size, :<=, 4, lines.join("\n")
    assert fluentd.status.success?, fluentd.log
  end
end
