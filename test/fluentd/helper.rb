# Shared set-up of the Fluentd suites: finds the Fluentd release kept beside the project
# ($FLUENTD_DIR, default ../shared/fluentd), puts its libraries and the plugin on the load path,
# and offers the records of agent simulators decoded into events. Without Fluentd every test
# skips, saying why.
require_relative "../ruby/helper"
require "json"

module FluentdTestHelper
  ROOT = File.expand_path("../..", __dir__)
  FLUENTD_DIR = File.expand_path(ENV.fetch("FLUENTD_DIR", File.join(ROOT, "../shared/fluentd")))
  FLUENTD_LIB = File.join(FLUENTD_DIR, "fluentd-1.16.11/lib")
  SERVERENGINE_LIB = File.join(FLUENTD_DIR, "serverengine-2.3.2/lib")
  WRAPPER = File.join(FLUENTD_DIR, "fluentd")
  PLUGIN_DIR = File.join(ROOT, "lib/fluent/plugin")

  def self.available?
    File.directory?(FLUENTD_LIB) && File.directory?(SERVERENGINE_LIB) && File.executable?(WRAPPER)
  end

  SKIP_REASON = "Fluentd 1.16.11 not found at #{FLUENTD_DIR} (set FLUENTD_DIR; see ../shared/fluentd/README.md)".freeze

  if available?
    $LOAD_PATH.unshift(FLUENTD_LIB, SERVERENGINE_LIB, File.join(ROOT, "lib"))
  else
    warn "SKIPPING the Fluentd tests: #{SKIP_REASON}"
  end

  def setup
    skip SKIP_REASON unless FluentdTestHelper.available?
    super
  end

  # The events an agent simulator received, as [tag, source, fields] with fields a Hash of the
  # DJSON schema's names to the values (the payload is `ID,[[name,type],...],[values]`).
  def self.events(sim)
    sim.records.map do |tag, source, payload|
      _id, schema, values = JSON.parse("[#{payload.force_encoding('UTF-8')}]")
      [Integer(tag), source.force_encoding("UTF-8"), schema.map(&:first).zip(values).to_h]
    end
  end
end
