require_relative "helper"
require "msgpack"

# EventFormatter.new: each keyword changes what the agent receives for a chunk, and bad keywords
# raise with their texts before anything is made.
class TestEventFormatter < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket

  Formatter = Devavaduderi::EventFormatter
  TIME = 1_700_000_000
  RECORD = { "s" => "x", "i" => -7, "f" => 1.5, "b" => false, "n" => nil, "a" => [1], "m" => { "k" => 1 },
             "host" => "h\"1" }.freeze
  KNOWN = "(known: string, integer, float, boolean, nil, array, map, ext)".freeze
  ALL_TYPES = { string: "str", integer: "int", float: "real", boolean: "flag", nil: "none", array: "arr",
                map: "obj", ext: "bin" }.freeze

  def chunk(record = RECORD)
    [TIME, record].to_msgpack
  end

  # [keywords, expected source, expected payload without its schema id]
  VALID = [
    [{}, "app", '[["a","string"],["b","bool"],["f","double"],["host","string"],["i","long"],["m","string"],' \
                '["n","string"],["s","string"]],["[1]",false,1.5,"h\"1",-7,"{\"k\":1}",null,"x"]'],
    [{ source: nil, source_key: nil, time_key: nil, types: nil }, "app", nil],
    [{ source: "we\"b" }, "we_b", nil],
    [{ source_key: "host" }, "h_1", nil],
    [{ source_key: "absent" }, "app", nil],
    [{ time_key: "ts" }, "app", '[["ts","double"],["a","string"],["b","bool"],["f","double"],["host","string"],' \
                                '["i","long"],["m","string"],["n","string"],["s","string"]],' \
                                '[1700000000,"[1]",false,1.5,"h\"1",-7,"{\"k\":1}",null,"x"]'],
    [{ types: ALL_TYPES }, "app", '[["a","arr"],["b","flag"],["f","real"],["host","str"],["i","int"],["m","obj"],' \
                                  '["n","none"],["s","str"]],["[1]",false,1.5,"h\"1",-7,"{\"k\":1}",null,"x"]'],
    # String keys name the same kinds; the float type is also the time field's.
    [{ types: { "float" => "f64", "integer" => "i64" }, time_key: "t" }, "app",
     '[["t","f64"],["a","string"],["b","bool"],["f","f64"],["host","string"],["i","i64"],["m","string"],' \
     '["n","string"],["s","string"]],[1700000000,"[1]",false,1.5,"h\"1",-7,"{\"k\":1}",null,"x"]'],
    [{ types: {} }, "app", nil]
  ].freeze

  def test_each_keyword_shapes_the_records_the_agent_receives
    sim = start_sim
    logger = Devavaduderi::SocketLogger.open(@path, ack_timeout: 10)
    default_payload = VALID.first.last
    VALID.each_with_index do |(keywords, source, payload), i|
      formatter = gc_stress { Formatter.new(**keywords) }
      assert_instance_of Formatter, formatter
      receipt = logger.send_events(formatter, "app", chunk, timeout: 10)
      assert receipt.wait(timeout: 10), "#{keywords}: acknowledged"
      wait_until(10, "#{keywords}: the record") { sim.records.size > i }
      _tag, got_source, got_payload = sim.records[i]
      assert_equal source.b, got_source, keywords.inspect
      assert_equal (payload || default_payload).b, got_payload.sub(/\A\d+,/, ""), keywords.inspect
    end
    logger.close
  end

  def test_bad_keywords_raise_before_anything_is_made
    rows = [
      [{ source: "a", source_key: "b" }, ArgumentError, "give source: or source_key:, not both"],
      # Both given is named before either value is looked at.
      [{ source: 5, source_key: "b" }, ArgumentError, "give source: or source_key:, not both"],
      [{ source: 5 }, TypeError, "source must be a String, got 5"],
      # The formatter's own refusal, mapped from C++.
      [{ source: "" }, ArgumentError, "EventFormatter: empty fixed source name."],
      [{ source_key: "" }, ArgumentError, "EventFormatter: empty source record key."],
      [{ types: { map: "" } }, ArgumentError, "EventFormatter: empty type name in the type table."],
      [{ source_key: :host }, TypeError, "source_key must be a String, got :host"],
      [{ time_key: 1.5 }, TypeError, "time_key must be a String, got 1.5"],
      [{ types: 5 }, TypeError, "wrong argument type Integer (expected Hash)"],
      [{ types: true }, TypeError, "wrong argument type true (expected Hash)"],
      [{ types: [["string", "s"]] }, TypeError, "wrong argument type Array (expected Hash)"],
      [{ types: { bogus: "x" } }, ArgumentError, "unknown type kind :bogus #{KNOWN}"],
      [{ types: { "Float" => "x" } }, ArgumentError, "unknown type kind \"Float\" #{KNOWN}"],
      [{ types: { 1 => "x" } }, ArgumentError, "unknown type kind 1 #{KNOWN}"],
      [{ types: { string: :str } }, TypeError, "string must be a String, got :str"],
      [{ types: { "nil" => nil } }, TypeError, "nil must be a String, got nil"],
      # In the hash's order: the first bad entry is named.
      [{ types: { integer: "i", ext: 1, bogus: "x" } }, TypeError, "ext must be a String, got 1"],
      [{ types: { bogus: "x", ext: 1 } }, ArgumentError, "unknown type kind :bogus #{KNOWN}"],
      [{ bogus: 1 }, ArgumentError, "unknown keyword: :bogus"],
      [{ source: "a", bogus: 1, other: 2 }, ArgumentError, "unknown keywords: :bogus, :other"]
    ]
    rows.each do |keywords, klass, message|
      assert_raises_with(klass, message) { Formatter.new(**keywords) }
    end
    assert_raises_with(ArgumentError, "wrong number of arguments (given 1, expected 0)") { Formatter.new("src") }
  end

  def test_initialize_once_and_an_allocated_formatter_is_refused_by_send_events
    formatter = Formatter.new(source: "a")
    assert_raises_with(RuntimeError, "already initialized") { formatter.send(:initialize, source: "b") }
    logger = Devavaduderi::SocketLogger.open(@path, ack_timeout: 0)
    assert_raises_with(RuntimeError, "uninitialized EventFormatter") do
      logger.send_events(Formatter.allocate, "t", chunk)
    end
    assert_raises_with(TypeError, prefix: "wrong argument type String") { logger.send_events("f", "t", chunk) }
  ensure
    logger&.close
  end
end
