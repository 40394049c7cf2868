# Shared set-up for both Ruby suites (test/ruby and test/fault): loads the extension built by
# CMake (or the installed gem), and offers temporary directories, agent simulators that are
# cleaned up after each test, child interpreters with a time limit and polling waits.
# OUTQARV_GC_STRESS=1 runs every test under GC.stress to catch lifetime bugs at the Ruby boundary.
require "minitest/autorun"
require "open3"
require "rbconfig"
require "tmpdir"
require "fileutils"
require "json"
require "Devavaduderi"
require_relative "../tools/agent_sim_helper"

module OutqarvTestHelper
  def self.build_dir
    ENV.fetch("OUTQARV_BUILD_DIR", File.expand_path("../../build", __dir__))
  end

  def self.monotonic
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  # The directory of the extension this interpreter loaded, for child interpreters.
  def self.extension_dir
    loaded = $LOADED_FEATURES.find { |f| File.basename(f) == "Devavaduderi.so" }
    loaded or raise "Devavaduderi.so is not loaded"
    File.dirname(loaded)
  end

  # A quiet agent simulator. On `path` when given, so that a restarted instance takes over the
  # socket of a killed one; each instance keeps its own records and summary.
  class Sim < AgentSimHelper::Sim
    def initialize(*args, path: nil)
      super("--quiet", *args) { @socket_path = path if path }
      raise "agent_sim did not start: #{cleanup}" if exited?
    end
  end

  # Starts a simulator that is stopped and removed before the test's own teardown.
  def start_sim(*args, path: nil)
    sim = Sim.new(*args, path: path)
    (@sims ||= []) << sim
    sim
  end

  def before_teardown
    @sims&.each(&:cleanup)
    super
  end

  def monotonic
    OutqarvTestHelper.monotonic
  end

  def wait_until(seconds, what, &block)
    AgentSimHelper.wait_until(seconds, what, &block)
  end

  # Runs Ruby code in a fresh interpreter with the extension; returns [stdout, stderr, status,
  # seconds]. The child is killed when it outlives `limit` seconds, and the test fails.
  def run_child(code, *args, limit: 60, env: {})
    started = monotonic
    stdin, stdout, stderr, wait = Open3.popen3(env, RbConfig.ruby, "-I", OutqarvTestHelper.extension_dir,
                                              "-e", code, *args)
    stdin.close
    out_reader = Thread.new { stdout.read }
    err_reader = Thread.new { stderr.read }
    unless wait.join(limit)
      Process.kill("KILL", wait.pid)
      wait.join
      flunk "child interpreter hung for #{limit}s: #{err_reader.value}#{out_reader.value}"
    end
    [out_reader.value, err_reader.value, wait.value, monotonic - started]
  end

  # run_child for a child that must succeed; returns its standard output.
  def run_ruby(code, *args)
    out, err, status, = run_child(code, *args)
    assert status.success?, "child failed: #{err}#{out}"
    out
  end

  def with_tmpdir
    dir = Dir.mktmpdir("outqarv-rb-")
    yield dir
  ensure
    FileUtils.rm_rf(dir) if dir
  end

  def gc_stress
    return yield unless ENV["OUTQARV_GC_STRESS"] == "1"

    GC.stress = true
    begin
      yield
    ensure
      GC.stress = false
    end
  end

  def assert_raises_with(klass, message = nil, prefix: nil, suffix: nil)
    err = assert_raises(klass) { gc_stress { yield } }
    assert_equal klass, err.class
    assert_equal message, err.message if message
    assert err.message.start_with?(prefix), "#{err.message.inspect} should start with #{prefix.inspect}" if prefix
    assert err.message.end_with?(suffix), "#{err.message.inspect} should end with #{suffix.inspect}" if suffix
    err
  end
end

# For tests whose simulators all serve one socket path of the test's own, @path, so that a
# restarted simulator takes over the socket; the directory goes with the test.
module OwnAgentSocket
  def setup
    super
    @dir = Dir.mktmpdir("outqarv-test-")
    @path = File.join(@dir, "agent.sock")
  end

  def teardown
    FileUtils.rm_rf(@dir)
    super
  end

  def start_sim(*args)
    super(*args, path: @path)
  end
end

# For tests of loggers made by SocketLogger.open: each is closed when the test ends, and a test
# can print its figures in one line that scripts and people can find.
module OpenedLoggers
  def setup
    super
    @loggers = []
  end

  def teardown
    @loggers.each { |logger| logger.close(timeout: 0.1) }
    super
  end

  def open_logger(path, **keywords)
    logger = Devavaduderi::SocketLogger.open(path, **keywords)
    @loggers << logger
    logger
  end

  def figures(scenario, **values)
    puts "\nFIGURES #{JSON.generate({ scenario: scenario }.merge(values))}"
  end
end
