# The stream's frames in Ruby, by the agent simulator's rules (tools/README.md, "What it
# accepts"), for a Ruby test that must read a stream itself rather than through agent_sim. One
# parser per connection: bytes may come in any pieces, and a frame still incomplete waits for
# the rest.
class FrameParser
  Frame = Struct.new(:tag, :source, :payload)

  # The source runs up to the first `",`, as the simulator cuts it.
  BODY = /\A\["((?:(?!",).)*)",(0|[1-9][0-9]*),(.*)\]\z/m
  LENGTH = /\A(?:0|[1-9][0-9]*)\z/
  MAX_TAG = (1 << 64) - 1

  # Bodies of the wrong shape so far; they are skipped, as the simulator skips them.
  attr_reader :malformed
  # Why the stream broke, or nil: after a bad length prefix it cannot be resynchronised, and the
  # rest of it is ignored.
  attr_reader :broken

  def initialize
    @buf = +''.b
    @malformed = 0
    @broken = nil
  end

  # Takes the next bytes and returns the frames they complete, in order.
  def feed(bytes)
    return [] if @broken

    @buf << bytes.b
    frames = []
    pos = 0
    while (lf = @buf.index("\n", pos))
      prefix = @buf.byteslice(pos, lf - pos)
      return break_on(prefix, frames) unless LENGTH.match?(prefix)

      length = Integer(prefix, 10)
      break if @buf.bytesize < lf + 1 + length

      take(@buf.byteslice(lf + 1, length), frames)
      pos = lf + 1 + length
    end
    # A prefix still without its line feed must be digits so far.
    return break_on(@buf.byteslice(pos..), frames) if lf.nil? && @buf.byteslice(pos..).match?(/[^0-9]/)

    @buf = @buf.byteslice(pos..) if pos.positive?
    frames
  end

  private

  def break_on(prefix, frames)
    @broken = "bad length prefix #{prefix.inspect}"
    @buf = +''.b
    frames
  end

  def take(body, frames)
    match = BODY.match(body)
    tag = match && Integer(match[2], 10)
    if tag.nil? || tag > MAX_TAG
      @malformed += 1
    else
      frames << Frame.new(tag, match[1], match[3])
    end
  end
end
