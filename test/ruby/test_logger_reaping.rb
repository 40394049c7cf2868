require_relative "helper"

# Loggers let go while their agent is dead and records wait for acks: the garbage collector frees
# them without stalling the interpreter, their threads go soon after, and the process exits
# promptly. Figures are printed as FIGURES lines.
class TestLoggerReaping < Minitest::Test
  include OutqarvTestHelper

  LOGGERS = 20

  # ARGV: socket, loggers, when to exit ("after the threads are gone" or "at once" after the
  # collection). Prints SENT, waits for a line (the agent is killed meanwhile), then prints its
  # figures as JSON and exits.
  CHILD = <<~'RUBY'.freeze
    require "Devavaduderi"
    require "json"
    path, count, exit_when = ARGV[0], Integer(ARGV[1]), ARGV[2]
    def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    def tasks = Dir.children("/proc/self/task").size
    def live_loggers = ObjectSpace.each_object(Devavaduderi::SocketLogger).count

    # The ticker runs from start to end, so that its own native thread is in the baseline.
    $gap = 0.0
    $measuring = false
    ticker = Thread.new do
      last = now
      loop do
        sleep 0.002
        t = now
        $gap = [$gap, t - last].max if $measuring
        last = t
      end
    end
    sleep 0.2
    baseline = tasks

    # Made in a method and held by the global alone, so that clearing it drops every reference.
    def make(path, count)
      $loggers = Array.new(count) do |i|
        logger = Devavaduderi::SocketLogger.new(path, 600_000, 100, 2000)
        3.times { |k| logger.send_djson("s#{i}", "1,[],[#{k}]", timeout: 10) or abort("send #{i}/#{k} failed") }
        logger
      end
      nil
    end
    make(path, count)
    with_loggers = tasks
    pending = $loggers.sum { |l| l.stats[:pending] }
    $stdout.puts "SENT"
    $stdout.flush
    $stdin.gets # the agent is dead now
    deadline = now + 10
    sleep 0.01 until $loggers.none? { |l| l.stats[:connected] } || now > deadline
    sleep 0.3 # the resenders are in their reconnect cycles

    $loggers.clear
    $measuring = true
    started = now
    GC.start
    gc_seconds = now - started
    sleep 0.02 # the ticker's first tick after the collection
    $measuring = false
    collected = count - live_loggers
    figures = { baseline: baseline, with_loggers: with_loggers, pending: pending,
                gc_seconds: gc_seconds, max_gap: $gap, collected: collected,
                threads_after_gc: tasks }
    if exit_when == "after the threads are gone"
      started = now
      sleep 0.01 until tasks <= baseline + 1 || now - started > 10
      figures.update(threads_after: tasks, threads_gone_seconds: now - started)
    end
    $stdout.puts JSON.generate(figures)
    $stdout.flush
  RUBY

  def test_freeing_loggers_of_a_dead_agent_never_stalls_the_interpreter
    ["after the threads are gone", "at once"].each do |exit_when|
      sim = start_sim("--ack", "none")
      Open3.popen3(RbConfig.ruby, "-I", OutqarvTestHelper.extension_dir, "-e", CHILD,
                   sim.socket_path, LOGGERS.to_s, exit_when) do |stdin, out, err, wait|
        err_reader = Thread.new { err.read }
        assert IO.select([out], nil, nil, 60), "#{exit_when}: the child did not send"
        assert_equal "SENT\n", out.gets, -> { "#{exit_when}: #{err_reader.value}" }
        sim.kill9
        stdin.puts "killed"
        stdin.close
        line = out.gets
        printed = monotonic
        unless wait.join(30)
          Process.kill("KILL", wait.pid)
          flunk "#{exit_when}: the child still runs 30 s after its last line"
        end
        exit_seconds = monotonic - printed
        errors = err_reader.value
        assert line, "#{exit_when}: no figures: #{errors}"
        result = JSON.parse(line, symbolize_names: true)
        puts "\nFIGURES #{JSON.generate({ scenario: "#{LOGGERS} loggers of a dead agent freed, exit #{exit_when}" }
                                        .merge(result).merge(exit_seconds: exit_seconds.round(3)))}"
        assert wait.value.success?, "#{exit_when}: #{wait.value.inspect} #{errors}"
        assert_equal LOGGERS * 3, result[:pending], "every record waits for its ack"
        assert_equal LOGGERS, result[:collected], "GC.start freed every logger"
        # Each logger had its reader and resender running; the interpreter never stopped for them.
        assert_operator result[:with_loggers], :>=, result[:baseline] + LOGGERS
        assert_operator result[:gc_seconds], :<, 0.3, "GC.start took #{result[:gc_seconds].round(3)} s"
        assert_operator result[:max_gap], :<, 0.3, "the ticker stood still #{result[:max_gap].round(3)} s"
        if result[:threads_after]
          # The one thread that stays is the process's reaper, idle until a logger is let go again.
          assert_operator result[:threads_after], :<=, result[:baseline] + 1,
                          "#{result[:threads_after]} threads #{result[:threads_gone_seconds].round(1)} s later"
          assert_operator result[:threads_gone_seconds], :<, 5
        end
        assert_operator exit_seconds, :<, 2, "#{exit_when}: the exit took #{exit_seconds.round(2)} s"
      end
    end
  end
end
