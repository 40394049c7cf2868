# The benchmark's floor: frames each chunk's events exactly as the library does
# (`N\n["source",tag,ID,[["name","type"],...],[values]]`), in plain Ruby, and writes the chunk's
# frames with one write. No acknowledgement is read (run the agent with --ack none), nothing is
# kept or resent: what writing the frames costs a Ruby output, without delivery tracking.
require "fluent/plugin/output"
require "json"
require "socket"

module Fluent
  module Plugin
    class BenchFramesOutput < Output
      Fluent::Plugin.register_output("bench_frames", self)

      # The type names of the devavaduderi output's defaults; anything else is written as its
      # JSON text in a string, as that output does.
      TYPES = { String => "string", Integer => "long", Float => "double", TrueClass => "bool",
                FalseClass => "bool" }.freeze

      desc "Unix socket of the agent"
      config_param :socket_path, :string

      config_section :buffer do
        config_set_default :chunk_keys, ["tag"]
      end

      def multi_workers_ready?
        true
      end

      def start
        super
        @socket = UNIXSocket.new(@socket_path)
        # Tags must rise in the order the agent reads them, and two flush threads may write.
        @mutex = Mutex.new
        @next_tag = 1
        @schemas = {}
        @records_written = 0
      end

      def close
        @socket&.close
        super
      end

      def write(chunk)
        source = (chunk.metadata.tag || "").tr('"\\', "__")
        @mutex.synchronize do
          frames = +""
          count = 0
          chunk.each do |_time, record|
            body = "[\"#{source}\",#{@next_tag},#{payload(record)}]"
            frames << body.bytesize.to_s << "\n" << body
            @next_tag += 1
            count += 1
          end
          @socket.write(frames)
          @records_written += count
        end
      end

      def statistics
        stats = super
        stats["output"]["records_written"] = @records_written
        stats
      end

      private

      def payload(record)
        keys = record.keys.sort
        values = keys.map { |key| record[key] }
        types = values.map { |value| TYPES.fetch(value.class, "string") }
        prefix = (@schemas[[keys, types]] ||= "#{@schemas.size + 1},#{JSON.generate(keys.zip(types))},")
        prefix + JSON.generate(values.map { |value| value.is_a?(Array) || value.is_a?(Hash) ? value.to_json : value })
      end
    end
  end
end
