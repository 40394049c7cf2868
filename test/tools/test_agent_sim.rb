# Tests of the agent simulator (tools/agent_sim): run as `ruby test/tools/test_agent_sim.rb`.
require 'minitest/autorun'
require_relative 'agent_sim_helper'

class AgentSimTest < Minitest::Test
  H = AgentSimHelper

  def setup
    @sims = []
  end

  def teardown
    reports = @sims.map(&:cleanup)
    reports.each { |err| refute_match(/Sanitizer|runtime error/, err.to_s) }
  end

  def start(*args, **opts, &block)
    sim = H::Sim.new(*args, **opts, &block)
    @sims << sim
    sim
  end

  def frames(*tags)
    tags.map { |t| H.frame('src', t, '1,[["a","b"]],["c"]') }.join
  end

  def test_receives_frames_acks_them_and_reports_the_figures
    sim = start
    zero = H.frame("s\t\\", 11, "2,\0x\ny")
    first = H.frame('a', 1, 'x')
    two_digit = H.frame('a', 10, 'x')
    malformed = H.raw_frame('hello')
    assert_equal "9\n[\"a\",1,x]", first
    assert_equal "10\n[\"a\",10,x]", two_digit
    sock = sim.connect
    sock.write(first + two_digit[0, 5])
    sleep 0.02 # the rest of the frame arrives in a later read
    sock.write(two_digit[5..] + zero[0, 1])
    sleep 0.02
    sock.write(zero[1..] + malformed + first)
    sock.close_write
    assert_equal "1:0\n10:0\n11:0\n1:0\n", H.read_to_eof(sock)
    sock.close
    assert sim.stop.success?

    sent = [first, two_digit, zero, malformed, first].sum(&:bytesize)
    expected = { 'messages' => 4, 'bytes' => sent, 'distinct_tags' => 3, 'duplicate_tags' => 1,
                 'malformed' => 1, 'truncated' => 0, 'broken_connections' => 0,
                 'connections' => 1, 'senders' => 1, 'acks' => 4 }
    assert_equal expected, sim.summary.reject { |k, _| k == 'seconds' }
    assert_equal "READY\n", sim.stdout.lines.first
    assert_match(/^agent_sim: messages=4 bytes=#{sent} distinct=3 duplicates=1 malformed=1 truncated=0 connections=1 acks=4 seconds=[\d.]+ rate=\d+\/s senders=1$/,
                 sim.stdout.lines.last)
    assert_equal [%w[1 a x], %w[10 a x], ['11', "s\t\\", "2,\0x\ny"], %w[1 a x]], sim.records
    assert_equal 4, File.binread(sim.records_path).count("\n"), 'escapes keep one line per record'
    refute File.exist?(sim.socket_path), 'socket file removed on exit'
    refute File.exist?(sim.ready_path), 'ready file removed on exit'
  end

  # [options, tags sent on one connection, every ack byte expected back]
  ACK_MODES = [
    [[], [1, 2, 3], "1:0\n2:0\n3:0\n"],
    [['--ack=bare'], [1, 2, 3], "1\n2\n3\n"],
    [['--ack', 'ok', '--status', '3'], [1, 2], "1:3\n2:3\n"],
    [['--ack=none'], [1, 2, 3], ''],
    [['--every', '2'], [1, 2, 3, 4, 5], "2:0\n4:0\n"],
    [['--every=3', '--ack=bare'], [7, 8, 9, 9, 9, 9], "9\n9\n"],
    [['--fail-first', '2'], [5, 5, 6, 5, 6, 6], "5:1\n5:1\n6:1\n5:0\n6:1\n6:0\n"],
    [['--fail-first=1', '--status=4', '--ack=bare'], [7, 7, 7], "7:4\n7\n7\n"],
    [['--fail-first=1', '--every=2'], [3, 3, 3, 3], "3:0\n3:0\n"],
    [['--split-acks', '--split-pause-ms=1'], [1, 22, 333], "1:0\n22:0\n333:0\n"],
    [['--delay-ms', '20'], [1, 2], "1:0\n2:0\n"],
    [['--delay-ms=20', '--split-acks', '--split-pause-ms=1', '--ack=bare'], [41, 42], "41\n42\n"],
    [['--read-rate', '1000000'], (1..50).to_a, (1..50).map { |t| "#{t}:0\n" }.join]
  ].freeze

  def test_ack_modes
    ACK_MODES.each do |args, tags, expected|
      sim = start('--quiet', *args)
      assert_equal expected, sim.exchange(frames(*tags)), "options #{args}"
      assert sim.stop.success?
      assert_equal tags.size, sim.summary['messages'], "options #{args}"
      assert_equal expected.count("\n"), sim.summary['acks'], "options #{args}"
    end
  end

  def test_split_acks_write_each_line_in_two_parts
    sim = start('--split-acks', '--split-pause-ms', '300')
    sock = sim.connect
    sock.write(frames(12))
    assert IO.select([sock], nil, nil, 5)
    assert_equal '12', sock.readpartial(100), 'the first half comes alone'
    first_at = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    assert_equal ":0\n", H.read_bytes(sock, 3)
    assert_operator Process.clock_gettime(Process::CLOCK_MONOTONIC) - first_at, :>=, 0.2, 'after the pause'
    sock.close
  end

  def test_delay_holds_acks_back
    sim = start('--delay-ms', '300')
    sock = sim.connect
    started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    sock.write(frames(1, 2))
    assert_equal "1:0\n2:0\n", H.read_bytes(sock, 8)
    assert_operator Process.clock_gettime(Process::CLOCK_MONOTONIC) - started, :>=, 0.25
    sock.close
  end

  def test_read_rate_slows_the_reader
    sim = start('--read-rate', '20000')
    payload = 'p' * 80
    data = (1..100).map { |t| H.frame('s', t, payload) }.join
    started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    acks = sim.exchange(data)
    elapsed = Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
    assert_equal 100, acks.lines.size
    # ~10 KB at 20 KB/s: the simulator must take a good part of half a second.
    assert_operator elapsed, :>=, 0.3, "#{data.bytesize} bytes took #{elapsed}s"
  end

  # An ack promises that its record is in the file (a write(2) has returned): a kill at any
  # moment may lose records not yet acknowledged, never one that was.
  def test_every_acknowledged_tag_is_in_the_records_file_after_sigkill
    rng = Random.new
    30.times do |round|
      sim = start('--quiet')
      sock = sim.connect
      got_ack = false
      reader = Thread.new do
        acks = +''.b
        loop do
          acks << sock.readpartial(65_536)
          got_ack = true
        end
      rescue EOFError, Errno::ECONNRESET
        acks
      end
      writer = Thread.new do
        tag = 0
        loop do
          sock.write(frames(*(tag + 1..tag + 1000)))
          tag += 1000
        end
      rescue Errno::EPIPE, Errno::ECONNRESET
        tag
      end
      H.wait_until(5, 'the first ack') { got_ack } # under load from here on
      sleep rng.rand(0.0..0.2)
      sim.stop('KILL')
      writer.join
      acked = reader.value.lines.select { |l| l.end_with?("\n") }.map { |l| l[/\A\d+/] }
      recorded = File.binread(sim.records_path).lines.select { |l| l.end_with?("\n") }.map { |l| l[/\A\d+/] }
      refute_empty acked, "round #{round}: no ack before the kill"
      missing = acked - recorded
      assert_empty missing.first(10), "round #{round}: #{missing.size} of #{acked.size} acknowledged tags not in the file"
      sock.close
    end
  end

  def test_serves_several_connections_at_once
    sim = start
    a = sim.connect
    b = sim.connect
    a.write(frames(1))
    assert_equal "1:0\n", H.read_bytes(a, 4)
    # The first connection stays open and idle while the second is served.
    b.write(frames(2))
    assert_equal "2:0\n", H.read_bytes(b, 4)
    a.write(frames(3)[0, 5])
    b.write(frames(4))
    assert_equal "4:0\n", H.read_bytes(b, 4), 'a frame half-sent on one connection holds up no other'
    a.write(frames(3)[5..])
    assert_equal "3:0\n", H.read_bytes(a, 4)
    a.close
    b.close_write
    assert_equal '', H.read_to_eof(b)
    b.close
    assert sim.stop.success?
    assert_equal [4, 2, 0], sim.summary.values_at('messages', 'connections', 'truncated')
    assert_equal %w[1 2 4 3], sim.records.map(&:first)
    assert_match(/connection 2 accepted.*connection \d closed.*connection \d closed/m, sim.stderr)
  end

  # Each step waits until the simulator has recorded the previous message, so the order of
  # arrival over the two connections is known.
  def test_every_and_exit_after_count_over_all_connections_close_after_per_connection
    sim = start('--every', '2', '--close-after', '2')
    a = sim.connect
    b = sim.connect
    [[a, 1], [b, 2], [a, 3], [b, 4]].each_with_index do |(sock, tag), i|
      sock.write(frames(tag))
      H.wait_until(5, "record #{tag}") { File.binread(sim.records_path).count("\n") == i + 1 }
    end
    assert_equal '', H.read_to_eof(a), 'the odd messages overall are not acknowledged'
    assert_equal "2:0\n4:0\n", H.read_to_eof(b)
    [a, b].each(&:close)
    assert sim.stop.success?
    assert_equal [4, 2], sim.summary.values_at('messages', 'acks')
    assert_equal 2, sim.stderr.scan(/closed \(close-after\): messages=2 /).size

    sim = start('--exit-after', '3')
    a = sim.connect
    b = sim.connect
    [[a, 1], [b, 2], [a, 3]].each_with_index do |(sock, tag), i|
      sock.write(frames(tag))
      H.wait_until(5, "record #{tag}") { sim.exited? || File.binread(sim.records_path).count("\n") == i + 1 }
    end
    assert_equal "1:0\n3:0\n", H.read_to_eof(a)
    assert_equal "2:0\n", H.read_to_eof(b), 'the other connection gets what it is owed, then the end'
    [a, b].each(&:close)
    assert sim.wait_exit.success?
    assert_equal [3, 2], sim.summary.values_at('messages', 'connections')
  end

  # A duplicate is a tag that the same process (the pid read with SO_PEERCRED at accept) sent
  # before, on any of its connections. Each inner list is one connection, used in turn; the
  # child is one forked process that makes all its connections in turn.
  # [case, parent's connections, child's connections, distinct, duplicates, senders]
  SENDER_CASES = [
    ['same tag from two processes', [[7]], [[7]], 2, 0, 2],
    ['same tag twice from one process over two connections', [[7], [7]], [], 1, 1, 1],
    ['a child resends over a new connection a tag its parent also sent', [[7]], [[7], [7, 8]], 3, 1, 2],
    ['tag 0 from two processes, then resent by one', [[0, 5]], [[0, 5], [0]], 4, 1, 2],
    ['only the child sends', [], [[1, 1], [1]], 1, 2, 1]
  ].freeze

  def test_duplicates_are_counted_per_sending_process
    SENDER_CASES.each do |name, parent, child, distinct, duplicates, senders|
      sim = start
      parent.each { |tags| assert_equal tags.map { |t| "#{t}:0\n" }.join, sim.exchange(frames(*tags)), name }
      unless child.empty?
        pid = Process.fork do
          ok = child.all? { |tags| sim.exchange(frames(*tags)) == tags.map { |t| "#{t}:0\n" }.join }
          exit!(ok ? 0 : 1) # no at_exit: that is the test process's
        end
        _, status = Process.wait2(pid)
        assert status.success?, "#{name}: the child's acks"
      end
      assert sim.stop.success?
      s = sim.summary
      assert_equal [distinct, duplicates, senders, parent.size + child.size],
                   s.values_at('distinct_tags', 'duplicate_tags', 'senders', 'connections'), name
      assert_match(/ senders=#{senders}$/, sim.stdout.lines.last, name)
      assert_equal parent.size, sim.stderr.scan(/ accepted from pid #{Process.pid}$/).size, name
      assert_equal child.size, sim.stderr.scan(/ accepted from pid #{pid}$/).size, name if pid
    end
  end

  # A simulator in a pid namespace of its own gets pid 0 from SO_PEERCRED for a peer outside
  # it: each connection then stands for its own sender, and says so.
  # Tags at the edges of the set's pages of 512, tag 0 and the largest u64, each seen twice
  # among others: every repeat is a duplicate and no neighbour is mistaken for one.
  def test_duplicates_at_page_edges_and_extremes
    max = 18_446_744_073_709_551_615
    tags = [0, 511, 512, 1023, 1024, max, max - 1, 1 << 53, (1 << 53) - 1]
    sim = start
    sock = sim.connect
    sock.write(frames(*tags, *tags.reverse))
    sock.close_write
    H.read_to_eof(sock)
    sock.close
    assert sim.stop.success?
    assert_equal [2 * tags.size, tags.size, tags.size],
                 sim.summary.values_at('messages', 'distinct_tags', 'duplicate_tags')
  end

  def test_unknown_peer_pid_dedups_per_connection
    unshare = %w[unshare --pid --fork --kill-child=TERM]
    skip 'unshare --pid is not allowed here' unless system(*unshare, 'true', %i[out err] => File::NULL)

    # unshare ignores SIGTERM, so the simulator ends itself with --exit-after.
    sim = start('--exit-after', '4', wrapper: unshare)
    assert_equal "7:0\n", sim.exchange(frames(7))
    assert_equal "7:0\n7:0\n8:0\n", sim.exchange(frames(7, 7, 8))
    assert sim.wait_exit.success?
    assert_equal [4, 3, 1, 2, 2],
                 sim.summary.values_at('messages', 'distinct_tags', 'duplicate_tags', 'senders', 'connections')
    lines = sim.stderr.lines.grep(/ accepted/)
    assert_equal 2, lines.size
    lines.each do |line|
      assert_match(/^agent_sim: connection \d accepted; peer pid unknown \(SO_PEERCRED gave pid 0, .*\): its tags are deduplicated on this connection alone$/,
                   line)
    end
  end

  def test_body_shapes
    good = [
      ['["",0,]', '0', '', ''],
      ['["a"b",2,x]', '2', 'a"b', 'x'],
      ['["a",18446744073709551615,[1,2]]', '18446744073709551615', 'a', '[1,2]'],
      ['["a",3,,]', '3', 'a', ',']
    ]
    bad = ['', 'hello', '[a",1,x]', '["a,1,x]', '["a",,x]', '["a",01,x]', '["a",1x]', '["a",1,x',
           '["a",18446744073709551616,x]', '["a",1]', '["a",b",3,x]', '["a",-1,x]', ' ["a",1,x]']
    sim = start
    stream = (good.map(&:first) + bad).map { |b| H.raw_frame(b) }.join
    assert_equal good.map { |g| "#{g[1]}:0\n" }.join, sim.exchange(stream)
    assert sim.stop.success?
    assert_equal good.size, sim.summary['messages']
    assert_equal bad.size, sim.summary['malformed']
    assert_equal good.map { |g| g[1..] }, sim.records
  end

  def test_bad_length_prefix_closes_only_that_connection
    prefixes = ["007\n[\"a\",7,x]", "-9\n", "abc", "\n", "9x\n", "99999999\n", "1 \n"]
    sim = start('--max-frame', '1000000')
    prefixes.each_with_index do |prefix, i|
      # The good frame before the bad prefix is still acknowledged, the one after is not.
      acks = sim.exchange(frames(i + 1) + prefix + frames(100 + i))
      assert_equal "#{i + 1}:0\n", acks, "prefix #{prefix.inspect}"
    end
    assert_equal "50:0\n", sim.exchange(frames(50))
    assert sim.stop.success?
    s = sim.summary
    assert_equal [prefixes.size + 1, prefixes.size, prefixes.size, prefixes.size + 1],
                 s.values_at('messages', 'malformed', 'broken_connections', 'connections')
    assert_match(/connection 1 closed \(malformed length prefix\)/, sim.stderr)
  end

  def test_frame_cut_by_the_peer_counts_as_truncated
    sim = start
    assert_equal "1:0\n", sim.exchange(frames(1) + frames(2)[0, 9])
    assert_equal '', sim.exchange('12')
    assert_equal "3:0\n", sim.exchange(frames(3))
    assert sim.stop('INT').success?
    assert_equal [2, 2, 0, 3], sim.summary.values_at('messages', 'truncated', 'malformed', 'connections')
  end

  def test_close_after_ends_each_connection_after_n_messages
    sim = start('--close-after', '2')
    assert_equal "1:0\n2:0\n", sim.exchange(frames(1, 2, 3))
    assert_equal "4:0\n", sim.exchange(frames(4))
    assert_equal "5:0\n6:0\n", sim.exchange(frames(5), frames(6, 7))
    assert sim.stop.success?
    assert_equal [5, 3], sim.summary.values_at('messages', 'connections')
    assert_match(/connection 1 closed \(close-after\): messages=2/, sim.stderr)
  end

  def test_exit_after_stops_the_program_with_a_summary
    sim = start('--exit-after', '3')
    assert_equal "1:0\n2:0\n", sim.exchange(frames(1, 2))
    sock = sim.connect
    sock.write(frames(3, 4, 5))
    assert_equal "3:0\n", H.read_to_eof(sock), 'acks for the counted messages are flushed first'
    sock.close
    assert sim.wait_exit.success?
    assert_equal [3, 2], sim.summary.values_at('messages', 'connections')
    assert_match(/^agent_sim: messages=3 /, sim.stdout)
    refute File.exist?(sim.socket_path)
  end

  def test_stale_socket_file_is_replaced_but_other_files_are_not
    sim = start do |s|
      UNIXServer.new(s.socket_path).close # leaves a socket file nobody listens on
    end
    assert_equal "1:0\n", sim.exchange(frames(1))

    Dir.mktmpdir('agent_sim') do |dir|
      path = File.join(dir, 'agent.sock')
      File.write(path, 'keep me')
      other = start('--socket', path, standard: false)
      assert_equal 1, other.wait_exit.exitstatus
      assert_match(/not a socket/, other.stderr)
      assert_equal 'keep me', File.read(path)
    end
  end

  OPTION_ERRORS = [
    [[], /--socket PATH is required/],
    [['--socket', 'x', '--every=0'], /--every must be at least 1/],
    [['--socket', 'x', '--bogus'], /unknown option --bogus/],
    [['--socket', 'x', '--quiet=yes'], /--quiet takes no value/],
    [['agent.sock'], /unexpected argument 'agent.sock'/],
    [['--socket', 'x', '--ack=maybe'], /--ack must be ok, bare or none/],
    [['--socket', 'x', '--status', '3', '--ack', 'none'], /need acks/],
    [['--socket', 'x', '--status=2', '--ack=bare'], /conflicts/],
    [['--socket', 'x', '--delay-ms', '-1'], /unsigned decimal/],
    [['--socket', 'x', '--close-after'], /needs a value/],
    [['--socket', 'x' * 108], /longer than 107/]
  ].freeze

  def test_option_errors_exit_with_usage
    OPTION_ERRORS.each do |args, message|
      sim = start(*args, standard: false)
      assert_equal 2, sim.wait_exit.exitstatus, "args #{args}"
      assert_match message, sim.stderr
      assert_match(/usage: agent_sim/, sim.stderr)
    end
    help = start('--help', standard: false)
    assert help.wait_exit.success?
    assert_match(/--fail-first M/, help.stdout)
  end

  def test_survives_garbage_resets_and_unread_acks
    sim = start('--quiet', '--max-frame', '4096')
    rng = Random.new(7)
    valid = frames(1, 2, 3)
    40.times do |i|
      blob = if i.even?
               rng.bytes(rng.rand(1..2048))
             else
               v = valid.dup
               3.times { v.setbyte(rng.rand(v.bytesize), rng.rand(256)) }
               v
             end
      sock = sim.connect
      begin
        sock.write(blob)
      rescue Errno::EPIPE, Errno::ECONNRESET
        # The simulator may already have closed on a bad prefix.
      end
      sock.close
    end
    # A peer that sends much and leaves without reading its acks.
    sock = sim.connect
    sock.write(frames(*(1..5000).to_a))
    sock.close
    assert_equal "9:0\n", sim.exchange(frames(9))
    assert sim.stop.success?
    assert_equal 42, sim.summary['connections']
  end
end
