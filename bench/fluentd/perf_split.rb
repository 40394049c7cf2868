# frozen_string_literal: true

# Splits the CPU of a profiled devavaduderi run (run.rb --profile DIR) into Fluentd itself, the
# formatting, the library, the kernel and, separately, the simulator, from DIR/sender.data and
# DIR/agent.data (perf record -g) and DIR/profile.json (the window's events, CPU and threads).
#   ruby bench/fluentd/perf_split.rb DIR [--top N]
#
# Threads: the library starts its reader and resender from the first thread that sends, a flush
# thread, and a new thread takes its creator's name; so among threads named flush_thread_N, the
# lowest id is Fluentd's flush thread and the others are the library's.
# A user-space sample is owned by the nearest frame in a known object: with frame pointers
# missing in libc, libstdc++, libruby and the extension, a sample in libc or the vDSO often has
# no caller, and is then shown apart on the flush threads (formatting or send path) and given to
# the library on the library's threads.
require "json"
require "optparse"

top = 12
dir = nil
OptionParser.new do |o|
  o.on("--top N", Integer, "symbols listed per process") { |v| top = v }
end.parse!
dir = ARGV.shift or abort "usage: perf_split.rb DIR [--top N]"
profile = JSON.parse(File.read(File.join(dir, "profile.json")))

Sample = Struct.new(:comm, :tid, :period, :frames)

def samples(file)
  out = IO.popen(["perf", "script", "-i", file, "-F", "comm,tid,period,ip,sym,dso"], err: File::NULL, &:read)
  out.split(/\n\s*\n/).filter_map do |block|
    head, *chain = block.lines.map(&:rstrip).reject(&:empty?)
    next unless head

    # "comm tid period": the comm may hold spaces, the last two fields are numbers.
    m = head.strip.match(/\A(.*\S)\s+(\d+)\s+(\d+)\z/) or next
    frames = chain.filter_map do |line|
      f = line.strip.match(/\A\h+\s+(.*?)\s+\((.*)\)\z/)
      f && [f[1].sub(/\+0x\h+\z/, ""), f[2]]
    end
    Sample.new(m[1], m[2].to_i, m[3].to_i, frames)
  end
end

KERNEL = "[kernel.kallsyms]"
FORMATTING = /EventFormatter|EventBatch|msgpack::|PutEscaped|PutJson|PutNumber|FormatTimeText/.freeze

def object(dso)
  case dso
  when KERNEL then :kernel
  when /Devavaduderi\.so/ then :extension
  when /libruby|msgpack\.so|cool\.io|\/ruby\/.*\.so|monitor\.so|strptime|yajl|http_parser/ then :ruby
  when /libc\.so|libstdc\+\+|libm\.so|ld-linux|\[vdso\]|libgcc/ then :runtime
  else :other
  end
end

# The system call a kernel sample ran in: the function do_syscall_64 called (the kernel inlines
# its __x64_sys_ wrappers, so it is ksys_read or __sys_sendmsg as often).
def syscall_group(frames)
  names = frames.map(&:first)
  entry = names.index("do_syscall_64")
  if entry.nil?
    return "page faults" if names.any? { |n| n =~ /page_fault/ }
    return "interrupts" if names.any? { |n| n =~ /\A(asm_)?sysvec_|irq/ }

    return "other (#{names.last})"
  end
  return "system call entry and exit" if entry.zero?

  call = names[entry - 1].sub(/\A_*(x64_sys_|do_sys_|ksys_|sys_|se_sys_)/, "")
  case call
  when /\A(sendmsg|sendto|write|writev)\z/ then "send (#{call})"
  when /\A(recvfrom|recvmsg|read|readv)\z/ then "receive (#{call})"
  when "futex" then "futex"
  when /poll|select|epoll/ then "poll (#{call})"
  when /mmap|munmap|brk|madvise|mprotect/ then "memory (#{call})"
  else call
  end
end

# Sender thread roles: :flush (Fluentd's flush threads), :library, :fluentd (every other thread).
def roles(samples, threads)
  comms = threads.map { |t| [t["tid"], t["comm"]] }
  comms |= samples.map { |s| [s.tid, s.comm] }.uniq
  comms.to_h do |tid, comm|
    role = if comm.start_with?("flush_thread")
             comms.select { |_, c| c == comm }.map(&:first).min == tid ? :flush : :library
           else
             :fluentd
           end
    [tid, role]
  end
end

def classify(sample, role)
  leaf_object = object(sample.frames.first&.last)
  if leaf_object == :kernel
    side = { flush: "flush threads", library: "library threads", fluentd: "Fluentd's other threads" }.fetch(role)
    return ["kernel", "#{side}: #{syscall_group(sample.frames)}"]
  end

  owner = sample.frames.find { |_, dso| %i[extension ruby].include?(object(dso)) }
  if owner && object(owner.last) == :extension
    return owner.first =~ FORMATTING ? ["formatting (EventFormatter)", owner.first] : ["library", owner.first]
  end
  return ["Fluentd (Ruby)", role == :fluentd ? "input, buffer, timers" : "chunk handling on the flush threads"] if owner
  return ["library", "reader and resender threads: #{sample.frames.first&.first}"] if role == :library
  return ["Fluentd (Ruby)", "libc and others on Fluentd's threads"] if role == :fluentd

  ["libc, libstdc++, vDSO on the flush threads (caller not unwound)", sample.frames.first&.first.to_s]
end

def table(rows, total_ns, us_per_event_total)
  rows.sort_by { |_, ns| -ns }.map do |name, ns|
    format("| %s | %.1f %% | %.3f |", name, 100.0 * ns / total_ns, us_per_event_total * ns / total_ns)
  end
end

events = profile["window_events"].to_f
sender = samples(File.join(dir, "sender.data"))
role_of = roles(sender, profile["threads"] || [])
total = sender.sum(&:period)
cpu_per_event = profile["sender_cpu_seconds"] / events * 1e6
ROLE_NAMES = { flush: "Fluentd's flush threads", library: "the library's threads", fluentd: "Fluentd's other threads" }.freeze
by_category = Hash.new(0)
by_role = Hash.new(0)
by_detail = Hash.new(0)
sender.each do |s|
  role = role_of.fetch(s.tid, :fluentd)
  category, detail = classify(s, role)
  by_category[category] += s.period
  by_role["#{category}, on #{ROLE_NAMES.fetch(role)}"] += s.period
  by_detail[[category, detail]] += s.period
end

puts format("Sender worker: %d samples, %.2f s of CPU sampled; /proc: %.2f s for %d events in %.1f s " \
            "(%.2f µs per event, %.0f events/s).", sender.size, total / 1e9, profile["sender_cpu_seconds"],
            events, profile["window_seconds"], cpu_per_event, events / profile["window_seconds"])
puts "Threads (/proc, user + system seconds in the window):"
(profile["threads"] || []).select { |t| t["user"] + t["system"] > 0 }.each do |t|
  puts format("  %-16s %6d %-8s user %.2f system %.2f", t["comm"], t["tid"], role_of.fetch(t["tid"], :fluentd),
              t["user"], t["system"])
end
puts
puts "| part of the sending worker | share of its samples | µs per event |"
puts "|---|---:|---:|"
puts table(by_category, total, cpu_per_event)
puts
puts "| part, by thread | share | µs per event |"
puts "|---|---:|---:|"
puts table(by_role, total, cpu_per_event)
puts
puts "| detail | share | µs per event |"
puts "|---|---:|---:|"
by_category.keys.each do |category|
  rows = by_detail.select { |(c, _), _| c == category }.map { |(c, d), ns| ["#{c}: #{d}", ns] }
  puts table(rows.sort_by { |_, ns| -ns }.first(top), total, cpu_per_event)
end

agent_file = File.join(dir, "agent.data")
if File.exist?(agent_file) && profile["receiver_cpu_seconds"]
  agent = samples(agent_file)
  agent_total = agent.sum(&:period)
  agent_per_event = profile["receiver_cpu_seconds"] / events * 1e6
  puts
  puts format("agent_sim: %d samples, %.2f s sampled; /proc: %.2f s (%.2f µs per event).", agent.size,
              agent_total / 1e9, profile["receiver_cpu_seconds"], agent_per_event)
  rows = Hash.new(0)
  agent.each do |s|
    name = object(s.frames.first&.last) == :kernel ? "kernel: #{syscall_group(s.frames)}" : "user: #{s.frames.first&.first}"
    rows[name] += s.period
  end
  puts "| agent_sim | share | µs per event |"
  puts "|---|---:|---:|"
  puts table(rows.sort_by { |_, ns| -ns }.first(top).to_h, agent_total, agent_per_event)
end
