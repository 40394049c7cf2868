# A host process for the fork tests of test_send_djson.rb, run in an interpreter of its own so
# that its children can exit normally (the garbage collector then frees their inherited loggers)
# without running the test framework's at_exit hooks.
#   ruby -I BUILD/ruby fork_driver.rb ROW AGENT_SOCKET [FILE]
# Prints one JSON object per line; the test reads them. Every child is waited for with a
# deadline and killed after it (reported as "hung").
require "json"
require "rbconfig"
require "Devavaduderi"

$stdout.sync = true
row, socket, file = ARGV
CHILD_LIMIT = 20

# Descriptor number => what it refers to, without the one that reading the directory takes.
def open_fds
  Dir.children("/proc/self/fd").to_h do |fd|
    [Integer(fd), File.readlink("/proc/self/fd/#{fd}")]
  rescue Errno::ENOENT
    [Integer(fd), nil]
  end.reject { |_, target| target.nil? || target.start_with?("/proc/") }
end

def eventfds
  open_fds.select { |_, target| target == "anon_inode:[eventfd]" }.keys
end

# The interpreter's own descriptors (its wake-up eventfds among them), before the library opens any.
INTERPRETER_FDS = open_fds.keys.freeze

def monotonic
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

def emit(**values)
  puts JSON.generate(values)
end

# GCC 12's AddressSanitizer runtime takes none of its locks around fork: a parent thread inside
# its allocator at the fork leaves a size-class lock held in the child for ever, and the child
# hangs on its first allocation from that class (a thread it starts allocates from it at once).
# Under it a fork waits until the parent's other threads are blocked in poll or a futex wait,
# where they hold none of those locks.
UNDER_ASAN = ENV["LD_PRELOAD"].to_s.include?("libasan")
BLOCKING_SYSCALLS = { "x86_64" => %w[7 202 271], "aarch64" => %w[73 98] }.freeze # poll ppoll futex

def thread_syscalls
  (Dir.children("/proc/self/task") - [Process.pid.to_s]).to_h do |tid|
    [tid, File.read("/proc/self/task/#{tid}/syscall").split.first]
  rescue Errno::ENOENT, Errno::ESRCH
    [tid, "exited"]
  end
end

def quiet_before_fork
  return unless UNDER_ASAN

  blocking = BLOCKING_SYSCALLS.fetch(RbConfig::CONFIG["host_cpu"]) + ["exited"]
  wait_until(10) { (thread_syscalls.values - blocking).empty? } or
    abort "the parent's threads stay busy, no fork under AddressSanitizer: #{thread_syscalls}"
end

# Waits for pid with a deadline; returns [exit status or nil when it hung, seconds since started].
def wait_child(pid, started)
  deadline = started + CHILD_LIMIT
  loop do
    done, status = Process.wait2(pid, Process::WNOHANG)
    return [status.exitstatus, monotonic - started] if done
    if monotonic > deadline
      Process.kill("KILL", pid)
      Process.wait(pid)
      return [nil, monotonic - started]
    end
    sleep 0.001
  end
end

# Forks, runs the block in the child, and returns the child's report (a Hash the block returns,
# passed back through a pipe) with its exit status and time. The child exits normally, as a
# child that has done its work does: the garbage collector frees what it inherited.
def in_child
  reader, writer = IO.pipe
  quiet_before_fork
  started = monotonic
  pid = fork do
    reader.close
    writer.write(JSON.generate(yield(writer) || {}))
    writer.close
  end
  writer.close
  status, seconds = wait_child(pid, started)
  report = reader.read
  reader.close
  { status: status, seconds: seconds.round(4) }.merge(report.empty? ? {} : JSON.parse(report))
end

def counters(logger)
  { pending: logger.GetNumItemsInCache, sent: logger.GetTotalSend, resent: logger.GetTotalResend,
    tags_read: logger.GetNumTagsRead, stats: logger.stats }
end

def wait_until(seconds)
  deadline = monotonic + seconds
  sleep 0.005 until yield || monotonic > deadline
  yield
end

case row
when "own_connection"
  # Ruby's fork and Process.daemon: each child sends on a connection of its own. (Forks made
  # from C are the C++ tests' part.)
  logger = Devavaduderi::SocketLogger.new(socket, 600_000, 600_000, 5000)
  logger.send_djson("parent", '1,[],["before"]') or abort "parent send failed"
  # Under AddressSanitizer no ack may wake the reader between the check and the fork.
  wait_until(10) { logger.GetNumItemsInCache.zero? } if UNDER_ASAN
  report = in_child do
    { pid: Process.pid, ok: logger.send_djson("child-fork", '1,[],["fork"]'), counters: counters(logger) }
  end
  emit(kind: :fork, **report)
  reader, writer = IO.pipe
  quiet_before_fork
  started = monotonic
  pid = fork do
    reader.close
    Process.daemon(true, true)
    ok = logger.send_djson("child-daemon", '1,[],["daemon"]')
    writer.write(JSON.generate(pid: Process.pid, ok: ok, counters: counters(logger)))
    writer.close
  end
  writer.close
  wait_child(pid, started)
  report = reader.read # until the daemon closes its end
  emit(kind: :daemon, seconds: (monotonic - started).round(4), **JSON.parse(report))
  logger.send_djson("parent", '1,[],["after"]') or abort "parent send failed"
  wait_until(10) { logger.GetNumItemsInCache.zero? }
  emit(kind: :parent, **counters(logger))
when "exit_times"
  # Children that never use the logger, or only read its counters, exit as fast as a child of a
  # process without one, while the parent has threads, a connection and pending records.
  baseline = Array.new(5) { in_child { nil }[:seconds] }.min
  logger = Devavaduderi::SocketLogger.new(socket, 600_000, 600_000, 5000)
  100.times { |i| logger.send_djson("parent", "1,[],[#{i}]") or abort "parent send failed" }
  untouched = Array.new(5) { in_child { nil } }
  counted = Array.new(5) { in_child { counters(logger) } }
  emit(baseline: baseline, untouched: untouched, counted: counted, parent: counters(logger))
when "busy_resender"
  # Forks while the resender resends thousands of unacknowledged records every 5 ms, so that its
  # locks are likely held at the fork; then the parent drains once the agent acknowledges.
  logger = Devavaduderi::SocketLogger.new(socket, 600_000, 5, 5000)
  3000.times { |i| logger.send_djson("parent", "1,[],[#{i}]") or abort "parent send failed" }
  wait_until(10) { logger.GetTotalResend > 6000 }
  children = Array.new(10) do |i|
    in_child { { ok: logger.send_djson("child", "1,[],[#{i}]"), pending: logger.GetNumItemsInCache } }
  end
  emit(phase: "children", children: children, resent: logger.GetTotalResend)
  $stdin.gets # the test turns acknowledgements on
  drained = wait_until(30) { logger.GetNumItemsInCache.zero? }
  ok = logger.send_djson("parent", '1,[],["last"]')
  emit(phase: "drained", drained: drained, last_ok: ok, **counters(logger))
when "daemon_file"
  # A child that, as daemons do, closes its descriptors above 2 (all but the interpreter's own,
  # which it cannot live without) and opens files, which take the numbers the library had open,
  # then sends through the logger it inherited and writes to its files.
  logger = Devavaduderi::SocketLogger.new(socket, 600_000, 600_000, 5000)
  logger.send_djson("parent", '1,[],["before"]') or abort "parent send failed"
  library = open_fds.keys - INTERPRETER_FDS
  abort "the library opened nothing" if library.empty?
  wait_until(10) { logger.GetNumItemsInCache.zero? } if UNDER_ASAN
  report = in_child do |writer|
    (open_fds.keys - INTERPRETER_FDS - [0, 1, 2, writer.fileno]).each do |fd|
      IO.for_fd(fd).close
    rescue SystemCallError
      nil
    end
    files = []
    files << File.open(file, "a") until files.size > 64 || (files.any? && files.last.fileno >= library.max)
    taken = library - files.map(&:fileno)
    ok = logger.send_djson("child", '1,[],["c"]')
    written = files.each_with_index.map do |f, i|
      f.write("mine #{i}\n")
      f.flush
      true
    rescue SystemCallError, IOError => e
      e.class.name
    end
    files.each do |f|
      f.close
    rescue SystemCallError, IOError
      nil
    end
    { ok: ok, untaken: taken, written: written,
      expected: Array.new(files.size) { |i| "mine #{i}\n" }.join, content: File.read(file) }
  end
  logger.send_djson("parent", '1,[],["after"]') or abort "parent send failed"
  wait_until(10) { logger.GetNumItemsInCache.zero? }
  emit(library: library, **report)
when "wait_descriptors"
  # Waits made on four threads, alive at the fork: the child, looking first thing, has none of
  # their descriptors.
  logger = Devavaduderi::SocketLogger.new(socket, 600_000, 600_000, 5000)
  before = eventfds
  gate = Queue.new
  sent = Queue.new
  threads = Array.new(3) do |i|
    Thread.new do
      sent << logger.send_djson("thread#{i}", '1,[],["t"]')
      gate.pop
    end
  end
  logger.send_djson("parent", '1,[],["p"]') or abort "parent send failed"
  3.times { sent.pop or abort "thread send failed" }
  waits = eventfds - before
  wait_until(10) { logger.GetNumItemsInCache.zero? } if UNDER_ASAN
  report = in_child { { open: open_fds.keys } }
  3.times { gate << true }
  threads.each(&:join)
  emit(waits: waits, **report)
when "tags"
  # Tags of a parent (before and after the fork), its child (before and after its own fork)
  # and its grandchild.
  logger = Devavaduderi::SocketLogger.new(socket, 600_000, 600_000, 5000)
  logger.send_djson("parent", '1,[],["before"]') or abort "parent send failed"
  wait_until(10) { logger.GetNumItemsInCache.zero? } if UNDER_ASAN
  report = in_child do
    first = logger.send_djson("child", '1,[],["before"]')
    wait_until(10) { logger.GetNumItemsInCache.zero? } if UNDER_ASAN
    grandchild = in_child { { ok: logger.send_djson("grandchild", '1,[],["g"]') } }
    { ok: first && logger.send_djson("child", '1,[],["after"]'), grandchild: grandchild }
  end
  logger.send_djson("parent", '1,[],["after"]') or abort "parent send failed"
  wait_until(10) { logger.GetNumItemsInCache.zero? }
  emit(**report)
when "exhaustion"
  # Each fork hands its child at most half of the tags left to its parent: 2^40, 2^39, ..., 1,
  # then none, so the 42nd process of a chain of forks has no range of its own. It sends anyway.
  Devavaduderi.InitLogger(file, true)
  Devavaduderi.SetLogLevel("warn")
  logger = Devavaduderi::SocketLogger.new(socket, 600_000, 600_000, 5000)
  # Each process reports its child's exit status after those of the child's descendants.
  chain = lambda do |level|
    if level == 42
      { "statuses" => [], "oks" => Array.new(3) { |i| logger.send_djson("deep", "1,[],[#{i}]") } }
    else
      child = in_child { chain.call(level + 1) }
      { "statuses" => [child[:status]] + child.fetch("statuses", []), "oks" => child["oks"] }
    end
  end
  puts JSON.generate(chain.call(0))
else
  abort "unknown row #{row}"
end
