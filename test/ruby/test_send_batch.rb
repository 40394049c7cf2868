require_relative "helper"
require "json"
require "socket"

# SocketLogger#send_batch and Devavaduderi::Receipt against agent_sim: the bytes on the wire, what
# a receipt says for each way an agent answers, a batch cut short by a dead agent, a timeout or
# an interrupt, and many threads sending at once.
class TestSendBatch < Minitest::Test
  include OutqarvTestHelper

  SCHEMA = '1,[["a","b"]],["c"]'

  def setup
    super
    @dir = Dir.mktmpdir("outqarv-send-batch-")
    @loggers = []
    @paths = 0
  end

  def teardown
    # A bounded close: a logger of a failed test must not wait out its ack timeout here.
    @loggers.each { |l| l.close(timeout: 0.2) unless l.closed? }
    FileUtils.rm_rf(@dir)
    super
  end

  def figures(scenario, **values)
    puts "\nFIGURES #{JSON.generate({ scenario: scenario }.merge(values))}"
  end

  def new_path
    File.join(@dir, "agent#{@paths += 1}.sock")
  end

  def open_logger(path, **options)
    logger = Devavaduderi::SocketLogger.open(path, connect_retry_timeout: 10, reconnect_max_wait: 0.2, **options)
    @loggers << logger
    logger
  end

  def texts_of(count, size, tag = "r")
    Array.new(count) { |i| "1,[],[\"#{tag}#{i}-#{'x' * size}\"]" }
  end

  # The stats once every record is acknowledged or given up. The cache, a receipt and each
  # figure are updated one after the other, so none of them alone says the others are done.
  def settled_stats(logger, what)
    stats = nil
    wait_until(30, what) do
      stats = logger.stats
      stats[:pending].zero? && stats[:acked] + stats[:dropped] == stats[:sent]
    end
    stats
  end

  # The tags of a receipt as the agent sees them.
  def tag_range(receipt)
    receipt.size.zero? ? [] : (receipt.first_tag..receipt.last_tag).to_a
  end

  # Keeps every byte of one connection and answers nothing, so that the stream can be compared
  # byte for byte.
  class ByteSink
    def initialize(path)
      @server = UNIXServer.new(path)
      @bytes = +"".b
      @lock = Mutex.new
      @thread = Thread.new do
        sock = @server.accept
        loop do
          chunk = sock.readpartial(65_536)
          @lock.synchronize { @bytes << chunk }
        end
      rescue EOFError, IOError, SystemCallError
        nil
      end
    end

    def bytes
      @lock.synchronize { @bytes.dup }
    end

    def close
      @thread.kill.join
      @server.close
    end
  end

  # The frames of a stream as [raw frame, tag, body with its tag replaced by T].
  def split_frames(stream)
    frames = []
    pos = 0
    while (lf = stream.index("\n", pos))
      length = Integer(stream.byteslice(pos, lf - pos), 10)
      break if stream.bytesize < lf + 1 + length

      body = stream.byteslice(lf + 1, length)
      match = /\A(\[".*?",)(\d+),/m.match(body) or flunk "not a record: #{body[0, 80].inspect}"
      frames << [stream.byteslice(pos, lf + 1 + length - pos), Integer(match[2]), body.sub(/\A(\[".*?",)\d+,/m, '\1T,')]
      pos = lf + 1 + length
    end
    frames
  end

  def test_a_batch_puts_on_the_wire_the_bytes_of_the_same_records_sent_one_by_one
    source = "gr\u00fc\u00dfe\0src".b
    texts = ['1,[],[""]', "x", "1,[],[\"\0\n\t\r\"]", "\xFF\xFE not UTF-8".b, "1,[],[\"#{'y' * 200_000}\"]",
             "1,[],[\"\u65e5\u672c\"]", SCHEMA]
    path = new_path
    sink = ByteSink.new(path)
    logger = Devavaduderi::SocketLogger.new(path, 600_000, 600_000, 5000)
    @loggers << logger
    texts.each { |t| assert_equal true, logger.send_djson(source, t) }
    singles = logger.stats
    receipt = gc_stress { logger.send_batch(source, texts) }
    batch = logger.stats
    wait_until(10, "both runs at the agent") { split_frames(sink.bytes).size == 2 * texts.size }
    stream = sink.bytes
    sink.close
    frames = split_frames(stream)
    one_by_one = frames.first(texts.size)
    batched = frames.last(texts.size)

    assert_equal texts.size, receipt.size
    assert_equal 0, receipt.unsent
    assert_equal one_by_one.last[1] + 1, receipt.first_tag, "the batch takes the next tags"
    assert_equal tag_range(receipt), batched.map { |f| f[1] }
    assert_equal one_by_one.map(&:last), batched.map(&:last)
    expected = texts.each_with_index.map do |t, i|
      body = "[\"#{source}\",#{receipt.first_tag + i},#{t.b}]".b
      "#{body.bytesize}\n".b + body
    end
    assert_equal expected.join, batched.map(&:first).join
    assert_equal stream.bytesize, frames.sum { |f| f[0].bytesize }, "nothing but whole frames"
    # Framed, cached and counted as the same records sent one by one.
    wire = one_by_one.sum { |f| f[0].bytesize }
    assert_equal [texts.size, texts.size, wire], singles.values_at(:sent, :pending, :pending_bytes)
    assert_equal [2 * texts.size, 2 * texts.size, wire + batched.sum { |f| f[0].bytesize }, 0],
                 batch.values_at(:sent, :pending, :pending_bytes, :send_failures)
    assert_equal 2 * texts.size, logger.GetNumItemsInCache
    assert_equal 2 * texts.size, logger.GetTotalSend
  end

  # Each way an agent answers, and what the receipt and stats say before and after it settles.
  # Rows that never settle by acknowledgement are dropped at an ack timeout of 2 s.
  def test_receipt_for_each_way_the_agent_answers
    n = 40
    rows = [
      # name, agent_sim options, open options, acked, dropped, delivered?
      ["acknowledged", [], { ack_timeout: 30, resend_interval: 30 }, n, 0, true],
      ["bare acks", %w[--ack bare], { ack_timeout: 30, resend_interval: 30 }, n, 0, true],
      ["a failure status first, then acknowledged after a resend", %w[--fail-first 1],
       { ack_timeout: 30, resend_interval: 0.2 }, n, 0, true],
      ["a failure status for every delivery", %w[--status 3], { ack_timeout: 2, resend_interval: 0.2 }, 0, n, false],
      ["a failure status for some, no answer for the others", %w[--status 3 --every 2],
       { ack_timeout: 2, resend_interval: 0.2 }, 0, n, false],
      ["never acknowledged", %w[--ack none], { ack_timeout: 2, resend_interval: 0.2 }, 0, n, false],
      ["no acknowledgements asked for", %w[--ack none], { ack_timeout: 0 }, 0, 0, true]
    ]
    rows.each do |name, sim_args, options, acked, dropped, delivered|
      sim = start_sim(*sim_args, path: new_path)
      logger = open_logger(sim.socket_path, **options)
      receipt = logger.send_batch("src", texts_of(n, 20))
      tracked = options[:ack_timeout].positive?
      assert receipt.frozen?, name
      assert_equal [n, 0], [receipt.size, receipt.unsent], name
      assert_equal n - 1, receipt.last_tag - receipt.first_tag, name
      if dropped == n
        # The ack timeout is far off: every record is still pending, and a short wait says so.
        assert_equal [n, 0, 0, false, false],
                     [receipt.pending, receipt.acked, receipt.dropped, receipt.settled?, receipt.delivered?], name
        started = monotonic
        assert_equal false, receipt.wait(timeout: 0.2), name
        assert_operator monotonic - started, :>=, 0.2, name
      elsif !tracked
        assert_equal [0, 0, 0, true, true],
                     [receipt.pending, receipt.acked, receipt.dropped, receipt.settled?, receipt.delivered?], name
      end
      assert_equal true, receipt.wait(timeout: 20), "#{name}: #{receipt.inspect}"
      assert_equal [acked, dropped, 0, true, delivered],
                   [receipt.acked, receipt.dropped, receipt.pending, receipt.settled?, receipt.delivered?], name
      stats = tracked ? settled_stats(logger, name) : logger.stats
      assert_equal [n, 0, acked, dropped, 0], stats.values_at(:sent, :send_failures, :acked, :dropped, :pending), name
      assert_operator stats[:ack_failures], :>=, n / 2, name if sim_args.include?("--status")
      assert_operator stats[:ack_failures], :>=, n, name if sim_args.include?("--fail-first")
      wait_until(10, "#{name}: the batch at the agent") { sim.records.size >= n }
      sim.stop
      assert_equal tag_range(receipt), sim.records.map { |r| Integer(r[0]) }.uniq.sort, name
    end
  end

  # No agent until the batch's timeout has passed; one that comes up afterwards receives only
  # what was sent after it, never the batch's records, which were not kept.
  def test_a_batch_that_cannot_reach_an_agent_is_all_unsent
    path = new_path
    # Resend passes run while the batch waits for a connection.
    logger = open_logger(path, ack_timeout: 30, resend_interval: 0.2)
    started = monotonic
    receipt = logger.send_batch("src", texts_of(25, 10, "batch"), timeout: 1)
    elapsed = monotonic - started
    assert_operator elapsed, :>=, 1
    assert_operator elapsed, :<, 5
    assert_equal [0, 25, 0, 0, 0], [receipt.size, receipt.unsent, receipt.acked, receipt.dropped, receipt.pending]
    assert_equal [true, false, nil, nil], [receipt.settled?, receipt.delivered?, receipt.first_tag, receipt.last_tag]
    assert_equal [0, 25, 0, 0], logger.stats.values_at(:sent, :send_failures, :pending, :pending_bytes)
    assert_equal 0, logger.GetNumItemsInCache

    sim = start_sim(path: path)
    assert_equal true, logger.send_djson("src", '1,[],["after"]', timeout: 10)
    settled_stats(logger, "the record after")
    sleep 1 # a resend pass still under way would deliver by now
    sim.stop
    payloads = sim.records.map { |r| r[2] }
    assert_equal ['1,[],["after"]'], payloads.uniq,
                 "records of the unsent batch reached the agent that came up after it: " \
                 "#{payloads.count { |p| p.include?('"batch') }} of 25, stats #{logger.stats}"
  end

  # Records that one by one fit under the pending bytes bound, waiting for room as acks come,
  # are sent the same way in a batch whose whole is larger than the bound.
  def test_a_batch_larger_than_the_pending_bytes_bound
    sim = start_sim(path: new_path)
    logger = open_logger(sim.socket_path, ack_timeout: 30, resend_interval: 30, max_pending_bytes: 4096)
    texts = texts_of(50, 150)
    assert_equal 50, texts.count { |t| logger.send_djson("one", t, timeout: 10) }, "one by one"
    settled_stats(logger, "the records one by one")
    receipt = logger.send_batch("src", texts, timeout: 10)
    assert_equal [50, 0], [receipt.size, receipt.unsent], "#{receipt.inspect}, stats #{logger.stats}"
    assert_equal true, receipt.wait(timeout: 10)
    assert_equal true, receipt.delivered?
  end

  # A logger freed by the garbage collector stops for good: what it still had pending can never
  # be acknowledged, so its receipts must settle rather than wait for ever.
  def test_receipt_of_a_collected_logger_settles
    sim = start_sim("--ack", "none", path: new_path)
    make = lambda do
      logger = Devavaduderi::SocketLogger.open(sim.socket_path, ack_timeout: 600, resend_interval: 600)
      [logger.send_batch("src", texts_of(10, 10)), ObjectSpace::WeakMap.new.tap { |m| m[logger] = true }]
    end
    receipt, alive = make.call
    assert_equal 10, receipt.pending
    3.times { GC.start(full_mark: true, immediate_sweep: true) }
    skip "the logger was not collected" unless alive.size.zero?
    assert_equal true, receipt.wait(timeout: 5), "after its logger was collected: #{receipt.inspect}"
    assert_equal [0, 10, false], [receipt.acked, receipt.dropped, receipt.delivered?]
  end

  # The agent dies while a large batch is on its way: what was written stays pending, is sent
  # again to the agent that takes over the socket, and is acknowledged there; the rest was never
  # kept, so no agent ever sees it.
  def test_agent_killed_mid_batch_and_restarted
    n = 4000
    path = new_path
    first = start_sim("--read-rate", "1000000", path: path)
    logger = open_logger(path, ack_timeout: 60, resend_interval: 0.3)
    texts = texts_of(n, 1000)
    sender = Thread.new { logger.send_batch("src", texts) }
    wait_until(20, "the first records at the agent") { first.records.size >= 200 }
    first.kill9
    assert sender.join(20), "send_batch still runs 20 s after the agent died"
    receipt = sender.value
    assert_equal n, receipt.size + receipt.unsent
    assert_operator receipt.size, :>, 0
    assert_operator receipt.unsent, :>, 0, "a 4 MB batch to an agent reading 1 MB/s was written whole"
    assert_equal [receipt.size, receipt.unsent], logger.stats.values_at(:sent, :send_failures)
    seen_by_first = first.records.map { |r| Integer(r[0]) }

    second = start_sim(path: path)
    assert_equal true, receipt.wait(timeout: 30), "not settled after the restart: #{receipt.inspect}"
    assert_equal [receipt.size, 0, true], [receipt.acked, receipt.dropped, receipt.settled?]
    assert_equal false, receipt.delivered?
    assert_equal [receipt.size, 0, 0], logger.stats.values_at(:acked, :dropped, :pending)
    second.stop
    seen_by_second = second.records.map { |r| Integer(r[0]) }
    figures("agent killed mid-batch", written: receipt.size, unsent: receipt.unsent,
                                      first_agent: seen_by_first.uniq.size, second_agent: seen_by_second.uniq.size)
    assert_empty tag_range(receipt) - seen_by_first - seen_by_second, "a written record reached no agent"
    assert_operator seen_by_second.size, :>, 0, "nothing was sent again"
    assert_equal 0, second.summary["malformed"]
    never_kept = (seen_by_first + seen_by_second).uniq.reject { |t| tag_range(receipt).include?(t) }
    assert_empty never_kept, "#{never_kept.size} records counted as unsent reached an agent " \
                             "(tags #{never_kept.min}..#{never_kept.max}; the receipt's are " \
                             "#{receipt.first_tag}..#{receipt.last_tag})"
  end

  # A batch to an agent that reads slowly, ended by its timeout or by Thread#raise: the records
  # written whole stay pending and are acknowledged; the others are not kept and never reach the
  # agent; the stream stays whole and the logger delivers again.
  def test_a_batch_cut_short_by_its_timeout_or_an_interrupt
    n = 1000
    %i[timeout raise].each do |kind|
      sim = start_sim("--read-rate", "250000", path: new_path)
      # Resend passes run during the batch: what they pick up must not outlive the batch.
      logger = open_logger(sim.socket_path, ack_timeout: 60, resend_interval: 0.3)
      texts = texts_of(n, 1000, kind.to_s)
      started = monotonic
      receipt = nil
      error = nil
      sender = Thread.new do
        receipt = logger.send_batch("src", texts, timeout: kind == :timeout ? 1 : nil)
      rescue RuntimeError => e
        error = e
      end
      if kind == :raise
        sleep 1
        sender.raise(RuntimeError, "stop")
      end
      assert sender.join(10), "#{kind}: send_batch still runs"
      elapsed = monotonic - started
      assert_operator elapsed, :<, 5, kind
      written, unsent = logger.stats.values_at(:sent, :send_failures)
      assert_equal n, written + unsent, kind
      assert_operator written, :>, 0, kind
      assert_operator unsent, :>, 0, kind
      if kind == :timeout
        assert_nil error
        assert_operator elapsed, :>=, 1
        assert_equal [written, unsent], [receipt.size, receipt.unsent]
        first_tag = receipt.first_tag
      else
        assert_equal "stop", error&.message
        assert_nil receipt
      end

      assert_equal [written, 0], settled_stats(logger, "#{kind}: the written records").values_at(:acked, :dropped), kind
      assert_equal true, receipt.wait(timeout: 1) if receipt
      assert_equal true, logger.send_djson("src", '1,[],["after"]', timeout: 10), kind
      settled_stats(logger, "#{kind}: the record after")
      sim.stop
      records = sim.records
      assert_equal 0, sim.summary["malformed"], "#{kind}: a frame was cut into by another"
      batch_tags = records.reject { |r| r[2] == '1,[],["after"]' }.map { |r| Integer(r[0]) }.uniq.sort
      first_tag ||= batch_tags.first
      assert_empty batch_tags - (first_tag...first_tag + written).to_a,
                   "#{kind}: records counted as unsent reached the agent (#{written} written, #{unsent} unsent)"
      assert_equal (first_tag...first_tag + written).to_a, batch_tags & (first_tag...first_tag + written).to_a, kind
    end
  end

  def test_wait_interrupted_by_thread_raise_and_woken_by_close
    sim = start_sim("--ack", "none", path: new_path)
    logger = open_logger(sim.socket_path, ack_timeout: 600, resend_interval: 600)
    receipt = logger.send_batch("src", texts_of(10, 10))
    error = nil
    waiter = Thread.new do
      receipt.wait
    rescue RuntimeError => e
      error = e
    end
    sleep 0.3
    raised_at = monotonic
    waiter.raise(RuntimeError, "stop")
    assert waiter.join(5), "wait still waits 5 s after Thread#raise"
    assert_operator monotonic - raised_at, :<, 2.5
    assert_equal "stop", error&.message
    assert_equal [10, false], [receipt.pending, receipt.settled?]

    # A wait without a timeout ends when close gives the records up.
    waiter = Thread.new { receipt.wait }
    sleep 0.3
    assert_equal 10, logger.close(timeout: 0.3)
    assert waiter.join(5), "wait still waits 5 s after close"
    assert_equal true, waiter.value
    assert_equal [0, 10, 0, true, false],
                 [receipt.acked, receipt.dropped, receipt.pending, receipt.settled?, receipt.delivered?]
    assert_equal [10, 0, 10, 0], logger.stats.values_at(:sent, :acked, :dropped, :pending)
    assert_raises_with(IOError, "closed logger") { logger.send_batch("src", [SCHEMA]) }
  end

  # Batches and single records from several threads at once, with every record acknowledged, and
  # with half the deliveries unanswered so that receipts settle by drops as well.
  def test_threads_sending_batches_and_records_at_once
    rows = [["every delivery acknowledged", [], { ack_timeout: 30, resend_interval: 30 }],
            ["every other delivery acknowledged", %w[--every 2], { ack_timeout: 1.5, resend_interval: 0.3 }]]
    rows.each do |name, sim_args, options|
      sim = start_sim(*sim_args, path: new_path)
      logger = open_logger(sim.socket_path, **options)
      batches_per_thread = 15
      singles_per_thread = 150
      expected = {} # text of each batched record, by tag
      batches = []
      lock = Mutex.new
      single_results = []
      threads = Array.new(4) do |t|
        Thread.new do
          batches_per_thread.times do |b|
            texts = Array.new(5 + 7 * t) { |i| "1,[],[\"t#{t}b#{b}r#{i}#{'z' * (40 + 400 * t)}\"]" }
            receipt = logger.send_batch("t#{t}", texts, timeout: 30)
            lock.synchronize do
              batches << receipt
              texts.each_with_index { |text, i| expected[receipt.first_tag + i] = ["t#{t}", text] }
            end
          end
        end
      end
      threads += Array.new(2) do |s|
        Thread.new do
          singles_per_thread.times do |i|
            ok = logger.send_djson("single", "1,[],[\"s#{s}r#{i}\"]", timeout: 30)
            lock.synchronize { single_results << ok }
          end
        end
      end
      threads.each(&:join)
      batches.each { |r| assert_equal true, r.wait(timeout: 30), "#{name}: #{r.inspect}" }
      settled_stats(logger, "#{name}: the single records")

      batches.each do |r|
        assert_equal 0, r.unsent, name
        assert_equal r.size, r.acked + r.dropped + r.pending, "#{name}: #{r.inspect}"
        assert_equal r.acked == r.size, r.delivered?, name
      end
      ranges = batches.flat_map { |r| tag_range(r) }
      assert_equal ranges.size, ranges.uniq.size, "#{name}: two batches share a tag"
      singles = single_results.count(true)
      assert_equal 2 * singles_per_thread, singles, name
      stats = settled_stats(logger, name)
      assert_equal [batches.sum(&:size) + singles, 0, 0], stats.values_at(:sent, :send_failures, :pending), name
      assert_equal stats[:sent], stats[:acked] + stats[:dropped], name
      receipts_acked = batches.sum(&:acked)
      receipts_dropped = batches.sum(&:dropped)
      assert_operator receipts_acked, :<=, stats[:acked], name
      assert_operator receipts_dropped, :<=, stats[:dropped], name
      assert_equal singles, stats[:acked] - receipts_acked + stats[:dropped] - receipts_dropped, name
      if sim_args.empty?
        assert_equal [batches.sum(&:size), 0], [receipts_acked, receipts_dropped], name
      else
        assert_operator receipts_dropped, :>, 0, name
      end

      sim.stop
      assert_equal 0, sim.summary["malformed"], name
      records = sim.records
      first_seen = records.uniq { |r| r[0] }
      assert_equal expected.size + singles, first_seen.size, "#{name}: records missing at the agent"
      first_seen.each do |tag, source, payload|
        next if source == "single"

        assert_equal expected.fetch(Integer(tag)), [source, payload], name
      end
      # One hold of the send lock per batch: its records arrive one after the other. A resend
      # may overtake a batch waiting for the lock, so the order is judged without resends.
      next unless sim_args.empty?

      position = first_seen.each_with_index.to_h { |r, i| [Integer(r[0]), i] }
      batches.each do |r|
        at = tag_range(r).map { |t| position.fetch(t) }
        assert_equal (at.first...at.first + r.size).to_a, at, "#{name}: batch #{r.first_tag} arrived interleaved"
      end
    end
  end

  # Each bad call raises before a tag is taken: the probe record after it takes the next tag.
  def test_arguments_are_checked_before_a_tag_is_taken
    sim = start_sim(path: new_path)
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 30_000, 30_000, 5000)
    @loggers << logger
    closed = Devavaduderi::SocketLogger.new(sim.socket_path, 30_000, 30_000, 5000)
    closed.close
    str = "std::string const &"
    rows = [
      [logger, [5, [SCHEMA]], {}, TypeError, "Expected argument 1 of type #{str}, but got Integer 5"],
      [logger, [nil, [SCHEMA]], {}, ArgumentError, "invalid null reference"],
      [logger, ["", [SCHEMA]], {}, ArgumentError, nil],
      [logger, ["a\"b", [SCHEMA]], {}, ArgumentError, "source name refused: double quote at byte offset 1."],
      [logger, ["ab\\", [SCHEMA]], {}, ArgumentError, "source name refused: backslash at byte offset 2."],
      [logger, ["src", SCHEMA], {}, TypeError, nil],
      [logger, ["src", nil], {}, TypeError, nil],
      [logger, ["src", { a: SCHEMA }], {}, TypeError, nil],
      [logger, ["src", [SCHEMA, SCHEMA, 5]], {}, TypeError, nil],
      [logger, ["src", [SCHEMA, nil]], {}, TypeError, nil],
      [logger, ["src", [:sym]], {}, TypeError, nil],
      [logger, ["src", [SCHEMA, "", SCHEMA]], {}, ArgumentError, nil],
      [logger, ["src"], {}, ArgumentError, "wrong number of arguments"],
      [logger, ["src", [SCHEMA]], { timeout: 0 }, ArgumentError, "timeout must be a positive"],
      [logger, ["src", [SCHEMA]], { timeout: -1 }, ArgumentError, "timeout must be a positive"],
      [logger, ["src", [SCHEMA]], { timeout: "1" }, ArgumentError, "timeout must be a positive"],
      [logger, ["src", [SCHEMA]], { wait: 1 }, ArgumentError, "unknown keyword"],
      [closed, ["src", [SCHEMA]], {}, IOError, "closed logger"]
    ]
    assert_equal true, logger.send_djson("probe", SCHEMA)
    rows.each do |target, args, options, klass, prefix|
      assert_raises_with(klass, prefix: prefix) { target.send_batch(*args, **options) }
      assert_equal true, logger.send_djson("probe", SCHEMA), "#{args.inspect} #{options}"
    end
    # An empty batch takes no tag either; it is settled and delivered at once.
    empty = gc_stress { logger.send_batch("src", []) }
    assert_equal [0, 0, 0, 0, 0, true, true, nil, nil],
                 [empty.size, empty.unsent, empty.acked, empty.dropped, empty.pending, empty.settled?,
                  empty.delivered?, empty.first_tag, empty.last_tag]
    assert empty.frozen?
    assert_equal true, empty.wait(timeout: 0.1)
    assert_equal true, logger.send_djson("probe", SCHEMA)
    assert_raises(NoMethodError, TypeError) { Devavaduderi::Receipt.new }
    wait_until(10, "the probes acknowledged") { logger.GetNumItemsInCache.zero? }
    sim.stop
    records = sim.records
    assert_equal ["probe"], records.map { |r| r[1] }.uniq, "a refused batch reached the agent"
    tags = records.map { |r| Integer(r[0]) }
    assert_equal rows.size + 2, tags.size
    assert_equal (tags.first...tags.first + tags.size).to_a, tags, "a refused call took a tag"
    assert_equal [rows.size + 2, 0], logger.stats.values_at(:sent, :send_failures)
  end
end
