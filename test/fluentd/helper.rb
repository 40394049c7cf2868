# Shared set-up of the Fluentd suites, for test-unit and minitest alike: activates the Fluentd
# release line of $BUNDLE_GEMFILE (one of gemfiles/, default the newest line) through Bundler,
# puts the plugin's lib/ on the load path, and offers agent simulators, Fluentd's command line
# and the records of a simulator decoded into events. The extension comes from -I (build/ruby).
require "rbconfig"

module FluentdTestHelper
  ROOT = File.expand_path("../..", __dir__)
  GEMFILES = File.join(ROOT, "gemfiles")
  PLUGIN_DIR = File.join(ROOT, "lib/fluent/plugin")
end

ENV["BUNDLE_GEMFILE"] ||= File.join(FluentdTestHelper::GEMFILES, "fluentd-1.18.gemfile")
begin
  require "bundler/setup"
rescue LoadError, StandardError => e
  abort "Fluentd's bundle #{ENV['BUNDLE_GEMFILE']} is not installed (#{e.class}: #{e.message}); run tools/setup.sh"
end
require "json"
require "fluent/version"
require_relative "../tools/agent_sim_helper"
$LOAD_PATH.unshift(File.join(FluentdTestHelper::ROOT, "lib"))

module FluentdTestHelper
  GEMFILE = File.expand_path(ENV.fetch("BUNDLE_GEMFILE"))
  VERSION = Gem::Version.new(Fluent::VERSION)
  # From 1.18 on, SIGUSR2 to the supervisor starts a new supervisor and workers beside the old.
  PARALLEL_RELOAD = VERSION >= Gem::Version.new("1.18")

  # Environment of a Fluentd process started from a test: the same bundle (kept by the
  # processes it spawns, a new supervisor on reload included) and the extension under test.
  def self.fluentd_env(extension_dir)
    { "BUNDLE_GEMFILE" => GEMFILE, "RUBYOPT" => [ENV["RUBYOPT"], "-rbundler/setup"].compact.join(" "),
      "RUBYLIB" => [extension_dir, ENV["RUBYLIB"]].compact.join(":") }
  end

  # The bundle's fluentd command, run by this interpreter.
  def self.fluentd_command
    [RbConfig.ruby, Gem.bin_path("fluentd", "fluentd")]
  end

  # The events an agent simulator received, as [tag, source, fields] with fields a Hash of the
  # DJSON schema's names to the values (the payload is `ID,[[name,type],...],[values]`).
  def self.events(sim)
    sim.records.map do |tag, source, payload|
      _id, schema, values = JSON.parse("[#{payload.force_encoding('UTF-8')}]")
      [Integer(tag), source.force_encoding("UTF-8"), schema.map(&:first).zip(values).to_h]
    end
  end

  # A quiet agent simulator on a given socket path; a killed one leaves what it had flushed.
  class Sim < AgentSimHelper::Sim
    def initialize(path, *args)
      super("--quiet", *args) { @socket_path = path }
      raise "agent_sim did not start: #{cleanup}" if exited?
    end
  end
end
