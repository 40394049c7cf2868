# What only the fault-injection suite needs on top of the shared test helper: its bounded and
# long forms, records that name themselves, process figures (resident memory, descriptors) and
# the figures file that tools/fault_suite.sh turns into a table. OUTQARV_FAULT_LONG=1 selects
# the long form.
require 'json'
require_relative '../ruby/helper'

module FaultHelper
  include OutqarvTestHelper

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
