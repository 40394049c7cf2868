require_relative "helper"

# ruby/extconf.rb as a gem install runs it: it stops with its message, before any Makefile, when
# msgpack-cxx's header or a C++17 compiler is missing, and finds a header given with
# --with-msgpack-include. The machine's own msgpack.hpp is hidden by compiling against the
# compiler's search list with every directory that holds msgpack* replaced by a copy of its
# entries (symbolic links) without them: -nostdinc plus -isystem per directory, in
# --with-cxxflags, which the C++ checks use.
class TestExtconf < Minitest::Test
  EXTCONF = File.expand_path("../../ruby/extconf.rb", __dir__)
  CXX = RbConfig::CONFIG["CXX"]
  PACKAGES = ["libmsgpack-cxx-dev", "msgpack-devel", "msgpack-cxx-dev", "--with-msgpack-include=DIR"].freeze

  def setup
    @dir = Dir.mktmpdir("outqarv-extconf-")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  # The compiler's include search list, each directory holding msgpack* swapped for a copy
  # without it.
  def cxxflags_without_msgpack
    out = IO.popen([*CXX.split, "-xc++", "-E", "-v", "-"], err: %i[child out], in: File::NULL, &:read)
    dirs = out[/#include <\.\.\.> search starts here:\n(.*?)End of search list/m, 1].lines.map(&:strip)
    refute_empty dirs, out
    hidden = 0
    flags = dirs.each_with_index.map do |dir, i|
      entries = Dir.exist?(dir) ? Dir.children(dir) : []
      if entries.any? { |e| e.start_with?("msgpack") }
        copy = File.join(@dir, "include-#{i}")
        FileUtils.mkdir_p(copy)
        entries.reject { |e| e.start_with?("msgpack") }.each { |e| File.symlink(File.join(dir, e), File.join(copy, e)) }
        hidden += 1
        dir = copy
      end
      "-isystem #{dir}"
    end
    [(["-nostdinc"] + flags).join(" "), hidden]
  end

  # Runs extconf.rb in a build directory of its own; [output, status, build directory].
  def extconf(*args, env: {})
    build = Dir.mktmpdir("build-", @dir)
    out, status = Open3.capture2e(env, RbConfig.ruby, EXTCONF, *args, chdir: build)
    [out, status, build]
  end

  def test_stops_naming_the_packages_and_the_option_when_msgpack_hpp_is_absent
    flags, hidden = cxxflags_without_msgpack
    skip "no msgpack.hpp on the compiler's search list to hide" if hidden.zero?
    empty = File.join(@dir, "empty")
    Dir.mkdir(empty)
    out, status, build = extconf("--with-msgpack-include=#{empty}", "--with-cxxflags=#{flags}")
    refute status.success?, out
    assert_includes out, "checking for a C++ compiler that takes C++17... yes"
    assert_includes out, "checking for msgpack.hpp... no"
    assert_includes out, "Devavaduderi needs msgpack-cxx's header msgpack.hpp"
    PACKAGES.each { |name| assert_includes out, name }
    refute File.exist?(File.join(build, "Makefile")), "no Makefile after the stop"
    # It stopped because the header is absent, with the empty directory on the search list.
    log = File.read(File.join(build, "mkmf.log"))
    assert_match(/msgpack\.hpp: No such file or directory/, log)
    assert_includes log, "-I#{empty}"

    # The same compiler finds msgpack-cxx's headers where --with-msgpack-include points.
    given = File.join(@dir, "given")
    Dir.mkdir(given)
    source = ["/usr/include", "/usr/local/include"].find { |d| File.exist?(File.join(d, "msgpack.hpp")) }
    skip "msgpack.hpp outside /usr/include and /usr/local/include" unless source
    Dir.children(source).select { |e| e.start_with?("msgpack") }.each do |e|
      File.symlink(File.join(source, e), File.join(given, e))
    end
    out, status, build = extconf("--with-msgpack-include=#{given}", "--with-cxxflags=#{flags}")
    assert status.success?, out
    assert_includes out, "checking for msgpack.hpp... yes"
    assert_includes File.read(File.join(build, "Makefile")), "-I#{given}"
  end

  def test_stops_naming_cxx17_when_the_compiler_compiles_an_older_standard
    skip "Ruby's C++ compiler is not found through PATH: #{CXX}" if CXX.include?("/")
    real = ENV["PATH"].split(":").map { |d| File.join(d, CXX.split.first) }.find { |f| File.executable?(f) }
    skip "#{CXX} not found" unless real
    # A compiler of C++14: the same one, given -std=c++14 wherever the build asks for C++17.
    bin = File.join(@dir, "bin")
    Dir.mkdir(bin)
    File.write(File.join(bin, CXX.split.first), <<~SH)
      #!/bin/sh
      for arg do
        shift
        [ "$arg" = "-std=c++17" ] && arg=-std=c++14
        set -- "$@" "$arg"
      done
      exec #{real} "$@"
    SH
    File.chmod(0o755, File.join(bin, CXX.split.first))
    out, status, build = extconf(env: { "PATH" => "#{bin}:#{ENV['PATH']}" })
    refute status.success?, out
    assert_includes out, "checking for a C++ compiler that takes C++17... no"
    assert_includes out, "Devavaduderi needs a C++ compiler that compiles C++17"
    refute File.exist?(File.join(build, "Makefile"))
    # Refused for its standard: the check's own assertion.
    assert_includes File.read(File.join(build, "mkmf.log")), "static assertion failed: C++17"
  end
end
