require_relative 'fault_helper'

# Fault injection through the Ruby extension against the agent simulator in separate processes.
# Each test states what it injects, checks the delivery promise (a record SendDjson accepted
# reaches some agent instance unless it stays unacknowledged past the ack timeout) and that the
# host process is not harmed, and writes its figures.
class TestFaults < Minitest::Test
  include FaultHelper
  include OwnAgentSocket

  def new_logger(ack_ms, resend_ms, retry_ms)
    Devavaduderi::SocketLogger.new(@path, ack_ms, resend_ms, retry_ms)
  end

  # SIGKILL and restart of the agent while one host thread streams records. The simulator writes
  # each record to its file before acknowledging it, so the kill needs no delay to keep the files
  # a true account of what was acknowledged.
  def test_agent_killed_and_restarted_while_records_stream
    restarts = FaultHelper.scale(4, 15)
    per_phase = FaultHelper.scale(500, 4000)
    started = monotonic
    start_sim
    logger = new_logger(600_000, 200, 500)
    accepted = []
    refused = 0
    id = 0
    send = lambda do
      id += 1
      logger.SendDjson('src', FaultHelper.payload(id)) ? accepted << id : refused += 1
    end
    (restarts + 1).times do |phase|
      per_phase.times { send.call }
      break if phase == restarts

      @sims.last.kill9
      2.times { send.call } # the agent is down: these wait out the connect retry and fail
      start_sim
    end
    wait_until(60, 'the pending records to drain') { logger.GetNumItemsInCache.zero? }
    @sims.last.stop
    got = deliveries(@sims)

    missing = accepted.reject { |i| got.key?(i) }
    assert_empty missing.first(20), "#{missing.size} accepted records never reached an agent"
    multi = got.select { |_, tags| tags.uniq.size != 1 }
    assert_empty multi.first(5), 'a record arrived under two tags'
    assert_equal 0, logger.GetNumItemsInCache
    assert_send_counters(logger, accepted.size)
    assert_equal({ sent: accepted.size, send_failures: refused, acked: accepted.size, dropped: 0, pending_bytes: 0 },
                 logger.stats.slice(:sent, :send_failures, :acked, :dropped, :pending_bytes))
    assert_equal 0, @sims.last.summary['malformed']
    assert_operator refused, :>=, restarts, 'sends during the outages should fail'
    deliveries = got.values.sum(&:size)
    FaultHelper.figures('agent SIGKILL and restart while streaming',
                        records: id, accepted: accepted.size, refused: refused,
                        restarts: restarts, instances: @sims.size, threads: 1,
                        resends: logger.GetTotalResend, deliveries: deliveries,
                        duplicates: deliveries - got.size, lost: missing.size,
                        seconds: (monotonic - started).round(1))
  end

  # An agent that reads everything and never acknowledges: each record is resent every interval
  # and dropped after the ack timeout; resident memory and descriptors come back to their level.
  def test_never_acknowledging_agent_records_are_resent_then_dropped
    rounds = FaultHelper.scale(3, 12)
    per_round = FaultHelper.scale(2000, 5000)
    ack_ms = 1500
    resend_ms = 250
    started = monotonic
    sim = start_sim('--ack', 'none')
    fds_before = FaultHelper.open_fds
    logger = new_logger(ack_ms, resend_ms, 2000)
    filler = 'x' * 100
    id = 0
    peak_rss = 0
    base_rss = nil
    base_fds = nil
    (rounds + 1).times do |round|
      resends_before = logger.GetTotalResend
      per_round.times { assert logger.SendDjson('src', FaultHelper.payload(id += 1, filler)) }
      peak_rss = [peak_rss, FaultHelper.rss_kib].max
      assert_operator logger.GetNumItemsInCache, :>, 0
      wait_until(ack_ms / 1000.0 + 10, 'the unacknowledged records to be dropped') { logger.GetNumItemsInCache.zero? }
      resent = logger.GetTotalResend - resends_before
      # Ages pass the timeout after about ack/interval passes; the first pass may come early.
      assert_operator resent, :>=, per_round * (ack_ms / resend_ms - 2), 'resent every interval'
      assert_operator resent, :<=, per_round * (ack_ms / resend_ms + 2), 'resent once per interval'
      GC.start
      if round.zero? # warm-up: the first round settles the allocator and the connection
        base_rss = FaultHelper.rss_kib
        base_fds = FaultHelper.open_fds
      end
    end
    end_rss = FaultHelper.rss_kib
    end_fds = FaultHelper.open_fds
    assert_operator end_rss, :<=, base_rss + 32 * 1024, 'resident memory grew by more than 32 MiB'
    assert_operator end_fds, :<=, base_fds + 2
    assert_send_counters(logger, id)
    assert_equal id, logger.GetTotalDropped
    assert_equal({ sent: id, acked: 0, dropped: id, pending_bytes: 0 }, logger.stats.slice(:sent, :acked, :dropped, :pending_bytes))
    total_resends = logger.GetTotalResend
    logger = nil
    GC.start
    wait_until(10, 'the destroyed logger to release its socket') { FaultHelper.open_fds <= fds_before }
    sim.stop
    summary = sim.summary
    assert_equal 0, summary['acks']
    assert_equal 0, summary['malformed']
    assert_equal id, summary['distinct_tags']
    assert_equal total_resends, summary['duplicate_tags'], 'the agent saw every resend'
    per_tag = deliveries([sim]).values.map(&:size)
    FaultHelper.figures('agent never acknowledges',
                        records: id, rounds: rounds + 1, threads: 1, ack_timeout_ms: ack_ms,
                        resend_interval_ms: resend_ms, resends: total_resends,
                        deliveries_per_record: "#{per_tag.min}..#{per_tag.max}",
                        rss_kib: "#{base_rss} -> #{end_rss} (peak #{peak_rss})",
                        fds: "#{base_fds} -> #{end_fds}, #{FaultHelper.open_fds} after destruction (#{fds_before} before)",
                        seconds: (monotonic - started).round(1))
  end

  # Failure statuses and malformed or split ack lines: the record stays pending and is resent
  # until a success ack settles it, or it is dropped after the ack timeout.
  ACK_CASES = [
    # [name, simulator options, failed deliveries per record before success (nil: never)]
    ['status 2 three times, then success', ['--status', '2', '--fail-first', '3'], 3],
    ['status 0 with carriage return twice', ['--status', "0\r", '--fail-first', '2'], 2],
    ['status ":" (line tag::) twice', ['--status', ':', '--fail-first', '2'], 2],
    ['status 0:x once', ['--status', '0:x', '--fail-first', '1'], 1],
    ['bare tag with status 5 first', ['--ack', 'bare', '--status', '5', '--fail-first', '1'], 1],
    ['acks split across writes', ['--split-acks'], 0],
    ['always status 9', ['--status', '9'], nil]
  ].freeze

  def test_failure_statuses_and_malformed_or_split_acks_keep_records_pending
    records = FaultHelper.scale(50, 500)
    rows = ACK_CASES.map do |name, options, failures|
      started = monotonic
      sim = start_sim(*options)
      ack_ms = failures ? 30_000 : 1200
      logger = new_logger(ack_ms, 100, 2000)
      first = nil
      records.times do |i|
        assert logger.SendDjson('src', FaultHelper.payload(i + 1))
        first ||= i
      end
      wait_until(failures ? 30 : 10, "#{name}: records to settle or drop") { logger.GetNumItemsInCache.zero? }
      settled_in = monotonic - started
      sim.stop
      got = deliveries([sim])
      counts = (1..records).map { |i| got[i].size }
      if failures
        assert_operator counts.min, :>=, failures + 1, "#{name}: settled before its success ack"
        assert_operator logger.GetNumTagsRead, :>=, records * (failures + 1)
      else
        assert_operator counts.min, :>=, ack_ms / 100 - 3, "#{name}: resent until dropped"
        assert_operator settled_in, :>=, ack_ms / 1000.0, "#{name}: dropped before the ack timeout"
      end
      assert_equal 0, sim.summary['malformed']
      assert_send_counters(logger, records)
      @sims.delete(sim).cleanup
      "#{name}: deliveries/record #{counts.min}..#{counts.max}, #{settled_in.round(1)} s"
    end
    FaultHelper.figures('failure statuses, malformed and split acks',
                        cases: ACK_CASES.size, records_per_case: records, threads: 1,
                        outcome: rows.join('; '))
  end

  # An agent that reads a few KiB per second: the sender blocks on the full socket, and every
  # byte arrives whole and in order.
  def test_slow_agent_blocks_senders_without_losing_or_mixing_bytes
    rate = FaultHelper.scale(32 * 1024, 8 * 1024)
    records = FaultHelper.scale(64, 160)
    filler = 'y' * 4000
    sim = start_sim('--read-rate', rate.to_s)
    logger = new_logger(600_000, 600_000, 5000)
    started = monotonic
    slowest = 0
    records.times do |i|
      t0 = monotonic
      assert logger.SendDjson('src', FaultHelper.payload(i + 1, filler))
      slowest = [slowest, monotonic - t0].max
    end
    send_seconds = monotonic - started
    bytes = records * (FaultHelper.payload(1, filler).bytesize + 20)
    wait_until(bytes / rate + 60, 'the slow agent to acknowledge everything') { logger.GetNumItemsInCache.zero? }
    sim.stop
    summary = sim.summary
    assert_operator send_seconds, :>, 1.0, 'the sender never waited: the socket took everything'
    assert_equal 0, summary['malformed']
    assert_equal 0, summary['truncated']
    assert_equal records, summary['distinct_tags']
    rows = sim.records
    assert_equal((1..records).to_a, rows.map { |_, _, payload| FaultHelper.id_of(payload) })
    rows.each { |_, source, payload| assert_equal ['src', FaultHelper.payload(FaultHelper.id_of(payload), filler)], [source, payload] }
    FaultHelper.figures('slow agent (--read-rate)',
                        records: records, bytes: summary['bytes'], read_rate: rate, threads: 1,
                        send_seconds: send_seconds.round(1), slowest_send_seconds: slowest.round(2),
                        malformed: summary['malformed'], truncated: summary['truncated'])
  end

  # Collection by the garbage collector, and interpreter exit, while the resender is blocked
  # writing to a slow agent that never acknowledges.
  SLOW_CHILD = <<~'RUBY'.freeze
    require 'Devavaduderi'
    path, trace, mode = ARGV
    Devavaduderi.InitLogger(trace, true)
    Devavaduderi.SetLogLevel('trace')
    def fill(path)
      logger = Devavaduderi::SocketLogger.new(path, 600_000, 500, 5000)
      # 40 KB fit in the socket at once; the resends of the same records then block.
      10.times { |i| logger.SendDjson('src', %(1,[],["#{i}#{'z' * 4000}"])) or abort('send failed') }
      logger
    end
    def resend_blocked?(trace)
      text = File.read(trace)
      text.scan('Entering ResendData').size > text.scan('Leaving ResendData').size
    end
    logger = fill(path)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 20
    sleep 0.05 until resend_blocked?(trace) || Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
    abort('the resender never blocked') unless resend_blocked?(trace)
    sleep 0.3
    abort('the resender is not blocked') unless resend_blocked?(trace)
    t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    if mode == 'gc'
      logger = nil
      4.times { GC.start(full_mark: true, immediate_sweep: true) }
      # A freed logger stops on a background thread: its destructor's line comes a moment later.
      gone = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 10
      sleep 0.02 until File.read(trace).include?('Leaving ~SocketLogger') ||
                       Process.clock_gettime(Process::CLOCK_MONOTONIC) > gone
      abort('the logger was not collected') unless File.read(trace).include?('Leaving ~SocketLogger')
      puts "collected in #{Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0}"
    else
      puts "exiting"
    end
    $stdout.flush
  RUBY

  def test_collection_and_exit_while_a_resend_is_blocked_on_a_slow_agent
    rows = %w[gc exit].map do |mode|
      sim = start_sim('--read-rate', '2048', '--ack', 'none')
      trace = File.join(@dir, "trace-#{mode}.log")
      out, err, status, seconds = run_child(SLOW_CHILD, @path, trace, mode, limit: 60)
      assert status.success?, "#{mode}: child failed (#{status.inspect}): #{err}#{out}"
      if mode == 'gc'
        took = out[/collected in ([\d.]+)/, 1].to_f
        assert_operator took, :<, 1.5, 'destruction waited for the slow agent'
      end
      @sims.delete(sim).cleanup
      "#{mode}: child ran #{seconds.round(1)} s#{mode == 'gc' ? ", destruction #{(took * 1000).round} ms" : ''}"
    end
    FaultHelper.figures('GC and exit during a resend blocked on a slow agent',
                        records: 10, bytes_per_record: 4000, read_rate: 2048, threads: 1,
                        outcome: rows.join('; '))
  end

  # Eight Ruby threads send at once while the resender resends the records that the agent
  # acknowledges only every second time.
  def test_eight_ruby_threads_send_at_once
    threads = 8
    per_thread = FaultHelper.scale(300, 3000)
    sim = start_sim('--every', '2')
    logger = new_logger(600_000, 50, 5000)
    started = monotonic
    results = Array.new(threads) do |t|
      Thread.new do
        filler = (97 + t).chr * (20 + 150 * t)
        Array.new(per_thread) do |i|
          id = t * 1_000_000 + i + 1
          [id, filler, logger.SendDjson("thread#{t}", FaultHelper.payload(id, filler))]
        end
      end
    end.flat_map(&:value)
    wait_until(120, 'the pending records to drain') { logger.GetNumItemsInCache.zero? }
    sim.stop
    summary = sim.summary
    assert(results.all? { |_, _, ok| ok }, 'every send succeeds')
    assert_equal 0, summary['malformed']
    assert_equal 0, summary['truncated']
    assert_equal results.size, summary['distinct_tags']
    assert_send_counters(logger, results.size)
    sent = results.to_h { |id, filler, _| [id, filler] }
    tags = {}
    sim.records.each do |tag, source, payload|
      id = FaultHelper.id_of(payload)
      assert_equal "thread#{id / 1_000_000}", source
      assert_equal FaultHelper.payload(id, sent.fetch(id)), payload
      assert_equal tags[id] ||= tag, tag
    end
    assert_equal sent.size, tags.size
    assert_equal tags.size, tags.values.uniq.size, 'tags are unique'
    FaultHelper.figures('eight Ruby threads at once',
                        records: results.size, threads: threads, resends: logger.GetTotalResend,
                        malformed: summary['malformed'], duplicates: summary['duplicate_tags'],
                        seconds: (monotonic - started).round(1))
  end

  # Loggers collected and the interpreter exiting while the agent is down and the workers are
  # resending and waiting for a connection.
  DOWN_CHILD = <<~'RUBY'.freeze
    require 'Devavaduderi'
    path, trace, count = ARGV
    Devavaduderi.InitLogger(trace, true)
    Devavaduderi.SetLogLevel('info')
    def make(path, n)
      Array.new(n) do |i|
        logger = Devavaduderi::SocketLogger.new(path, 60_000, 100, 300)
        20.times { |k| logger.SendDjson("s#{i}", "1,[],[#{k}]") or abort('send failed') }
        logger
      end
    end
    loggers = make(path, count.to_i)
    puts 'SENT'
    $stdout.flush
    $stdin.gets # the agent is killed meanwhile
    loggers.each { |l| l.SendDjson('s', '1,[],[]') && abort('a send to a dead agent succeeded') }
    loggers.each { |l| l.GetNumItemsInCache > 0 || abort('nothing pending') }
    half = loggers.size / 2
    half.times { |i| loggers[i] = nil }
    GC.stress = true
    4.times { GC.start(full_mark: true, immediate_sweep: true) }
    GC.stress = false
    # The collector scans the machine stack conservatively, so one may survive until exit. A
    # freed logger stops on a background thread, so its destructor's line comes a moment later.
    collected = 0
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 10
    loop do
      collected = File.read(trace).scan('Leaving ~SocketLogger').size
      break if collected >= half - 1 || Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline

      sleep 0.02
    end
    abort("collected #{collected} of #{half}") if collected < half - 1
    puts "COLLECTED #{collected}"
    $stdout.flush
  RUBY

  def test_collection_and_exit_while_the_agent_is_down
    count = FaultHelper.scale(6, 16)
    rounds = FaultHelper.scale(2, 5)
    outcomes = Array.new(rounds) do |round|
      sim = start_sim('--ack', 'none')
      trace = File.join(@dir, "trace-down-#{round}.log")
      started = monotonic
      stdin, stdout, stderr, wait = Open3.popen3(RbConfig.ruby, '-I', OutqarvTestHelper.extension_dir,
                                                '-e', DOWN_CHILD, @path, trace, count.to_s)
      err_reader = Thread.new { stderr.read }
      assert IO.select([stdout], nil, nil, 30), 'the child did not send'
      assert_equal "SENT\n", stdout.gets
      sim.kill9
      stdin.puts 'go'
      stdin.close
      out_reader = Thread.new { stdout.read }
      unless wait.join(60)
        Process.kill('KILL', wait.pid)
        flunk "child hung with the agent down: #{err_reader.value}"
      end
      out = out_reader.value
      err = err_reader.value
      assert wait.value.success?, "child failed (#{wait.value.inspect}): #{err}#{out}"
      refute_match(/Segmentation|terminate called|Abort|ERROR: AddressSanitizer/, err)
      at_exit_lines = File.read(trace).scan('Leaving ~SocketLogger').size
      assert_equal count, at_exit_lines, 'every logger is destroyed by the time the child exits'
      @sims.delete(sim).cleanup
      "round #{round + 1}: #{out[/COLLECTED (\d+)/, 1]} collected by GC, #{at_exit_lines} destroyed in total, #{(monotonic - started).round(1)} s"
    end
    FaultHelper.figures('GC and exit with the agent down',
                        loggers_per_child: count, rounds: rounds, records: count * 21 * rounds,
                        threads: count * 2, outcome: outcomes.join('; '))
  end

  # An agent that writes its acks and closes at once: the reader sees the hang-up together with
  # the data and drops those acks, so the records come again on the next connection. Duplicates,
  # never losses.
  def test_agent_closing_right_after_its_acks_gives_duplicates_not_losses
    records = FaultHelper.scale(1000, 10_000)
    close_after = 50
    started = monotonic
    sim = start_sim('--close-after', close_after.to_s)
    logger = new_logger(600_000, 100, 2000)
    accepted = (1..records).select { |i| logger.SendDjson('src', FaultHelper.payload(i)) }
    wait_until(60, 'the pending records to drain') { logger.GetNumItemsInCache.zero? }
    sim.stop
    got = deliveries([sim])
    missing = accepted.reject { |i| got.key?(i) }
    assert_empty missing.first(20), "#{missing.size} accepted records never reached the agent"
    assert_send_counters(logger, accepted.size)
    summary = sim.summary
    FaultHelper.figures('agent closes right after writing its acks (--close-after)',
                        records: records, accepted: accepted.size, threads: 1,
                        connections: summary['connections'], resends: logger.GetTotalResend,
                        duplicates: summary['duplicate_tags'], lost: missing.size,
                        seconds: (monotonic - started).round(1))
  end
end
