require "fluent/clock"
require_relative "agent_probe"

module Fluent
  module Plugin
    class DevavaduderiOutput < Output
      # What the operator is told about the agent: one warn line when its state changes (and
      # one when it is back), never one per record or per retry. Fed by the sends (when each
      # starts and the receipt it ends with) and by a look at the logger's stats every second;
      # also the plugin's own count of sends under way, which its shutdown waits for.
      # Thread: flush threads (send_started, send_ended), the timer (observe); every method
      # takes @mutex, and logs after leaving it.
      class AgentWatch
        # A send under way this long on a connection: the agent is not taking its bytes.
        NOT_READING_AFTER = 3.0
        # A send under way this long with no connection: a connect of our own finds the cause,
        # before the send itself gives up.
        PROBE_AFTER = 1.5
        # How long refusals or long sends must have stopped before the agent counts as back,
        # so that an agent refusing some records, or one slow chunk after another, is one state.
        QUIET_AFTER = 3.0
        # States in which a send that wrote every record shows the agent is back.
        WRITE_FAULTS = %i[unreachable full failing].freeze
        # What each state is called in the log.
        TITLES = { unreachable: "agent unreachable", not_reading: "agent not reading",
                   refusing: "agent refuses records", not_acknowledging: "agent acknowledges nothing",
                   full: "agent too slow to acknowledge", failing: "sends to the agent fail" }.freeze

        # probe(path) -> nil or a cause, clock -> seconds: for tests.
        def initialize(log, socket_path, ack_timeout:, probe: nil, clock: nil)
          @log = log
          @path = socket_path
          @ack_timeout = ack_timeout
          @probe = probe || ->(path) { AgentProbe.connect_error(path) }
          @clock = clock || -> { Fluent::Clock.now }
          @mutex = Mutex.new
          @sends = {}
          @next_token = 0
          @state = :unknown
          @cause = nil
          @label = nil
          @since = nil
          @previous = Hash.new(0)
          @looked_at = @clock.call
          @status = nil
          @refused = 0
          @last_refusal = nil
          @last_long_send = nil
          @written_at = nil
        end

        def state
          @mutex.synchronize { @state }
        end

        def sends_under_way
          @mutex.synchronize { @sends.size }
        end

        # Returns the token send_ended takes.
        def send_started
          @mutex.synchronize do
            @next_token += 1
            @sends[@next_token] = @clock.call
            @next_token
          end
        end

        # receipt: the send's, nil when it raised.
        def send_ended(token, receipt)
          line = @mutex.synchronize do
            @sends.delete(token)
            if receipt.nil?
              nil
            elsif receipt.unsent.positive? && receipt.error
              change(*failure_of(receipt.error))
            elsif receipt.unsent.zero?
              @written_at = @clock.call
              change(:healthy) if @state == :unknown || WRITE_FAULTS.include?(@state)
            end
          end
          emit(line)
        end

        # One look at the logger's stats (a Hash as SocketLogger#stats gives).
        def observe(stats)
          probe = false
          line = @mutex.synchronize do
            now = @clock.call
            interval = now - @looked_at
            @looked_at = now
            previous = @previous
            @previous = stats
            delta = ->(key) { stats[key].to_i - previous[key].to_i }
            oldest = @sends.values.min
            waited = oldest ? now - oldest : 0.0
            refused = delta.call(:ack_failures)
            if refused.positive?
              @refused += refused
              @last_refusal = now
              @status = stats[:last_error] if stats[:last_error].to_s.start_with?("agent answered status")
            end
            if waited >= NOT_READING_AFTER && stats[:connected]
              @last_long_send = now
              change(:not_reading, nil, format("a send has waited %.1fs on the connection for the agent to take " \
                                               "its bytes (%d records in flight)", waited, stats[:in_flight].to_i))
            elsif waited >= PROBE_AFTER && !stats[:connected] && @state != :unreachable
              probe = true
              nil
            elsif refused.positive?
              change(:refusing, nil,
                     "#{@status || 'a failure status'} (#{refused} records refused in the last " \
                     "#{format('%.1f', interval)}s); refused " \
                     "records are resent with a back-off until ack_timeout")
            elsif back?(now, delta, stats)
              change(:healthy)
            elsif delta.call(:dropped).positive? && delta.call(:acked).zero? && %i[unknown healthy].include?(@state)
              change(:not_acknowledging, nil,
                     "#{delta.call(:dropped)} records given up after ack_timeout #{@ack_timeout}s without an " \
                     "acknowledgement; their chunks are rolled back")
            end
          end
          emit(line)
          probed if probe
        end

        private

        # After a long look with no connection: the cause from a connect of our own, unless the
        # agent accepts now (the send under way then gets its connection too).
        def probed
          error = @probe.call(@path)
          return unless error

          emit(@mutex.synchronize { change(:unreachable, error) })
        end

        def back?(now, delta, stats)
          case @state
          when :refusing
            delta.call(:acked).positive? && now - @last_refusal >= QUIET_AFTER
          when :not_reading
            (delta.call(:acked).positive? || (@written_at && @written_at > @last_long_send)) &&
              now - @last_long_send >= QUIET_AFTER
          when :unreachable
            delta.call(:acked).positive? || (stats[:connected] && delta.call(:connects).positive?)
          when :unknown, :not_acknowledging, :full, :failing
            delta.call(:acked).positive?
          else
            false
          end
        end

        # A failed send's cause as [state, cause].
        def failure_of(error)
          case error
          when /\Aconnect\(\)/ then [:unreachable, error]
          when "send timeout passed"
            [:not_reading, nil, "a send found no room on the connection within send_timeout (#{error})"]
          when "pending bytes bound reached"
            [:full, nil, "records waiting for acknowledgements fill max_pending_bytes (#{error})"]
          else [:failing, error]
          end
        end

        # The line to log when the state or its cause changes, else nil. Thread: under @mutex.
        def change(state, cause = nil, description = nil)
          return nil if state == @state && cause == @cause

          now = @clock.call
          previous = @state
          was = @label
          lasted = @since ? now - @since : 0.0
          refused = @refused
          @state = state
          @cause = cause
          # What the line saying the agent is back recalls: the state and its cause, short.
          @label = if state == :refusing then "#{TITLES[state]}: #{@status || 'a failure status'}"
                   elsif cause then "#{TITLES[state]}: #{cause}"
                   else TITLES[state]
                   end
          @since = now
          @last_long_send = now if state == :not_reading
          @refused = 0 unless state == :refusing
          return "#{TITLES[state]}: #{description || cause}" if TITLES.key?(state)
          return nil if previous == :unknown

          meanwhile = refused.positive? ? "; #{refused} records refused meanwhile" : ""
          format("agent back after %.1fs (%s%s)", lasted, was, meanwhile)
        end

        def emit(line)
          @log.warn(line) if line
        end
      end
    end
  end
end
