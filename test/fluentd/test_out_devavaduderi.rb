# The devavaduderi output under Fluentd's output test driver (test-unit, as Fluentd's plugins are
# tested), against the real extension and agent_sim: its configuration, what each record looks
# like at the agent, and when a chunk is committed and when it is rolled back.
require_relative "helper"
require "test/unit"
require "tmpdir"
require "fileutils"
require "open3"
require "fluent/test"
require "fluent/test/helpers"
require "fluent/test/driver/output"
require "fluent/plugin/out_devavaduderi"
require "Devavaduderi"

class TestOutDevavaduderi < Test::Unit::TestCase
  include Fluent::Test::Helpers

  def setup
    Fluent::Test.setup
    @dir = Dir.mktmpdir("outqarv-fluentd-")
    @path = File.join(@dir, "agent.sock")
    @sims = []
  end

  def teardown
    @sims.each(&:cleanup)
    FileUtils.rm_rf(@dir)
  end

  # Simulators all serve @path, so that a restarted one takes over the socket of a killed one.
  def start_sim(*args)
    sim = FluentdTestHelper::Sim.new(@path, *args)
    @sims << sim
    sim
  end

  def wait_until(seconds, what, &block)
    AgentSimHelper.wait_until(seconds, what, &block)
  end

  def monotonic
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  TIME = 1_700_000_000
  EVENT_TIME = Fluent::EventTime.new(TIME, 5)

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

  # [configuration lines, expected logger keywords, expected delayed_commit_timeout]
  data("defaults" => ["", { ack_timeout: 30, resend_interval: 5, connect_retry_timeout: 60, send_timeout: 5,
                            max_pending_bytes: nil, reconnect_max_wait: 5 }, nil],
       "units" => ["ack_timeout 2m\nresend_interval 0.5\nconnect_retry_timeout 3s\nsend_timeout 1.5\n" \
                   "max_pending_bytes 8m\nreconnect_max_wait 2",
                   { ack_timeout: 120, resend_interval: 0.5, connect_retry_timeout: 3, reconnect_max_wait: 2,
                     send_timeout: 1.5, max_pending_bytes: 8 * 1024 * 1024 }, nil],
       "no acknowledgements" => ["ack_timeout 0", { ack_timeout: 0, resend_interval: 5, connect_retry_timeout: 60,
                                                    send_timeout: 5, max_pending_bytes: nil,
                                                    reconnect_max_wait: 5 }, nil],
       # The commit timeout covers the send (its timeout), the ack timeout, one resend pass and a
       # margin.
       "buffered" => ["<buffer>\n</buffer>", nil, 5 + 30 + 5 + 0.1 + 5],
       "buffered, send bound" => ["send_timeout 10\nack_timeout 2\nresend_interval 1\n<buffer tag>\n</buffer>",
                                  nil, 10 + 2 + 1 + 0.1 + 5],
       "commit timeout set by the user" => ["<buffer tag>\ndelayed_commit_timeout 7\n</buffer>", nil, 7],
       "fixed source, no tag chunk key" => ["source web\n<buffer time>\ntimekey 60\n</buffer>", nil, 45.1])
  def test_configurations_accepted(data)
    lines, keywords, commit_timeout = data
    plugin = driver("socket_path #{@path}\n#{lines}").instance
    assert_equal keywords, plugin.send(:logger_options) if keywords
    assert_in_delta commit_timeout, plugin.buffer_config.delayed_commit_timeout, 1e-9 if commit_timeout
    assert_true plugin.multi_workers_ready?
    assert_nil plugin.instance_variable_get(:@logger), "configure must open nothing"
  end

  def test_a_commit_timeout_shorter_than_the_receipts_is_kept_with_a_warning
    d = driver("socket_path #{@path}\n<buffer tag>\ndelayed_commit_timeout 7\n</buffer>")
    assert_equal 7, d.instance.buffer_config.delayed_commit_timeout
    assert d.logs.any? { |line| line.include?("delayed_commit_timeout is shorter") }, d.logs.join
  end

  # The type names by default are the formatter's own, handed to it explicitly.
  def test_type_names_default_to_the_formatters_own
    plugin = driver("socket_path #{@path}").instance
    assert_equal({ string: "string", integer: "long", float: "double", boolean: "bool", other: "string" },
                 { string: plugin.string_type, integer: plugin.integer_type, float: plugin.float_type,
                   boolean: plugin.boolean_type, other: plugin.other_type })
  end

  # fluent-plugin-config-format, Fluentd's own documentation tool, shows every parameter with the
  # default a configuration gets (socket_path has none).
  def test_config_format_shows_every_parameter_with_its_default
    env = FluentdTestHelper.fluentd_env(File.dirname($LOADED_FEATURES.grep(%r{/Devavaduderi\.so\z}).first))
    out, status = Open3.capture2e(env, RbConfig.ruby, Gem.bin_path("fluentd", "fluent-plugin-config-format"),
                                  "-f", "txt", "-p", FluentdTestHelper::PLUGIN_DIR, "output", "devavaduderi")
    assert_true status.success?, out
    shown = out.scan(/^(\w+): (\w+): \((.*)\)$/).to_h { |name, type, default| [name, "#{type} #{default}"] }
    expected = { "socket_path" => "string nil", "ack_timeout" => "time 30", "resend_interval" => "time 5",
                 "connect_retry_timeout" => "time 60", "send_timeout" => "time 5", "max_pending_bytes" => "size nil",
                 "reconnect_max_wait" => "time 5", "source" => "string nil", "source_key" => "string nil",
                 "time_key" => "string nil", "string_type" => 'string "string"', "integer_type" => 'string "long"',
                 "float_type" => 'string "double"', "boolean_type" => 'string "bool"', "other_type" => 'string "string"',
                 "flush_timeout" => "time 10", "verify_connection_at_startup" => "bool false" }
    assert_equal expected, shown.slice(*expected.keys), out
  end

  CONFIGURATIONS_REFUSED = {
    "no socket_path" => ["", /socket_path/],
    "socket_path too long" => ["socket_path /#{'a' * 120}", /longer than 108 bytes/],
    "source and source_key" => ["socket_path SOCK\nsource a\nsource_key b", /not both/],
    "empty source_key" => ["socket_path SOCK\nsource_key \"\"", /source_key is empty/],
    "empty time_key" => ["socket_path SOCK\ntime_key \"\"", /time_key is empty/],
    "empty string_type" => ["socket_path SOCK\nstring_type \"\"", /string_type is empty/],
    "empty other_type" => ["socket_path SOCK\nother_type \"\"", /other_type is empty/],
    # The logger's options: open's texts (SocketLogger.check_options).
    "negative ack_timeout" => ["socket_path SOCK\nack_timeout -1",
                               /ack_timeout must be a positive Integer or Float \(seconds\), got -1/],
    "zero resend_interval" => ["socket_path SOCK\nresend_interval 0",
                               /resend_interval must be a positive Integer or Float \(seconds\), got 0/],
    "zero connect_retry_timeout" => ["socket_path SOCK\nconnect_retry_timeout 0",
                                     /connect_retry_timeout must be a positive Integer or Float/],
    "zero send_timeout" => ["socket_path SOCK\nsend_timeout 0", /send_timeout must be a positive Integer or Float/],
    "zero reconnect_max_wait" => ["socket_path SOCK\nreconnect_max_wait 0",
                                  /reconnect_max_wait must be a positive Integer or Float/],
    "zero max_pending_bytes" => ["socket_path SOCK\nmax_pending_bytes 0", /max_pending_bytes must be a positive Integer, got 0/],
    "zero flush_timeout" => ["socket_path SOCK\nflush_timeout 0", /flush_timeout must be positive/],
    "no tag chunk key" => ["socket_path SOCK\n<buffer host>\n</buffer>", /add tag to the <buffer> chunk keys/],
    "source_key without a tag chunk key" => ["socket_path SOCK\nsource_key host\n<buffer host>\n</buffer>",
                                             /add tag to the <buffer> chunk keys/],
  }.freeze

  data(CONFIGURATIONS_REFUSED)
  def test_configurations_refused(data)
    lines, message = data
    conf = lines.sub("SOCK", @path)
    err = assert_raise(Fluent::ConfigError) { driver(conf) }
    assert_match message, err.message
  end

  # --- records at the agent -----------------------------------------------------------------

  CUSTOM_TYPES = "string_type str\ninteger_type int\nfloat_type real\nboolean_type flag\nother_type json"
  # name => [configuration lines, tag, time, record, expected source, expected payload without id]
  RECORDS = {
    "each type" => ["", "app.web", TIME, { "s" => "x", "i" => -7, "f" => 1.5, "b" => false, "n" => nil },
      "app.web", '[["b","bool"],["f","double"],["i","long"],["n","string"],["s","string"]],[false,1.5,-7,null,"x"]'],
    "type names" => [CUSTOM_TYPES, "app.web", TIME, { "s" => "x", "i" => 1, "f" => 0.25, "b" => true, "n" => nil, "a" => [1] },
      "app.web", '[["a","json"],["b","flag"],["f","real"],["i","int"],["n","json"],["s","str"]],["[1]",true,0.25,1,null,"x"]'],
    "nested values as JSON text" => ["", "t", TIME, { "a" => [1, { "b" => [nil, "é"] }], "m" => { "k" => "v\"" } },
      "t", '[["a","string"],["m","string"]],["[1,{\"b\":[null,\"é\"]}]","{\"k\":\"v\\\\\"\"}"]'],
    "non-ASCII names and values" => ["", "t", TIME, { "名前" => "値 ü", "emoji" => "😀" },
      "t", '[["emoji","string"],["名前","string"]],["😀","値 ü"]'],
    "control characters" => ["", "t", TIME, { "m" => "a\nb\tc\u0001" },
      "t", '[["m","string"]],["a\u000ab\u0009c\u0001"]'],
    "empty record" => ["", "t", TIME, {}, "t", "[],[]"],
    "empty record with time" => ["time_key ts", "t", EVENT_TIME, {},
      "t", '[["ts","double"]],[1700000000.000000005]'],
    "time field of an Integer time" => ["time_key ts", "t", TIME, { "a" => 1 },
      "t", '[["ts","double"],["a","long"]],[1700000000,1]'],
    "fixed source with a quote and a backslash" => ["source we\"b\\app", "t", TIME, { "a" => 1 },
      'we_b_app', '[["a","long"]],[1]'],
    "tag with a quote and a backslash" => ["", "a\"b\\c", TIME, { "a" => 1 }, "a_b_c", '[["a","long"]],[1]'],
    "source from a record key" => ["source_key host", "t", TIME, { "host" => "h\"1" },
      "h_1", '[["host","string"]],["h\"1"]'],
    "record key missing: the tag" => ["source_key host", "t", TIME, { "a" => 1 }, "t", '[["a","long"]],[1]'],
    "record key not a string: the tag" => ["source_key host", "t", TIME, { "host" => 5 }, "t", '[["host","long"]],[5]'],
  }.freeze

  data(RECORDS)
  def test_records_as_the_agent_receives_them(data)
    lines, tag, time, record, source, payload = data
    sim = start_sim
    d = driver("socket_path #{@path}\n#{lines}\n<buffer tag>\n</buffer>")
    d.run(default_tag: tag) { d.feed(time, record) }
    assert_equal 1, sim.records.size
    _tag, got_source, got_payload = sim.records.first
    assert_equal source.b, got_source
    assert_equal payload.b, body(got_payload)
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
      err = assert_raise(Fluent::Plugin::DevavaduderiOutput::UnsentError) { d.feed(TIME, { "seq" => 2 }) }
      assert_match(/1 of 1 records were not sent/, err.message)
    end
    d.instance_shutdown
    assert_equal [0, 1], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }
  end
end
