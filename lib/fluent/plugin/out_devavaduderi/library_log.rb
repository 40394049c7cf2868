require "fluent/clock"

module Fluent
  module Plugin
    class DevavaduderiOutput < Output
      # The sink the plugin gives the library's log_to: its lines go to the plugin's log (its
      # id, its @log_level), but the library writes some lines per record or per connect
      # attempt (each record's failure status, each refused connect), so lines alike but for
      # their numbers pass once per REPEAT_WINDOW; the next one passed says how many were left
      # out, and so does flush at shutdown. Thread: the extension's log thread (the level
      # methods) and the shutting-down thread (flush); both take @mutex, and log after leaving it.
      class LibraryLog
        REPEAT_WINDOW = 60
        # Kinds remembered at most (a line may name a source or a path): past it, start afresh.
        MAX_KINDS = 1000
        LEVELS = %i[trace debug info warn error fatal].freeze

        # clock -> seconds: for tests.
        def initialize(log, clock: nil)
          @log = log
          @clock = clock || -> { Fluent::Clock.now }
          @mutex = Mutex.new
          # [level, shape] => [when last passed, lines left out since, the last one left out]
          @kinds = {}
        end

        LEVELS.each do |level|
          define_method(level) { |message| pass(level, message.to_s) }
        end

        # Logs, for each kind of line left out since it last passed, how many.
        def flush
          left_out = @mutex.synchronize do
            found = @kinds.filter_map { |(level, _), (_, count, last)| [level, count, last] if count.positive? }
            @kinds.clear
            found
          end
          left_out.each do |level, count, last|
            @log.send(level, "#{last} (#{count} more like it since it was last logged)")
          end
        end

        private

        def pass(level, message)
          text = @mutex.synchronize do
            now = @clock.call
            key = [level, message.gsub(/\d+/, "#")]
            passed_at, count, = @kinds[key]
            if passed_at && now - passed_at < REPEAT_WINDOW
              @kinds[key] = [passed_at, count + 1, message]
              nil
            else
              @kinds.clear if @kinds.size >= MAX_KINDS
              @kinds[key] = [now, 0, nil]
              count.to_i.positive? ? "#{message} (#{count} more like it in the last #{(now - passed_at).round}s)" : message
            end
          end
          @log.send(level, text) if text
        end
      end
    end
  end
end
