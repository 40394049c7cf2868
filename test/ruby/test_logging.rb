require_relative "helper"

class TestLogging < Minitest::Test
  include OutqarvTestHelper

  STR = "std::string const &"

  def test_module_shape
    assert_kind_of Module, Devavaduderi
    assert_equal %i[InitLogger SetLogLevel], Devavaduderi.singleton_methods.sort & %i[InitLogger SetLogLevel]
    assert_empty Devavaduderi.constants - %i[SocketLogger Receipt EventFormatter]
  end

  def test_argument_counts
    assert_raises_with(ArgumentError, "wrong # of arguments(1 for 2)") { Devavaduderi.InitLogger("x") }
    assert_raises_with(ArgumentError, "wrong # of arguments(3 for 2)") { Devavaduderi.InitLogger("x", true, 1) }
    assert_raises_with(ArgumentError, "wrong # of arguments(0 for 1)") { Devavaduderi.SetLogLevel }
    assert_raises_with(ArgumentError, "wrong # of arguments(2 for 1)") { Devavaduderi.SetLogLevel("info", "x") }
  end

  def test_string_argument_errors
    assert_raises_with(TypeError,
                       "Expected argument 0 of type #{STR}, but got Integer 5\n\tin SWIG method 'SetLogLevel'") do
      Devavaduderi.SetLogLevel(5)
    end
    assert_raises_with(ArgumentError,
                       prefix: "invalid null reference Expected argument 0 of type #{STR}, but got NilClass nil",
                       suffix: "\n\tin SWIG method 'InitLogger'") do
      Devavaduderi.InitLogger(nil, true)
    end
    assert_raises_with(TypeError, prefix: "Expected argument 0 of type #{STR}, but got Symbol :x") do
      Devavaduderi.InitLogger(:x, true)
    end
  end

  def test_bool_argument_conversion
    with_tmpdir do |dir|
      [nil, "yes", 1.5, 2**31, -(2**31) - 1, :t].each do |bad|
        err = assert_raises_with(TypeError, prefix: "Expected argument 1 of type bool, but got #{bad.class} ",
                                            suffix: "\n\tin SWIG method 'InitLogger'") do
          Devavaduderi.InitLogger(File.join(dir, "x.log"), bad)
        end
        assert_includes err.message, bad.inspect[0, 30]
      end
      # Non-zero integers mean true (create), zero means false (must exist).
      Devavaduderi.InitLogger(File.join(dir, "one.log"), 1)
      assert File.exist?(File.join(dir, "one.log"))
      Devavaduderi.InitLogger(File.join(dir, "neg.log"), -7)
      assert File.exist?(File.join(dir, "neg.log"))
      assert_raises(Errno::ENOENT) { Devavaduderi.InitLogger(File.join(dir, "zero.log"), 0) }
      Devavaduderi.InitLogger(File.join(dir, "one.log"), 0)
    end
  end

  def test_long_inspect_text_is_cut_to_thirty_characters
    long = "a" * 40
    err = assert_raises_with(TypeError) { Devavaduderi.InitLogger("/tmp/x.log", long) }
    assert_equal "Expected argument 1 of type bool, but got String #{long.inspect[0, 30]}...\n\tin SWIG method 'InitLogger'",
                 err.message
    short = "a" * 28 # inspect text of exactly 30 characters is shown whole
    err = assert_raises_with(TypeError) { Devavaduderi.InitLogger("/tmp/x.log", short) }
    assert_includes err.message, "but got String #{short.inspect}\n"
  end

  def test_library_errors_become_ruby_exceptions
    with_tmpdir do |dir|
      missing = File.join(dir, "missing.log")
      err = assert_raises_with(Errno::ENOENT) { Devavaduderi.InitLogger(missing, false) }
      assert_includes err.message, "open #{missing} failed: No such file or directory"
      assert_equal Errno::ENOENT::Errno, err.errno
      assert_raises_with(ArgumentError, "FileTracer: invalid empty filepath parameter") do
        Devavaduderi.InitLogger("", true)
      end
      assert_raises_with(Errno::EISDIR) { Devavaduderi.InitLogger(dir, true) }
    end
  end

  def test_init_logger_creates_with_0644_and_appends
    with_tmpdir do |dir|
      path = File.join(dir, "trace.log")
      old = File.umask(0o022)
      begin
        assert_nil Devavaduderi.InitLogger(path, true)
      ensure
        File.umask(old)
      end
      assert_equal 0o644, File.stat(path).mode & 0o777
      File.write(path, "kept\n")
      Devavaduderi.InitLogger(path, false)
      assert_equal "kept\n", File.read(path)
    end
  end

  def test_set_log_level_accepts_any_string
    %w[trace debug info warn error fatal Error nonsense].each do |name|
      assert_nil Devavaduderi.SetLogLevel(name)
    end
    assert_nil Devavaduderi.SetLogLevel("bin\0ary")
    Devavaduderi.SetLogLevel("info")
  end
end
