require_relative "helper"

# SocketLogger#stats and #GetTotalDropped through the extension, against the agent simulator in
# its own process.
class TestStats < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket

  KEYS = %i[sent send_failures resent acks_read acked ack_failures dropped pending pending_bytes
            connects overflows connected last_error].freeze

  # The stats once nothing is pending; the counters follow the cache by a moment, so they are
  # given a little time to balance before the identity is asserted.
  def settled_stats(logger, seconds)
    wait_until(seconds, "every record to be settled or dropped") { logger.GetNumItemsInCache.zero? }
    stats = logger.stats
    balanced = ->(s) { s[:sent] == s[:acked] + s[:dropped] + s[:pending] }
    deadline = monotonic + 2
    stats = logger.stats until balanced.call(stats) || monotonic > deadline
    assert balanced.call(stats), "sent != acked + dropped + pending: #{stats.inspect}"
    stats
  end

  def test_a_fresh_logger_reports_a_frozen_hash_of_zeros
    logger = Devavaduderi::SocketLogger.new(@path, 1000, 1000)
    stats = logger.stats
    assert_instance_of Hash, stats
    assert stats.frozen?
    assert_equal KEYS, stats.keys
    assert_equal KEYS.to_h { |k| [k, { connected: false, last_error: nil }.fetch(k, 0)] }, stats
    assert_equal 0, logger.GetTotalDropped
    # The hand-written conversion allocates twelve times; under GC.stress each may collect.
    GC.stress = true
    begin
      stressed = logger.stats
    ensure
      GC.stress = false
    end
    assert_equal stats, stressed
    refute_same stats, logger.stats, "each call takes a new snapshot"
  end

  def test_argument_and_receiver_errors
    logger = Devavaduderi::SocketLogger.new(@path, 1000, 1000)
    assert_raises_with(ArgumentError, "wrong # of arguments(1 for 0)") { logger.stats(1) }
    assert_raises_with(ArgumentError, "wrong # of arguments(2 for 0)") { logger.GetTotalDropped(1, 2) }
    # The generator defines ObjectPreviouslyDeleted when it first raises it.
    empty = Devavaduderi::SocketLogger.allocate
    { stats: empty.method(:stats), GetTotalDropped: empty.method(:GetTotalDropped) }.each do |name, call|
      err = assert_raises(RuntimeError) { gc_stress { call.call } }
      assert_equal "ObjectPreviouslyDeleted", err.class.name
      assert err.message.start_with?("Expected argument 0 of type EndpointLog::SocketLogger const *"), err.message
      assert err.message.end_with?("in SWIG method '#{name}'"), err.message
    end
  end

  def test_records_an_agent_never_acknowledges_are_counted_as_dropped
    start_sim("--ack", "none")
    logger = Devavaduderi::SocketLogger.new(@path, 200, 50, 2000)
    10.times { |i| assert logger.SendDjson("src", "1,[],[#{i}]") }
    stats = settled_stats(logger, 10)
    assert_equal 10, logger.GetTotalDropped
    assert_equal({ sent: 10, acked: 0, dropped: 10, pending: 0, pending_bytes: 0, connected: true },
                 stats.slice(:sent, :acked, :dropped, :pending, :pending_bytes, :connected))
  end

  # The first agent delays its acks, so records are still unacknowledged when it is killed; the
  # outage outlasts the ack timeout, so those are dropped, records sent meanwhile fail, and the
  # successor acknowledges the rest. Either way the books balance.
  def test_books_balance_after_the_agent_is_killed_and_restarted_mid_stream
    start_sim("--delay-ms", "300")
    logger = Devavaduderi::SocketLogger.new(@path, 1000, 100, 200)
    calls = 0
    send = lambda do |n|
      n.times do
        calls += 1
        logger.SendDjson("src", "1,[[\"i\",\"int\"]],[#{calls}]")
      end
    end
    send.call(2000)
    @sims.last.kill9
    send.call(3)
    sleep 1.5
    start_sim
    send.call(2000)
    stats = settled_stats(logger, 20)
    assert_equal calls, stats[:sent] + stats[:send_failures]
    assert_operator stats[:send_failures], :>=, 3
    assert_operator stats[:acked], :>=, 2000, stats.inspect
    assert_operator stats[:dropped], :>, 0, stats.inspect
    assert_equal 0, stats[:pending_bytes]
    # At least the first connection and one to the successor; a resend racing the kill can add one.
    assert_operator stats[:connects], :>=, 2, stats.inspect
    assert stats[:connected]
    assert_equal logger.GetTotalDropped, stats[:dropped]
  end
end
