require_relative "helper"

# Delivery through the faults a collector meets, against the agent simulator: agents that close
# right after their acks, slow and bounded batches, an agent restart, close from a signal trap,
# paths that can never work and an agent that refuses everything.
class TestDeliveryFaults < Minitest::Test
  include OutqarvTestHelper

  TEXT = "1,[[\"m\",\"string\"]],[\"#{"x" * 220}\"]".freeze

  def open_logger(path, **options)
    logger = Devavaduderi::SocketLogger.open(path, **options)
    (@loggers ||= []) << logger
    logger
  end

  def teardown
    @loggers&.each { |l| l.close(timeout: 0.1) }
    super
  end

  # Agents that acknowledge and then close at once: each ack arrives together with the hang-up,
  # and every one of them settles its record.
  def test_acks_that_come_with_the_hang_up_settle_their_records
    [
      ["closes after every message", 1],
      ["acknowledges a batch of 50 in one write, then closes", 50],
    ].each do |name, close_after|
      sim = start_sim("--close-after", close_after.to_s)
      logger = open_logger(sim.socket_path, ack_timeout: 10, resend_interval: 0.2, send_timeout: 5)
      if close_after == 1
        20.times do |i|
          # The send that meets the connection the agent just closed fails; the next reconnects.
          assert(3.times.any? { logger.send_djson("src", "1,[],[#{i}]") }, "#{name}: record #{i} sent")
        end
        assert logger.flush(timeout: 5), "#{name}: every record settled"
        expected = 20
      else
        receipt = logger.send_batch("src", Array.new(50) { |i| "1,[],[#{i}]" })
        assert receipt.wait(timeout: 5), name
        assert receipt.delivered?, "#{name}: #{receipt.inspect}"
        expected = 50
      end
      stats = logger.stats
      assert_equal [expected, 0], [stats[:acked], stats[:dropped]], "#{name}: #{stats}"
      # A batch acknowledged in one write needs no resend. (An agent that closes after each
      # message drops what came after it on that connection, so resends are its due.)
      assert_equal 0, stats[:resent], name if close_after == 50
      logger.close
      sim.stop
      assert_equal 0, sim.summary["duplicate_tags"], name
      assert_equal expected, sim.summary["messages"], name
    end
  end

  # A batch whose write takes about twice the ack timeout, to an agent reading 50 KB/s: every
  # record is delivered and none given up while it was still being written.
  def test_a_batch_slower_than_the_ack_timeout_is_delivered
    sim = start_sim("--read-rate", "50000")
    logger = open_logger(sim.socket_path, ack_timeout: 1.5, resend_interval: 0.5)
    started = monotonic
    receipt = logger.send_batch("src", Array.new(1000, TEXT), timeout: 60)
    assert_operator monotonic - started, :>, 1.5, "the write must outlast the ack timeout"
    assert receipt.wait(timeout: 20), receipt.inspect
    assert_equal [1000, 0, 1000, 0], [receipt.size, receipt.unsent, receipt.acked, receipt.dropped]
    assert_nil receipt.error
  end

  # A bounded batch while the agent restarts after 100 messages: the runs already written are
  # resent to the new agent, which makes room for the rest.
  def test_a_bounded_batch_is_delivered_across_an_agent_restart
    Dir.mktmpdir("outqarv-test-") do |dir|
      path = File.join(dir, "agent.sock")
      first = start_sim("--exit-after", "100", path: path)
      restarted = Thread.new do
        wait_until(30, "the first agent to exit") { first.exited? }
        start_sim(path: path)
      end
      logger = open_logger(path, ack_timeout: 5, resend_interval: 0.2, max_pending_bytes: 64 << 10,
                                 send_timeout: 20)
      started = monotonic
      receipt = logger.send_batch("src", Array.new(600, TEXT))
      assert receipt.wait(timeout: 20), receipt.inspect
      seconds = monotonic - started
      assert receipt.delivered?, receipt.inspect
      assert_operator seconds, :<, 4, "delivered within a few resend intervals, not at the ack timeout"
      second = restarted.value
      logger.close
      second.stop
      assert_operator second.summary["distinct_tags"], :>=, 500, second.summary.inspect
    end
  end

  TRAP_CHILD = <<~'RUBY'
    require "Devavaduderi"
    path, call = ARGV
    logger = Devavaduderi::SocketLogger.open(path, ack_timeout: 30, resend_interval: 5)
    closed = nil
    trap("TERM") { closed = logger.close(timeout: 0.2) }
    Thread.new { sleep 0.5; Process.kill("TERM", Process.pid) }
    result =
      begin
        case call
        when "flush" then logger.send_djson("s", "1,[],[1]") && logger.flush
        when "wait" then logger.send_batch("s", ["1,[],[1]"]).wait
        when "send_batch" then logger.send_batch("s", Array.new(2000, "1,[],[\"#{"x" * 4000}\"]")).unsent
        when "send_djson" then logger.send_djson("s", "1,[],[\"#{"x" * (16 << 20)}\"]")
        end
      rescue Exception => e
        "#{e.class}: #{e.message}"
      end
    puts [closed.class.name, logger.closed?, result].inspect
  RUBY

  # trap("TERM") { logger.close } while the main thread waits in each call of the same logger:
  # the close returns a count, the call ends as on a closed logger, the process exits normally.
  def test_close_from_a_trap_ends_the_call_it_interrupted
    sim = start_sim("--ack", "none", "--read-rate", "20000")
    {
      "flush" => ->(r) { r == false },
      "wait" => ->(r) { r == true }, # settled: close gave the record up
      "send_batch" => ->(r) { r.is_a?(Integer) && r.positive? },
      "send_djson" => ->(r) { r == false },
    }.each do |call, expected|
      out, err, status, seconds = run_child(TRAP_CHILD, sim.socket_path, call, limit: 20)
      assert status.success?, "#{call}: #{err}#{out}"
      klass, closed, result = eval(out.lines.last) # rubocop:disable Security/Eval
      assert_equal "Integer", klass, "#{call}: close returned a count (#{out})"
      assert closed, call
      assert expected.call(result), "#{call}: #{result.inspect}"
      assert_operator seconds, :<, 15, call
    end
  end

  # Connect errors that waiting cannot mend fail at once and say so; an absent socket file is
  # retried until the bound and named; the cause is the same in the receipt, in stats and in
  # the trace file.
  def test_failures_keep_their_cause
    with_tmpdir do |dir|
      file = File.join(dir, "file")
      File.write(file, "")
      trace = File.join(dir, "trace.log")
      Devavaduderi.InitLogger(trace, true)
      Devavaduderi.SetLogLevel("warn")
      begin
        [
          [File.join(file, "agent.sock"), "connect(): Not a directory (ENOTDIR)", 0, 1],
          [File.join(dir, "absent.sock"), "connect(): No such file or directory (ENOENT)", 1, 5],
        ].each do |path, cause, at_least, at_most|
          logger = open_logger(path, connect_retry_timeout: 1)
          started = monotonic
          receipt = logger.send_batch("src", ["1,[],[1]", "1,[],[2]"])
          seconds = monotonic - started
          assert_operator seconds, :>=, at_least * 0.9, path
          assert_operator seconds, :<, at_most, path
          assert_equal 2, receipt.unsent
          assert_equal cause, receipt.error
          assert receipt.error.frozen?
          assert_equal cause, logger.stats[:last_error]
          assert logger.stats[:last_error].frozen?
          refute logger.send_djson("src", "1,[],[3]", timeout: 5)
          assert_equal cause, logger.stats[:last_error]
          assert_includes File.read(trace), cause
        end
      ensure
        Devavaduderi.SetLogLevel("info")
        Devavaduderi.InitLogger("/dev/null", true)
      end
    end
  end

  # An agent that refuses every record: a collector's resends back off (1, 1, 2, 4, ... resend
  # intervals), the specified logger's come at every pass; the receipt names the status.
  def test_a_refusing_agent_sees_back_off
    per_record = {}
    { open: nil, new: nil }.each_key do |kind|
      sim = start_sim("--status", "9")
      logger =
        if kind == :open
          open_logger(sim.socket_path, ack_timeout: 30, resend_interval: 0.1)
        else
          Devavaduderi::SocketLogger.new(sim.socket_path, 30_000, 100, 2000).tap { |l| (@loggers ||= []) << l }
        end
      receipt = logger.send_batch("src", Array.new(10) { |i| "1,[],[#{i}]" })
      sleep 3
      assert_equal "agent answered status 9", receipt.error
      assert_equal "agent answered status 9", logger.stats[:last_error]
      logger.close(timeout: 0.1)
      sim.stop
      per_record[kind] = sim.summary["messages"] / 10.0
    end
    # Over 3 s at 0.1 s: about 6 deliveries each with the back-off, about 30 without.
    assert_operator per_record[:open], :<=, 9, per_record.inspect
    assert_operator per_record[:new], :>=, 2 * per_record[:open], per_record.inspect
  end
end
