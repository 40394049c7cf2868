require "json"
require_relative "helper"

# Resident memory after acknowledgements, through the extension and the agent simulator: records
# that are acknowledged must not stay in memory until the host happens to send again.
class TestMemory < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket

  RECORD_MIB = 8
  RECORDS = 20
  # What may stay resident once everything is acknowledged, against the 160 MiB of records.
  KEPT_MIB_MAX = 16
  WAIT_SECONDS = 10

  # Runs in a child: glibc raises its mmap threshold (up to 32 MiB) once a large block has been
  # freed, and then keeps later 8 MiB blocks in its heap after they are freed. A fixed threshold
  # returns them to the system at once, as it does by default for records above 32 MiB, so the
  # resident size shows what the library still holds.
  CHILD = <<~RUBY.freeze
    require "json"
    require "Devavaduderi"
    path, interval_ms, record_mib, records, kept_mib_max, wait_seconds = ARGV
    def rss_mib = File.read("/proc/self/status")[/^VmRSS:\\s+(\\d+) kB/, 1].to_f / 1024
    def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    def wait_for(seconds, what)
      deadline = now + seconds
      until yield
        raise "timed out waiting for \#{what}" if now > deadline
        sleep 0.01
      end
    end
    logger = Devavaduderi::SocketLogger.new(path, 60_000, Integer(interval_ms))
    payload = "1,[[\\"b\\",\\"string\\"]],[\\"\#{"x" * (Integer(record_mib) << 20)}\\"]"
    # Connected, with the reader and the resender running, before the baseline.
    raise "first send" unless logger.SendDjson("src", "1,[],[0]")
    wait_for(10, "the first ack") { logger.GetNumItemsInCache.zero? }
    GC.start
    start = rss_mib
    Integer(records).times { |i| raise "send \#{i}" unless logger.SendDjson("src", payload) }
    pending_after_sends = logger.GetNumItemsInCache
    wait_for(120, "every ack") { logger.GetNumItemsInCache.zero? && logger.stats[:pending_bytes].zero? }
    settled = now
    # Nothing more is sent meanwhile.
    grown = rss_mib - start
    while grown >= Float(kept_mib_max) && now - settled < Float(wait_seconds)
      sleep 0.05
      grown = rss_mib - start
    end
    puts JSON.dump(grown_mib: grown, seconds: now - settled, pending_after_sends: pending_after_sends,
                   stats: logger.stats)
  RUBY

  def test_acknowledged_large_records_leave_memory_though_nothing_more_is_sent
    # Acks come late enough that records wait acknowledged after the last send, and the records
    # file would get 160 MiB.
    start_sim("--delay-ms", "1000", "--records", "/dev/null")
    out, err, status, = run_child(CHILD, @path, "200", RECORD_MIB.to_s, RECORDS.to_s, KEPT_MIB_MAX.to_s,
                                  WAIT_SECONDS.to_s, limit: 300, env: { "MALLOC_MMAP_THRESHOLD_" => "1048576" })
    assert status.success?, "child failed: #{err}#{out}"
    result = JSON.parse(out.lines.last, symbolize_names: true)
    assert_equal({ acked: RECORDS + 1, pending: 0, pending_bytes: 0 },
                 result[:stats].slice(:acked, :pending, :pending_bytes))
    assert_operator result[:grown_mib], :<, KEPT_MIB_MAX,
                    "resident memory still #{result[:grown_mib].round(1)} MiB above the start " \
                    "#{result[:seconds].round(1)} s after the last ack " \
                    "(#{result[:pending_after_sends]} pending when the sends ended)"
  end
end
