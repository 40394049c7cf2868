require_relative "helper"
require "json"

# SocketLogger.open(max_pending_bytes:): the message bytes waiting for acknowledgement stay within
# the bound. send_djson waits for room without the interpreter lock, within its timeout and
# interruptibly; SendDjson and a record larger than the bound are refused at once. Measured
# figures are printed as FIGURES lines.
class TestPendingBound < Minitest::Test
  include OutqarvTestHelper
  include OpenedLoggers

  Logger = Devavaduderi::SocketLogger
  # About 130 bytes on the wire: seven fit under BOUND.
  RECORD = "1,[],[\"#{'x' * 100}\"]".freeze
  BOUND = 1000

  def timed
    started = monotonic
    result = yield
    [result, monotonic - started]
  end

  # Fills the logger up to its bound with records its agent does not acknowledge yet; returns how
  # many went in. The refusal that ends the filling is the first overflow.
  def fill(logger)
    overflows = logger.stats[:overflows]
    count = 0
    count += 1 while logger.SendDjson("fill", RECORD)
    assert_operator count, :>, 0
    assert_equal overflows + 1, logger.stats[:overflows]
    count
  end

  def test_a_slow_agent_never_sees_pending_bytes_above_the_bound_and_gets_every_accepted_record
    sim = start_sim("--delay-ms", "100")
    bound = 10_000
    logger = open_logger(sim.socket_path, max_pending_bytes: bound)
    high = 0
    over = []
    samples = 0
    done = false
    sampler = Thread.new do
      until done
        bytes = logger.stats[:pending_bytes]
        high = bytes if bytes > high
        over << bytes if bytes > bound
        samples += 1
        Thread.pass
      end
    end
    payloads = Array.new(1000) { |i| "1,[],[\"#{i.to_s.rjust(200, '0')}\"]" }
    results, seconds = timed { payloads.map { |p| logger.send_djson("slow", p, timeout: 5) } }
    done = true
    sampler.join
    assert_equal true, logger.flush(timeout: 10)
    stats = logger.stats
    sim.stop
    accepted = payloads.zip(results).select { |_, ok| ok }.map(&:first)
    figures("pending bytes under a bound of #{bound}", high_water: high, samples: samples,
                                                         accepted: accepted.size, seconds: seconds.round(2))
    assert_empty over, "pending_bytes above the bound"
    # The bound was reached, so later sends waited for room: about 45 records fit, 1000 went.
    assert_operator high, :>, bound - 2 * 240
    assert_equal [accepted.size, 1000 - accepted.size], [stats[:sent], stats[:overflows]]
    assert_equal accepted.sort, sim.records.map { |r| r[2] }.uniq.sort, "accepted records at the agent"
  end

  # [agent, open keywords, timeout of the call, result, least and most seconds]
  WAITS = [
    [%w[--ack none], {}, 0.5, false, 0.5, 2.0],
    [%w[--ack none], { send_timeout: 0.5 }, nil, false, 0.5, 2.0],
    [%w[--ack none], { send_timeout: 30 }, 0.5, false, 0.5, 2.0],
    # Room comes when the acknowledgements do.
    [%w[--delay-ms 500], {}, 5, true, 0.3, 4.0]
  ].freeze

  def test_a_send_waits_for_room_without_the_lock_then_sends_or_returns_false
    WAITS.each do |agent, keywords, timeout, expected, least, most|
      sim = start_sim(*agent)
      logger = open_logger(sim.socket_path, max_pending_bytes: BOUND, **keywords)
      filled = fill(logger)
      before = logger.stats
      ticks = 0
      ticker = Thread.new do
        loop do
          sleep 0.01
          ticks += 1
        end
      end
      options = timeout ? { timeout: timeout } : {}
      sent, seconds = timed { logger.send_djson("waits", RECORD, **options) }
      ticker.kill.join
      after = logger.stats
      row = "#{agent.join(' ')} #{keywords} timeout: #{timeout.inspect}"
      figures("send waiting for room (#{row})", result: sent, ms: (seconds * 1000).round(1), ticks: ticks)
      assert_equal expected, sent, row
      assert_operator seconds, :>=, least, "#{row}: returned early"
      assert_operator seconds, :<, most, "#{row}: returned late"
      # A ticker on a free interpreter ticks every 10 ms; the machine is shared, so a quarter.
      assert_operator ticks, :>=, (seconds / 0.01 / 4).floor, "#{row}: the interpreter was held"
      assert_operator after[:pending_bytes], :<=, BOUND
      if expected
        assert_equal [before[:overflows], before[:sent] + 1], after.values_at(:overflows, :sent)
      else
        assert_equal before[:overflows] + 1, after[:overflows], "#{row}: counted as an overflow"
        assert_equal before[:send_failures] + 1, after[:send_failures]
        assert_equal before.values_at(:sent, :pending, :pending_bytes), after.values_at(:sent, :pending, :pending_bytes)
        sim.stop
        assert_equal ["fill"] * filled, sim.records.map { |r| r[1] }, "#{row}: a refused record reached the agent"
      end
    end
  end

  def test_refused_at_once_when_send_djson_must_not_wait_or_the_record_can_never_fit
    sim = start_sim("--ack", "none")
    logger = open_logger(sim.socket_path, max_pending_bytes: BOUND)
    # Larger than the bound on its own: refused even with the cache empty and a long timeout.
    sent, seconds = timed { logger.send_djson("big", "1,[],[\"#{'x' * BOUND}\"]", timeout: 10) }
    assert_equal false, sent
    assert_operator seconds, :<, 0.5, "a record over the bound waited"
    assert_equal [1, 0, 0], logger.stats.values_at(:overflows, :pending, :pending_bytes)
    fill(logger)
    overflows = logger.stats[:overflows]
    sent, seconds = timed { logger.SendDjson("full", RECORD) }
    assert_equal false, sent
    assert_operator seconds, :<, 0.5, "SendDjson waited for room"
    assert_equal overflows + 1, logger.stats[:overflows]
    figures("refusals", send_djson_when_full_ms: (seconds * 1000).round(2))
  end

  def test_thread_raise_reaches_a_send_waiting_for_room
    sim = start_sim("--ack", "none")
    logger = open_logger(sim.socket_path, max_pending_bytes: BOUND)
    filled = fill(logger)
    error = nil
    sender = Thread.new do
      logger.send_djson("waits", RECORD)
    rescue RuntimeError => e
      error = e
    end
    sleep 0.3
    raised_at = monotonic
    sender.raise(RuntimeError, "stop waiting")
    assert sender.join(5), "send_djson still waits 5 s after Thread#raise"
    latency = monotonic - raised_at
    figures("Thread#raise to a send waiting for room", latency_ms: (latency * 1000).round(1))
    assert_equal "stop waiting", error&.message
    assert_operator latency, :<, 1.0
    assert_equal filled, logger.stats[:pending], "the interrupted record is not kept"
    assert_equal filled, logger.close(timeout: 0.1)
  end
end
