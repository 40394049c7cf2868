require_relative "helper"
require "logger"
require "stringio"
require "timeout"

# SocketLogger#log_to: the library's diagnostic lines in a Ruby logger, delivered by the
# extension's drain thread, each logger's to its own sink.
class TestLogSink < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket
  include OpenedLoggers

  # A sink in Ruby's ::Logger shape that keeps [severity, message] pairs.
  class Recorder
    attr_reader :lines

    def initialize
      @lines = []
      @lock = Mutex.new
    end

    def add(severity, message)
      @lock.synchronize { @lines << [severity, message] }
    end

    def messages
      @lock.synchronize { @lines.map(&:last) }
    end

    def severities_of(prefix)
      @lock.synchronize { @lines.select { |_, m| m.start_with?(prefix) }.map(&:first).uniq }
    end
  end

  # A sink in the shape of Fluentd's plugin log: a method per level.
  class PluginLog
    attr_reader :calls

    def initialize
      @calls = []
    end

    %i[trace debug info warn error fatal].each do |name|
      define_method(name) { |message| @calls << [name, message] }
    end
  end

  def missing_socket
    File.join(@dir, "missing.sock")
  end

  def test_a_ruby_logger_sees_a_connect_failure_and_the_resenders_drops
    io = StringIO.new
    failing = open_logger(missing_socket, connect_retry_timeout: 0.3)
    failing.log_to(Logger.new(io))
    refute failing.send_djson("web", "1,[],[1]")
    failing.close
    assert_match(/ERROR -- : Connect\(\) timeout after 300 ms\. Stop retrying\./, io.string)

    start_sim("--ack", "none")
    dropping = open_logger(@path, ack_timeout: 0.3, resend_interval: 0.1)
    warnings = StringIO.new
    dropping.log_to(Logger.new(warnings))
    assert dropping.send_djson("web", "1,[],[1]")
    wait_until(20, "the resender's drop line") do
      warnings.string.include?("DataResender dropped 1 records past the ack timeout.")
    end
    assert_match(/WARN -- : DataResender dropped 1 records/, warnings.string)
    refute_match(/Entering|Connect/, warnings.string, "only warn and above by default")
  end

  LEVEL_ROWS = [
    # the line's start, its library level, ::Logger's severity
    ["WaitBeforeReConnect", :trace, Logger::DEBUG],
    ["Entering SendDjson", :debug, Logger::DEBUG],
    ["Entering Run", :info, Logger::INFO],
    ["SocketLogger closed with", :warn, Logger::WARN],
    ["Connect() SocketException", :error, Logger::ERROR],
  ].freeze

  def test_levels_map_to_the_loggers_severities_and_to_the_plugin_logs_methods
    recorder = Recorder.new
    plugin_log = PluginLog.new
    by_add = open_logger(missing_socket, connect_retry_timeout: 0.3)
    by_method = open_logger(missing_socket, connect_retry_timeout: 0.3)
    by_add.log_to(recorder, level: "trace")
    by_method.log_to(plugin_log, level: :trace)
    [by_add, by_method].each do |logger|
      refute logger.send_djson("web", "1,[],[1]")
    end
    # A record in flight when close gives up: its warn line.
    start_sim("--ack", "none")
    pending = open_logger(@path)
    pending.log_to(recorder, level: "trace")
    assert pending.send_djson("web", "1,[],[1]")
    [by_add, by_method].each(&:close)
    pending.close(timeout: 0.1)
    LEVEL_ROWS.each do |start, level, severity|
      assert_equal [severity], recorder.severities_of(start), "#{start} through add"
      next if start.start_with?("SocketLogger closed")

      assert_equal [level], plugin_log.calls.select { |_, m| m.start_with?(start) }.map(&:first).uniq,
                   "#{start} through the plugin log"
    end
  end

  def test_log_to_refuses_an_unknown_level_and_an_object_that_cannot_log
    logger = open_logger(missing_socket)
    [["loud", /level must be one of/], [3, /level must be one of/]].each do |level, text|
      error = assert_raises(ArgumentError) { logger.log_to(Recorder.new, level: level) }
      assert_match text, error.message
    end
    error = assert_raises(ArgumentError) { logger.log_to(Object.new) }
    assert_match(/responds neither to add/, error.message)
    assert_raises(ArgumentError) { logger.log_to(Recorder.new, colour: 1) }
    assert_same logger, logger.log_to(nil), "detaching returns the logger"
    logger.close
    assert_raises(IOError) { logger.log_to(Recorder.new) }
  end

  # open's logger: and log_level: are log_to's; a sink it refuses leaves no logger open.
  def test_open_takes_the_sink_and_its_level_and_refuses_a_bad_one_before_anything_runs
    sink = Recorder.new
    logger = open_logger(missing_socket, connect_retry_timeout: 0.3, logger: sink, log_level: :error)
    refute logger.send_djson("web", "1,[],[]")
    logger.close
    assert(sink.messages.any? { |m| m.start_with?("Connect() timeout after 300 ms") }, sink.messages.inspect)
    assert_empty sink.severities_of("send failed"), "warn lines stay below an error-level sink"
    threads = Thread.list.size
    [[{ logger: Object.new }, /responds neither to add/], [{ logger: sink, log_level: "loud" }, /level must be one of/]]
      .each do |keywords, text|
      error = assert_raises(ArgumentError) { Devavaduderi::SocketLogger.open(missing_socket, **keywords) }
      assert_match text, error.message
    end
    assert_operator Thread.list.size, :<=, threads, "a refused sink leaves no logger running"
  end

  def test_two_loggers_lines_go_to_their_own_sinks_and_the_trace_file_takes_both
    with_tmpdir do |dir|
      trace = File.join(dir, "trace.log")
      Devavaduderi.InitLogger(trace, true)
      Devavaduderi.SetLogLevel("warn")
      start_sim("--ack", "none")
      failing_sink = Recorder.new
      dropping_sink = Recorder.new
      failing = open_logger(missing_socket, connect_retry_timeout: 0.3)
      dropping = open_logger(@path, ack_timeout: 0.3, resend_interval: 0.1)
      failing.log_to(failing_sink)
      dropping.log_to(dropping_sink)
      sender = Thread.new { failing.send_djson("web", "1,[],[1]") }
      assert dropping.send_djson("web", "1,[],[1]")
      refute sender.value
      wait_until(20, "the drop line") { dropping_sink.messages.any? { |m| m.start_with?("DataResender dropped") } }
      failing.close
      dropping.close
      assert failing_sink.messages.any? { |m| m.start_with?("Connect() timeout") }
      refute failing_sink.messages.any? { |m| m.start_with?("DataResender") }
      refute dropping_sink.messages.any? { |m| m.start_with?("Connect()") }
      text = File.read(trace)
      assert_includes text, "Connect() timeout after 300 ms"
      assert_includes text, "DataResender dropped 1 records"
    ensure
      Devavaduderi.SetLogLevel("info")
    end
  end

  def test_close_delivers_every_line_of_its_logger_before_it_returns
    start_sim("--ack", "none")
    recorder = Recorder.new
    3.times do
      logger = open_logger(@path)
      before = nil
      # The drain thread's strings and calls under GC.stress (OUTQARV_GC_STRESS=1).
      gc_stress do
        logger.log_to(recorder)
        assert logger.send_djson("web", "1,[],[1]")
        before = recorder.messages.size
        assert_equal 1, logger.close(timeout: 0.1)
      end
      assert_equal before + 1, recorder.messages.size
      assert_equal "SocketLogger closed with 1 records unacknowledged.", recorder.messages.last
      sleep 0.05
      assert_equal before + 1, recorder.messages.size, "nothing comes after close"
    end
  end

  def test_a_full_queue_drops_and_counts_lines_and_never_holds_a_send_up
    start_sim
    gate = Queue.new
    blocked = Object.new
    blocked.define_singleton_method(:add) { |_severity, _message| gate.pop }
    logger = open_logger(@path)
    logger.log_to(blocked, level: :debug)
    started = monotonic
    # Each send writes several debug lines while the sink holds the drain thread.
    3000.times { |i| assert logger.send_djson("web", "1,[],[#{i}]") }
    sent_in = monotonic - started
    stats = logger.stats
    assert_operator stats[:log_lines_dropped], :>, 0, stats.inspect
    gate.close # every waiting and later pop returns nil at once
    assert logger.flush(timeout: 30)
    logger.close
    figures("log queue full", sends: 3000, seconds: sent_in.round(3), log_lines_dropped: stats[:log_lines_dropped])
  end

  # Fluentd's own plugin log (from the registry's gem, in a child interpreter of its own): no
  # add, a method per level, and its own level filter on top of ours.
  def test_fluentds_plugin_log_takes_the_lines_under_its_own_level_names
    begin
      gem "fluentd"
    rescue Gem::LoadError
      skip "the fluentd gem is not installed"
    end
    code = <<~RUBY
      require "fluent/engine"
      require "fluent/log"
      require "serverengine"
      require "stringio"
      require "Devavaduderi"
      io = StringIO.new
      log = Fluent::PluginLogger.new(Fluent::Log.new(ServerEngine::DaemonLogger.new(io, log_level: "info")))
      logger = Devavaduderi::SocketLogger.open(ARGV[0], connect_retry_timeout: 0.3)
      logger.log_to(log, level: :trace)
      logger.send_djson("web", "1,[],[1]")
      logger.close
      print io.string
    RUBY
    out = run_ruby(code, missing_socket)
    assert_match(/\[error\]: Connect\(\) timeout after 300 ms\. Stop retrying\./, out)
    assert_match(/\[info\]: Entering Run/, out)
    refute_match(/\[(debug|trace)\]/, out, "Fluentd's info level filters the rest")
  end

  def test_a_forked_childs_logger_delivers_its_own_lines_to_its_sink
    skip "no fork here" unless Process.respond_to?(:fork)
    io = StringIO.new
    logger = open_logger(missing_socket, connect_retry_timeout: 0.2)
    logger.log_to(Logger.new(io))
    refute logger.send_djson("web", "1,[],[1]")
    reader, writer = IO.pipe
    pid = fork do
      reader.close
      io.truncate(0)
      io.rewind
      logger.send_djson("web", "1,[],[2]")
      logger.close
      writer.write(io.string)
      writer.close
      exit!(0)
    end
    writer.close
    child_text = Timeout.timeout(60) { reader.read }
    Process.wait(pid)
    assert_match(/ERROR -- : Connect\(\) timeout after 200 ms/, child_text)
    assert_match(/##{pid}\]/, child_text, "written in the child")
    refute_match(/##{Process.pid}\]/, child_text)
    logger.close
    assert_match(/##{Process.pid}\].*Connect\(\) timeout/, io.string, "the parent's own line stays the parent's")
  end
end
