require_relative "helper"
require "json"

# What a logger from SocketLogger.open does differently from one made by new: its back-off starts
# again after every connect and is bounded by reconnect_max_wait, and its resend passes leave
# records younger than one interval alone. Both kinds side by side against agent_sim; measured
# figures are printed as FIGURES lines.
class TestCollectorBehaviour < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket
  include OpenedLoggers

  SCHEMA = '1,[["a","b"]],["c"]'
  Logger = Devavaduderi::SocketLogger


  # Each outage: the agent stops, both loggers send while it is down (each call one connect cycle
  # of CONNECT_RETRY seconds; the sender calls again until one succeeds), and the agent comes back
  # DOWN seconds later. The delay is from the agent's return to the send that got through.
  # Acknowledgements off, so that no resend pass makes connect attempts of its own.
  CONNECT_RETRY = 3
  DOWN = 0.3

  def test_reconnect_delay_after_ten_outages_new_against_open
    sim = start_sim
    loggers = {
      new: Logger.new(@path, 0, 1000, CONNECT_RETRY * 1000),
      open: Logger.open(@path, ack_timeout: 0, connect_retry_timeout: CONNECT_RETRY)
    }
    loggers.each_value { |logger| assert_equal true, logger.send_djson("first", SCHEMA) }
    delays = { new: [], open: [] }
    acks_before = {}
    10.times do |outage|
      acks_before = loggers.transform_values { |logger| logger.stats[:acks_read] }
      sim.stop
      wait_until(10, "both loggers to see the agent gone") { loggers.values.none? { |l| l.stats[:connected] } }
      senders = loggers.transform_values do |logger|
        Thread.new do
          nil until logger.send_djson("outage", "1,[],[#{outage}]")
          monotonic
        end
      end
      sleep DOWN
      sim = start_sim
      back = monotonic
      senders.each { |kind, thread| delays[kind] << thread.value - back }
    end
    # The agent answers what it read: once both answers are in, both records are in its file.
    wait_until(10, "the agent to read the last records") do
      loggers.all? { |kind, logger| logger.stats[:acks_read] > acks_before[kind] }
    end
    loggers.each_value { |logger| logger.close(timeout: 1) }
    sim.stop
    assert_equal ["1,[],[9]"] * 2, sim.records.map { |r| r[2] }, "the last instance got each logger's record"
    rounded = delays.transform_values { |list| list.map { |s| (s * 1000).round } }
    figures("reconnect delay (ms) after each of ten outages", **rounded,
            tenth_new_ms: rounded[:new].last, tenth_open_ms: rounded[:open].last)
    # A fresh cycle tries again after 200 ms, 400 ms and 800 ms (each ±25 %): whenever the agent
    # comes back, the next try is less than a second away.
    delays[:open].each_with_index do |seconds, i|
      assert_operator seconds, :<, 1.5, "open, outage #{i + 1}: #{rounded[:open]}"
    end
    # The specified cycle goes on counting: by the third outage its waits reach the connect retry
    # timeout, and only the wrap of the count after ten attempts brings a short one back.
    long = delays[:new].count { |seconds| seconds > 1.2 }
    assert_operator long, :>=, 3, "new: reconnects slower than 1.2 s: #{rounded[:new]}"
    assert_operator delays[:new].max, :>, delays[:open].max
  end

  # The back-off waits are in the trace file at the trace level: every one of them, the jittered
  # ones too, stays within reconnect_max_wait. A child interpreter per row, so that the trace
  # holds one logger's lines.
  def test_no_back_off_wait_exceeds_reconnect_max_wait
    over = {}
    [[0.25, 2], [1, 4]].each do |max_wait, connect_retry|
      with_tmpdir do |dir|
        trace = File.join(dir, "trace.log")
        out = run_ruby(<<~RUBY, File.join(dir, "absent.sock"), trace)
          require "Devavaduderi"
          Devavaduderi.InitLogger(ARGV[1], true)
          Devavaduderi.SetLogLevel("trace")
          logger = Devavaduderi::SocketLogger.open(ARGV[0], reconnect_max_wait: #{max_wait},
                                                   connect_retry_timeout: #{connect_retry})
          puts logger.send_djson("src", "1")
        RUBY
        assert_equal "false", out.strip
        waits = File.read(trace).scan(/WaitBeforeReConnect \(ms\): (\d+)/).flatten.map(&:to_i)
        figures("back-off waits with reconnect_max_wait: #{max_wait}", waits_ms: waits)
        assert_operator waits.size, :>=, 4, "the cycle made several attempts"
        assert_operator waits.max, :>=, max_wait * 1000 * 0.75, "the waits grew up to the bound"
        over[max_wait] = waits.select { |ms| ms > max_wait * 1000 }
      end
    end
    assert_equal({ 0.25 => [], 1 => [] }, over, "back-off waits (ms) over reconnect_max_wait")
  end

  # A healthy agent acknowledges within milliseconds; resend passes every 200 ms meanwhile. The
  # specified passes resend whatever is pending, so records whose ack is on its way arrive twice;
  # a logger from open waits until a record is one interval old.
  def test_resend_passes_under_load_new_against_open
    seen = {}
    { open: ->(path) { Logger.open(path, resend_interval: 0.2) },
      new: ->(path) { Logger.new(path, 30_000, 200) } }.each do |kind, make|
      sim = start_sim
      logger = make.call(sim.socket_path)
      payload = "1,[[\"n\",\"int\"]],[#{'1' * 100}]"
      count = 0
      failures = 0
      started = monotonic
      # Enough records, and long enough for several passes to find some pending.
      while count < 20_000 || monotonic - started < 1.5
        failures += 1 unless logger.send_djson("load", payload)
        count += 1
      end
      assert_equal 0, failures, "#{kind}: sends to a healthy agent failed"
      assert_equal true, logger.flush(timeout: 30), "#{kind}: every record acknowledged"
      stats = logger.stats
      logger.close(timeout: 1)
      sim.stop
      summary = sim.summary
      assert_equal count, summary["distinct_tags"], "#{kind}: every record arrived"
      assert_equal [count, count, 0], stats.values_at(:sent, :acked, :dropped)
      seen[kind] = { records: count, resent: stats[:resent], duplicates: summary["duplicate_tags"] }
    end
    figures("duplicates under load, resend interval 200 ms", **seen)
    assert_equal 0, seen[:open][:duplicates], "open: records resent before they were one interval old"
    assert_equal 0, seen[:open][:resent]
    assert_operator seen[:new][:resent], :>, 0, "new: the specified passes resend what is pending"
    assert_operator seen[:new][:duplicates], :>, 0
  end
end
