# Fluentd output that hands events to the local agent through the Devavaduderi extension: each
# buffer chunk is formatted into DJSON records in native code and sent as one batch; the chunk is
# committed once the agent has acknowledged every record of it, and rolled back (so that Fluentd
# sends it again) when any record was not sent or was given up.
require "fluent/plugin/output"
require "Devavaduderi"
require_relative "out_devavaduderi/agent_probe"
require_relative "out_devavaduderi/agent_watch"
require_relative "out_devavaduderi/library_log"
require_relative "out_devavaduderi/refused_entries"

module Fluent
  module Plugin
    class DevavaduderiOutput < Output
      Fluent::Plugin.register_output("devavaduderi", self)

      # event_emitter: router, for the entries the formatter refuses (emit_error_event).
      helpers :timer, :thread, :event_emitter

      # Records of a send that never reached the socket. Not one of Fluentd's unrecoverable
      # errors, so the chunk is taken back and retried with the buffer's back-off.
      class UnsentError < StandardError; end

      # Longest socket path a Unix socket address holds.
      MAX_SOCKET_PATH = 108
      # How often settled receipts are turned into commits and rollbacks.
      RECEIPT_CHECK_INTERVAL = 0.1
      # The schema type of each kind of value: parameter => the formatter's `types:` keys.
      TYPE_PARAMS = {
        string_type: [:string],
        integer_type: [:integer],
        float_type: [:float],
        boolean_type: [:boolean],
        other_type: %i[nil array map ext],
      }.freeze
      # How often the agent's state is looked at.
      WATCH_INTERVAL = 1.0
      # The logger's figures, shown by in_monitor_agent as "agent_<key>".
      AGENT_FIGURES = %i[sent send_failures resent acks_read acked ack_failures dropped pending in_flight
                         pending_bytes connects overflows connected ack_latency_p50 ack_latency_p99
                         log_lines_dropped last_error].freeze
      # Those that are numbers (connected as 1 or 0), also published as metrics.
      AGENT_GAUGES = (AGENT_FIGURES - %i[last_error]).freeze
      # The plugin's time parameters, checked as written: Fluentd's time type reads what it
      # does not understand as 0, and "500ms" as 500 minutes.
      TIME_PARAMS = %i[ack_timeout resend_interval connect_retry_timeout send_timeout reconnect_max_wait
                       flush_timeout].freeze
      TIME_UNITS = { "s" => 1, "m" => 60, "h" => 3600, "d" => 86_400 }.freeze

      desc "Unix socket of the agent (at most 108 bytes)"
      config_param :socket_path, :string
      desc "Records not acknowledged within this time are given up and their chunk is rolled back; 0 turns acknowledgements off (a chunk commits once written)"
      config_param :ack_timeout, :time, default: 30
      desc "Records waiting for their acknowledgement are sent again this often (below ack_timeout)"
      config_param :resend_interval, :time, default: 5
      desc "A send gives up connecting to the agent after this time or send_timeout, the shorter; also the wait of verify_connection_at_startup"
      config_param :connect_retry_timeout, :time, default: 60
      desc "Bound on one send (a chunk, or an event stream without a buffer section), connecting and waiting for room included; a chunk not written within it is retried by Fluentd"
      config_param :send_timeout, :time, default: 5
      desc "Bound on the bytes waiting for acknowledgements (a size: 8m); a send waits for room within send_timeout. None by default"
      config_param :max_pending_bytes, :size, default: nil
      desc "Longest pause between reconnection attempts"
      config_param :reconnect_max_wait, :time, default: 5
      desc "Fixed source name of every record (default: the event tag)"
      config_param :source, :string, default: nil
      desc "Record key whose value, a non-empty string, is the record's source (else the event tag); not with source"
      config_param :source_key, :string, default: nil
      desc "Adds the event time as a field of this name, first, in seconds with the nanoseconds as decimals"
      config_param :time_key, :string, default: nil
      desc "Schema type of strings"
      config_param :string_type, :string, default: "string"
      desc "Schema type of integers"
      config_param :integer_type, :string, default: "long"
      desc "Schema type of floats and of the time field"
      config_param :float_type, :string, default: "double"
      desc "Schema type of true and false"
      config_param :boolean_type, :string, default: "bool"
      desc "Schema type of nil, arrays, maps and ext values (written as JSON text)"
      config_param :other_type, :string, default: "string"
      desc "How long a stop or a reload waits for the chunks in flight (being sent, or waiting for their acknowledgements)"
      config_param :flush_timeout, :time, default: 10
      desc "Fail the start unless an agent accepts a connection within connect_retry_timeout (default false)"
      config_param :verify_connection_at_startup, :bool, default: false

      config_section :buffer do
        config_set_default :chunk_keys, ["tag"]
      end

      attr_reader :formatter

      def initialize
        super
        @logger = nil
        @watch = nil
        @library_log = nil
        @receipts = {}
        # Chunk id => [tag, RefusedEntries] of the chunks in @receipts that have refused entries.
        @refused = {}
        @receipts_mutex = Mutex.new
      end

      def configure(conf)
        super
        check_time_texts(conf)
        check_logger_params
        @formatter = make_formatter
        @agent_metrics = AGENT_GAUGES.to_h do |key|
          [key, metrics_create(namespace: "fluentd", subsystem: "output", name: "agent_#{key}",
                               help_text: "Devavaduderi logger figure #{key}", prefer_gauge: true)]
        end
        @chunks_committed_metrics = metrics_create(namespace: "fluentd", subsystem: "output",
                                                   name: "chunks_committed",
                                                   help_text: "Chunks acknowledged by the agent and committed")
        @chunks_dropped_metrics = metrics_create(namespace: "fluentd", subsystem: "output",
                                                 name: "chunks_dropped",
                                                 help_text: "Chunks rolled back because records were given up")
        @entries_refused_metrics = metrics_create(namespace: "fluentd", subsystem: "output", name: "entries_refused",
                                                  help_text: "Chunk entries the formatter made no record of " \
                                                             "(handed to the error stream)")
        @records_repaired_metrics = metrics_create(namespace: "fluentd", subsystem: "output", name: "records_repaired",
                                                   help_text: "Records whose invalid UTF-8 was replaced by U+FFFD")
        configure_buffered(conf) unless conf.elements(name: "buffer").empty?
        warn_about_settings
      end

      def multi_workers_ready?
        true
      end

      # No <buffer> section: events go out as they come, through #process.
      def prefer_buffered_processing
        false
      end

      def prefer_delayed_commit
        true
      end

      def start
        verify_agent if @verify_connection_at_startup
        @watch = AgentWatch.new(log, @socket_path, ack_timeout: @ack_timeout)
        @library_log = LibraryLog.new(log)
        # Before super: the flush threads that super starts may write resumed chunks at once.
        @logger = Devavaduderi::SocketLogger.open(@socket_path, **logger_options, logger: @library_log,
                                                                                 log_level: library_log_level)
        super
        timer_execute(:out_devavaduderi_receipts, RECEIPT_CHECK_INTERVAL) { settle_receipts } if @buffering
        timer_execute(:out_devavaduderi_agent_watch, WATCH_INTERVAL) { @watch.observe(@logger.stats) }
      end

      # Fluentd's flush at shutdown (in super) loops until the queue drains or a send fails, each
      # send bounded by send_timeout; an agent that takes bytes slowly could keep it going chunk
      # after chunk. flush_timeout bounds the whole shutdown from here: past it, the logger
      # closes, which fails the sends under way.
      def before_shutdown
        @shutdown_deadline = Fluent::Clock.now + @flush_timeout
        return super unless @buffering && @logger

        watchdog = start_watchdog
        begin
          super
        ensure
          stop_watchdog(watchdog)
        end
      end

      def shutdown
        close_logger if @logger
        super
      end

      def terminate
        super
        @logger = nil
      end

      def process(tag, es)
        bytes = es.to_msgpack_stream
        receipt = send_events(tag) { bytes }
        count_formatting(receipt)
        # With records unsent, Fluentd hands the whole stream to its error handling.
        if receipt.unsent.zero?
          RefusedEntries.read(bytes, receipt)&.emit(router, tag, log, nil)
          return
        end

        raise UnsentError, "#{receipt.unsent} of #{receipt.unsent + receipt.size} records were not sent to " \
                           "#{@socket_path}: #{receipt.error}"
      end

      def try_write(chunk)
        tag = chunk.metadata.tag || ""
        bytes = nil
        receipt = send_events(tag) { bytes = chunk.read }
        count_formatting(receipt)
        unless receipt.unsent.zero?
          # Written records stay pending in the logger and may arrive twice: at least once.
          raise UnsentError, "#{receipt.unsent} of #{receipt.unsent + receipt.size} records of chunk " \
                             "#{dump_unique_id_hex(chunk.unique_id)} were not sent to #{@socket_path}: " \
                             "#{receipt.error}"
        end
        # A chunk taken back by the commit timeout and written again replaces its old receipt.
        # Refused entries go to the error stream when the chunk commits: a chunk rolled back and
        # sent again refuses them again.
        refused = RefusedEntries.read(bytes, receipt)
        @receipts_mutex.synchronize do
          @receipts[chunk.unique_id] = receipt
          refused ? @refused[chunk.unique_id] = [tag, refused] : @refused.delete(chunk.unique_id)
        end
      end

      def statistics
        stats = super
        figures = @logger&.stats
        return stats unless figures

        output = stats["output"]
        AGENT_FIGURES.each { |key| output["agent_#{key}"] = figures[key] }
        AGENT_GAUGES.each do |key|
          value = figures[key]
          value = value ? 1 : 0 if value == true || value == false
          @agent_metrics[key].set(value) unless value.nil?
        end
        output["agent_state"] = @watch&.state&.to_s
        output["chunks_committed"] = @chunks_committed_metrics.get
        output["chunks_dropped"] = @chunks_dropped_metrics.get
        output["entries_refused"] = @entries_refused_metrics.get
        output["records_repaired"] = @records_repaired_metrics.get
        output["chunks_waiting_ack"] = @receipts_mutex.synchronize { @receipts.size }
        stats
      end

      private

      # Every send goes through here, so that the watch sees it start, how it ended and how many
      # are under way; a chunk counts from before its bytes are read, so that a shutdown that
      # finds no send under way finds no chunk between Fluentd's queue and the agent.
      def send_events(tag)
        token = @watch.send_started
        receipt = nil
        receipt = @logger.send_events(@formatter, tag, yield)
      ensure
        @watch.send_ended(token, receipt)
      end

      def check_time_texts(conf)
        TIME_PARAMS.each do |name|
          next unless conf.key?(name.to_s)

          text = conf[name.to_s].to_s.strip
          next if text.match?(/\A-?\d+(\.\d+)?\z/) || text.match?(/\A\d+[smhd]\z/)

          raise Fluent::ConfigError, time_text_error(name, text)
        end
      end

      def time_text_error(name, text)
        read_as = begin
          Fluent::Config.time_value(text)
        rescue StandardError
          nil
        end
        if (m = text.match(/\A(\d+(?:\.\d+)?)\s*ms\z/))
          "#{name} #{text}: Fluentd reads ms as minutes (#{seconds_text(read_as)} seconds); " \
            "write sub-second times in seconds: #{name} #{seconds_text(m[1].to_f / 1000)}"
        elsif (m = text.match(/\A(\d+\.\d+)\s*([smhd])\z/))
          "#{name} #{text}: Fluentd reads a fraction with a unit as #{seconds_text(read_as)} seconds; " \
            "write it in seconds: #{name} #{seconds_text(m[1].to_f * TIME_UNITS[m[2]])}"
        else
          "#{name} '#{text}' is not a time: write seconds (30, 0.5) or a whole number with a unit " \
            "s, m, h or d (2m)"
        end
      end

      def seconds_text(seconds)
        return "?" if seconds.nil?

        seconds == seconds.to_i ? seconds.to_i.to_s : seconds.round(6).to_s
      end

      # Settings that Fluentd takes but that cannot work as the operator most likely meant.
      def warn_about_settings
        if @ack_timeout.zero?
          if @buffering
            log.warn "ack_timeout 0 turns acknowledgements off: each chunk commits as soon as it is written, " \
                     "before the agent acknowledges anything (at most once)"
          end
        elsif @resend_interval >= @ack_timeout
          log.warn "resend_interval is not shorter than ack_timeout: records are given up before they are ever " \
                   "sent again", resend_interval: @resend_interval, ack_timeout: @ack_timeout
        end
        return unless @max_pending_bytes && @buffering && @buffer.chunk_limit_size > @max_pending_bytes

        log.warn "max_pending_bytes is below the buffer's chunk_limit_size: a chunk larger than it is sent only " \
                 "as the agent acknowledges its first records, and one record larger than it never fits",
                 max_pending_bytes: @max_pending_bytes.to_i, chunk_limit_size: @buffer.chunk_limit_size
      end

      # A connect of its own, retried while the agent could still be starting; never a send.
      def verify_agent
        error = AgentProbe.wait_for_agent(@socket_path, @connect_retry_timeout)
        return if error.nil?

        raise Fluent::UnrecoverableError, "verify_connection_at_startup: no agent accepted a connection at " \
                                          "#{@socket_path} within connect_retry_timeout " \
                                          "(#{seconds_text(@connect_retry_timeout)}s): #{error}"
      end

      # The library's lines reach the log from warn up, as Fluentd's default (info) shows
      # Fluentd's own; a plugin at debug or trace gets the library's lines of that level too.
      def library_log_level
        level = [log.level, Fluent::Log::LEVEL_WARN].max
        level = log.level if log.level < Fluent::Log::LEVEL_INFO
        Fluent::Log::LEVEL_TEXT[level]
      end

      def count_formatting(receipt)
        @entries_refused_metrics.add(receipt.refused) unless receipt.refused.zero?
        @records_repaired_metrics.add(receipt.repaired) unless receipt.repaired.zero?
      end

      # The logger's options are checked where open checks them, with its texts.
      def check_logger_params
        raise Fluent::ConfigError, "socket_path is empty" if @socket_path.empty?
        if @socket_path.bytesize > MAX_SOCKET_PATH
          raise Fluent::ConfigError, "socket_path is longer than #{MAX_SOCKET_PATH} bytes: #{@socket_path}"
        end
        raise Fluent::ConfigError, "flush_timeout must be positive" unless @flush_timeout.positive?

        @logger_options = Devavaduderi::SocketLogger.check_options(
          ack_timeout: @ack_timeout, resend_interval: @resend_interval,
          connect_retry_timeout: @connect_retry_timeout, send_timeout: @send_timeout,
          max_pending_bytes: @max_pending_bytes&.to_i, reconnect_max_wait: @reconnect_max_wait
        )
      rescue ArgumentError => e
        raise Fluent::ConfigError, "devavaduderi: #{e.message}"
      end

      def logger_options
        @logger_options
      end

      def make_formatter
        raise Fluent::ConfigError, "give source or source_key, not both" if @source && @source_key

        types = {}
        TYPE_PARAMS.each do |param, kinds|
          name = instance_variable_get("@#{param}")
          raise Fluent::ConfigError, "#{param} is empty" if name.empty?

          kinds.each { |kind| types[kind] = name }
        end
        { source: @source, source_key: @source_key, time_key: @time_key }.each do |name, value|
          raise Fluent::ConfigError, "#{name} is empty" if value && value.empty?
        end
        Devavaduderi::EventFormatter.new(source: @source, source_key: @source_key, time_key: @time_key,
                                         types: types)
      rescue ArgumentError, TypeError => e
        raise Fluent::ConfigError, "devavaduderi: #{e.message}"
      end

      def configure_buffered(conf)
        if @source.nil? && !@chunk_key_tag
          raise Fluent::ConfigError, "the source is the event tag: add tag to the <buffer> chunk keys, or set source"
        end

        # A chunk is settled by the ack timeout after its send; Fluentd's own commit timeout is
        # only the fallback, so it must not fire first.
        settle_bound = (@send_timeout || @connect_retry_timeout) + @ack_timeout + @resend_interval +
                       RECEIPT_CHECK_INTERVAL + 5
        if conf.elements(name: "buffer").first.key?("delayed_commit_timeout")
          if @buffer_config.delayed_commit_timeout < settle_bound
            log.warn "delayed_commit_timeout is shorter than a chunk may wait for its acknowledgements; " \
                     "Fluentd may roll chunks back and send them again early",
                     delayed_commit_timeout: @buffer_config.delayed_commit_timeout, needed: settle_bound
          end
        else
          @buffer_config[:delayed_commit_timeout] = settle_bound
        end
      end

      # Commits the chunks whose records were all acknowledged and rolls back those of which any
      # record was given up. Thread: the timer's and, at shutdown, the shutting-down thread.
      def settle_receipts(update_retry: true)
        settled = @receipts_mutex.synchronize do
          done = @receipts.select { |_, receipt| receipt.settled? }
          done.each_key { |chunk_id| @receipts.delete(chunk_id) }
          done.to_h { |chunk_id, receipt| [chunk_id, [receipt, @refused.delete(chunk_id)]] }
        end
        settled.each do |chunk_id, (receipt, (tag, refused))|
          if receipt.delivered?
            # Before the commit: a crash between the two repeats them rather than losing them.
            refused&.emit(router, tag, log, dump_unique_id_hex(chunk_id))
            commit_write(chunk_id)
            @chunks_committed_metrics.inc
          else
            log.warn "records were not acknowledged by the agent; the chunk is rolled back",
                     chunk_id: dump_unique_id_hex(chunk_id), records: receipt.size, dropped: receipt.dropped,
                     cause: receipt.error
            @chunks_dropped_metrics.inc
            rollback_write(chunk_id, update_retry: update_retry)
          end
        end
      end

      # Lets the flush threads finish what before_shutdown handed them and the agent acknowledge
      # it, within flush_timeout; then closes the logger, which gives up whatever is still
      # pending, so that those chunks roll back and a persistent buffer sends them after a restart.
      # With nothing in flight (an absent agent: the last send has failed, the chunks wait for a
      # retry) it closes at once.
      def close_logger
        deadline = @shutdown_deadline || (Fluent::Clock.now + @flush_timeout)
        if @buffering
          while Fluent::Clock.now < deadline && !@logger.closed? && chunks_in_flight?
            settle_receipts
            sleep RECEIPT_CHECK_INTERVAL
          end
        end
        given_up = @logger.close(timeout: [deadline - Fluent::Clock.now, 0.001].max)
        log.warn "gave up records still waiting for acknowledgements at shutdown", records: given_up if given_up.positive?
        @library_log.flush
        settle_receipts(update_retry: false) if @buffering
      end

      def start_watchdog
        @watchdog_mutex = Mutex.new
        @watchdog_cond = ConditionVariable.new
        @watchdog_done = false
        thread_create(:out_devavaduderi_shutdown_watchdog) do
          expired = @watchdog_mutex.synchronize do
            until @watchdog_done || (left = @shutdown_deadline - Fluent::Clock.now) <= 0
              @watchdog_cond.wait(@watchdog_mutex, left)
            end
            !@watchdog_done
          end
          if expired
            given_up = @logger.close(timeout: 0.001)
            log.warn "flush at shutdown still running after flush_timeout; closed the connection to the agent",
                     flush_timeout: @flush_timeout, records_given_up: given_up
          end
        rescue StandardError => e
          log.error "closing the connection to the agent at flush_timeout failed", error: e
        end
      end

      def stop_watchdog(watchdog)
        @watchdog_mutex.synchronize do
          @watchdog_done = true
          @watchdog_cond.signal
        end
        watchdog.join
      end

      # Chunks the agent may still take: those whose send is under way and those written and
      # waiting for their acknowledgements. Chunks Fluentd holds for a retry are not among them.
      def chunks_in_flight?
        @watch.sends_under_way.positive? || @receipts_mutex.synchronize { !@receipts.empty? }
      end
    end
  end
end
