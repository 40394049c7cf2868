require_relative "helper"

# The whole path through the extension to the agent simulator, which runs as a separate process:
# SendDjson holds the interpreter lock while it blocks, so an agent in a Ruby thread could starve.
class TestEndToEnd < Minitest::Test
  include OutqarvTestHelper

  SCHEMA = '1,[["a","b"]],["c"]'

  # The simulator accepts a frame only when its length prefix, without leading zeros, counts the
  # body exactly and the body is ["source",tag,payload]. With the record's three fields and the
  # byte total, that fixes every byte on the wire.
  def test_bytes_on_the_wire_for_a_known_record
    sim = start_sim
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 5000, 5000, 2000)
    assert logger.SendDjson("s'q]", SCHEMA)
    wait_until(5, "ack") { logger.GetNumItemsInCache.zero? }
    assert_equal 1, logger.GetNumTagsRead
    sim.stop
    assert_equal 1, sim.records.size
    tag, source, payload = sim.records.first
    assert_equal ["s'q]", SCHEMA], [source, payload]
    body = "[\"s'q]\",#{tag},#{SCHEMA}]"
    assert_equal "#{body.bytesize}\n#{body}".bytesize, sim.summary["bytes"]
    assert_equal 0, sim.summary["malformed"]
  end

  def test_first_tags_of_a_fresh_process_are_1_2_3
    sim = start_sim
    out = run_ruby(<<~RUBY, sim.socket_path)
      require "Devavaduderi"
      l = Devavaduderi::SocketLogger.new(ARGV[0], 5000, 5000, 2000)
      3.times { |i| raise "send" unless l.SendDjson("src", "1,[[\\"n\\",\\"int\\"]],[\#{i}]") }
      t = Time.now
      sleep 0.01 until l.GetNumItemsInCache.zero? || Time.now - t > 5
      puts l.GetNumTagsRead
    RUBY
    assert_equal "3", out.strip
    sim.stop
    assert_equal [%w[1 src], %w[2 src], %w[3 src]], sim.records.map { |r| r[0, 2] }
    assert_equal '1,[["n","int"]],[2]', sim.records[2][2]
  end

  def test_acks_settle_the_cache
    sim = start_sim
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 10_000, 10_000, 2000)
    200.times { |i| assert logger.SendDjson("src", "1,[],[#{i}]") }
    wait_until(10, "all acks") { logger.GetNumItemsInCache.zero? }
    assert_equal 200, logger.GetNumTagsRead
    assert_equal 200, logger.GetTotalSend
    assert_equal 0, logger.GetTotalResend
    sim.stop
    assert_equal 200, sim.summary["distinct_tags"]
    assert_equal 0, sim.summary["duplicate_tags"]
  end

  def test_failure_status_keeps_record_pending_and_resent_until_acknowledged
    sim = start_sim("--fail-first", "3", "--status", "2")
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 20_000, 150, 2000)
    started = monotonic
    assert logger.SendDjson("src", SCHEMA)
    # A resend is counted once its send returns, which may be after its ack has arrived.
    wait_until(15, "success ack after resends") do
      logger.GetNumItemsInCache.zero? && logger.GetTotalResend >= 3
    end
    elapsed = monotonic - started
    # Three failures need three resends, one per interval.
    assert_operator logger.GetTotalResend, :>=, 3
    assert_operator elapsed, :>=, 0.3
    assert_equal 1 + logger.GetTotalResend, logger.GetTotalSend
    resends = logger.GetTotalResend
    sleep 0.5
    assert_equal resends, logger.GetTotalResend, "an acknowledged record is not resent"
    sim.stop
    assert_equal 1, sim.summary["distinct_tags"]
    assert_operator sim.summary["duplicate_tags"], :>=, 3
  end

  def test_unacknowledged_record_is_dropped_after_ack_timeout
    sim = start_sim("--ack", "none")
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 600, 100, 2000)
    started = monotonic
    assert logger.SendDjson("src", SCHEMA)
    assert_equal 1, logger.GetNumItemsInCache
    wait_until(10, "the record to be dropped") { logger.GetNumItemsInCache.zero? }
    elapsed = monotonic - started
    assert_operator elapsed, :>=, 0.6
    assert_operator logger.GetTotalResend, :>=, 2
    resends = logger.GetTotalResend
    sleep 0.4
    assert_equal resends, logger.GetTotalResend, "a dropped record is not resent"
    assert_equal 0, logger.GetNumTagsRead
  end

  def test_ack_timeout_zero_keeps_no_cache_and_resends_nothing
    sim = start_sim
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 0, 0, 2000)
    50.times { |i| assert logger.SendDjson("src", "1,[],[#{i}]") }
    assert_equal 0, logger.GetNumItemsInCache
    wait_until(5, "acks read") { logger.GetNumTagsRead == 50 }
    sleep 0.3
    assert_equal 0, logger.GetTotalResend
    assert_equal 50, logger.GetTotalSend
    sim.stop
    assert_equal 50, sim.summary["messages"]
    assert_equal 0, sim.summary["duplicate_tags"]
  end

  def test_agent_closing_the_connection_and_next_send_reconnecting
    sim = start_sim("--close-after", "1")
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 10_000, 1000, 2000)
    assert logger.SendDjson("src", "1,[],[1]")
    # The agent acks and closes at once: the ack comes with the hang-up and settles the record
    # before the first resend pass (after 1 s) could have sent it again.
    wait_until(5, "the first record settled") { logger.GetNumItemsInCache.zero? }
    assert_equal 0, logger.GetTotalResend
    assert_equal 1, logger.stats[:acked]
    # The send that meets the closed connection may fail; a later one reconnects.
    ok = false
    5.times do
      ok = logger.SendDjson("src", "1,[],[2]")
      break if ok

      sleep 0.05
    end
    assert ok
    # Whatever was not acknowledged is resent on a new connection until it is.
    wait_until(10, "both records settled") { logger.GetNumItemsInCache.zero? }
    sim.stop
    assert_operator sim.summary["connections"], :>=, 2
    assert_equal ["1,[],[1]", "1,[],[2]"], sim.records.map { |r| r[2] }.uniq
  end

  def test_zero_byte_in_payload_arrives_whole_and_next_record_is_framed
    sim = start_sim
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 10_000, 10_000, 2000)
    with_zero = "1,[[\"a\",\"b\"]],[\"x\0y\"]"
    assert logger.SendDjson("src\0a", with_zero)
    assert logger.SendDjson("src", "1,[],[\"after\"]")
    wait_until(5, "acks") { logger.GetNumItemsInCache.zero? }
    sim.stop
    assert_equal 0, sim.summary["malformed"]
    assert_equal [["src\0a", with_zero], ["src", "1,[],[\"after\"]"]], sim.records.map { |r| r[1, 2] }
  end

  # SendDjson reads its receiver and its strings in place: a subclass or a singleton receiver, a
  # slice of a longer string, a frozen literal and a string with an invalid encoding must all send
  # exactly their own bytes.
  def test_receivers_and_strings_read_in_place
    sim = start_sim
    subclass = Class.new(Devavaduderi::SocketLogger)
    plain = Devavaduderi::SocketLogger.new(sim.socket_path, 10_000, 10_000, 2000)
    singleton = Devavaduderi::SocketLogger.new(sim.socket_path, 10_000, 10_000, 2000)
    def singleton.extra; end
    long = "#{"x" * 40}[1,[],[\"slice\"]]#{"y" * 40}"
    rows = [
      [subclass.new(sim.socket_path, 10_000, 10_000, 2000), "sub", SCHEMA],
      [singleton, "single", SCHEMA],
      [plain, long[40, 5], long[45, 17]],
      [plain, "frozen".freeze, SCHEMA.dup.freeze],
      [plain, "bin\xff".b, "1,[],[\"\xfe\"]".force_encoding("UTF-8")]
    ]
    rows.each { |logger, source, data| assert logger.SendDjson(source, data), source }
    loggers = rows.map(&:first).uniq
    wait_until(5, "acks") { loggers.all? { |l| l.GetNumItemsInCache.zero? } }
    sim.stop
    assert_equal rows.map { |_, source, data| [source.b, data.b] }.sort,
                 sim.records.map { |r| [r[1].b, r[2].b] }.sort
  end

  # A source with a double quote could carry another record's tag ("good\",1,"): an agent that
  # refused the victim would settle it through the forged frame, and it would never be resent.
  def test_forged_tag_in_a_source_is_refused_and_the_victim_stays_pending
    sim = start_sim("--fail-first", "1", "--status", "7")
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 60_000, 2000, 2000)
    assert logger.SendDjson("victim", "1,[],[1]")
    wait_until(5, "the failure status") { logger.GetNumTagsRead == 1 }
    tag = nil
    wait_until(5, "the victim in the records file") { tag = File.read(sim.records_path)[/\A(\d+)\t/, 1] }
    assert_equal false, logger.SendDjson("good\",#{tag},", "1,[],[2]")
    assert_equal 1, logger.GetNumItemsInCache
    # Only the victim's resend, acknowledged this time, settles it.
    wait_until(10, "the victim's success ack") { logger.GetNumItemsInCache.zero? && logger.GetTotalResend >= 1 }
    assert_equal 1, logger.GetTotalResend
    sim.stop
    assert_equal [[tag, "victim"], [tag, "victim"]], sim.records.map { |r| r[0, 2] }
    assert_equal 0, sim.summary["malformed"]
  end

  # Re-initialising a live object once orphaned its library object (threads, socket) and could
  # crash the interpreter at exit.
  def test_second_initialize_keeps_the_first_logger_and_leaks_nothing
    sim = start_sim
    out = run_ruby(<<~RUBY, sim.socket_path)
      require "Devavaduderi"
      path = ARGV[0]
      logger = Devavaduderi::SocketLogger.new(path, 10_000, 10_000, 2000)
      logger.SendDjson("src", "1,[],[0]") or abort "first send failed"
      counts = -> { [Dir.children("/proc/self/task").size, Dir.children("/proc/self/fd").size] }
      fds = -> { Dir.children("/proc/self/fd").map { |f| File.readlink("/proc/self/fd/\#{f}") rescue "?" }.sort }
      fds_first = fds.call
      before = counts.call
      refused = 0
      20.times do |i|
        begin
          logger.send(:initialize, path, 10_000, 10_000, 2000)
        rescue RuntimeError => e
          refused += 1 if e.message == "already initialized"
        end
        logger.SendDjson("src", "1,[],[\#{i + 1}]") or abort "send \#{i + 1} failed"
      end
      t = Time.now
      sleep 0.01 until logger.GetNumItemsInCache.zero? || Time.now - t > 10
      puts [refused, logger.GetNumTagsRead, *before, *counts.call].join(" ")
      puts "new descriptors: \#{fds.call - fds_first}"
    RUBY
    figures_line, new_fds = out.lines
    refused, tags_read, threads_before, fds_before, threads_after, fds_after = figures_line.split.map(&:to_i)
    assert_equal 20, refused
    assert_equal 21, tags_read, "the first library object read every ack"
    assert_equal threads_before, threads_after, "threads"
    assert_equal fds_before, fds_after, "descriptors (#{new_fds.strip})"
    sim.stop
    assert_equal 21, sim.summary["distinct_tags"]
    assert_equal 1, sim.summary["connections"]
  end

  def test_nothing_listening_gives_false_after_the_retry_timeout
    with_tmpdir do |dir|
      logger = Devavaduderi::SocketLogger.new(File.join(dir, "nobody.sock"), 1000, 1000, 1000)
      started = monotonic
      assert_equal false, logger.SendDjson("src", SCHEMA)
      elapsed = monotonic - started
      assert_operator elapsed, :>=, 0.9
      assert_operator elapsed, :<, 5
      assert_equal 0, logger.GetNumItemsInCache
      assert_equal 0, logger.GetTotalSend
    end
  end

  def test_garbage_collector_destroys_running_logger_promptly
    sim = start_sim
    with_tmpdir do |dir|
      trace = File.join(dir, "trace.log")
      out = run_ruby(<<~RUBY, sim.socket_path, trace)
        require "Devavaduderi"
        Devavaduderi.InitLogger(ARGV[1], true)
        Devavaduderi.SetLogLevel("info")
        def make(path)
          l = Devavaduderi::SocketLogger.new(path, 60_000, 30_000, 2000)
          10.times { |i| l.SendDjson("src", "1,[],[\#{i}]") }
          nil
        end
        5.times { make(ARGV[0]) }
        t = Process.clock_gettime(Process::CLOCK_MONOTONIC)
        3.times { GC.start(full_mark: true, immediate_sweep: true) }
        puts Process.clock_gettime(Process::CLOCK_MONOTONIC) - t
      RUBY
      gc_seconds = Float(out.lines.last)
      assert_operator gc_seconds, :<, 5
      log = File.read(trace)
      # Every logger has been destroyed by the time the interpreter has exited, most of them by GC.
      assert_equal 5, log.scan("Leaving ~SocketLogger").size
      assert_equal 10, log.scan("Leaving Run").size
    end
  end
end
