# The devavaduderi output under Fluentd's own output test driver, against the real extension and
# agent_sim: its configuration, what each record looks like at the agent, and when a chunk is
# committed and when it is rolled back.
require_relative "helper"

if FluentdTestHelper.available?
  require "fluent/engine"
  require "fluent/test/log"
  require "fluent/test/driver/output"
  require "fluent/plugin/out_devavaduderi"
  ENV["SERVERENGINE_WORKER_ID"] ||= "0"
  $log ||= Fluent::Log.new(ServerEngine::DaemonLogger.new(Fluent::Test::DummyLogDevice.new,
                                                          log_level: ServerEngine::DaemonLogger::INFO))
end

class TestOutDevavaduderi < Minitest::Test
  include OutqarvTestHelper
  include OwnAgentSocket
  include FluentdTestHelper

  TIME = 1_700_000_000

  def driver(conf)
    Fluent::Test::Driver::Output.new(Fluent::Plugin::DevavaduderiOutput).configure(conf)
  end

  def stats(d)
    d.instance.statistics["output"]
  end

  # The payload without its schema id, which the process numbers in the order schemas appear.
  def body(payload)
    payload.sub(/\A\d+,/, "")
  end

  # --- configuration ------------------------------------------------------------------------

  def test_configurations_accepted
    rows = [
      # [name, configuration lines, expected logger keywords, expected delayed_commit_timeout]
      ["defaults", "", { ack_timeout: 30, resend_interval: 5, connect_retry_timeout: 60, send_timeout: nil,
                         max_pending_bytes: nil, reconnect_max_wait: 5 }, nil],
      ["units", "ack_timeout 2m\nresend_interval 0.5\nconnect_retry_timeout 3s\nsend_timeout 1.5\n" \
                "max_pending_bytes 8m\nreconnect_max_wait 2",
       { ack_timeout: 120, resend_interval: 0.5, connect_retry_timeout: 3, reconnect_max_wait: 2,
         send_timeout: 1.5, max_pending_bytes: 8 * 1024 * 1024 }, nil],
      ["no acknowledgements", "ack_timeout 0", { ack_timeout: 0, resend_interval: 5, connect_retry_timeout: 60,
                                                 send_timeout: nil, max_pending_bytes: nil,
                                                 reconnect_max_wait: 5 }, nil],
      # The commit timeout covers the send (connect retry or send timeout), the ack timeout,
      # one resend pass and a margin.
      ["buffered", "<buffer>\n</buffer>", nil, 60 + 30 + 5 + 0.1 + 5],
      ["buffered, send bound", "send_timeout 10\nack_timeout 2\nresend_interval 1\n<buffer tag>\n</buffer>",
       nil, 10 + 2 + 1 + 0.1 + 5],
      ["commit timeout set by the user", "<buffer tag>\ndelayed_commit_timeout 7\n</buffer>", nil, 7],
      ["fixed source, no tag chunk key", "source web\n<buffer time>\ntimekey 60\n</buffer>", nil, 100.1],
    ]
    rows.each do |name, lines, keywords, commit_timeout|
      d = driver("socket_path #{@path}\n#{lines}")
      plugin = d.instance
      assert_equal keywords, plugin.send(:logger_options), name if keywords
      assert_in_delta commit_timeout, plugin.buffer_config.delayed_commit_timeout, 1e-9, name if commit_timeout
      assert plugin.multi_workers_ready?, name
      assert_nil plugin.instance_variable_get(:@logger), "#{name}: configure must open nothing"
    end
    d = driver("socket_path #{@path}\n<buffer tag>\ndelayed_commit_timeout 7\n</buffer>")
    assert d.logs.any? { |line| line.include?("delayed_commit_timeout is shorter") }, d.logs.join
  end

  def test_configurations_refused
    rows = [
      ["", /socket_path/],
      ["socket_path /#{'a' * 120}", /longer than 108 bytes/],
      ["socket_path #{@path}\nsource a\nsource_key b", /not both/],
      ["socket_path #{@path}\nsource_key \"\"", /source_key is empty/],
      ["socket_path #{@path}\ntime_key \"\"", /time_key is empty/],
      ["socket_path #{@path}\nstring_type \"\"", /string_type is empty/],
      ["socket_path #{@path}\nother_type \"\"", /other_type is empty/],
      # The logger's options: open's texts (SocketLogger.check_options).
      ["socket_path #{@path}\nack_timeout -1", /ack_timeout must be a positive Integer or Float \(seconds\), got -1/],
      ["socket_path #{@path}\nresend_interval 0", /resend_interval must be a positive Integer or Float \(seconds\), got 0/],
      ["socket_path #{@path}\nconnect_retry_timeout 0", /connect_retry_timeout must be a positive Integer or Float/],
      ["socket_path #{@path}\nsend_timeout 0", /send_timeout must be a positive Integer or Float/],
      ["socket_path #{@path}\nreconnect_max_wait 0", /reconnect_max_wait must be a positive Integer or Float/],
      ["socket_path #{@path}\nmax_pending_bytes 0", /max_pending_bytes must be a positive Integer, got 0/],
      ["socket_path #{@path}\nflush_timeout 0", /flush_timeout must be positive/],
      ["socket_path #{@path}\n<buffer host>\n</buffer>", /add tag to the <buffer> chunk keys/],
      ["socket_path #{@path}\nsource_key host\n<buffer host>\n</buffer>", /add tag to the <buffer> chunk keys/],
    ]
    rows.each do |conf, message|
      err = assert_raises(Fluent::ConfigError, conf) { driver(conf) }
      assert_match message, err.message, conf
    end
  end

  # --- records at the agent -----------------------------------------------------------------

  def test_records_as_the_agent_receives_them
    sim = start_sim
    custom_types = "string_type str\ninteger_type int\nfloat_type real\nboolean_type flag\nother_type json"
    rows = [
      # [name, configuration lines, tag, time, record, expected source, expected payload without id]
      ["each type", "", "app.web", TIME, { "s" => "x", "i" => -7, "f" => 1.5, "b" => false, "n" => nil },
       "app.web", '[["b","bool"],["f","double"],["i","long"],["n","string"],["s","string"]],[false,1.5,-7,null,"x"]'],
      ["type names", custom_types, "app.web", TIME, { "s" => "x", "i" => 1, "f" => 0.25, "b" => true, "n" => nil, "a" => [1] },
       "app.web", '[["a","json"],["b","flag"],["f","real"],["i","int"],["n","json"],["s","str"]],["[1]",true,0.25,1,null,"x"]'],
      ["nested values as JSON text", "", "t", TIME, { "a" => [1, { "b" => [nil, "é"] }], "m" => { "k" => "v\"" } },
       "t", '[["a","string"],["m","string"]],["[1,{\"b\":[null,\"é\"]}]","{\"k\":\"v\\\\\"\"}"]'],
      ["non-ASCII names and values", "", "t", TIME, { "名前" => "値 ü", "emoji" => "😀" },
       "t", '[["emoji","string"],["名前","string"]],["😀","値 ü"]'],
      ["control characters", "", "t", TIME, { "m" => "a\nb\tc\u0001" },
       "t", '[["m","string"]],["a\u000ab\u0009c\u0001"]'],
      ["empty record", "", "t", TIME, {}, "t", "[],[]"],
      ["empty record with time", "time_key ts", "t", Fluent::EventTime.new(TIME, 5), {},
       "t", '[["ts","double"]],[1700000000.000000005]'],
      ["time field of an Integer time", "time_key ts", "t", TIME, { "a" => 1 },
       "t", '[["ts","double"],["a","long"]],[1700000000,1]'],
      ["fixed source with a quote and a backslash", "source we\"b\\app", "t", TIME, { "a" => 1 },
       'we_b_app', '[["a","long"]],[1]'],
      ["tag with a quote and a backslash", "", "a\"b\\c", TIME, { "a" => 1 }, "a_b_c", '[["a","long"]],[1]'],
      ["source from a record key", "source_key host", "t", TIME, { "host" => "h\"1" },
       "h_1", '[["host","string"]],["h\"1"]'],
      ["record key missing: the tag", "source_key host", "t", TIME, { "a" => 1 }, "t", '[["a","long"]],[1]'],
      ["record key not a string: the tag", "source_key host", "t", TIME, { "host" => 5 }, "t", '[["host","long"]],[5]'],
    ]
    rows.each do |name, lines, tag, time, record, source, payload|
      before = sim.records.size
      d = driver("socket_path #{@path}\n#{lines}\n<buffer tag>\n</buffer>")
      d.run(default_tag: tag) { d.feed(time, record) }
      received = sim.records.drop(before)
      assert_equal 1, received.size, name
      _tag, got_source, got_payload = received.first
      assert_equal source.b, got_source, name
      assert_equal payload.b, body(got_payload), name
    end
  end

  def test_expected_payloads_decode_as_the_records_sent
    sim = start_sim
    record = { "s" => "line\n\"q\"\\", "n" => 12_345_678_901_234, "f" => -0.1, "x" => { "y" => [true] } }
    d = driver("socket_path #{@path}\n<buffer tag>\n</buffer>")
    d.run(default_tag: "t") { d.feed(TIME, record) }
    _tag, _source, fields = FluentdTestHelper.events(sim).first
    assert_equal record.merge("x" => '{"y":[true]}'), fields
  end

  # --- commit and rollback ------------------------------------------------------------------

  BUFFERED = "<buffer tag>\nflush_mode interval\nflush_interval 0.2\nretry_wait 0.3\nretry_randomize false\n" \
             "retry_max_interval 1\n</buffer>".freeze

  def test_commits_a_chunk_once_the_agent_acknowledged_every_record
    sim = start_sim
    d = driver("socket_path #{@path}\n#{BUFFERED}")
    d.run(default_tag: "app", shutdown: false) { 3.times { |i| d.feed(TIME, { "seq" => i }) } }
    output = stats(d)
    logger = d.instance.instance_variable_get(:@logger)
    d.instance_shutdown
    assert_equal [0, 1, 2], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }
    assert_equal 1, output["chunks_committed"]
    assert_equal 0, output["rollback_count"]
    assert_equal 0, output["buffer_queue_length"] + output["buffer_stage_length"]
    assert_equal 0, output["chunks_waiting_ack"]
    assert_equal({ "agent_sent" => 3, "agent_acked" => 3, "agent_pending" => 0, "agent_dropped" => 0,
                   "agent_connected" => true, "agent_connects" => 1 },
                 output.slice("agent_sent", "agent_acked", "agent_pending", "agent_dropped",
                              "agent_connected", "agent_connects"))
    assert logger.closed?, "shutdown closes the logger"
  end

  def test_without_acknowledgements_a_chunk_commits_once_written
    sim = start_sim("--ack", "none")
    d = driver("socket_path #{@path}\nack_timeout 0\n#{BUFFERED}")
    d.run(default_tag: "app", shutdown: false) { 2.times { |i| d.feed(TIME, { "seq" => i }) } }
    output = stats(d)
    d.instance_shutdown
    assert_equal [0, 1], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }
    assert_equal 1, output["chunks_committed"]
    assert_equal [2, 0, 0], output.values_at("agent_sent", "agent_acked", "agent_pending")
  end

  def test_rolls_back_a_chunk_whose_records_were_given_up
    sim = start_sim("--ack", "none")
    d = driver("socket_path #{@path}\nack_timeout 1\nresend_interval 0.5\n" \
               "<buffer tag>\nretry_wait 30\nretry_randomize false\n</buffer>")
    d.run(default_tag: "app", shutdown: false, wait_flush_completion: false) do
      3.times { |i| d.feed(TIME, { "seq" => i }) }
    end
    wait_until(30, "the chunk to roll back") { stats(d)["rollback_count"] >= 1 }
    output = stats(d)
    d.instance_shutdown
    assert_equal 1, output["chunks_dropped"]
    assert_equal 0, output["chunks_committed"]
    assert_equal 1, output["buffer_queue_length"], "the chunk waits in the queue for its retry"
    assert_operator output["retry_count"], :>=, 1
    assert_equal 3, output["agent_dropped"]
    assert_equal [0, 1, 2], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }.uniq.sort
    assert d.logs.any? { |l| l.include?("the chunk is rolled back") }, d.logs.join
  end

  def test_rolls_back_unsent_chunks_while_the_agent_is_gone_and_commits_them_when_it_returns
    first = start_sim
    d = driver("socket_path #{@path}\nconnect_retry_timeout 0.5\nreconnect_max_wait 0.2\n#{BUFFERED}")
    d.run(default_tag: "app", shutdown: false, wait_flush_completion: false) { d.feed(TIME, { "seq" => 0 }) }
    # Under the driver a failed flush raises out of the flush thread unless the plugin retries.
    d.instance.retry_for_error_chunk = true
    wait_until(20, "the first chunk to commit") { stats(d)["chunks_committed"] == 1 }
    first.kill9
    d.feed("app", TIME, { "seq" => 1 })
    d.instance.force_flush
    wait_until(20, "a rollback of the unsent chunk") { stats(d)["rollback_count"] >= 1 }
    gone = stats(d)
    second = start_sim
    wait_until(30, "the chunk to commit once the agent is back") { stats(d)["chunks_committed"] == 2 }
    d.instance_shutdown
    assert_equal 1, gone["chunks_committed"]
    assert_operator gone["retry_count"], :>=, 1
    assert_equal [0], FluentdTestHelper.events(first).map { |_, _, f| f["seq"] }
    assert_equal [1], FluentdTestHelper.events(second).map { |_, _, f| f["seq"] }.uniq
    assert d.logs.any? { |l| l.include?("were not sent to #{@path}") }, d.logs.join
  end

  def test_shutdown_waits_flush_timeout_then_gives_up_and_rolls_back
    sim = start_sim("--ack", "none")
    d = driver("socket_path #{@path}\nflush_timeout 1\n#{BUFFERED}")
    d.run(default_tag: "app", shutdown: false, wait_flush_completion: false) { d.feed(TIME, { "seq" => 0 }) }
    wait_until(20, "the record at the agent") { sim.records.size >= 1 }
    plugin = d.instance
    logger = plugin.instance_variable_get(:@logger)
    started = monotonic
    d.instance_shutdown
    elapsed = monotonic - started
    assert_operator elapsed, :>=, 0.9, "shutdown waits for acknowledgements up to flush_timeout"
    assert_operator elapsed, :<, 20
    assert logger.closed?
    assert_equal 1, plugin.rollback_count
    assert_equal 0, plugin.instance_variable_get(:@chunks_committed_metrics).get
    assert d.logs.any? { |l| l.include?("gave up records") && l.include?("records=1") }, d.logs.join
  end

  # --- without a buffer ---------------------------------------------------------------------

  def test_without_a_buffer_events_are_sent_as_they_come_and_unsent_ones_raise
    sim = start_sim
    d = driver("socket_path #{@path}\nconnect_retry_timeout 0.5")
    d.run(default_tag: "app", shutdown: false) do
      d.feed(TIME, { "seq" => 0 })
      d.feed(TIME, { "seq" => 1 })
      assert_nil d.instance.buffer, "no <buffer>: no buffering"
      wait_until(10, "both records at the agent") { sim.records.size == 2 }
      sim.kill9
      err = assert_raises(Fluent::Plugin::DevavaduderiOutput::UnsentError) { d.feed(TIME, { "seq" => 2 }) }
      assert_match(/1 of 1 records were not sent/, err.message)
    end
    d.instance_shutdown
    assert_equal [0, 1], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }
  end
end
