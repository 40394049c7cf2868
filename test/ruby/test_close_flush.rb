require_relative "helper"
require "json"

# SocketLogger#close and #flush: waiting for acknowledgements without the interpreter lock,
# giving up what never comes, waking the threads that wait in the logger, and what is left after
# close (also in a forked child and for the garbage collector). Measured figures are printed as
# FIGURES lines.
class TestCloseFlush < Minitest::Test
  include OutqarvTestHelper
  include OpenedLoggers

  SCHEMA = '1,[["a","b"]],["c"]'
  Logger = Devavaduderi::SocketLogger
  # More than the socket buffers hold: a send to an agent that barely reads stays in poll.
  BIG = "1,[[\"m\",\"string\"]],[\"#{'x' * (16 << 20)}\"]".freeze

  def payload(index)
    "1,[[\"n\",\"int\"]],[#{index}]"
  end

  def send_records(logger, count, source = "src")
    count.times { |i| assert_equal true, logger.send_djson(source, payload(i), timeout: 10) }
  end

  def test_close_waits_for_late_acknowledgements_and_gives_nothing_up
    sim = start_sim("--delay-ms", "400")
    logger = open_logger(sim.socket_path, ack_timeout: 10)
    send_records(logger, 200)
    assert_operator logger.stats[:pending], :>, 0, "the agent acknowledges late"
    started = monotonic
    given_up = logger.close
    seconds = monotonic - started
    assert_equal 0, given_up
    assert_operator seconds, :<, 5
    assert_equal [200, 200, 0, 0, 0], logger.stats.values_at(:sent, :acked, :dropped, :pending, :pending_bytes)
    sim.stop
    assert_equal (0...200).map { |i| payload(i) }.sort, sim.records.map { |r| r[2] }.uniq.sort
    figures("close with acks 400 ms late", close_ms: (seconds * 1000).round(1))
  end

  def test_close_gives_up_what_is_never_acknowledged_within_its_timeout
    sim = start_sim("--ack", "none")
    # [keywords of open, timeout of close or nil, how long close may wait]
    rows = [
      [{ ack_timeout: 30 }, 0.5, 0.5],
      [{ ack_timeout: 1 }, nil, 1.0]
    ]
    rows.each do |keywords, timeout, wait|
      logger = open_logger(sim.socket_path, **keywords)
      send_records(logger, 50)
      started = monotonic
      given_up = timeout ? logger.close(timeout: timeout) : logger.close
      seconds = monotonic - started
      assert_equal 50, given_up, "#{keywords} close(#{timeout.inspect})"
      assert_operator seconds, :>=, wait - 0.05, "close gave up before its timeout"
      assert_operator seconds, :<, wait + 2, "close outlived its timeout"
      assert_equal [50, 0, 50, 0, 0], logger.stats.values_at(:sent, :acked, :dropped, :pending, :pending_bytes)
      figures("close(timeout: #{timeout.inspect}) never acknowledged", close_ms: (seconds * 1000).round(1))
    end
  end

  def test_a_closed_logger_refuses_sends_and_keeps_its_figures
    sim = start_sim
    logger = open_logger(sim.socket_path)
    send_records(logger, 3)
    assert_equal 0, logger.close
    assert logger.closed?
    final = logger.stats
    assert_equal [3, 3, false], final.values_at(:sent, :acked, :connected)
    started = monotonic
    again = logger.close
    seconds = monotonic - started
    assert_equal 0, again
    assert_operator seconds, :<, 0.1
    assert_raises_with(IOError, "closed logger") { logger.send_djson("src", SCHEMA) }
    assert_raises_with(IOError, "closed logger") { logger.send_djson("src", SCHEMA, timeout: 1) }
    assert_equal true, logger.flush(timeout: 0.1), "nothing is pending after close"
    assert_equal false, logger.SendDjson("src", SCHEMA)
    assert_equal [3, 3, 0, 0], [logger.GetTotalSend, logger.GetNumTagsRead, logger.GetNumItemsInCache,
                                logger.GetTotalDropped]
    assert_equal final, logger.stats, "stats changed after close"
    sim.stop
    assert_equal 3, sim.records.size
  end

  def test_a_second_close_from_another_thread_returns_at_once
    sim = start_sim("--ack", "none")
    logger = open_logger(sim.socket_path)
    send_records(logger, 5)
    first = Thread.new { logger.close(timeout: 2) }
    wait_until(5, "the first close") { logger.closed? }
    started = monotonic
    second = logger.close
    seconds = monotonic - started
    figures("second close while the first waits", second_close_ms: (seconds * 1000).round(1))
    assert_equal 0, second
    assert_operator seconds, :<, 0.5, "the second close waited for the first"
    assert_equal 5, first.value
  end

  # Four threads wait in the logger when close stops it: one in poll with a record half written
  # to an agent that barely reads, one for the send lock behind it, one for room under the
  # pending bytes bound, one in flush. Each returns false once close has given up waiting.
  def test_close_wakes_every_thread_waiting_in_a_send_or_a_flush
    sim = start_sim("--read-rate", "65536")
    logger = open_logger(sim.socket_path, max_pending_bytes: BIG.bytesize + 150)
    returned = {}
    lock = Mutex.new
    waiter = lambda do |name, &call|
      Thread.new do
        result = call.call
        lock.synchronize { returned[name] = [result, monotonic] }
      end
    end
    threads = [waiter.call(:send_in_poll) { logger.send_djson("big", BIG) }]
    wait_until(10, "the big record in flight") { logger.stats[:in_flight] == 1 }
    threads << waiter.call(:send_behind_the_lock) { logger.send_djson("small", SCHEMA) }
    wait_until(10, "the small record cached") { logger.stats[:in_flight] == 2 }
    threads << waiter.call(:send_waiting_for_room) { logger.send_djson("room", "1,[],[\"#{'r' * 300}\"]") }
    threads << waiter.call(:flush) { logger.flush }
    sleep 0.3
    assert_empty returned, "nothing returns before close"
    timeout = 0.2
    started = monotonic
    given_up = logger.close(timeout: timeout)
    close_seconds = monotonic - started
    threads.each { |t| assert t.join(5), "a thread still waits 5 s after close" }
    # Close stops the connection once its own wait ends.
    stopped_at = started + timeout
    latencies = returned.transform_values { |(_, at)| ((at - stopped_at) * 1000).round(1) }
    stats = logger.stats
    sim.stop
    sources = sim.records.map { |r| r[1] }
    figures("threads woken by close", close_ms: (close_seconds * 1000).round(1),
                                      ms_after_close_stopped: latencies, given_up: given_up,
                                      results: returned.transform_values(&:first))
    # Every check at once: one fault must not hide another.
    problems = latencies.select { |_, ms| ms >= 1000 }.map { |name, ms| "#{name} returned #{ms} ms late" }
    problems += returned.reject { |_, (result, _)| result == false }.map { |name, (result, _)| "#{name} returned #{result}" }
    unless given_up == stats[:dropped]
      problems << "close gave up #{given_up} records, stats count #{stats[:dropped]} dropped"
    end
    unless stats[:sent] == stats[:acked] + stats[:dropped] + stats[:pending]
      problems << "sent != acked + dropped + pending"
    end
    assert_empty problems, "records at the agent: #{sources.tally}; stats #{stats}"
  end

  # GC.stress here whatever OUTQARV_GC_STRESS says: close builds its result and raises on the
  # boundary, where a lifetime bug shows.
  def test_close_under_gc_stress
    acking = start_sim
    silent = start_sim("--ack", "none")
    GC.stress = true
    begin
      delivered = open_logger(acking.socket_path, ack_timeout: 10)
      10.times { |i| delivered.send_djson("src", payload(i)) }
      delivered_result = delivered.close
      given = open_logger(silent.socket_path, ack_timeout: 10)
      5.times { |i| given.send_djson("src", payload(i)) }
      given_result = given.close(timeout: 0.2)
      closed = [delivered.closed?, given.closed?]
      stats = [delivered.stats, given.stats]
    ensure
      GC.stress = false
    end
    assert_equal [0, 5], [delivered_result, given_result]
    assert_equal [true, true], closed
    assert_equal [10, 10, 0], stats[0].values_at(:sent, :acked, :dropped)
    assert_equal [5, 0, 5], stats[1].values_at(:sent, :acked, :dropped)
    acking.stop
    assert_equal 10, acking.records.size
  end

  # A closed logger has stopped already: the garbage collector frees it without starting a thread
  # of its own for it, and its descriptors are gone. A fresh interpreter, so that no logger of
  # another test moves the figures.
  def test_closed_loggers_are_freed_by_the_garbage_collector
    sim = start_sim
    out = run_ruby(<<~RUBY, sim.socket_path)
      require "Devavaduderi"
      require "json"
      def tasks = Dir.children("/proc/self/task").size
      def fds = Dir.children("/proc/self/fd").map(&:to_i).sort
      Devavaduderi::SocketLogger.open(ARGV[0]) { |l| l.send_djson("warm", "1") }
      GC.start
      baseline = [tasks, fds]
      freed = 0
      results = []
      # Made here, so that its binding holds no logger.
      count_free = proc { freed += 1 }
      make = lambda do |i|
        logger = Devavaduderi::SocketLogger.open(ARGV[0])
        ObjectSpace.define_finalizer(logger, count_free)
        logger.send_djson("src", "1,[],[\#{i}]")
        results << logger.close
        nil
      end
      20.times { |i| make.(i) }
      5.times { GC.start(full_mark: true, immediate_sweep: true) }
      puts JSON.generate(baseline: baseline, after: [tasks, fds], freed: freed, results: results)
    RUBY
    result = JSON.parse(out.lines.last, symbolize_names: true)
    assert_equal [0] * 20, result[:results]
    # Conservative stack scanning may keep one or two alive.
    assert_operator result[:freed], :>=, 15, "closed loggers freed"
    assert_equal result[:baseline], result[:after], "[threads, descriptors] after the loggers were freed"
    sim.stop
    assert_equal 21, sim.records.size
  end

  # The child closes while the parent goes on sending on the connection it kept: one child that
  # never sent (nothing of its own to close) and one that sent a record of its own first.
  def test_close_in_a_forked_child_leaves_the_parent_delivering
    sim = start_sim
    out = run_ruby(<<~'RUBY', sim.socket_path)
      require "Devavaduderi"
      require "json"
      def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      logger = Devavaduderi::SocketLogger.open(ARGV[0], ack_timeout: 30, resend_interval: 5)
      total = 3000
      accepted = 0
      sender = Thread.new do
        total.times do |i|
          accepted += 1 if logger.send_djson("parent", "1,[],[#{i}]", timeout: 10)
          sleep 0.001 if (i % 50).zero?
        end
      end
      sleep 0.005 until accepted >= 300
      children = %w[idle sending].map do |kind|
        reader, writer = IO.pipe
        pid = fork do
          reader.close
          ok = kind == "sending" ? logger.send_djson("child", "1,[],[\"c\"]", timeout: 10) : nil
          started = now
          given_up = logger.close
          writer.puts JSON.generate(kind: kind, ok: ok, given_up: given_up, seconds: now - started,
                                    closed: logger.closed?, second: logger.close, stats: logger.stats)
          writer.close
        end
        writer.close
        deadline = now + 30
        status = nil
        until (status = Process.wait2(pid, Process::WNOHANG)&.last)
          if now > deadline
            Process.kill("KILL", pid)
            abort "child #{kind} hung"
          end
          sleep 0.01
        end
        JSON.parse(reader.read).merge("status" => status.exitstatus, "parent_accepted_meanwhile" => accepted)
      end
      sender.join
      flushed = logger.flush(timeout: 20)
      puts JSON.generate(children: children, accepted: accepted, flushed: flushed,
                         closed: logger.closed?, stats: logger.stats)
    RUBY
    result = JSON.parse(out.lines.last, symbolize_names: true)
    idle, sending = result[:children]
    [idle, sending].each do |child|
      assert_equal 0, child[:status], child[:kind]
      assert_equal [0, true, 0], child.values_at(:given_up, :closed, :second), child[:kind]
    end
    assert_equal [0, 0, 0], idle[:stats].values_at(:sent, :pending, :connects), "the idle child's own figures"
    assert_equal true, sending[:ok]
    assert_equal [1, 1, 0, 1], sending[:stats].values_at(:sent, :acked, :dropped, :connects)
    assert_equal 3000, result[:accepted]
    assert_equal true, result[:flushed]
    assert_equal false, result[:closed], "the parent's logger stays open"
    assert_equal [3000, 3000, 0, 0, 1], result[:stats].values_at(:sent, :acked, :dropped, :pending, :connects)
    sim.stop
    by_source = sim.records.group_by { |r| r[1] }
    assert_equal 3000, by_source["parent"].map { |r| r[2] }.uniq.size
    assert_equal ['1,[],["c"]'], by_source["child"].map { |r| r[2] }
    figures("close in forked children", idle_ms: (idle[:seconds] * 1000).round(1),
                                        sending_ms: (sending[:seconds] * 1000).round(1),
                                        parent_accepted_at_forks: result[:children].map { |c| c[:parent_accepted_meanwhile] })
  end

  def test_flush_is_true_once_nothing_is_pending_and_false_when_its_timeout_passes_first
    # [agent options, open keywords, timeout, result, least and most seconds]
    rows = [
      [[], {}, 10, true, 0, 5],
      [%w[--delay-ms 300], {}, 10, true, 0.2, 5],
      [%w[--ack none], {}, 0.5, false, 0.5, 2.5],
      [%w[--ack none], { ack_timeout: 0 }, 0.5, true, 0, 0.1]
    ]
    rows.each do |agent, keywords, timeout, expected, least, most|
      sim = start_sim(*agent)
      logger = open_logger(sim.socket_path, **keywords)
      send_records(logger, 100)
      started = monotonic
      flushed = logger.flush(timeout: timeout)
      seconds = monotonic - started
      assert_equal expected, flushed, "#{agent} #{keywords}"
      assert_operator seconds, :>=, least, "#{agent} #{keywords}: flush returned early"
      assert_operator seconds, :<, most, "#{agent} #{keywords}: flush returned late"
      assert_equal 0, logger.stats[:pending] if expected
      figures("flush #{agent.join(' ')} #{keywords}", result: flushed, ms: (seconds * 1000).round(1))
    end
  end

  def test_bad_timeouts_of_flush_and_close_raise_argument_error
    logger = open_logger(start_sim.socket_path)
    [0, -1, 0.0, Float::NAN, "1", :one, 1r].each do |value|
      %i[flush close].each do |method|
        assert_raises_with(ArgumentError, "timeout must be a positive Integer or Float (seconds), got #{value.inspect}") do
          logger.public_send(method, timeout: value)
        end
      end
    end
    assert_raises_with(ArgumentError, "unknown keyword: :wait") { logger.flush(wait: 1) }
    assert_raises_with(ArgumentError, "wrong number of arguments (given 1, expected 0)") { logger.close(1) }
    refute logger.closed?, "a refused close leaves the logger open"
  end

  def test_thread_raise_reaches_a_waiting_flush_and_the_logger_stays_usable
    sim = start_sim("--ack", "none")
    logger = open_logger(sim.socket_path)
    send_records(logger, 5)
    error = nil
    flusher = Thread.new do
      logger.flush
    rescue RuntimeError => e
      error = e
    end
    sleep 0.3
    raised_at = monotonic
    flusher.raise(RuntimeError, "stop flushing")
    assert flusher.join(5), "flush still waits 5 s after Thread#raise"
    latency = monotonic - raised_at
    figures("Thread#raise to a waiting flush", latency_ms: (latency * 1000).round(1))
    assert_equal "stop flushing", error&.message
    assert_operator latency, :<, 1.0
    assert_equal 5, logger.stats[:pending]
    assert_equal false, logger.flush(timeout: 0.1)
    assert_equal 5, logger.close(timeout: 0.1)
  end

  # Close waits for the acknowledgements that are still on their way; a flush waiting meanwhile
  # sees them arrive too.
  def test_a_flush_waiting_while_close_delivers_the_rest_returns_true
    sim = start_sim("--delay-ms", "400")
    logger = open_logger(sim.socket_path, ack_timeout: 10)
    send_records(logger, 50)
    flusher = Thread.new { [logger.flush(timeout: 10), monotonic] }
    sleep 0.05
    started = monotonic
    given_up = logger.close
    flushed, flushed_at = flusher.value
    figures("flush while close waits for late acks", close_ms: ((monotonic - started) * 1000).round(1),
                                                     flush_returned_ms: ((flushed_at - started) * 1000).round(1),
                                                     flush: flushed)
    assert_equal 0, given_up
    assert_equal [50, 0], logger.stats.values_at(:acked, :pending)
    assert_equal true, flushed, "every record was acknowledged, yet flush said false"
  end
end
