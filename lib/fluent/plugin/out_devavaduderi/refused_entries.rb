# The entries of one chunk that the formatter made no record of, read back from the chunk's bytes
# for Fluentd's error stream (the @ERROR label, or Fluentd's log without one).
require "fluent/msgpack_factory"

module Fluent
  module Plugin
    class DevavaduderiOutput < Output
      # The error an entry the agent cannot take reaches the error stream with.
      class RefusedEntryError < StandardError; end

      class RefusedEntries
        # One refused entry as it goes to the error stream.
        Event = Struct.new(:time, :record, :error)

        attr_reader :events, :unreadable_bytes

        # The refused entries of a receipt of send_events over bytes; nil when there are none.
        def self.read(bytes, receipt)
          return nil if receipt.refused.zero?

          entries = new
          receipt.refusals.zip(receipt.refused_ranges).each do |(index, reason), (offset, size)|
            entries.add(index, reason, bytes.byteslice(offset, size))
          end
          entries
        end

        def initialize
          @events = []
          @unreadable_bytes = 0
        end

        # An entry that cannot be read back (cut short at the chunk's end, not msgpack) is only
        # counted: its bytes are logged once, as a count.
        def add(index, reason, bytes)
          readable, entry = unpack(bytes)
          unless readable
            @unreadable_bytes += bytes.bytesize
            return
          end
          time, record = entry.is_a?(Array) && entry.size == 2 ? entry : [nil, nil]
          time = Fluent::EventTime.now unless time.is_a?(Fluent::EventTime) || time.is_a?(Numeric)
          # Whatever the entry holds, the error stream gets a Hash.
          record = { "entry" => entry } unless record.is_a?(Hash)
          @events << Event.new(time, record, RefusedEntryError.new("entry #{index} of the chunk refused: #{reason}"))
        end

        def size
          @events.size
        end

        # Hands the events to router's error stream and logs what could not be read back.
        def emit(router, tag, log, chunk_id_hex)
          @events.each { |event| router.emit_error_event(tag, event.time, event.record, event.error) }
          return if @unreadable_bytes.zero?

          log.warn "refused entries of a chunk cannot be read back (cut short at its end, or msgpack " \
                   "Fluentd does not read); their bytes are left out", chunk_id: chunk_id_hex, bytes: @unreadable_bytes
        end

        private

        # [true, entry] or [false, nil]. Fluentd's factory knows its EventTime.
        def unpack(bytes)
          unpacker = Fluent::MessagePackFactory.msgpack_unpacker
          unpacker.feed(bytes)
          [true, unpacker.read]
        rescue EOFError, MessagePack::UnpackError
          [false, nil]
        end
      end
    end
  end
end
