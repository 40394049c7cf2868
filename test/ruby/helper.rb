# Shared set-up for the Ruby tests: loads the extension built by CMake (or the installed gem) and
# offers temporary directories. OUTQARV_GC_STRESS=1 runs every test under GC.stress to catch
# lifetime bugs at the Ruby boundary.
require "minitest/autorun"
require "tmpdir"
require "fileutils"
require "Devavaduderi"

module OutqarvTestHelper
  def self.build_dir
    ENV.fetch("OUTQARV_BUILD_DIR", File.expand_path("../../build", __dir__))
  end

  def with_tmpdir
    dir = Dir.mktmpdir("outqarv-rb-")
    yield dir
  ensure
    FileUtils.rm_rf(dir) if dir
  end

  def gc_stress
    return yield unless ENV["OUTQARV_GC_STRESS"] == "1"

    GC.stress = true
    begin
      yield
    ensure
      GC.stress = false
    end
  end

  def assert_raises_with(klass, message = nil, prefix: nil, suffix: nil)
    err = assert_raises(klass) { gc_stress { yield } }
    assert_equal klass, err.class
    assert_equal message, err.message if message
    assert err.message.start_with?(prefix), "#{err.message.inspect} should start with #{prefix.inspect}" if prefix
    assert err.message.end_with?(suffix), "#{err.message.inspect} should end with #{suffix.inspect}" if suffix
    err
  end
end
