require_relative "helper"
require "json"

# SocketLogger.open: keywords in seconds, checked at the Ruby boundary, each one changing what it
# names; and the block form, which closes the logger however the block is left.
class TestOpen < Minitest::Test
  include OutqarvTestHelper
  include OpenedLoggers

  SCHEMA = '1,[["a","b"]],["c"]'
  Logger = Devavaduderi::SocketLogger
  DURATIONS = %i[ack_timeout resend_interval connect_retry_timeout send_timeout reconnect_max_wait].freeze

  def setup
    super
    @dir = Dir.mktmpdir("outqarv-open-")
  end

  def teardown
    FileUtils.rm_rf(@dir)
    super
  end

  def timed
    started = monotonic
    result = yield
    [result, monotonic - started]
  end

  # Rows: keywords, then the effect they must have (nil: none that a short test can see; the
  # back-off bound has its own test in test_collector_behaviour.rb). `:absent` probes run against
  # a socket nobody listens on, the others against an agent that never acknowledges.
  EFFECTS = [
    [{ connect_retry_timeout: 0.4 }, [:send_fails_after, 0.4]],
    [{ connect_retry_timeout: 1 }, [:send_fails_after, 1.0]],
    [{ send_timeout: 0.4 }, [:send_fails_after, 0.4]],
    [{ send_timeout: 1 }, [:send_fails_after, 1.0]],
    [{ ack_timeout: 0.5, resend_interval: 0.1 }, [:dropped_after, 0.5]],
    [{ ack_timeout: 1, resend_interval: 0.1 }, [:dropped_after, 1.0]],
    [{ ack_timeout: 0 }, [:nothing_pending]],
    [{ ack_timeout: 0.0 }, [:nothing_pending]],
    [{ resend_interval: 0.2 }, [:resent_after, 0.2]],
    [{ resend_interval: 1 }, [:resent_after, 1.0]],
    [{ max_pending_bytes: 100 }, [:refuses_larger_than, 100]],
    [{ reconnect_max_wait: 0.2 }, nil],
    [{ reconnect_max_wait: 2 }, nil],
    [{ ack_timeout: 10**12, connect_retry_timeout: 1e300, reconnect_max_wait: 2**70 }, nil],
    [{ send_timeout: nil, ack_timeout: 30, resend_interval: 5, connect_retry_timeout: 60,
       max_pending_bytes: 1 << 20, reconnect_max_wait: 5 }, nil],
    [{}, nil]
  ].freeze

  def test_every_valid_form_opens_a_logger_that_delivers_and_does_what_its_keyword_says
    acking = start_sim
    silent = start_sim("--ack", "none")
    absent = File.join(@dir, "absent.sock")
    EFFECTS.each do |keywords, (effect, value)|
      logger = open_logger(acking.socket_path, **keywords)
      assert_instance_of Logger, logger
      refute logger.closed?
      assert_equal true, logger.send_djson("src", SCHEMA, timeout: 10), "#{keywords}: send"
      assert_equal true, logger.flush(timeout: 10), "#{keywords}: flush"
      assert_equal 0, logger.close, "#{keywords}: close"
      next unless effect

      probe = open_logger(effect == :send_fails_after ? absent : silent.socket_path, **keywords)
      check_effect(probe, keywords, effect, value)
    end
    acking.stop
    assert_equal EFFECTS.size, acking.records.size
  end

  def check_effect(logger, keywords, effect, value)
    case effect
    when :send_fails_after
      sent, seconds = timed { logger.send_djson("src", SCHEMA) }
      assert_equal false, sent, "#{keywords}: nothing listens"
      assert_operator seconds, :>=, value - 0.05, "#{keywords}: gave up early"
      assert_operator seconds, :<, value + 1.5, "#{keywords}: gave up late"
    when :dropped_after
      assert_equal true, logger.send_djson("src", SCHEMA)
      _, seconds = timed { wait_until(value + 5, "#{keywords}: the drop") { logger.stats[:dropped] == 1 } }
      assert_operator seconds, :>=, value * 0.9, "#{keywords}: dropped before the ack timeout"
      assert_operator seconds, :<, value + 2, "#{keywords}: dropped late"
    when :nothing_pending
      3.times { assert_equal true, logger.send_djson("src", SCHEMA) }
      assert_equal [3, 0, 0], logger.stats.values_at(:sent, :pending, :pending_bytes), "#{keywords}: acks off"
      assert_equal true, logger.flush(timeout: 0.1)
    when :resent_after
      assert_equal true, logger.send_djson("src", SCHEMA)
      _, seconds = timed { wait_until(2 * value + 5, "#{keywords}: a resend") { logger.stats[:resent] >= 1 } }
      assert_operator seconds, :>=, value * 0.9, "#{keywords}: resent before one interval"
      assert_operator seconds, :<, 2 * value + 2, "#{keywords}: no resend after two intervals"
    when :refuses_larger_than
      sent, seconds = timed { logger.send_djson("src", "1,[],[\"#{'x' * value}\"]", timeout: 5) }
      assert_equal false, sent
      assert_operator seconds, :<, 0.5, "#{keywords}: a record over the bound waited"
      assert_equal [1, 0], logger.stats.values_at(:overflows, :pending)
      assert_equal true, logger.send_djson("s", "1")
    end
  end

  def bad_duration_rows
    values = [-1, -0.5, "1", :one, 1r, true, Float::NAN, Float::INFINITY, -Float::INFINITY]
    DURATIONS.flat_map do |keyword|
      zero = keyword == :ack_timeout ? [] : [0, 0.0]
      (values + zero).map do |value|
        [{ keyword => value }, "#{keyword} must be a positive Integer or Float (seconds), got #{value.inspect}"]
      end
    end
  end

  def bad_keyword_rows
    bad_duration_rows + [0, -1, 1.5, 10.0, "10", Float::NAN, 1 << 64].map do |value|
      [{ max_pending_bytes: value }, "max_pending_bytes must be a positive Integer, got #{value.inspect}"]
    end + [
      [{ bogus: 1 }, "unknown keyword: :bogus"],
      [{ timeout: 1 }, "unknown keyword: :timeout"],
      [{ ack_timeout: 1, bogus: 1, other: 2 }, "unknown keywords: :bogus, :other"],
      # An unknown keyword is named before any value is looked at.
      [{ ack_timeout: -1, bogus: 1 }, "unknown keyword: :bogus"],
      # The first bad one is named even when a good one comes before it.
      [{ ack_timeout: 1, resend_interval: 0 }, "resend_interval must be a positive Integer or Float (seconds), got 0"],
      [{ reconnect_max_wait: 0, ack_timeout: -1 }, "ack_timeout must be a positive Integer or Float (seconds), got -1"],
      [{ max_pending_bytes: 0, reconnect_max_wait: 0 },
       "reconnect_max_wait must be a positive Integer or Float (seconds), got 0"]
    ]
  end

  def test_bad_keywords_raise_argument_error_naming_the_keyword_from_open_and_check_options
    path = File.join(@dir, "agent.sock")
    bad_keyword_rows.each do |keywords, message|
      assert_raises_with(ArgumentError, message) { Logger.open(path, **keywords) }
      assert_raises_with(ArgumentError, message) { Logger.check_options(**keywords) }
    end
  end

  DEFAULTS = { ack_timeout: 30, resend_interval: 5, connect_retry_timeout: 60, send_timeout: nil,
               max_pending_bytes: nil, reconnect_max_wait: 5 }.freeze

  # What open would use: every keyword, the defaults filled in (nil as absent), the given values
  # as they were given.
  def test_check_options_returns_every_option_with_the_defaults_filled_in
    rows = EFFECTS.map { |keywords, _| [keywords, DEFAULTS.merge(keywords)] } + [
      [{ ack_timeout: nil, resend_interval: nil, connect_retry_timeout: nil, reconnect_max_wait: nil }, DEFAULTS],
      [{ ack_timeout: 0.25, max_pending_bytes: (1 << 64) - 4096, send_timeout: 1e300 },
       DEFAULTS.merge(ack_timeout: 0.25, max_pending_bytes: (1 << 64) - 4096, send_timeout: 1e300)]
    ]
    rows.each do |keywords, expected|
      options = gc_stress { Logger.check_options(**keywords) }
      assert_equal expected, options, keywords.inspect
      expected.each { |key, value| assert_same value.class, options[key].class, "#{keywords}: #{key}" }
      assert options.frozen?, keywords.inspect
    end
  end

  def test_bad_socket_files_raise_as_the_constructor_does
    rows = [
      [nil, ArgumentError, "invalid null reference Expected argument 0 of type std::string const &"],
      [5, TypeError, "Expected argument 0 of type std::string const &, but got Integer 5"],
      ["", ArgumentError, "UnixSockAddr: unexpected empty socketfile parameter."],
      ["/#{'x' * 120}", ArgumentError, "UnixSockAddr: socketfile '"]
    ]
    rows.each do |path, klass, prefix|
      assert_raises_with(klass, prefix: prefix) { Logger.open(path) }
    end
    assert_raises_with(ArgumentError, "wrong number of arguments (given 0, expected 1)") { Logger.open }
  end

  def test_block_form_yields_an_open_logger_closes_it_and_returns_the_block_value
    sim = start_sim
    yielded = nil
    value = gc_stress do
      Logger.open(sim.socket_path, ack_timeout: 10) do |logger|
        yielded = logger
        refute logger.closed?
        assert_equal true, logger.send_djson("src", SCHEMA)
        :block_value
      end
    end
    assert_equal :block_value, value
    assert yielded.closed?, "the block's end closes the logger"
    # close waited for the ack: nothing was given up.
    assert_equal [1, 1, 0, 0], yielded.stats.values_at(:sent, :acked, :dropped, :pending)
    assert_raises_with(IOError, "closed logger") { yielded.send_djson("src", SCHEMA) }
  end

  # Native threads are not in Thread.list: they are counted in /proc/self/task. A fresh
  # interpreter, so that no logger of another test (or its reaper) moves the figures.
  def test_block_form_closes_when_the_block_is_left_early_and_leaves_no_thread_or_descriptor
    sim = start_sim("--ack", "none")
    out = run_ruby(<<~RUBY, sim.socket_path)
      require "Devavaduderi"
      require "json"
      def tasks = Dir.children("/proc/self/task").size
      def fds = Dir.children("/proc/self/fd").map(&:to_i).sort
      path = ARGV[0]
      # Whatever the interpreter or the library makes once per thread or process comes first.
      Devavaduderi::SocketLogger.open(path, ack_timeout: 0) { |l| l.send_djson("warm", "1") }
      baseline = [tasks, fds]
      rows = {}
      %w[raise break throw].each do |kind|
        logger = nil
        inside = nil
        body = lambda do |l|
          logger = l
          l.send_djson("src", "1,[],[\\"\#{kind}\\"]")
          inside = [tasks, fds.size, l.stats[:pending]]
        end
        options = { ack_timeout: 0.5 }
        outcome =
          case kind
          when "raise"
            begin
              Devavaduderi::SocketLogger.open(path, **options) { |l| body.(l); raise "boom" }
            rescue RuntimeError => e
              e.message
            end
          when "break"
            Devavaduderi::SocketLogger.open(path, **options) { |l| body.(l); break "broke" }
          else
            catch(:left) { Devavaduderi::SocketLogger.open(path, **options) { |l| body.(l); throw :left, "thrown" } }
          end
        # A joined thread leaves /proc/self/task a moment after the join returns.
        deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 2
        sleep 0.01 while tasks > baseline[0] && Process.clock_gettime(Process::CLOCK_MONOTONIC) < deadline
        rows[kind] = { outcome: outcome, closed: logger.closed?, inside: inside,
                       tasks: tasks, fds: fds, dropped: logger.stats[:dropped] }
      end
      puts JSON.generate(baseline: baseline, rows: rows)
    RUBY
    result = JSON.parse(out.lines.last, symbolize_names: true)
    base_tasks, base_fds = result[:baseline]
    { raise: "boom", break: "broke", throw: "thrown" }.each do |kind, outcome|
      row = result[:rows][kind]
      assert_equal outcome, row[:outcome], kind
      assert_equal true, row[:closed], "#{kind}: the logger is closed"
      inside_tasks, inside_fds, pending = row[:inside]
      assert_operator inside_tasks, :>, base_tasks, "#{kind}: the workers ran inside the block"
      assert_operator inside_fds, :>, base_fds.size, "#{kind}: the connection was open inside the block"
      assert_equal 1, pending
      # Ruby's own timer thread comes and goes with the threads it serves: at most the baseline.
      assert_operator row[:tasks], :<=, base_tasks, "#{kind}: threads left after close"
      assert_equal base_fds, row[:fds], "#{kind}: descriptors left after close"
      assert_equal 1, row[:dropped], "#{kind}: close gave the pending record up"
    end
  end
end
