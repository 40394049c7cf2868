require_relative "helper"

# Every method reaches its receiver's own logger, also once the logger is remembered in the
# object (LoggerCache): after the garbage collector moved objects, in a frozen logger, in a
# subclass, and never through a copy made by dup or clone, which shares the remembered record.
class TestReceiver < Minitest::Test
  include OutqarvTestHelper
  include OpenedLoggers

  class Sub < Devavaduderi::SocketLogger; end

  def assert_deleted(what)
    err = assert_raises(RuntimeError, what) { yield }
    assert_equal "ObjectPreviouslyDeleted", err.class.name, what
  end

  def test_each_logger_keeps_reaching_its_own_connection
    sims = Array.new(3) { start_sim }
    loggers = [open_logger(sims[0].socket_path, ack_timeout: 10),
               Devavaduderi::SocketLogger.new(sims[1].socket_path, 10_000, 5_000),
               Sub.new(sims[2].socket_path, 10_000, 5_000)]
    loggers[1].freeze
    # Copies made before and after a method call, which remembers the logger in the object.
    copies = loggers.flat_map { |logger| [logger.dup, logger.clone(freeze: false)] }
    loggers.each { |logger| assert_equal 0, logger.GetTotalSend }
    copies += loggers.flat_map { |logger| [logger.dup, logger.clone(freeze: false), logger.clone] }
    4.times do |round|
      loggers.each_with_index do |logger, i|
        assert_equal true, logger.SendDjson("s#{i}", "1,[],[#{round}]"), "logger #{i}"
        assert_equal true, logger.send_djson("s#{i}", "2,[],[#{round}]"), "logger #{i}"
        assert_equal 2 * (round + 1), logger.stats[:sent], "logger #{i}"
      end
      copies.each_with_index do |copy, i|
        assert_deleted("copy #{i}") { copy.GetTotalSend }
        assert_deleted("copy #{i}") { copy.send_djson("c", "1") }
      end
      # Moves what can move; the loggers must still find their own.
      GC.compact
      GC.start
    end
    loggers.each_with_index do |logger, i|
      assert_equal true, logger.flush(timeout: 10), "logger #{i}"
      assert_equal 8, logger.GetTotalSend, "logger #{i}"
    end
    loggers[1].close
    loggers[2].close
    sims.each_with_index do |sim, i|
      sim.stop
      assert_equal ["s#{i}"], sim.records.map { |r| r[1] }.uniq, "agent #{i} got only its logger's records"
      assert_equal 8, sim.records.size, "agent #{i}"
    end
  end

  # The remembered record names the logger only for its owner: once the owner is gone, the
  # garbage collector frees both, whatever copies did meanwhile.
  def test_a_freed_logger_is_stopped_even_after_copies_used_it
    out = run_ruby(<<~'RUBY')
      require "Devavaduderi"
      tasks = -> { Dir.children("/proc/self/task").size }
      before = tasks.call
      started = 0
      Array.new(3) do
        # Nobody listens: the failed send starts the logger's threads.
        logger = Devavaduderi::SocketLogger.new("/tmp/outqarv-receiver-none.sock", 1000, 1000, 50)
        logger.SendDjson("s", "1")
        copy = logger.dup
        begin
          copy.GetTotalSend
        rescue RuntimeError
        end
        started = tasks.call
        nil
      end
      deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 20
      # The process's logger reaper stays, idle.
      until tasks.call <= before + 1 || Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
        GC.start
        sleep 0.05
      end
      puts "#{before} #{started} #{tasks.call}"
    RUBY
    before, started, after = out.split.map(&:to_i)
    assert_operator started, :>, before, "the loggers ran threads"
    assert_operator after, :<=, before + 1, "the loggers' threads stopped once the loggers were freed"
  end
end
