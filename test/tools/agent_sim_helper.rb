# Starts the real agent_sim executable on a socket in a temporary directory and talks to it
# over UNIXSocket. The binary comes from $AGENT_SIM, else the newest build*/tools/agent_sim.
require 'json'
require 'socket'
require 'tmpdir'
require 'fileutils'

module AgentSimHelper
  ROOT = File.expand_path('../..', __dir__)

  def self.binary
    path = ENV['AGENT_SIM']
    path = Dir.glob(File.join(ROOT, 'build*/tools/agent_sim')).max_by { |f| File.mtime(f) } if path.to_s.empty?
    raise 'agent_sim not found: build it or set AGENT_SIM' unless path && File.executable?(path)

    path
  end

  # One DJSON frame: decimal body length, line feed, body.
  def self.frame(source, tag, payload)
    body = "[\"#{source.b}\",#{tag},#{payload.b}]".b
    "#{body.bytesize}\n".b + body
  end

  def self.raw_frame(body)
    "#{body.b.bytesize}\n".b + body.b
  end

  # Polls the block until it is true, failing after `seconds`.
  def self.wait_until(seconds, what)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + seconds
    until yield
      raise "timed out waiting for #{what}" if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline

      sleep 0.005
    end
  end

  # Reads until the peer closes; fails after `seconds`.
  def self.read_to_eof(sock, seconds = 5)
    data = +''.b
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + seconds
    loop do
      left = deadline - Process.clock_gettime(Process::CLOCK_MONOTONIC)
      raise "no EOF after #{seconds}s; got #{data.inspect}" if left <= 0
      next unless IO.select([sock], nil, nil, left)

      data << sock.readpartial(65_536)
    rescue EOFError, Errno::ECONNRESET
      return data
    end
  end

  # Reads until `bytes` bytes have arrived; fails after `seconds`.
  def self.read_bytes(sock, bytes, seconds = 5)
    data = +''.b
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + seconds
    while data.bytesize < bytes
      left = deadline - Process.clock_gettime(Process::CLOCK_MONOTONIC)
      raise "only #{data.inspect} after #{seconds}s" if left <= 0

      data << sock.readpartial(65_536) if IO.select([sock], nil, nil, left)
    end
    data
  end

  # A running simulator with its socket, ready file, summary and records in a fresh directory.
  class Sim
    attr_reader :dir, :socket_path, :ready_path, :json_path, :records_path, :exit_status

    # `wrapper` is a command that runs the simulator (e.g. unshare); signals then go to it.
    def initialize(*args, standard: true, wrapper: [])
      @dir = Dir.mktmpdir('agent_sim')
      @socket_path = File.join(@dir, 'agent.sock')
      @ready_path = File.join(@dir, 'ready')
      @json_path = File.join(@dir, 'summary.json')
      @records_path = File.join(@dir, 'records.txt')
      yield self if block_given?
      files = standard ? ['--socket', @socket_path, '--ready-file', @ready_path, '--summary-json', @json_path,
                          '--records', @records_path] : []
      @out_r, out_w = IO.pipe
      @err_r, err_w = IO.pipe
      @pid = Process.spawn(*wrapper, AgentSimHelper.binary, *files, *args, out: out_w, err: err_w)
      out_w.close
      err_w.close
      return unless standard

      AgentSimHelper.wait_until(5, 'the ready file') { File.exist?(@ready_path) || exited? }
    end

    def connect
      UNIXSocket.new(@socket_path)
    end

    # Sends frames on a new connection, half-closes it and returns every byte the simulator
    # wrote back before it closed its end.
    def exchange(*chunks)
      sock = connect
      chunks.each { |c| sock.write(c) }
      sock.close_write
      AgentSimHelper.read_to_eof(sock)
    ensure
      sock&.close
    end

    def exited?
      return true if @exit_status

      _, status = Process.wait2(@pid, Process::WNOHANG)
      @exit_status = status if status
      !@exit_status.nil?
    end

    def wait_exit(seconds = 5)
      AgentSimHelper.wait_until(seconds, 'agent_sim to exit') { exited? }
      @stdout = @out_r.read
      @stderr = @err_r.read
      @exit_status
    end

    def stop(signal = 'TERM')
      Process.kill(signal, @pid) unless exited?
      wait_exit
    end

    def stdout
      @stdout or raise 'process still running'
    end

    def stderr
      @stderr or raise 'process still running'
    end

    def summary
      JSON.parse(File.read(@json_path))
    end

    # Records file rows as [tag, source, payload], with the escapes undone.
    # Stops at once, as a crash would: the records file keeps what had been flushed.
    def kill9
      Process.kill('KILL', @pid)
      wait_exit
    end

    # An instance that never wrote a record may have no records file yet.
    def records
      return [] unless File.exist?(@records_path)

      data = File.binread(@records_path)
      # Read while the simulator writes (or after it was killed), the file may end in half a
      # line: only whole lines are records.
      whole = data.rindex("\n")
      (whole ? data[0..whole] : "").split("\n").map do |line|
        line.split("\t", -1).map { |f| AgentSimHelper.unescape(f) }
      end
    end

    # Stops the process if it still runs and removes its directory. Returns what it wrote to
    # stderr, so that callers can look for sanitizer reports.
    def cleanup
      unless exited?
        Process.kill('TERM', @pid)
        begin
          wait_exit
        rescue RuntimeError
          Process.kill('KILL', @pid)
          wait_exit
        end
      end
      @stderr ||= @err_r.read
      @out_r.close unless @out_r.closed?
      @err_r.close unless @err_r.closed?
      FileUtils.rm_rf(@dir)
      @stderr
    end
  end

  ESCAPES = { '\\' => '\\', '0' => "\0", 't' => "\t", 'n' => "\n", 'r' => "\r" }.freeze

  def self.unescape(text)
    text.b.gsub(/\\(.)/n) { ESCAPES.fetch(Regexp.last_match(1)) }
  end
end
