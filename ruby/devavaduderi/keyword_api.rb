# frozen_string_literal: true

# The keyword methods of the extension's classes, loaded by its Init: defaults, seconds and the
# checks of each option live here, over private positional primitives in milliseconds
# (SocketLoggerMethods.cpp, EventFormatterClass.cpp). The sending methods keep their argument
# handling in C++: they run per record.
module Devavaduderi
  class SocketLogger
    # open's options and their defaults, in seconds; nil: none.
    OPTION_DEFAULTS = { ack_timeout: 30, resend_interval: 5, connect_retry_timeout: 60,
                        send_timeout: nil, max_pending_bytes: nil, reconnect_max_wait: 5 }.freeze
    # The library holds milliseconds in an unsigned int: a longer duration is as good as forever.
    LONGEST_MS = 0xFFFF_FFFF
    # max_pending_bytes must fit the library's 64-bit count (compared as a Float, as it always was).
    BYTES_LIMIT = 18_446_744_073_709_551_615.0
    private_constant :OPTION_DEFAULTS, :LONGEST_MS, :BYTES_LIMIT

    class << self
      # open(socket_file, ack_timeout: 30, resend_interval: 5, connect_retry_timeout: 60,
      #      send_timeout: nil, max_pending_bytes: nil, reconnect_max_wait: 5, logger: nil,
      #      log_level: "warn") -> socket logger, or the block's value (the socket logger is closed
      # when the block ends, however it ends). logger: receives the socket logger's diagnostic
      # lines from log_level up (log_to).
      def open(socket_file, logger: nil, log_level: "warn", **options)
        checked = check_options(**options)
        opened = native_open(socket_file, milliseconds(checked[:ack_timeout]),
                             milliseconds(checked[:resend_interval]),
                             milliseconds(checked[:connect_retry_timeout]),
                             milliseconds(checked[:send_timeout]), checked[:max_pending_bytes] || 0,
                             milliseconds(checked[:reconnect_max_wait]))
        attach_sink(opened, logger, log_level)
        return opened unless block_given?

        begin
          yield opened
        ensure
          opened.close
        end
      end

      # The options open would use, every key present and frozen (an absent or nil one takes its
      # default); raises ArgumentError naming the first bad one. A host checks its configuration
      # with it before it opens anything.
      def check_options(ack_timeout: nil, resend_interval: nil, connect_retry_timeout: nil,
                        send_timeout: nil, max_pending_bytes: nil, reconnect_max_wait: nil)
        durations = { ack_timeout: ack_timeout, resend_interval: resend_interval,
                      connect_retry_timeout: connect_retry_timeout, send_timeout: send_timeout,
                      reconnect_max_wait: reconnect_max_wait }
        durations.each { |name, value| check_seconds(name, value) unless value.nil? }
        check_bytes(max_pending_bytes) unless max_pending_bytes.nil?
        OPTION_DEFAULTS.merge(durations.merge(max_pending_bytes: max_pending_bytes).compact).freeze
      end

      private

      # A sink log_to refuses (or a bad level) leaves no open socket logger behind.
      def attach_sink(opened, sink, level)
        opened.log_to(sink, level: level) unless sink.nil?
      rescue StandardError
        opened.close
        raise
      end

      # Only ack_timeout takes 0 (no acknowledgements).
      def check_seconds(name, value)
        if value.is_a?(Integer) || value.is_a?(Float)
          seconds = value.to_f
          return if seconds.positive? && seconds.finite?
          return if seconds.zero? && name == :ack_timeout
        end
        raise ArgumentError, "#{name} must be a positive Integer or Float (seconds), got #{value.inspect}"
      end

      def check_bytes(value)
        return if value.is_a?(Integer) && value.positive? && value.to_f < BYTES_LIMIT

        raise ArgumentError, "max_pending_bytes must be a positive Integer, got #{value.inspect}"
      end

      # Checked seconds as the library's milliseconds, rounded up; nil: 0, none.
      def milliseconds(seconds)
        return 0 if seconds.nil?

        [(seconds.to_f * 1000.0).ceil, LONGEST_MS].min
      end
    end
  end

  class EventFormatter
    # The kinds that types: names, in the order of native_initialize's type names.
    TYPE_KINDS = %w[string integer float boolean nil array map ext].freeze
    private_constant :TYPE_KINDS

    # new(source: nil, source_key: nil, time_key: nil, types: {}): source names a fixed source,
    # source_key a record key whose value is the source; neither: the chunk's tag. time_key adds
    # the event time as a field of that name; types: maps a kind (Symbol or String) to its
    # schema type name.
    def initialize(source: nil, source_key: nil, time_key: nil, types: {})
      raise ArgumentError, "give source: or source_key:, not both" unless source.nil? || source_key.nil?

      { source: source, source_key: source_key, time_key: time_key }.each do |name, value|
        raise TypeError, "#{name} must be a String, got #{value.inspect}" unless value.nil? || value.is_a?(String)
      end
      native_initialize(source, source_key, time_key, type_names(types))
    end

    private

    def type_names(types)
      names = Array.new(TYPE_KINDS.size)
      return names if types.nil?
      raise TypeError, "wrong argument type #{type_name(types)} (expected Hash)" unless types.is_a?(Hash)

      types.each do |kind, name|
        index = TYPE_KINDS.index(kind.to_s) if kind.is_a?(Symbol) || kind.is_a?(String)
        raise ArgumentError, "unknown type kind #{kind.inspect} (known: #{TYPE_KINDS.join(', ')})" unless index
        raise TypeError, "#{TYPE_KINDS[index]} must be a String, got #{name.inspect}" unless name.is_a?(String)

        names[index] = name
      end
      names
    end

    # As Ruby's own type errors name a value.
    def type_name(value)
      case value
      when true, false then value.to_s
      else value.class.to_s
      end
    end
  end
end
