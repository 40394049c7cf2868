# A small client of Fluentd's in_forward: sends events in Forward mode and waits for the
# acknowledgement of each batch, so that a caller knows which events Fluentd took. Used by
# `tools/demo.sh --fluentd` and the Fluentd end-to-end tests.
require "msgpack"
require "securerandom"
require "socket"
require "io/wait"

class ForwardClient
  class Error < StandardError; end

  # A loopback TCP port that was free a moment ago, for a Fluentd input of one's own.
  def self.free_port
    server = TCPServer.new("127.0.0.1", 0)
    server.addr[1]
  ensure
    server&.close
  end

  def initialize(host, port, timeout: 30)
    @host = host
    @port = port
    @timeout = timeout
    @socket = nil
  end

  # Sends [[time, record], ...] under tag and returns once Fluentd acknowledged them. A broken
  # connection or a missing ack sends the batch again (Fluentd may then hold it twice); raises
  # Error when no ack came within the timeout.
  def post(tag, entries)
    chunk = SecureRandom.base64(16)
    message = [tag, entries, { "chunk" => chunk }].to_msgpack
    deadline = monotonic + @timeout
    loop do
      begin
        return if exchange(message, chunk, [deadline - monotonic, 5].min)
      rescue SystemCallError, IOError, EOFError
        nil
      end
      close
      raise Error, "no ack from in_forward at #{@host}:#{@port} within #{@timeout}s" if monotonic > deadline

      sleep 0.1
    end
  end

  def close
    @socket&.close
  rescue IOError
    nil
  ensure
    @socket = nil
  end

  private

  def monotonic
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  # True once the ack for chunk arrived; false when it did not within wait seconds.
  def exchange(message, chunk, wait)
    @socket ||= Socket.tcp(@host, @port, connect_timeout: [wait, 0.1].max)
    @socket.write(message)
    unpacker = MessagePack::Unpacker.new
    until_time = monotonic + wait
    loop do
      left = until_time - monotonic
      return false if left <= 0 || !@socket.wait_readable(left)

      unpacker.feed_each(@socket.readpartial(4096)) do |reply|
        return true if reply.is_a?(Hash) && reply["ack"] == chunk
      end
    end
  end
end
