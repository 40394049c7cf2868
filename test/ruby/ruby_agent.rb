# An agent in the test process for what the tests of send_djson need: several connections at
# once, an agent that accepts and stops reading, and the connection each record came on. It runs
# in Ruby threads, so it only works beside calls that release the interpreter lock (send_djson),
# not beside a blocking SendDjson.
require "socket"

class RubyAgent
  Record = Struct.new(:connection, :tag, :source, :payload)

  attr_reader :path

  # reading: false accepts connections but reads nothing until `reading = true`.
  # ack: false reads without acknowledging (records stay pending in the logger).
  def initialize(path, reading: true, ack: true)
    @path = path
    @reading = reading
    @ack = ack
    @lock = Mutex.new
    @streams = []
    @records = []
    @sockets = []
    @server = UNIXServer.new(path)
    @threads = [Thread.new { accept_loop }]
  end

  def reading=(value)
    @lock.synchronize { @reading = value }
  end

  def ack=(value)
    @lock.synchronize { @ack = value }
  end

  # Every well-formed record so far, in arrival order per connection.
  def records
    @lock.synchronize { @records.dup }
  end

  # The bytes received on each connection, in the order the connections were accepted.
  def streams
    @lock.synchronize { @streams.map(&:dup) }
  end

  def connections
    @lock.synchronize { @streams.size }
  end

  def close
    @threads.each(&:kill).each(&:join)
    @sockets.each { |s| s.close unless s.closed? }
    @server.close
    File.unlink(@path) if File.socket?(@path)
  end

  private

  def accept_loop
    loop do
      sock = @server.accept
      index = @lock.synchronize do
        @sockets << sock
        @streams << +"".b
        @streams.size - 1
      end
      @threads << Thread.new { serve(sock, index) }
    end
  rescue IOError, SystemCallError
    nil
  end

  def serve(sock, index)
    pending = +"".b
    loop do
      unless @lock.synchronize { @reading }
        sleep 0.005
        next
      end
      chunk = sock.readpartial(65_536)
      pending << chunk
      frames = take_frames(pending)
      acks = @lock.synchronize do
        @streams[index] << chunk
        frames.each { |tag, source, payload| @records << Record.new(index, tag, source, payload) }
        @ack ? frames.map { |tag, _, _| "#{tag}:0\n" }.join : ""
      end
      sock.write(acks) unless acks.empty?
    end
  rescue EOFError, IOError, SystemCallError
    nil
  end

  # Removes the complete frames from the front of buf; returns them as [tag, source, payload].
  def take_frames(buf)
    frames = []
    loop do
      lf = buf.index("\n") or break
      length = Integer(buf[0, lf], 10)
      break if buf.bytesize < lf + 1 + length

      body = buf.byteslice(lf + 1, length)
      buf.replace(buf.byteslice(lf + 1 + length..))
      source, tag, payload = body.match(/\A\["(.*?)",(\d+),(.*)\]\z/m).captures
      frames << [Integer(tag, 10), source, payload]
    end
    frames
  end
end
