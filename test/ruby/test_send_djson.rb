require_relative "helper"
require_relative "ruby_agent"
require_relative "../tools/agent_sim_helper"
require "json"
require "open3"
require "rbconfig"
require "timeout"

# SocketLogger#send_djson: SendDjson's record path, waiting without the interpreter lock,
# bounded by timeout:, interruptible; and loggers inherited through fork. The agent is agent_sim,
# or RubyAgent where a fork test needs the connection each record came on. Measured figures are
# printed as FIGURES lines.
class TestSendDjson < Minitest::Test
  include OutqarvTestHelper

  SCHEMA = '1,[["a","b"]],["c"]'
  # More than the socket buffers hold, so that a send to an agent that does not read waits in
  # poll with part of the frame written.
  BIG = "1,[[\"m\",\"string\"]],[\"#{'x' * (16 << 20)}\"]".freeze
  STRESS = ENV["OUTQARV_GC_STRESS"] == "1"
  # Bytes per second of an agent that reads too slowly for BIG to arrive within a test.
  SLOW_READ = 65_536

  def setup
    @dir = Dir.mktmpdir("outqarv-send-djson-")
    @agents = []
    @sims = []
    @paths = 0
  end

  def teardown
    @agents.each(&:close)
    @sims.each(&:cleanup)
    FileUtils.rm_rf(@dir)
  end

  def new_path
    File.join(@dir, "agent#{@paths += 1}.sock")
  end

  def start_agent(path, **options)
    agent = RubyAgent.new(path, **options)
    @agents << agent
    agent
  end

  def monotonic
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  def wait_until(seconds, what, &block)
    AgentSimHelper.wait_until(seconds, what, &block)
  end

  def figures(scenario, **values)
    puts "\nFIGURES #{JSON.generate({ scenario: scenario }.merge(values))}"
  end

  def extension_dir
    $LOAD_PATH.find { |p| File.exist?(File.join(p, "Devavaduderi.so")) } or raise "no extension"
  end

  # A logger with a minute of connect retry and no resends during a test, so that any earlier
  # end of a call comes from send_djson itself.
  def new_logger(path, retry_ms = 60_000)
    Devavaduderi::SocketLogger.new(path, 600_000, 600_000, retry_ms)
  end

  # [path, simulator or nil, payload]: :absent has nothing listening; :not_reading accepts and
  # barely reads, and the record is larger than what the socket buffers hold.
  def blocking_situation(situation)
    path = new_path
    sim = situation == :not_reading ? start_sim("--read-rate", SLOW_READ.to_s, path: path) : nil
    [path, sim, situation == :absent ? SCHEMA : BIG]
  end

  def test_arguments_are_checked_as_send_djson_checks_them
    logger = new_logger(new_path)
    str = "std::string const &"
    rows = [
      [[5, SCHEMA], {}, TypeError, "Expected argument 1 of type #{str}, but got Integer 5"],
      [[nil, SCHEMA], {}, ArgumentError, "invalid null reference Expected argument 1 of type #{str}"],
      [["src", :sym], {}, TypeError, "Expected argument 2 of type #{str}, but got Symbol :sym"],
      [["src", nil], {}, ArgumentError, "invalid null reference Expected argument 2 of type #{str}"],
      [["src"], {}, ArgumentError, "wrong number of arguments (given 1, expected 2)"],
      [["src", SCHEMA], { timeout: 0 }, ArgumentError, "timeout must be a positive"],
      [["src", SCHEMA], { timeout: -1.5 }, ArgumentError, "timeout must be a positive"],
      [["src", SCHEMA], { timeout: Float::NAN }, ArgumentError, "timeout must be a positive"],
      [["src", SCHEMA], { timeout: "1" }, ArgumentError, "timeout must be a positive"],
      [["src", SCHEMA], { timeout: 1r }, ArgumentError, "timeout must be a positive"],
      [["src", SCHEMA], { wait: 1 }, ArgumentError, "unknown keyword: :wait"],
      [["a\"b", SCHEMA], {}, ArgumentError, "source name refused: double quote at byte offset 1."],
      [["ab\\", SCHEMA], {}, ArgumentError, "source name refused: backslash at byte offset 2."]
    ]
    rows.each do |args, options, klass, prefix|
      assert_raises_with(klass, prefix: prefix) { logger.send_djson(*args, **options) }
    end
    # The generator defines ObjectPreviouslyDeleted when it first raises it.
    err = assert_raises(RuntimeError) { gc_stress { Devavaduderi::SocketLogger.allocate.send_djson("src", SCHEMA) } }
    assert_equal "ObjectPreviouslyDeleted", err.class.name
    assert err.message.end_with?("in SWIG method 'send_djson'"), err.message
    # Refused before anything is sent or counted; empty texts are refused as by SendDjson.
    assert_equal false, logger.send_djson("", SCHEMA)
    assert_equal false, logger.send_djson("src", "")
    assert_equal 0, logger.GetTotalSend
  end

  def test_same_wire_bytes_tags_and_counters_as_send_djson
    sim = AgentSimHelper::Sim.new("--quiet")
    @sims << sim
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 10_000, 10_000, 2000)
    gc_stress do
      assert_equal true, logger.SendDjson("src", SCHEMA)
      assert_equal true, logger.send_djson("src", SCHEMA)
      assert_equal true, logger.send_djson("src\0z", "1,[],[\"\0\"]", timeout: 5)
    end
    wait_until(10, "acks") { logger.GetNumItemsInCache.zero? }
    assert_equal 3, logger.GetTotalSend
    assert_equal 3, logger.GetNumTagsRead
    assert_equal [3, 0, 3], logger.stats.values_at(:sent, :send_failures, :acked)
    sim.stop
    records = sim.records
    assert_equal 3, records.size
    tags = records.map { |r| Integer(r[0]) }
    assert_equal [tags[0], tags[0] + 1, tags[0] + 2], tags
    assert_equal [["src", SCHEMA], ["src", SCHEMA], ["src\0z", "1,[],[\"\0\"]"]], records.map { |r| r[1, 2] }
    assert_equal 0, sim.summary["malformed"]
  end

  def test_other_threads_run_while_send_djson_waits
    %i[absent not_reading].each do |situation|
      path, _sim, payload = blocking_situation(situation)
      logger = new_logger(path, 2000)
      ticks = 0
      ticker = Thread.new do
        loop do
          sleep 0.01
          ticks += 1
        end
      end
      started = monotonic
      # Absent: the connect cycle gives up after its 2000 ms; not reading: the timeout ends it.
      result = logger.send_djson("src", payload, timeout: situation == :absent ? nil : 2)
      elapsed = monotonic - started
      ticker.kill.join
      assert_equal false, result
      assert_operator elapsed, :>=, 1.9
      # A ticker on a free interpreter ticks about every 10 ms; the machine is shared, so half.
      assert_operator ticks, :>=, (elapsed / 0.01 * 0.5).to_i,
                      "#{situation}: the ticker advanced #{ticks} times in #{elapsed.round(2)} s"
      figures("ticker while send_djson waits (#{situation})", seconds: elapsed.round(2), ticks: ticks,
                                                              free_running_ticks: (elapsed / 0.01).round)
    end
  end

  def test_timeout_returns_false_and_the_next_call_delivers_on_a_frame_boundary
    %i[absent not_reading].each do |situation|
      path, sim, payload = blocking_situation(situation)
      logger = new_logger(path)
      started = monotonic
      assert_equal false, logger.send_djson("src", payload, timeout: 1)
      elapsed = monotonic - started
      assert_operator elapsed, :>=, 1
      assert_operator elapsed, :<, 2, "#{situation}: the timeout ended the call late"
      assert_equal 0, logger.GetNumItemsInCache, "a record not fully written is not kept"
      assert_equal 0, logger.GetTotalSend
      assert_equal [0, 1, 0], logger.stats.values_at(:sent, :send_failures, :pending_bytes)

      sim ||= start_sim(path: path)
      assert_equal true, logger.send_djson("src", '1,[],["next"]', timeout: 10)
      # Behind the cut frame on its connection, the record would wait for minutes.
      wait_until(10, "the ack") { logger.GetNumItemsInCache.zero? }
      sim.stop
      assert_equal [["src", '1,[],["next"]']], sim.records.map { |r| r[1, 2] }
      assert_equal 0, sim.summary["malformed"], "every stream starts with a frame"
      if situation == :not_reading
        assert_equal 2, sim.summary["connections"], "the cut frame's connection is not used again"
      end
      figures("timeout 1 s (#{situation})", seconds: elapsed.round(3))
    end
  end

  def test_interrupts_end_a_waiting_send_djson_and_the_logger_delivers_again
    interrupts = {
      raise: ->(thread) { thread.raise(RuntimeError, "stop") },
      kill: ->(thread) { thread.kill }
    }
    %i[raise kill timeout].product(%i[absent not_reading]).each do |kind, situation|
      path, sim, payload = blocking_situation(situation)
      logger = new_logger(path)
      error = nil
      started = monotonic
      worker = Thread.new do
        if kind == :timeout
          Timeout.timeout(0.3) { logger.send_djson("src", payload) }
        else
          logger.send_djson("src", payload)
        end
      rescue StandardError => e
        error = e
      end
      sleep 0.3 unless kind == :timeout
      interrupted_at = kind == :timeout ? started + 0.3 : monotonic
      interrupts[kind]&.call(worker)
      assert worker.join(5), "#{kind}/#{situation}: send_djson still waits 5 s later"
      latency = monotonic - interrupted_at
      case kind
      when :raise then assert_equal "stop", error&.message
      when :kill then assert_nil error
      when :timeout then assert_kind_of Timeout::Error, error
      end
      # Typically a few ms (the figures line); the bound only has to tell an interrupted wait from
      # one that runs on (60 s of connect retries, or for ever against an agent that never reads)
      # on a loaded machine.
      assert_operator latency, :<, 2.5, "#{kind}/#{situation}: interrupt took #{latency.round(3)} s"
      assert_equal 0, logger.GetNumItemsInCache

      start_sim(path: path) unless sim
      assert_equal true, logger.send_djson("src", "1,[],[\"after #{kind}\"]", timeout: 10)
      wait_until(10, "delivery after #{kind}") { logger.GetNumItemsInCache.zero? }
      figures("interrupt #{kind} (#{situation})", latency_ms: (latency * 1000).round(1))
    end
  end

  # Runs code in a child interpreter that prints "sending" before it blocks; yields its pid once
  # it is blocked, and returns [status, stdout after "sending", stderr, seconds from the yield].
  def run_blocked_child(code)
    Open3.popen3(RbConfig.ruby, "-I", extension_dir, "-e", code, new_path) do |stdin, out, err, wait|
      stdin.close
      assert_equal "sending\n", out.gets
      sleep 0.3
      started = monotonic
      yield wait.pid
      unless wait.join(10)
        Process.kill("KILL", wait.pid)
        flunk "the child still waits 10 s later"
      end
      [wait.value, out.read, err.read, monotonic - started]
    end
  end

  def test_signals_end_a_child_interpreter_waiting_in_send_djson
    [%w[INT Interrupt], %w[TERM SignalException]].each do |signal, exception|
      status, out, err, seconds = run_blocked_child(<<~RUBY) { |pid| Process.kill(signal, pid) }
        require "Devavaduderi"
        at_exit { $stderr.puts "exit with \#{$!.class}" }
        logger = Devavaduderi::SocketLogger.new(ARGV[0], 600_000, 600_000, 60_000)
        $stdout.puts "sending"
        $stdout.flush
        logger.send_djson("src", '1,[],[]')
        $stdout.puts "returned"
      RUBY
      assert_equal Signal.list[signal], status.termsig, "SIG#{signal}: #{status.inspect}"
      assert_includes err, "exit with #{exception}"
      assert_empty out
      assert_operator seconds, :<, 1.0
      figures("SIG#{signal} to a child in send_djson", exit_ms: (seconds * 1000).round(1))
    end
  end

  # A signal whose trap handler raises nothing wakes the call too; it goes on waiting until its
  # timeout, and the handler has run meanwhile.
  def test_a_trap_that_raises_nothing_lets_the_call_go_on
    status, out, = run_blocked_child(<<~RUBY) { |pid| 3.times { Process.kill("USR1", pid) && sleep(0.2) } }
      require "Devavaduderi"
      traps = 0
      trap("USR1") { traps += 1 }
      logger = Devavaduderi::SocketLogger.new(ARGV[0], 600_000, 600_000, 60_000)
      $stdout.puts "sending"
      $stdout.flush
      started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      result = logger.send_djson("src", '1,[],[]', timeout: 2)
      $stdout.puts "\#{result} \#{Process.clock_gettime(Process::CLOCK_MONOTONIC) - started} \#{traps}"
    RUBY
    assert status.success?, status.inspect
    result, seconds, traps = out.split
    assert_equal "false", result
    assert_operator Float(seconds), :>=, 1.9
    assert_equal "3", traps
  end

  def test_threads_sending_at_once_keep_records_whole_and_tags_unique
    sim = AgentSimHelper::Sim.new("--quiet")
    @sims << sim
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 30_000, 30_000, 5000)
    threads = 8
    per_thread = STRESS ? 20 : 250
    failures = 0
    gc_stress do
      Array.new(threads) do |t|
        Thread.new do
          payload = "1,[],[\"#{(97 + t).chr * (100 + 700 * t)}\"]"
          per_thread.times { failures += 1 unless logger.send_djson("t#{t}", payload, timeout: 30) }
        end
      end.each(&:join)
    end
    assert_equal 0, failures
    wait_until(30, "every ack") { logger.GetNumItemsInCache.zero? }
    sim.stop
    records = sim.records
    assert_equal threads * per_thread, records.size
    assert_equal records.size, records.map(&:first).uniq.size, "tags are unique"
    records.each do |_tag, source, payload|
      t = Integer(source.delete_prefix("t"))
      assert_equal "1,[],[\"#{(97 + t).chr * (100 + 700 * t)}\"]", payload
    end
    assert_equal 0, sim.summary["malformed"]
  end

  # Runs fork_driver.rb ROW against the agent on `socket` and returns the JSON objects it printed,
  # one per line. A block gets the driver's stdin and a queue that receives each object as it
  # comes. The driver is killed after `limit` seconds.
  def run_driver(row, socket, *args, limit: 90)
    driver = File.join(__dir__, "fork_driver.rb")
    Open3.popen3(RbConfig.ruby, "-I", extension_dir, driver, row, socket, *args) do |stdin, out, err, wait|
      err_reader = Thread.new { err.read }
      arrivals = Queue.new
      events = Thread.new do
        out.each_line.map { |line| JSON.parse(line, symbolize_names: true).tap { |e| arrivals << e } }
      end
      Timeout.timeout(limit) { yield stdin, arrivals } if block_given?
      unless wait.join(limit)
        Process.kill("KILL", wait.pid)
        flunk "fork driver #{row} hung for #{limit} s: #{err_reader.value}"
      end
      assert wait.value.success?, "fork driver #{row} failed: #{err_reader.value}"
      events.value
    end
  end

  def test_forked_children_send_on_their_own_connections
    agent = start_agent(new_path)
    events = run_driver("own_connection", agent.path)
    children = events.reject { |e| e[:kind] == "parent" }
    assert_equal %w[fork daemon], children.map { |e| e[:kind] }
    records = agent.records
    parent_connections = records.select { |r| r.source == "parent" }.map(&:connection).uniq
    assert_equal 1, parent_connections.size, "the parent keeps one connection"
    children.each do |child|
      assert_equal true, child[:ok], "#{child[:kind]} child: send_djson failed"
      # Its own counters from zero (its ack may have settled the record already).
      assert_equal [1, 0], child[:counters].values_at(:sent, :resent)
      assert_equal [1, 1], child[:counters][:stats].values_at(:sent, :connects)
      assert_operator child[:counters][:pending], :<=, 1
      mine = records.select { |r| r.source == "child-#{child[:kind]}" }
      assert_equal 1, mine.size
      refute_includes parent_connections, mine[0].connection
      assert_operator mine[0].tag, :<, 2**53
      refute_includes records.reject { |r| r.source == mine[0].source }.map(&:tag), mine[0].tag
      assert_equal [mine[0].source], records.select { |r| r.connection == mine[0].connection }.map(&:source)
    end
    assert_equal 0, children.find { |c| c[:kind] == "fork" }[:status]
    parent = events.find { |e| e[:kind] == "parent" }
    assert_equal({ kind: "parent", pending: 0, sent: 2, resent: 0, tags_read: 2 },
                 parent.reject { |k, _| k == :stats })
    assert_equal [2, 2, 1], parent[:stats].values_at(:sent, :acked, :connects)
    figures("children sending after fork",
            **children.to_h { |c| [:"#{c[:kind]}_child_ms", (c[:seconds] * 1000).round(1)] })
  end

  def test_children_exit_as_fast_as_without_a_logger
    sim = start_sim("--ack", "none")
    result = run_driver("exit_times", sim.socket_path).first
    baseline = result[:baseline]
    { untouched: result[:untouched], counted: result[:counted] }.each do |kind, children|
      children.each do |child|
        assert_equal 0, child[:status], "#{kind} child did not exit cleanly"
        # Generous: what this guards against is a child that joins or waits for the parent's
        # threads (for ever, or for a connect timeout); the figures show the real times.
        assert_operator child[:seconds], :<, baseline + 2
      end
    end
    result[:counted].each do |child|
      assert_equal [0, 0, 0, 0], child.values_at(:pending, :sent, :resent, :tags_read)
      assert_equal [0, 0, false], child[:stats].values_at(:sent, :pending, :connected)
    end
    assert_equal 100, result[:parent][:pending], "the parent keeps its pending records"
    sim.stop
    assert_equal 1, sim.summary["connections"], "no child opened or closed a connection"
    figures("child exit times", baseline_ms: (baseline * 1000).round(1),
                                untouched_ms: result[:untouched].map { |c| (c[:seconds] * 1000).round(1) },
                                counters_ms: result[:counted].map { |c| (c[:seconds] * 1000).round(1) })
  end

  def test_fork_while_the_resender_is_busy_and_the_parent_drains_afterwards
    # GCC 12's AddressSanitizer runtime takes none of its allocator locks around fork. Forking
    # while the resender allocates (what this row is for) leaves the lock of the size class it
    # was refilling held in the child, whose new threads then wait for it for ever. The driver
    # keeps the other fork rows clear of that by forking only while the parent's threads block.
    if ENV["LD_PRELOAD"].to_s.include?("libasan")
      skip "GCC 12's AddressSanitizer: a fork while the resender allocates leaves an allocator lock held in the child"
    end
    agent = start_agent(new_path, ack: false)
    events = run_driver("busy_resender", agent.path, limit: 120) do |stdin, arrivals|
      arrivals.pop # the children are done
      agent.ack = true
      stdin.puts "acks on"
    end
    children = events.find { |e| e[:phase] == "children" }[:children]
    assert_equal 10, children.size
    children.each do |child|
      assert_equal 0, child[:status]
      assert_equal true, child[:ok]
      assert_equal 1, child[:pending]
    end
    drained = events.find { |e| e[:phase] == "drained" }
    assert_equal true, drained[:drained], "the parent's pending records drained"
    assert_equal true, drained[:last_ok]
    child_connections = agent.records.select { |r| r.source == "child" }.map(&:connection)
    parent_connections = agent.records.select { |r| r.source == "parent" }.map(&:connection).uniq
    assert_equal 10, child_connections.uniq.size
    assert_empty child_connections & parent_connections
    figures("fork while resending", children: children.size,
                                    child_ms_max: (children.map { |c| c[:seconds] }.max * 1000).round(1),
                                    parent_resends_before_acks: events.first[:resent])
  end

  # The fork rows below run against agent_sim, whose summary counts whatever is not a whole
  # record. Returns [[tag, source, payload], ...] in arrival order, and the summary.
  def records_and_summary(sim)
    sim.stop
    [sim.records.map { |tag, source, payload| [Integer(tag), source, payload] }, sim.summary]
  end

  def test_daemon_child_files_never_meet_the_agent_connection
    sim = start_sim
    file = File.join(@dir, "daemon.txt")
    result = run_driver("daemon_file", sim.socket_path, file).first
    assert_equal 0, result[:status]
    assert_equal true, result[:ok]
    assert_empty result[:untaken], "the child's files take every number the library had open: #{result[:library]}"
    assert result[:written].all?(true), "writes to the child's files: #{result[:written]}"
    assert_equal result[:expected], result[:content]
    records, summary = records_and_summary(sim)
    assert_equal [%w[child 1,[],["c"]], %w[parent 1,[],["after"]], %w[parent 1,[],["before"]]],
                 records.map { |_, source, payload| [source, payload] }.sort
    assert_equal [0, 0], summary.values_at("malformed", "truncated"), "foreign bytes reached the agent"
  end

  def test_child_has_none_of_the_parents_wait_descriptors
    result = run_driver("wait_descriptors", start_sim.socket_path).first
    assert_equal 0, result[:status]
    assert_operator result[:waits].size, :>=, 4, "a wait per sending thread"
    assert_empty result[:waits] & result[:open], "the parent's waits are open in the child"
  end

  def test_child_and_grandchild_tags_stay_below_two_to_the_53_and_apart
    sim = start_sim
    result = run_driver("tags", sim.socket_path).first
    assert_equal [0, true], result.values_at(:status, :ok)
    assert_equal [0, true], result[:grandchild].values_at(:status, :ok)
    records, = records_and_summary(sim)
    tags = records.group_by { |_, source, _| source }.transform_values { |rows| rows.map(&:first) }
    assert_equal({ "parent" => 2, "child" => 2, "grandchild" => 1 }, tags.transform_values(&:size))
    all = tags.values.flatten
    assert_equal all.size, all.uniq.size, "a tag is shared: #{tags}"
    all.each { |tag| assert_operator tag, :<, 2**53 }
    parent, child, grandchild = tags.values_at("parent", "child", "grandchild")
    assert_equal parent[0] + 1, parent[1], "the parent goes on where it was"
    # A first fork hands the child the top 2^40 tags, and the child hands on the top of its own.
    assert_equal [2**53 - 2**40, 2**53 - 2**40 + 1], child
    assert_operator grandchild[0], :>, child[1]
    assert_operator parent.max, :<, child.min
  end

  def test_a_process_without_tags_left_warns_once_and_keeps_sending
    sim = start_sim
    trace = File.join(@dir, "trace.log")
    result = run_driver("exhaustion", sim.socket_path, trace).first
    assert_equal [0] * 42, result[:statuses]
    assert_equal [true] * 3, result[:oks]
    records, summary = records_and_summary(sim)
    deep = records.select { |_, source, _| source == "deep" }.map(&:first)
    assert_equal [deep[0], deep[0] + 1, deep[0] + 2], deep
    assert_equal 0, summary["malformed"]
    assert_equal 1, File.read(trace).scan("Tag range of this process used up").size
  end
end
