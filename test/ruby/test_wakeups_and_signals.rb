require "socket"
require_relative "helper"

# send_djson in a host that is woken and signalled while it waits: wake-ups that raise nothing
# let a send finish on the same connection, and signals end a waiting send (and the interpreter)
# even while another Ruby thread keeps the interpreter busy. Figures are printed as FIGURES lines.
class TestWakeupsAndSignals < Minitest::Test
  include OutqarvTestHelper

  RECORD_BYTES = 256 << 10
  RECORDS = 8
  # An agent reading 1 MiB/s: each record waits about a quarter of a second for room.
  READ_RATE = 1 << 20
  WAKE_EVERY = 0.005

  def setup
    @dir = Dir.mktmpdir("outqarv-wakeups-")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def figures(scenario, **values)
    puts "\nFIGURES #{JSON.generate({ scenario: scenario }.merge(values))}"
  end

  def payload(index)
    head = %(1,[["n","string"]],["#{index}:)
    "#{head}#{(97 + index).chr * (RECORD_BYTES - head.bytesize - 2)}\"]"
  end

  # [name, waker, what shows that the wake-ups reached the sends]. A waker wakes `target` every
  # WAKE_EVERY seconds until the stop it returns is called, counting in fired[0]. A trap handler
  # that runs inside send_djson has it in its backtrace; Thread#wakeup runs no Ruby code, so
  # there the count fired during the sends is all there is to see.
  WAKERS = [
    ["trapped SIGUSR1 from a thread", lambda do |_target, fired|
      thread = Thread.new do
        loop do
          Process.kill("USR1", Process.pid)
          fired[0] += 1
          sleep WAKE_EVERY
        end
      end
      -> { thread.kill.join }
    end, :traps_inside_send],
    # Delivered by the kernel to whichever thread it picks, not queued by the interpreter.
    ["trapped SIGUSR1 from another process", lambda do |_target, fired|
      pid = Process.spawn(RbConfig.ruby, "-e", "loop { Process.kill('USR1', #{Process.pid}); sleep #{WAKE_EVERY} }")
      started = OutqarvTestHelper.monotonic
      lambda do
        Process.kill("KILL", pid)
        Process.wait(pid)
        fired[0] = ((OutqarvTestHelper.monotonic - started) / WAKE_EVERY).round # about
      end
    end, :traps_inside_send],
    ["Thread#wakeup", lambda do |target, fired|
      thread = Thread.new do
        loop do
          target.wakeup
          fired[0] += 1
          sleep WAKE_EVERY
        end
      end
      -> { thread.kill.join }
    end, :fired]
  ].freeze

  def test_wake_ups_that_raise_nothing_do_not_cut_or_resend_a_record
    # Signals are handled on the main thread, so the main thread sends.
    assert_same Thread.main, Thread.current
    WAKERS.each do |name, waker, proof|
      sim = start_sim("--read-rate", READ_RATE.to_s)
      logger = Devavaduderi::SocketLogger.new(sim.socket_path, 600_000, 600_000, 5000)
      traps = 0
      traps_inside_send = 0
      previous = Signal.trap("USR1") do
        traps += 1
        traps_inside_send += 1 if caller_locations.any? { |l| l.label == "send_djson" }
      end
      fired = [0]
      results = []
      started = monotonic
      stop = waker.call(Thread.current, fired)
      begin
        # A quarter of a second a record when the agent keeps its rate; the bound is generous for
        # a busy machine. (Records of 15 s and more were wake-ups hiding a ready socket, each
        # coming before the last one's trap had run.) The figures line keeps the time.
        RECORDS.times { |i| results << logger.send_djson("src", payload(i), timeout: 30) }
      ensure
        stop.call
        sleep 0.1 # the last signals run their trap before the old handler returns
        Signal.trap("USR1", previous)
      end
      seconds = monotonic - started
      acked = begin
        wait_until(10, "the acks") { logger.stats[:pending].zero? }
        true
      rescue RuntimeError
        false
      end
      stats = logger.stats
      sim.stop
      summary = sim.summary
      figures("#{name} every #{(WAKE_EVERY * 1000).round} ms during #{RECORDS} sends of 256 KiB",
              seconds: seconds.round(2), fired: fired[0], traps: traps, traps_inside_send: traps_inside_send,
              returned_true: results.count(true), pending: stats[:pending], connects: stats[:connects],
              send_failures: stats[:send_failures], messages: summary["messages"], truncated: summary["truncated"])

      assert_equal [true] * RECORDS, results, name
      assert acked, "#{name}: #{stats[:pending]} records still wait for their acks"
      assert_equal({ sent: RECORDS, send_failures: 0, connects: 1 },
                   stats.slice(:sent, :send_failures, :connects), name)
      assert_equal [RECORDS, 0, 0, 0, 1],
                   summary.values_at("messages", "duplicate_tags", "truncated", "malformed", "connections"), name
      assert_equal Array.new(RECORDS) { |i| payload(i) }, sim.records.map(&:last), name
      # Up to one per WAKE_EVERY over two seconds (signals coalesce); a handful would prove nothing.
      woken = proof == :traps_inside_send ? traps_inside_send : fired[0]
      assert_operator woken, :>=, 20, "#{name}: only #{woken} wake-ups reached the sends (#{proof})"
    end
  end

  # The main thread waits in send_djson for an agent that never reads, while another thread
  # spins in Ruby code and holds the interpreter whenever it can.
  BUSY_CHILD = <<~'RUBY'.freeze
    require "Devavaduderi"
    logger = Devavaduderi::SocketLogger.new(ARGV[0], 600_000, 600_000, 60_000)
    Thread.new do
      spins = 0
      loop { spins += 1 }
    end
    big = "1,[],[\"#{'x' * (16 << 20)}\"]"
    $stdout.puts "sending"
    $stdout.flush
    logger.send_djson("src", big)
    $stdout.puts "returned"
  RUBY

  # An agent that accepts connections (the kernel's backlog does) but never reads.
  def silent_agent
    path = File.join(@dir, "silent.sock")
    [path, UNIXServer.new(path)]
  end

  def test_signals_end_a_waiting_send_while_another_thread_is_busy
    path, server = silent_agent
    %w[TERM INT].each do |signal|
      Open3.popen3(RbConfig.ruby, "-I", OutqarvTestHelper.extension_dir, "-e", BUSY_CHILD, path) do |stdin, out, err, wait|
        stdin.close
        assert_equal "sending\n", out.gets, -> { "SIG#{signal}: #{err.read}" }
        sleep 0.5 # into the send's wait, with the socket buffers full
        signalled = monotonic
        Process.kill(signal, wait.pid)
        unless wait.join(10)
          Process.kill("KILL", wait.pid)
          flunk "SIG#{signal}: the child still runs 10 s later"
        end
        seconds = monotonic - signalled
        figures("SIG#{signal} to a child waiting in send_djson beside a busy thread",
                exit_ms: (seconds * 1000).round(1))
        assert_equal Signal.list[signal], wait.value.termsig, "SIG#{signal}: #{wait.value.inspect} #{err.read}"
        assert_empty out.read, "SIG#{signal}: the send returned"
        assert_operator seconds, :<, 1.0, "SIG#{signal} took #{seconds.round(3)} s to end the child"
      end
    end
  ensure
    server&.close
  end

  # Threads still waiting in send_djson when the main thread ends the program.
  EXIT_CHILD = <<~'RUBY'.freeze
    require "Devavaduderi"
    logger = Devavaduderi::SocketLogger.new(ARGV[0], 600_000, 600_000, 60_000)
    big = "1,[],[\"#{'x' * (4 << 20)}\"]"
    senders = Array.new(4) { |i| Thread.new { logger.send_djson("s#{i}", big) } }
    sleep 0.5
    abort "a send returned: #{senders.map(&:status)}" unless senders.all?(&:alive?)
    $stdout.puts "exiting"
    $stdout.flush
  RUBY

  def test_interpreter_exit_with_sends_in_flight_is_prompt
    path, server = silent_agent
    # not reading: the sends wait for room in the socket; absent: for a connection, whose retry
    # would last a minute.
    { "agent not reading" => path, "agent absent" => File.join(@dir, "absent.sock") }.each do |situation, socket|
      Open3.popen3(RbConfig.ruby, "-I", OutqarvTestHelper.extension_dir, "-e", EXIT_CHILD, socket) do |stdin, out, err, wait|
        stdin.close
        line = out.gets
        exiting = monotonic
        unless wait.join(30)
          Process.kill("KILL", wait.pid)
          flunk "#{situation}: the child still runs 30 s after its main thread ended"
        end
        seconds = monotonic - exiting
        errors = err.read
        assert_equal "exiting\n", line, "#{situation}: #{errors}"
        figures("exit with 4 sends in flight (#{situation})", exit_ms: (seconds * 1000).round(1))
        assert wait.value.success?, "#{situation}: #{wait.value.inspect} #{errors}"
        assert_operator seconds, :<, 5, "#{situation}: exit took #{seconds.round(2)} s"
      end
    end
  ensure
    server&.close
  end
end
