require_relative "helper"

# send_djson while GC.compact moves objects and other threads rewrite, grow and drop the very
# strings being sent: every record reaches the agent byte for byte and the process lives. Against
# the AddressSanitizer-built extension a read of moved or freed string memory aborts the run.
class TestGcCompaction < Minitest::Test
  include OutqarvTestHelper

  SENDERS = 4
  # Around Ruby's embedded-string limit (23 bytes on 64-bit) and up to more than a socket buffer.
  SIZES = [1, 7, 22, 23, 24, 1500, 40_000, 200_000, 1 << 20].freeze
  # fresh: made for the call, referenced by nothing else; kept: one frozen string sent again and
  # again; tail: a shared substring whose parent another thread rewrites and drops; mutated:
  # rewritten in place, grown (its buffer reallocated) and restored by another thread, over and
  # over while the call runs.
  KINDS = %i[fresh kept tail mutated].freeze
  ROUNDS = 8
  # Appended by the mutators: turns an embedded string into a heap one and moves a heap buffer.
  GROWTH = ("~" * 5000).freeze

  # Random bytes, high ones too, but none of the five that the records file escapes: undoing
  # millions of escapes would take longer than the whole stress run.
  def bytes(seed, size)
    Random.new(seed).bytes(size).tr("\0\t\n\r\\\\", "01234")
  end

  def record_seed(sender, index)
    (sender * 10_000) + index
  end

  # Source names of both kinds, embedded and heap ones beyond 23 bytes, over every kind of text.
  def source_of(sender, index)
    name = "s#{sender}-#{index}"
    (index / KINDS.size).odd? ? "#{name}-#{'h' * 40}" : name
  end

  def rewritten_seed(sender, index)
    record_seed(sender, index) + 5_000_000
  end

  # What the agent may receive for a record: the text at the moment of the call, and for a
  # mutated one each state its mutator leaves it in.
  def versions(kind, sender, index, size)
    original = bytes(record_seed(sender, index), size)
    return [original] unless kind == :mutated

    rewritten = bytes(rewritten_seed(sender, index), size)
    [original, rewritten, rewritten + GROWTH]
  end

  # Rewrites the parents of tails that the senders hand over, which then die.
  def rewriter(handoff)
    Thread.new do
      done = 0
      while (parent = handoff.pop)
        parent.replace(bytes(done, 3 * parent.bytesize))
        done += 1
      end
      done
    end
  end

  # A thread that keeps changing the texts handed to it, each until its call has returned: it
  # waits, ready to run, for the moment the sender lets the interpreter go. Returns the thread
  # (its value: the rounds of changes made), a lambda that runs a call while its text changes,
  # and the queue to close when no call follows.
  def mutator
    jobs = Queue.new
    thread = Thread.new do
      rounds = 0
      while (job = jobs.pop)
        text, alternative, original, returned = job
        until returned.closed?
          text.replace(alternative)
          Thread.pass
          text << GROWTH
          Thread.pass
          text.replace(original)
          Thread.pass
          rounds += 1
        end
      end
      rounds
    end
    during = lambda do |text, alternative, &call|
      returned = Queue.new
      jobs << [text, alternative, text.dup, returned]
      call.call
    ensure
      returned.close
    end
    [thread, during, jobs]
  end

  # Unrelated strings churn so that compaction has work.
  def churner(stop)
    Thread.new do
      junk = Array.new(3000) { |i| "j" * (i % 97) }
      random = Random.new(1)
      rewrites = 0
      until stop.closed?
        200.times { junk[random.rand(junk.size)] = random.bytes(random.rand(1..300)) }
        rewrites += 200
        # Sleeps rather than passes: a thread always waiting for the interpreter would take it
        # ahead of the mutators at the moment a sender lets it go.
        sleep 0.001
      end
      rewrites
    end
  end

  def compactor(stop)
    Thread.new do
      runs = 0
      moved = 0
      until stop.closed?
        GC.compact
        moved += GC.latest_compact_info[:moved].values.sum
        runs += 1
        sleep 0.005
      end
      [runs, moved]
    end
  end

  def sender(logger, number, handoff, kept)
    rewriting, while_changing, jobs = mutator
    sending = Thread.new do
      Array.new(ROUNDS * SIZES.size * KINDS.size) do |index|
        size = SIZES[index % SIZES.size]
        kind = KINDS[index % KINDS.size]
        source = source_of(number, index)
        sent =
          case kind
          when :fresh
            logger.send_djson(source, bytes(record_seed(number, index), size), timeout: 30)
          when :kept
            logger.send_djson(source, kept.fetch(size), timeout: 30)
          when :tail
            parent = "#{'p' * 31}#{bytes(record_seed(number, index), size)}"
            tail = parent.byteslice(31, size)
            handoff << parent
            parent = nil # the rewriter holds the last reference
            logger.send_djson(source, tail, timeout: 30)
          when :mutated
            text = bytes(record_seed(number, index), size)
            while_changing.call(text, bytes(rewritten_seed(number, index), size)) do
              logger.send_djson(source, text, timeout: 30)
            end
          end
        [source, kind, size, sent]
      end
    ensure
      jobs.close
    end
    [sending, rewriting]
  end

  def test_records_arrive_byte_exact_while_strings_move_change_and_die
    sim = start_sim
    logger = Devavaduderi::SocketLogger.new(sim.socket_path, 600_000, 600_000, 5000)
    kept = SIZES.to_h { |size| [size, bytes(1_000_000 + size, size).freeze] }
    stop = Queue.new # closed once the senders are done
    handoff = Queue.new
    helpers = [rewriter(handoff), churner(stop), compactor(stop)]
    started = monotonic
    threads = Array.new(SENDERS) { |number| sender(logger, number, handoff, kept) }
    sent = threads.flat_map { |sending, _| sending.value }
    rounds = threads.sum { |_, rewriting| rewriting.value }
    seconds = monotonic - started
    handoff.close
    stop.close
    rewritten, rewrites, (compactions, moved) = helpers.map(&:value)

    assert_equal [], sent.reject { |*, ok| ok }.map(&:first), "send_djson returned false"
    wait_until(30, "every ack") { logger.stats[:pending].zero? }
    sim.stop
    summary = sim.summary
    assert_equal [sent.size, 0, 0, 0], summary.values_at("messages", "malformed", "truncated", "duplicate_tags")
    received = sim.records.to_h { |_tag, source, payload| [source, payload] }
    assert_equal sent.size, received.size
    sent.each do |source, kind, size, *|
      number, index = source.delete_prefix("s").split("-").first(2).map { |n| Integer(n) }
      expected = kind == :kept ? [kept.fetch(size)] : versions(kind, number, index, size)
      payload = received.fetch(source) { flunk "#{source} (#{kind}, #{size} bytes) did not arrive" }
      assert_includes expected.map(&:b), payload.b, "#{source}: #{kind} record of #{size} bytes changed"
    end
    # The run proves something only if objects moved and strings changed while records flowed.
    assert_operator compactions, :>=, 3
    assert_operator moved, :>, 0
    assert_equal sent.count { |_, kind, *| kind == :tail }, rewritten
    assert_operator rounds, :>, 0, "no mutated text changed while it was being sent"
    puts "\nFIGURES compaction stress: #{sent.size} records in #{seconds.round(2)} s, " \
         "#{compactions} compactions moving #{moved} objects, #{rounds} rounds of changes to texts " \
         "being sent, #{rewritten} parents of tails rewritten, #{rewrites} unrelated rewrites"
  end
end
