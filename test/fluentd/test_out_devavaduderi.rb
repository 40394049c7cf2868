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

  # The README's parameter table is the tool's own output, pasted: it must not drift.
  def test_readme_parameter_table_is_fluent_plugin_config_formats
    env = FluentdTestHelper.fluentd_env(File.dirname($LOADED_FEATURES.grep(%r{/Devavaduderi\.so\z}).first))
    out, status = Open3.capture2e(env, RbConfig.ruby, Gem.bin_path("fluentd", "fluent-plugin-config-format"),
                                  "-f", "markdown", "--table", "-p", FluentdTestHelper::PLUGIN_DIR,
                                  "output", "devavaduderi")
    assert_true status.success?, out
    table = out[/^\|parameter\|.*?(?=\n\n)/m]
    readme = File.read(File.join(FluentdTestHelper::ROOT, "README.md"))
    pasted = readme[/<!-- fluent-plugin-config-format: begin -->\n(.*?)\n<!-- fluent-plugin-config-format: end -->/m, 1]
    assert_not_nil table, out
    assert_equal table, pasted
  end

  # The operators' configuration in the README loads (paths moved into a temporary directory).
  def test_readme_operators_configuration_passes_a_dry_run
    readme = File.read(File.join(FluentdTestHelper::ROOT, "README.md"))
    conf = readme[/<!-- operators' configuration: begin -->\n```\n(.*?)```\n<!-- operators' configuration: end -->/m, 1]
    assert_not_nil conf
    path = File.join(@dir, "operators.conf")
    File.write(path, conf.gsub(%r{/(var/lib|var/log|run)/}) { "#{@dir}/#{Regexp.last_match(1).tr('/', '_')}/" })
    env = FluentdTestHelper.fluentd_env(File.dirname($LOADED_FEATURES.grep(%r{/Devavaduderi\.so\z}).first))
    out, status = Open3.capture2e(env, *FluentdTestHelper.fluentd_command, "--dry-run", "-c", path,
                                  "-p", FluentdTestHelper::PLUGIN_DIR)
    assert_true status.success?, out
    assert_no_match(/\[(warn|error)\]/, out)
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

  # Times as written: Fluentd's time type reads "abc" as 0 (acknowledgements off) and "500ms"
  # as 500 minutes, so the plugin refuses what it would misread, with the value to write.
  TIMES_REFUSED = {
    "not a number" => ["ack_timeout abc", /ack_timeout 'abc' is not a time: write seconds \(30, 0\.5\) or a whole number with a unit/],
    "a word after the number" => ["send_timeout 30 seconds", /send_timeout '30 seconds' is not a time/],
    "milliseconds" => ["ack_timeout 500ms", /ack_timeout 500ms: Fluentd reads ms as minutes \(30000 seconds\); write sub-second times in seconds: ack_timeout 0\.5\z/],
    "milliseconds of resend_interval" => ["resend_interval 1500ms", /write sub-second times in seconds: resend_interval 1\.5\z/],
    "a fraction with a unit" => ["flush_timeout 1.5s", /flush_timeout 1\.5s: Fluentd reads a fraction with a unit as 5 seconds; write it in seconds: flush_timeout 1\.5\z/],
    "minutes as a fraction" => ["connect_retry_timeout 0.5m", /write it in seconds: connect_retry_timeout 30\z/],
    "empty" => ["reconnect_max_wait \"\"", /reconnect_max_wait '' is not a time/],
  }.freeze

  data(TIMES_REFUSED)
  def test_times_fluentd_would_misread_are_refused(data)
    line, message = data
    err = assert_raise(Fluent::ConfigError) { driver("socket_path #{@path}\n#{line}") }
    assert_match message, err.message
  end

  # name => [configuration lines, the warning expected, nil: none]
  SETTINGS_WARNED = {
    "no acknowledgements with a buffer" => ["ack_timeout 0\n<buffer>\n</buffer>",
                                            /ack_timeout 0 turns acknowledgements off: each chunk commits as soon as it is written, before the agent acknowledges anything/],
    "no acknowledgements without a buffer" => ["ack_timeout 0", nil],
    "resend interval at the ack timeout" => ["ack_timeout 2\nresend_interval 2",
                                             /resend_interval is not shorter than ack_timeout: records are given up before they are ever sent again resend_interval=2\.0 ack_timeout=2\.0/],
    "resend interval above the ack timeout" => ["ack_timeout 2\nresend_interval 60", /resend_interval is not shorter than ack_timeout/],
    "pending bound below the chunk size" => ["max_pending_bytes 10\n<buffer>\nchunk_limit_size 1m\n</buffer>",
                                             /max_pending_bytes is below the buffer's chunk_limit_size: .* one record larger than it never fits max_pending_bytes=10 chunk_limit_size=1048576/],
    "pending bound above the chunk size" => ["max_pending_bytes 64m\n<buffer>\nchunk_limit_size 1m\n</buffer>", nil],
    "the defaults" => ["<buffer>\n</buffer>", nil],
  }.freeze
  SETTING_WARNINGS = /turns acknowledgements off|resend_interval is not shorter|max_pending_bytes is below/

  data(SETTINGS_WARNED)
  def test_settings_that_cannot_work_as_meant_are_warned_about(data)
    lines, warning = data
    logs = driver("socket_path #{@path}\n#{lines}").logs
    warned = logs.grep(SETTING_WARNINGS)
    if warning
      assert_equal 1, warned.size, logs.join
      assert_match warning, warned.first
      assert_match(/\[warn\]/, warned.first)
    else
      assert_empty warned
    end
  end

  # fluentd --dry-run, as an operator checks a configuration: refused ones exit non-zero with
  # the text, warned ones pass with it.
  DRY_RUNS = {
    "ack_timeout abc" => ["ack_timeout abc", false, /ack_timeout 'abc' is not a time/],
    "ack_timeout 500ms" => ["ack_timeout 500ms", false, /write sub-second times in seconds: ack_timeout 0\.5/],
    "ack_timeout 0" => ["ack_timeout 0", true, /ack_timeout 0 turns acknowledgements off/],
    "a good one" => ["ack_timeout 0.5\nresend_interval 0.2", true, nil],
  }.freeze

  data(DRY_RUNS)
  def test_fluentd_dry_run_refuses_or_warns(data)
    lines, passes, text = data
    conf = File.join(@dir, "dry.conf")
    File.write(conf, "<match **>\n@type devavaduderi\nsocket_path #{@path}\n#{lines}\n<buffer tag>\n</buffer>\n</match>\n")
    env = FluentdTestHelper.fluentd_env(File.dirname($LOADED_FEATURES.grep(%r{/Devavaduderi\.so\z}).first))
    out, status = Open3.capture2e(env, *FluentdTestHelper.fluentd_command, "--dry-run", "-c", conf,
                                  "-p", FluentdTestHelper::PLUGIN_DIR)
    assert_equal passes, status.success?, out
    text ? assert_match(text, out) : assert_no_match(SETTING_WARNINGS, out)
  end

  # A connect check of its own, before the logger opens: no agent fails the start with the
  # cause; one that answers (late, within connect_retry_timeout) lets it start.
  def test_verify_connection_at_startup
    d = driver("socket_path #{@path}\nverify_connection_at_startup true\nconnect_retry_timeout 1")
    started = monotonic
    err = assert_raise(Fluent::UnrecoverableError) { d.instance.start }
    assert_operator monotonic - started, :>=, 0.9, "retried within connect_retry_timeout"
    assert_match %r{verify_connection_at_startup: no agent accepted a connection at #{Regexp.escape(@path)} within connect_retry_timeout \(1s\): connect\(\): No such file or directory \(ENOENT\)},
                 err.message
    assert_nil d.instance.instance_variable_get(:@logger)

    file = File.join(@dir, "file")
    File.write(file, "")
    d = driver("socket_path #{file}/agent.sock\nverify_connection_at_startup true\nconnect_retry_timeout 30")
    started = monotonic
    err = assert_raise(Fluent::UnrecoverableError) { d.instance.start }
    assert_operator monotonic - started, :<, 5, "a path under a file fails at once"
    assert_match(/Not a directory \(ENOTDIR\)/, err.message)

    late = Thread.new { sleep 0.5; start_sim }
    sim = nil
    d = driver("socket_path #{@path}\nverify_connection_at_startup true\nconnect_retry_timeout 20\n#{BUFFERED}")
    d.run(default_tag: "app") do
      sim = late.value
      d.feed(TIME, { "seq" => 0 })
    end
    assert_equal [0], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }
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
    assert_equal({ "agent_in_flight" => 0, "agent_last_error" => nil, "agent_log_lines_dropped" => 0,
                   "agent_state" => "healthy" },
                 output.slice("agent_in_flight", "agent_last_error", "agent_log_lines_dropped", "agent_state"))
    p50, p99 = output.values_at("agent_ack_latency_p50", "agent_ack_latency_p99")
    assert_kind_of Float, p50
    assert_operator p50, :<=, p99
    metrics = d.instance.instance_variable_get(:@agent_metrics)
    assert_equal [3, 1, p50], [metrics[:acked].get, metrics[:connected].get, metrics[:ack_latency_p50].get]
  end

  # Entries that make no record (a record that is not a map) go to Fluentd's error stream with
  # their index and reason, once, when the chunk commits; their neighbours reach the agent.
  def test_refused_entries_go_to_the_error_stream_and_the_chunk_commits
    sim = start_sim
    d = driver("socket_path #{@path}\n#{BUFFERED}")
    entries = [[TIME, { "seq" => 0 }], [TIME, [1, 2, 3]], [TIME, "bare"], [TIME, { "seq" => 3 }]]
    d.run(default_tag: "app", shutdown: false) { d.feed(entries) }
    wait_until(10, "the chunk committed") { stats(d)["chunks_committed"] == 1 }
    output = stats(d)
    d.instance_shutdown
    assert_equal [0, 3], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }
    errors = d.error_events.map { |tag, time, record, error| [tag, time.to_i, record, error.message] }
    assert_equal [["app", TIME, { "entry" => [TIME, [1, 2, 3]] }],
                  ["app", TIME, { "entry" => [TIME, "bare"] }]], errors.map { |e| e.first(3) }
    assert_match(/\Aentry 1 of the chunk refused: /, errors[0][3])
    assert_match(/\Aentry 2 of the chunk refused: /, errors[1][3])
    assert_equal [2, 0, 0], output.values_at("entries_refused", "chunks_dropped", "rollback_count")
  end

  def test_without_a_buffer_refused_entries_go_to_the_error_stream_at_once
    sim = start_sim
    d = driver("socket_path #{@path}")
    d.run(default_tag: "app", shutdown: false) { d.feed([[TIME, { "seq" => 0 }], [TIME, 7]]) }
    wait_until(10, "the good record at the agent") { sim.records.size == 1 }
    assert_equal 1, stats(d)["entries_refused"]
    d.instance_shutdown
    assert_equal [{ "entry" => [TIME, 7] }], d.error_events.map { |_, _, record, _| record }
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
    assert d.logs.any? { |l| l.include?("the chunk is rolled back") && l.include?('cause="no acknowledgement within the ack timeout"') },
           d.logs.join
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

  # --- the agent's state in the log ---------------------------------------------------------

  # A plugin log that keeps its lines, a settable clock and a probe with a set answer.
  class WatchRig
    Receipt = Struct.new(:size, :unsent, :error)
    attr_reader :lines, :probes
    attr_accessor :now, :probe_answer

    def initialize
      @lines = []
      @now = 100.0
      @probes = 0
      @probe_answer = nil
      log = Object.new
      lines = @lines
      log.define_singleton_method(:warn) { |text| lines << text }
      @watch = Fluent::Plugin::DevavaduderiOutput::AgentWatch.new(
        log, "/run/agent.sock", ack_timeout: 30, clock: -> { @now },
        probe: ->(_path) { @probes += 1; @probe_answer }
      )
      @stats = { sent: 0, acked: 0, ack_failures: 0, dropped: 0, connects: 0, connected: false, in_flight: 0 }
    end

    attr_reader :watch

    # Moves the clock on, applies the changes to the figures and lets the watch look.
    def look(after: 1, **changes)
      @now += after
      changes.each { |key, value| @stats[key] = value.is_a?(Integer) && key != :in_flight ? @stats[key] + value : value }
      @watch.observe(@stats.dup)
    end

    def sent(unsent: 0, error: nil, lasting: 0)
      token = @watch.send_started
      @now += lasting
      @watch.send_ended(token, Receipt.new(unsent.zero? ? 10 : 0, unsent, error))
    end
  end

  ENOENT = "connect(): No such file or directory (ENOENT)".freeze
  # name => [steps on a rig, the lines expected, in order]
  WATCH_CASES = {
    "a healthy agent: nothing" => [lambda do |r|
      r.sent
      r.look(connected: true, connects: 1, sent: 10, acked: 10)
      3.times { r.look(sent: 10, acked: 10) }
    end, []],
    "refusals: one line with the status and the count, one when acks come without them" => [lambda do |r|
      r.look(connected: true, connects: 1, ack_failures: 50, last_error: "agent answered status 9")
      r.look(ack_failures: 70, last_error: "no acknowledgement within the ack timeout", dropped: 5)
      r.look(ack_failures: 30, acked: 3) # some acked, still refusing: the same state
      r.look(acked: 10, after: 1)
      r.look(acked: 10, after: 3)
    end, [/\Aagent refuses records: agent answered status 9 \(50 records refused in the last 1\.0s\); refused records are resent/,
          /\Aagent back after 6\.0s \(agent refuses records: agent answered status 9; 150 records refused meanwhile\)\z/]],
    "an absent agent: one line however many sends fail, back with the first whole send" => [lambda do |r|
      4.times { r.sent(unsent: 10, error: ENOENT, lasting: 2) }
      r.look
      r.sent(lasting: 1)
    end, [/\Aagent unreachable: connect\(\): No such file or directory \(ENOENT\)\z/, /\Aagent back after 8\.0s \(agent unreachable: /]],
    "a new cause is a new line" => [lambda do |r|
      2.times { r.sent(unsent: 1, error: "connect(): Not a directory (ENOTDIR)") }
      2.times { r.sent(unsent: 1, error: ENOENT) }
    end, [/ENOTDIR/, /ENOENT/]],
    "a send long without a connection: a probe names the cause, once" => [lambda do |r|
      r.probe_answer = "connect(): Connection refused (ECONNREFUSED)"
      r.watch.send_started
      r.look(after: 1)
      r.look(after: 1)
      r.look(after: 1)
      raise "probed #{r.probes} times" unless r.probes == 1
    end, [/\Aagent unreachable: connect\(\): Connection refused \(ECONNREFUSED\)\z/]],
    "a probe that connects: no line" => [lambda do |r|
      r.watch.send_started
      r.look(after: 2)
      raise "not probed" unless r.probes == 1
    end, []],
    "a send long on a connection: not reading, back once sends are quick again" => [lambda do |r|
      r.look(connected: true, connects: 1)
      token = r.watch.send_started
      r.look(after: 3.5, in_flight: 250)
      r.look(after: 1)
      r.now += 0.5
      r.watch.send_ended(token, WatchRig::Receipt.new(0, 250, "send timeout passed"))
      r.sent
      r.look(after: 1) # too soon after the long send
      r.look(after: 3)
    end, [/\Aagent not reading: a send has waited 3\.5s on the connection for the agent to take its bytes \(250 records in flight\)\z/,
          /\Aagent back after \d+\.\ds \(agent not reading\)\z/]],
    "records given up without any ack" => [lambda do |r|
      r.look(connected: true, connects: 1, sent: 20)
      r.look(dropped: 20)
      r.look(dropped: 5)
      r.look(acked: 1)
    end, [/\Aagent acknowledges nothing: 20 records given up after ack_timeout 30s/, /\Aagent back after/]],
  }.freeze

  data(WATCH_CASES)
  def test_the_watch_logs_one_line_per_change_of_the_agents_state(data)
    steps, expected = data
    rig = WatchRig.new
    steps.call(rig)
    assert_equal expected.size, rig.lines.size, rig.lines.join("\n")
    expected.zip(rig.lines).each { |pattern, line| assert_match pattern, line }
  end

  def test_the_watch_counts_the_sends_under_way
    rig = WatchRig.new
    tokens = Array.new(3) { rig.watch.send_started }
    assert_equal 3, rig.watch.sends_under_way
    tokens.each { |t| rig.watch.send_ended(t, nil) }
    assert_equal 0, rig.watch.sends_under_way
  end

  # The library's lines alike but for their numbers pass once a minute; the count of those left
  # out comes with the next one and at flush.
  def test_library_lines_repeated_per_record_reach_the_log_once
    now = 0.0
    logged = []
    log = Object.new
    %i[warn error].each { |level| log.define_singleton_method(level) { |text| logged << [level, text] } }
    sink = Fluent::Plugin::DevavaduderiOutput::LibraryLog.new(log, clock: -> { now })
    500.times { |i| sink.error("unexpected qarv ack status: Unknown-ACK-CODE, tag '#{i + 1}'") }
    sink.warn("send failed: connect(): Not a directory (ENOTDIR)")
    now = 61.0
    sink.error("unexpected qarv ack status: Unknown-ACK-CODE, tag '900'")
    sink.error("unexpected qarv ack status: Unknown-ACK-CODE, tag '901'")
    sink.flush
    assert_equal [[:error, "unexpected qarv ack status: Unknown-ACK-CODE, tag '1'"],
                  [:warn, "send failed: connect(): Not a directory (ENOTDIR)"],
                  [:error, "unexpected qarv ack status: Unknown-ACK-CODE, tag '900' (499 more like it in the last 61s)"],
                  [:error, "unexpected qarv ack status: Unknown-ACK-CODE, tag '901' (1 more like it since it was last logged)"]],
                 logged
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
      assert_match(/1 of 1 records were not sent to #{Regexp.escape(@path)}: connect\(\): .* \(E[A-Z]+\)\z/, err.message)
    end
    d.instance_shutdown
    assert_equal [0, 1], FluentdTestHelper.events(sim).map { |_, _, f| f["seq"] }
  end
end
