# An agent in the test process for what agent_sim cannot tell or do: the connection each record
# came on (the fork tests tell a child's connection from its parent's) and acknowledgements
# turned on while it runs. It reads frames with the shared FrameParser. It runs in Ruby threads,
# so it only works beside calls that release the interpreter lock (send_djson), or beside other
# processes.
require "socket"
require_relative "../tools/frame_parser"

class RubyAgent
  Record = Struct.new(:connection, :tag, :source, :payload)

  attr_reader :path

  # ack: false reads without acknowledging (records stay pending in the logger).
  def initialize(path, ack: true)
    @path = path
    @ack = ack
    @lock = Mutex.new
    @records = []
    @sockets = []
    @server = UNIXServer.new(path)
    @threads = [Thread.new { accept_loop }]
  end

  def ack=(value)
    @lock.synchronize { @ack = value }
  end

  # Every well-formed record so far, in arrival order per connection.
  def records
    @lock.synchronize { @records.dup }
  end

  def connections
    @lock.synchronize { @sockets.size }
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
        @sockets.size - 1
      end
      @threads << Thread.new { serve(sock, index) }
    end
  rescue IOError, SystemCallError
    nil
  end

  # A bad length prefix ends the connection, as it does in agent_sim.
  def serve(sock, index)
    parser = FrameParser.new
    until parser.broken
      frames = parser.feed(sock.readpartial(65_536))
      acks = @lock.synchronize do
        frames.each { |f| @records << Record.new(index, f.tag, f.source, f.payload) }
        @ack ? frames.map { |f| "#{f.tag}:0\n" }.join : ""
      end
      sock.write(acks) unless acks.empty?
    end
    sock.close
  rescue EOFError, IOError, SystemCallError
    nil
  end
end
