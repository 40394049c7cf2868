# frozen_string_literal: true

# Instruction and allocation counts per record of one contender, independent of machine load:
# runs it under callgrind (one profile per thread) with COUNT and with 2 x COUNT records against a
# fresh agent_sim, and prints the difference divided by COUNT, so that start-up cancels out.
#   ruby bench/profile.rb [--build DIR] [--count N] [--size BYTES] [--kind lib|lib_info|lib_nogvl|lib_cpp|ruby|design]
#                         [--lib DIR]   (another build's ruby/ directory, e.g. of an earlier revision)
# Per thread (host: the one that runs the sending loop; reader: DataReader::Run; other):
# instructions, and calls of malloc, free and poll, send, read, write. Then the instructions of the
# SendDjson wrapper and of the reader thread's loop alone, which the waiting loop at the end of a
# run (its length varies) does not blur.
require "optparse"
require "tmpdir"
require "timeout"

opts = { build: File.expand_path("../build-perf", __dir__), count: 10_000, size: 100, kind: "lib" }
OptionParser.new do |o|
  o.on("--build DIR") { |v| opts[:build] = File.expand_path(v) }
  o.on("--count N", Integer) { |v| opts[:count] = v }
  o.on("--size BYTES", Integer) { |v| opts[:size] = v }
  o.on("--kind KIND") { |v| opts[:kind] = v }
  o.on("--lib DIR") { |v| opts[:lib] = File.expand_path(v) }
end.parse!

COUNTED = { "malloc" => /\A(malloc|calloc|realloc|posix_memalign)\z/, "free" => /\A(free|cfree)\z/,
            "poll" => /\A(__)?poll\z/, "send" => /\A(__)?send(to)?\z/, "read" => /\A(__libc_)?read\z/,
            "write" => /\A(__libc_)?write\z/ }.freeze

# Totals and call counts of one callgrind output file (one thread).
def parse(file)
  names = {}
  calls = Hash.new(0)
  callee = nil
  total = 0
  File.foreach(file) do |line|
    case line
    when /\A(?:c?fn)=\((\d+)\)(?: (.*))?/
      names[$1] = $2.strip if $2
      callee = line.start_with?("cfn") ? names[$1] : nil
    when /\Acalls=(\d+)/
      n = $1.to_i
      calls[callee.split(/[ (\[]/).first.to_s.split(":").last.to_s] += n if callee
    when /\Asummary: (\d+)/, /\Atotals: (\d+)/
      total = $1.to_i
    end
  end
  role = if names.value?("EndpointLog::DataReader::Run()") then "reader"
         elsif File.read(file).include?("rb_vm_exec") || file.end_with?("-01") then "host"
         else "other"
         end
  counts = COUNTED.transform_values { |re| calls.sum { |name, n| name.match?(re) ? n : 0 } }
  [role, { "Ir" => total }.merge(counts).merge(inclusive(file))]
end

FOCUS = { "wrapper" => "_wrap_SocketLogger_SendDjson(", "SendDjson" => "EndpointLog::SocketLogger::SendDjsonView(",
          "DoRead" => "EndpointLog::DataReader::DoRead(" }.freeze

# Inclusive instructions of the FOCUS functions in one thread's profile.
def inclusive(file)
  out = IO.popen(["callgrind_annotate", "--inclusive=yes", "--threshold=100", file], err: File::NULL, &:read)
  FOCUS.transform_values do |name|
    line = out.lines.find { |l| l.include?(name) && !l.include?("'2") }
    line ? line.split.first.delete(",").to_i : 0
  end
end

def run(opts, count, dir)
  sock = File.join(dir, "a#{count}.sock")
  ready = File.join(dir, "ready#{count}")
  agent = Process.spawn(File.join(opts[:build], "tools/agent_sim"), "--socket", sock, "--quiet",
                        "--ready-file", ready, out: File::NULL)
  Timeout.timeout(10) { sleep 0.01 until File.exist?(ready) }
  out = File.join(dir, "cg#{count}")
  cmd = if opts[:kind] == "design"
          [File.join(opts[:build], "bench/c_limit"), sock, count.to_s, opts[:size].to_s, "bench", "design"]
        elsif opts[:kind] == "lib_cpp"
          [File.join(opts[:build], "bench/lib_cpp"), sock, count.to_s, opts[:size].to_s, File.join(dir, "trace#{count}.log")]
        else
          ["ruby", "-I", opts[:lib] || File.join(opts[:build], "ruby"), File.join(__dir__, "contender.rb"), opts[:kind],
           sock, count.to_s, opts[:size].to_s, File.join(dir, "trace#{count}.log")]
        end
  system("valgrind", "--tool=callgrind", "--separate-threads=yes", "--callgrind-out-file=#{out}",
         *cmd, out: File::NULL, err: File::NULL) or abort "callgrind run failed"
  Process.kill("TERM", agent)
  Process.wait(agent)
  sums = Hash.new { |h, k| h[k] = Hash.new(0) }
  Dir.glob("#{out}*").each do |f|
    role, counts = parse(f)
    counts.each { |k, v| sums[role][k] += v }
  end
  sums
end

Dir.mktmpdir("outqarv-profile-") do |dir|
  one = run(opts, opts[:count], dir)
  two = run(opts, opts[:count] * 2, dir)
  puts "#{opts[:kind]}, #{opts[:size]} B: per record (#{opts[:count]} vs #{2 * opts[:count]} records)"
  puts format("%-7s %8s %7s %7s %6s %6s %6s %6s", "thread", "Ir", "malloc", "free", "poll", "send", "read", "write")
  (two.keys | one.keys).sort.each do |role|
    row = COUNTED.keys.unshift("Ir").map { |k| (two[role][k] - one[role][k]).to_f / opts[:count] }
    puts format("%-7s %8.0f %7.2f %7.2f %6.2f %6.2f %6.2f %6.2f", role, *row)
  end
  FOCUS.each_key do |name|
    ir = (two.values.sum { |h| h[name] } - one.values.sum { |h| h[name] }).to_f / opts[:count]
    puts format("%-9s %8.0f instructions per record, inclusive", name, ir) if ir.positive?
  end
end
