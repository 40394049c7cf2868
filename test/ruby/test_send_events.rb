require_relative "helper"
require "json"
require "msgpack"

# SocketLogger#send_events against agent_sim: bad entries of a chunk refused one by one while the
# good ones reach the agent, what the receipt says of them, memory that follows the chunk, and
# bodies that are strict JSON whatever the sources hold.
class TestSendEvents < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket
  include OpenedLoggers

  NOT_AN_ENTRY = "not an array [time, record]".freeze
  CUT_SHORT = "cut short: the chunk ends inside the entry".freeze

  def setup
    super
    @sim = start_sim
    @logger = open_logger(@path, ack_timeout: 60, connect_retry_timeout: 10)
  end

  def entry(time, record)
    [time, record].to_msgpack
  end

  # A raw header with a 32-bit count: 0xdd array32, 0xdf map32, 0xdb str32.
  def header(type, count)
    [type, count].pack("CN")
  end

  # The start of the entry [1, {"d" => ...}], for raw bytes after it.
  FIELD = [0x92, 0x01, 0x81, 0xa1, "d".ord].pack("C*").freeze

  def nested_key(levels)
    key = { "a" => 1 }
    (levels - 1).times { key = { key => 1 } }
    key
  end

  def peak_growth_mib
    File.write("/proc/self/clear_refs", "5")
    before = status_kib("VmRSS")
    yield
    (status_kib("VmHWM") - before) / 1024.0
  end

  def status_kib(field)
    File.read("/proc/self/status")[/^#{field}:\s+(\d+) kB/, 1].to_i
  end

  # The bodies the agent received, as the wire has them: ["source",tag,payload].
  def bodies
    @sim.records.map { |tag, source, payload| %(["#{source}",#{tag},#{payload}]) }
  end

  def assert_strict_json(body)
    text = body.dup.force_encoding(Encoding::UTF_8)
    assert text.valid_encoding?, "invalid UTF-8 in #{body.inspect}"
    refute_match(/[\x00-\x1f]/, text, "a raw control byte in #{body.inspect}")
    JSON.parse(text)
  end

  def test_bad_entries_are_refused_alone_and_the_good_ones_reach_the_agent
    formatter = Devavaduderi::EventFormatter.new
    first = entry(1, { "n" => "first" })
    last = entry(2, { "n" => "last" })
    rows = [
      # name, entry bytes, reason (nil: formatted), whether the entries after it are read as its own
      ["map keys nested 30 deep", entry(3, { nested_key(30) => 1 }), nil, false],
      ["an array key holding a map", entry(3, { [{ "a" => 1 }] => 1 }), nil, false],
      ["a record that is not a map", entry(3, [1, 2]), "the record is not a map", false],
      ["[1,2,3]", [1, 2, 3].to_msgpack, NOT_AN_ENTRY, false],
      ["a bare string", "just a string".to_msgpack, NOT_AN_ENTRY, false],
      ["a corrupt array32 header declaring 8 Mi elements", FIELD + header(0xdd, 8 << 20) + "\x01" * 1000,
       CUT_SHORT, true],
      ["256 nested headers", FIELD + header(0xdd, 8 << 20) * 256, CUT_SHORT, true],
    ]
    rows.each do |name, bad, reason, ends_chunk|
      chunk = first + bad + last
      seen = @sim.records.size
      started = monotonic
      receipt = nil
      growth = peak_growth_mib { receipt = @logger.send_events(formatter, "app", chunk) }
      seconds = monotonic - started
      made = reason.nil? ? 3 : (ends_chunk ? 1 : 2)
      assert receipt.wait(timeout: 10), name
      assert_equal made, receipt.size, name
      assert receipt.delivered?, name
      assert_equal reason.nil? ? [] : [[1, reason]], receipt.refusals, name
      assert_equal reason.nil? ? 0 : 1, receipt.refused, name
      assert_operator seconds, :<, 5, name
      # The chunk is a few KiB: anything near the declared sizes would show by far.
      assert_operator growth, :<, 64, name
      wait_until(10, "the records at the agent") { @sim.records.size == seen + made }
      payloads = @sim.records.drop(seen).map(&:last)
      assert_match(/"first"\]\z/, payloads.first, name)
      assert_match(/"last"\]\z/, payloads.last, name) unless ends_chunk
      payloads.each { |p| assert_strict_json(%(["app",1,#{p}])) }
    end
  end

  def test_refusals_are_frozen_in_chunk_order_and_a_chunk_of_no_msgpack_raises
    formatter = Devavaduderi::EventFormatter.new(time_key: "time")
    good = entry(1, { "a" => 1 })
    chunk = 7.to_msgpack + good + [].to_msgpack + good + entry("t", {}) + good[0...-1]
    receipt = @logger.send_events(formatter, "app", chunk)
    assert receipt.wait(timeout: 10)
    assert_equal 2, receipt.size
    assert_equal 4, receipt.refused
    expected = [[0, NOT_AN_ENTRY], [2, NOT_AN_ENTRY], [4, "the time is neither an Integer nor an EventTime"],
                [5, CUT_SHORT]]
    assert_equal expected, receipt.refusals
    # The bytes of each refused entry, for reading it back: the cut one runs to the chunk's end.
    ranges = receipt.refused_ranges
    assert_equal [7, [], ["t", {}]], ranges.first(3).map { |off, len| MessagePack.unpack(chunk.byteslice(off, len)) }
    assert_equal [chunk.bytesize - good.bytesize + 1, good.bytesize - 1], ranges.last
    assert ranges.frozen? && ranges.all?(&:frozen?)
    assert receipt.refusals.frozen?
    receipt.refusals.each do |pair|
      assert pair.frozen?
      assert pair.last.frozen?
    end
    assert receipt.delivered?

    all_bad = @logger.send_events(formatter, "app", "x".to_msgpack)
    assert_equal [0, 1, true], [all_bad.size, all_bad.refused, all_bad.settled?]
    assert_raises(ArgumentError) { @logger.send_events(formatter, "app", "\xC1".b) }
    assert_equal 0, @logger.send_batch("s", ["1,[],[]"]).refused
  end

  def test_records_with_repaired_utf8_are_counted
    formatter = Devavaduderi::EventFormatter.new
    chunk = entry(1, { "a" => "caf\xE9".b }) + entry(2, { "a" => "ok" }) + entry(3, { "k\xFF".b => [{ "x" => "\xC0".b }] })
    receipt = @logger.send_events(formatter, "app", chunk)
    assert receipt.wait(timeout: 10)
    assert_equal [3, 2], [receipt.size, receipt.repaired]
    wait_until(10, "the records") { @sim.records.size == 3 }
    assert_equal %(["caf\u{FFFD}"]), @sim.records.first.last[/\[[^\[]*\z/].force_encoding("UTF-8")
  end

  def test_every_body_is_strict_json_whatever_the_source_holds
    formatter = Devavaduderi::EventFormatter.new(source_key: "src")
    sources = ["line\nfeed", "ctl\x01byte", "bad\xFFutf8".b, "a\ttab", "quote\"back\\", "h\u00E9 \u65E5 \u{1F600}"]
    chunk = sources.map.with_index { |s, i| entry(i, { "src" => s, "i" => i }) }.join
    chunk += entry(9, { "i" => 9 })
    tag_formatter = Devavaduderi::EventFormatter.new
    fixed_formatter = Devavaduderi::EventFormatter.new(source: "fixed\r\x7f\xC3")
    [[formatter, "app"], [tag_formatter, "tag\n\xC0\xAFx".b], [fixed_formatter, "t"]].each do |f, tag|
      assert @logger.send_events(f, tag, chunk).wait(timeout: 10)
    end
    wait_until(10, "the records") { @sim.records.size == 3 * (sources.size + 1) }
    bodies.each { |body| assert_strict_json(body) }
    got = @sim.records.map { |_, source, _| source.force_encoding("UTF-8") }
    assert_equal ["line_feed", "ctl_byte", "bad_utf8", "a_tab", "quote_back_", "h\u00E9 \u65E5 \u{1F600}", "app"],
                 got.first(sources.size + 1)
    assert_equal ["tag___x"], got[sources.size + 1, sources.size + 1].uniq
    assert_equal ["fixed_\x7f_"], got.last(sources.size + 1).uniq
  end

  def test_a_valid_chunk_peaks_at_a_few_times_its_size
    formatter = Devavaduderi::EventFormatter.new
    record = { "host" => "web-01.example.net", "level" => "info", "msg" => "x" * 900, "status" => 200 }
    chunk = entry(1, record) * 8000
    growth = peak_growth_mib do
      receipt = @logger.send_events(formatter, "app", chunk)
      assert_equal 8000, receipt.size
    end
    chunk_mib = chunk.bytesize / 1048576.0
    figures("send_events peak", chunk_mib: chunk_mib.round(1), growth_mib: growth.round(1))
    # Generous: the records stay pending after the call, and the interpreter has its own ups.
    assert_operator growth, :<, 4 * chunk_mib + 16
  end

  def test_threads_sharing_a_formatter_each_get_their_own_records
    formatter = Devavaduderi::EventFormatter.new
    chunks = Array.new(4) { |t| (0...2000).map { |i| entry(i, { "t" => t, "i" => i }) }.join }
    receipts = chunks.map { |c| Thread.new { @logger.send_events(formatter, "app", c) } }.map(&:value)
    receipts.each { |r| assert r.wait(timeout: 30) }
    assert_equal [2000] * 4, receipts.map(&:size)
    wait_until(30, "the records") { @sim.records.size == 8000 }
    seen = @sim.records.map { |_, _, payload| payload[/\[(\d+),(\d+)\]\z/, 0] }
    assert_equal 8000, seen.uniq.size
  end
end
