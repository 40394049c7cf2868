require_relative "helper"

# The Ruby surface of SocketLogger: construction forms, argument conversion and error mapping.
# Nothing here needs an agent: construction opens no socket.
class TestSocketLoggerApi < Minitest::Test
  include OutqarvTestHelper

  STR = "std::string const &"
  PROTOTYPES = "    SocketLogger.new(std::string const &socketFile, unsigned int ackTimeoutMS, " \
               "unsigned int resendIntervalMS, unsigned int connRetryTimeoutMS)\n" \
               "    SocketLogger.new(std::string const &socketFile, unsigned int ackTimeoutMS, " \
               "unsigned int resendIntervalMS)\n"

  def overload_message(first)
    "#{first} for overloaded method 'SocketLogger.new'.\nPossible C/C++ prototypes are:\n#{PROTOTYPES}"
  end

  def test_both_forms_construct
    gc_stress do
      a = Devavaduderi::SocketLogger.new("/tmp/outqarv-none.sock", 1000, 2000)
      b = Devavaduderi::SocketLogger.new("/tmp/outqarv-none.sock", 1000, 2000, 500)
      c = Devavaduderi::SocketLogger.new("/tmp/outqarv-none.sock", 4_294_967_295, 4_294_967_295, 4_294_967_295)
      [a, b, c].each do |logger|
        assert_equal Devavaduderi::SocketLogger, logger.class
        assert_equal 0, logger.GetNumTagsRead
        assert_equal 0, logger.GetTotalSend
        assert_equal 0, logger.GetTotalResend
        assert_equal 0, logger.GetNumItemsInCache
      end
    end
  end

  def test_overload_resolution_errors
    path = "/tmp/outqarv-none.sock"
    [[], [path], [path, 1000], [path, -1, 2000], [path, 4_294_967_296, 2000], [path, 1.5, 2000],
     [path, 1000, "2000"], [5, 1000, 2000], [path, 1000, 2000, nil], [path, 1000, 2000, -5]].each do |args|
      assert_raises_with(ArgumentError, overload_message("Wrong arguments")) do
        Devavaduderi::SocketLogger.new(*args)
      end
    end
    assert_raises_with(ArgumentError, overload_message("Wrong # of arguments")) do
      Devavaduderi::SocketLogger.new(path, 1, 2, 3, 4)
    end
  end

  def test_nil_socket_file
    assert_raises_with(ArgumentError,
                       prefix: "invalid null reference Expected argument 0 of type #{STR}, but got NilClass nil",
                       suffix: "in SWIG method 'SocketLogger'") do
      Devavaduderi::SocketLogger.new(nil, 1000, 2000)
    end
  end

  def test_library_refusals_raise_argument_error_and_leave_object_empty
    cases = {
      ["", 1000, 2000] => "UnixSockAddr: unexpected empty socketfile parameter.",
      ["/" + "s" * 108, 1000, 2000] =>
        "UnixSockAddr: socketfile '#{"/" + "s" * 108}' exceeds max allowed length 108",
      ["/tmp/x.sock", 1000, 0] => "DataResender: resend interval must be a positive integer.",
      ["/tmp/x.sock", 1000, 1000, 0] => "SocketClient: connect retry timeout must be non-zero."
    }
    cases.each do |args, message|
      assert_raises_with(ArgumentError, message) { Devavaduderi::SocketLogger.new(*args) }
      obj = Devavaduderi::SocketLogger.allocate
      assert_raises(ArgumentError) { obj.send(:initialize, *args) }
      assert_deleted { obj.GetTotalSend }
    end
    # Acks disabled: the resend interval is not checked.
    assert_equal 0, Devavaduderi::SocketLogger.new("/tmp/x.sock", 0, 0).GetNumItemsInCache
  end

  # The generator defines ObjectPreviouslyDeleted (a RuntimeError) when it is first raised.
  def assert_deleted
    err = assert_raises(RuntimeError) { gc_stress { yield } }
    assert_equal "ObjectPreviouslyDeleted", err.class.name
    err
  end

  def test_second_initialize_is_refused_and_copies_stay_empty
    logger = Devavaduderi::SocketLogger.new("/tmp/outqarv-none.sock", 0, 0)
    [["/tmp/other.sock", 1000, 2000], ["/tmp/other.sock", 1000, 2000, 500]].each do |args|
      assert_raises_with(RuntimeError, "already initialized") { logger.send(:initialize, *args) }
    end
    # Arguments are still checked first, with the texts of new.
    assert_raises_with(ArgumentError, overload_message("Wrong arguments")) { logger.send(:initialize, "/tmp/x") }
    assert_raises_with(ArgumentError, "UnixSockAddr: unexpected empty socketfile parameter.") do
      Devavaduderi::SocketLogger.allocate.send(:initialize, "", 1000, 2000)
    end
    assert_equal 0, logger.GetTotalSend
    [logger.dup, logger.clone].each { |copy| assert_deleted { copy.GetTotalSend } }
  end

  def test_methods_on_empty_object
    obj = Devavaduderi::SocketLogger.allocate
    err = assert_deleted { obj.GetNumTagsRead }
    assert err.message.start_with?("Expected argument 0 of type EndpointLog::SocketLogger const *"), err.message
    assert_equal RuntimeError, ObjectPreviouslyDeleted.superclass
    err = assert_deleted { obj.SendDjson("src", "data") }
    assert err.message.start_with?("Expected argument 0 of type EndpointLog::SocketLogger *"), err.message
  end

  def test_method_argument_errors
    logger = Devavaduderi::SocketLogger.new("/tmp/outqarv-none.sock", 1000, 2000, 100)
    assert_raises_with(TypeError,
                       "Expected argument 2 of type #{STR}, but got Integer 5\n\tin SWIG method 'SendDjson'") do
      logger.SendDjson("src", 5)
    end
    assert_raises_with(ArgumentError,
                       prefix: "invalid null reference Expected argument 1 of type #{STR}, but got NilClass nil",
                       suffix: "in SWIG method 'SendDjson'") do
      logger.SendDjson(nil, "x")
    end
    assert_raises_with(ArgumentError, "wrong # of arguments(1 for 2)") { logger.SendDjson("src") }
    assert_raises_with(ArgumentError, "wrong # of arguments(3 for 2)") { logger.SendDjson("a", "b", "c") }
    %i[GetNumTagsRead GetTotalSend GetTotalResend GetNumItemsInCache].each do |m|
      assert_raises_with(ArgumentError, "wrong # of arguments(1 for 0)") { logger.public_send(m, 1) }
    end
  end

  def test_empty_texts_are_refused_without_a_connection
    logger = Devavaduderi::SocketLogger.new("/tmp/outqarv-none.sock", 1000, 2000, 100)
    assert_equal false, logger.SendDjson("", "1,[],[]")
    assert_equal false, logger.SendDjson("src", "")
    assert_equal 0, logger.GetTotalSend
  end

  def test_refused_init_logger_keeps_the_earlier_trace_file
    with_tmpdir do |dir|
      first = File.join(dir, "first.log")
      Devavaduderi.InitLogger(first, true)
      Devavaduderi.SetLogLevel("info")
      assert_raises(Errno::ENOENT) { Devavaduderi.InitLogger(File.join(dir, "nope", "x.log"), true) }
      assert_raises(ArgumentError) { Devavaduderi.InitLogger("", true) }
      Devavaduderi::SocketLogger.new(File.join(dir, "agent.sock"), 0, 0)
      assert_match(/Z: info SockAddr\.cpp:\d+ Create UNIX socket with '#{Regexp.escape(dir)}\/agent\.sock'\n/,
                   File.read(first))
    end
  end
end
