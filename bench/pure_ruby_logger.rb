# frozen_string_literal: true

require "socket"

# What a Ruby engineer would write instead of the extension: the same DJSON framing, the same
# at-least-once behaviour (a pending Hash under a Mutex, an ack reader thread, a resender thread
# that drops records older than the ack timeout and resends the rest), in plain Ruby.
class PureRubyLogger
  attr_reader :tags_read, :total_send, :total_resend

  def initialize(socket_file, ack_timeout_ms, resend_interval_ms)
    @socket_file = socket_file
    @ack_timeout = ack_timeout_ms / 1000.0
    @resend_interval = resend_interval_ms / 1000.0
    @pending = {}
    @pending_lock = Mutex.new
    @send_lock = Mutex.new
    @tag = 0
    @tags_read = 0
    @total_send = 0
    @total_resend = 0
    @sock = nil
    @stopped = false
  end

  def send_djson(source, schema_and_data)
    return false if source.empty? || schema_and_data.empty?
    # As the library: a quote or backslash in the source could rewrite the tag a reader sees.
    return false if source.include?('"') || source.include?("\\")

    tag = (@tag += 1)
    body = "[\"#{source}\",#{tag},#{schema_and_data}]"
    message = "#{body.bytesize}\n#{body}"
    @pending_lock.synchronize { @pending[tag] = [message, monotonic] }
    begin
      write_message(message)
    rescue SystemCallError, IOError
      @pending_lock.synchronize { @pending.delete(tag) }
      close_socket
      return false
    end
    @total_send += 1
    true
  end

  def pending_count
    @pending_lock.synchronize { @pending.size }
  end

  def close
    @stopped = true
    close_socket
    @reader&.join
    @resender&.wakeup
    @resender&.join
  end

  private

  def monotonic
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  def write_message(message)
    @send_lock.synchronize do
      connect unless @sock
      @sock.write(message)
    end
  end

  def connect
    @sock = UNIXSocket.new(@socket_file)
    @sock.sync = true
    sock = @sock
    @reader = Thread.new { read_acks(sock) }
    @resender ||= Thread.new { resend_loop }
  end

  def close_socket
    sock = @sock
    @sock = nil
    sock&.close
  rescue IOError
    nil
  end

  def read_acks(sock)
    rest = +""
    loop do
      rest << sock.readpartial(65_536)
      last = rest.rindex("\n")
      next unless last

      lines = rest[0..last].split("\n")
      rest = rest[(last + 1)..]
      settle(lines)
    end
  rescue IOError, SystemCallError
    nil
  end

  def settle(lines)
    acked = []
    lines.each do |line|
      next if line.empty?

      @tags_read += 1
      tag, status = line.split(":", 2)
      acked << tag.to_i if status.nil? || status == "0"
    end
    @pending_lock.synchronize { acked.each { |tag| @pending.delete(tag) } }
  end

  def resend_loop
    until @stopped
      sleep @resend_interval
      break if @stopped

      resend_pass
    end
  end

  def resend_pass
    now = monotonic
    snapshot = @pending_lock.synchronize do
      @pending.delete_if { |_, (_, touched)| now - touched > @ack_timeout }
      @pending.values.map(&:first)
    end
    snapshot.each do |message|
      write_message(message)
      @total_resend += 1
      @total_send += 1
    end
  rescue SystemCallError, IOError
    close_socket
  end
end
