# The benchmark's input gate: lets in_sample's events through until the runner creates stop_file,
# then drops them. The count it let through (its emit_records in in_monitor_agent) is then final,
# so the runner can wait for the outputs to deliver exactly that many without stopping Fluentd.
require "fluent/plugin/filter"

module Fluent
  module Plugin
    class BenchGateFilter < Filter
      Fluent::Plugin.register_filter("bench_gate", self)

      # Looking for the file once per emit would add a system call per emit to the input's cost.
      CHECK_INTERVAL = 0.1

      desc "File whose existence closes the gate"
      config_param :stop_file, :string

      def start
        super
        @closed = false
        @next_check = Fluent::Clock.now
      end

      # Passes the stream itself: no per-event work, and in_sample's ArrayEventStream goes on to
      # the output as it would without the gate.
      def filter_stream(_tag, es)
        return closed_stream if @closed

        now = Fluent::Clock.now
        if now >= @next_check
          @next_check = now + CHECK_INTERVAL
          @closed = File.exist?(@stop_file)
          return closed_stream if @closed
        end
        es
      end

      def statistics
        stats = super
        stats["filter"]["gate_closed"] = @closed
        stats
      end

      private

      # Runs on in_sample's thread: the pause keeps the closed input from taking the interpreter
      # lock from the outputs while they drain.
      def closed_stream
        sleep 0.1
        Fluent::ArrayEventStream.new([])
      end
    end
  end
end
