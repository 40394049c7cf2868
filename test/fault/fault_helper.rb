# Shared parts of the fault-injection suite: the extension, agent simulators on a socket path
# that outlives one instance, process figures (resident memory, descriptors), child interpreters
# with a time limit, and the figures file that tools/fault_suite.sh turns into a table.
# OUTQARV_FAULT_LONG=1 selects the long form.
require 'minitest/autorun'
require 'json'
require 'open3'
require 'rbconfig'
require 'timeout'
require 'tmpdir'
require 'fileutils'
require 'Devavaduderi'
require_relative '../tools/agent_sim_helper'

module FaultHelper
  LONG = ENV['OUTQARV_FAULT_LONG'] == '1'

  def self.scale(bounded, long)
    LONG ? long : bounded
  end

  # A record whose payload names it, so that the agent's records file maps it back to the call.
  def self.payload(id, filler = '')
    "1,[[\"id\",\"f\"]],[\"r#{id}\",\"#{filler}\"]"
  end

  def self.id_of(payload)
    payload[/\A1,\[\["id","f"\]\],\["r(\d+)",/, 1]&.to_i
  end

  def self.monotonic
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  def self.rss_kib
    File.read('/proc/self/status')[/^VmRSS:\s+(\d+)/, 1].to_i
  end

  def self.open_fds
    Dir.children('/proc/self/fd').size
  end

  # Appends one scenario's figures to $OUTQARV_FAULT_FIGURES (JSON lines) and prints them.
  def self.figures(scenario, **values)
    row = { scenario: scenario, form: LONG ? 'long' : 'bounded' }.merge(values)
    puts "\nFIGURES #{JSON.generate(row)}"
    path = ENV['OUTQARV_FAULT_FIGURES']
    File.open(path, 'a') { |f| f.puts(JSON.generate(row)) } if path && !path.empty?
  end

  # The directory that holds Devavaduderi.so, for child interpreters.
  def self.extension_dir
    dir = $LOAD_PATH.find { |p| File.exist?(File.join(p, 'Devavaduderi.so')) }
    dir or raise 'Devavaduderi.so is not on the load path'
  end

  # An agent simulator listening on a path chosen by the test, so that a restarted instance
  # takes over the socket of a killed one. Each instance keeps its own records and summary.
  class Sim < AgentSimHelper::Sim
    def initialize(path, *args)
      super('--quiet', *args) { @socket_path = path }
      raise "agent_sim did not start: #{cleanup}" if exited?
    end

    def kill9
      Process.kill('KILL', @pid)
      wait_exit
    end

    # Rows of the records file as [tag, source, payload]; an instance killed with SIGKILL leaves
    # what it had flushed.
    def records
      File.exist?(@records_path) ? super : []
    end
  end

  # Runs Ruby code in a fresh interpreter with the extension; returns [stdout, stderr, status,
  # seconds]. The child is killed when it outlives `limit` seconds, and the test fails.
  def run_child(code, *args, limit: 60, env: {})
    started = FaultHelper.monotonic
    stdin, stdout, stderr, wait = Open3.popen3(env, RbConfig.ruby, '-I', FaultHelper.extension_dir,
                                              '-e', code, *args)
    stdin.close
    out_reader = Thread.new { stdout.read }
    err_reader = Thread.new { stderr.read }
    unless wait.join(limit)
      Process.kill('KILL', wait.pid)
      wait.join
      flunk "child interpreter hung for #{limit}s: #{err_reader.value}#{out_reader.value}"
    end
    [out_reader.value, err_reader.value, wait.value, FaultHelper.monotonic - started]
  end

  def wait_until(seconds, what, &block)
    AgentSimHelper.wait_until(seconds, what, &block)
  end

  # GetTotalSend is the successful first sends plus GetTotalResend. A resend is counted once its
  # send has returned, possibly after its ack has emptied the cache, so the counters are compared
  # once the resend count has stood still for a while.
  def assert_send_counters(logger, accepted)
    last = nil
    wait_until(30, 'the resend counter to settle') do
      settled = logger.GetTotalResend == last
      last = logger.GetTotalResend
      settled || (sleep(0.3) && false)
    end
    assert_equal accepted + logger.GetTotalResend, logger.GetTotalSend
  end

  # Deliveries per record id over the given simulator instances: id => [tags...], one entry per
  # delivery.
  def deliveries(sims)
    result = Hash.new { |h, k| h[k] = [] }
    sims.each do |sim|
      sim.records.each do |tag, _source, payload|
        id = FaultHelper.id_of(payload)
        assert id, "unexpected payload #{payload.inspect}"
        assert_match(/\A[1-9]\d*\z/, tag, 'tags are decimal')
        result[id] << tag
      end
    end
    result
  end
end
