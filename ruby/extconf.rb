# Builds the Devavaduderi extension for the gem from the SWIG wrapper checked in beside the
# interface (Devavaduderi_wrap.cxx), the hand-written glue and the library sources of src/outqarv
# (the same globs that CMake uses). A host needs a C++17 compiler, Ruby's headers and
# msgpack-cxx's headers; SWIG only in a development tree that lacks the wrapper.
#   ruby extconf.rb [--with-msgpack-include=DIR | --with-msgpack-dir=PREFIX]
require "mkmf"

root = File.expand_path("..", __dir__)
src_dir = File.join(root, "src", "outqarv")
build_dir = Dir.pwd
cxx = MakeMakefile["C++"]

def stop(message)
  abort "\n#{message}\n"
end

# The C++ checks compile with the flags of the build.
$CXXFLAGS << " -std=c++17"
cxx17 = <<~CXX
  #include <optional>
  #include <string_view>
  #include <utility>
  static_assert(__cplusplus >= 201703L, "C++17");
  inline constexpr int kWanted = 17;
  int main() {
      const std::pair<int, std::string_view> pair{kWanted, "c++"};
      const auto [wanted, name] = pair;
      if constexpr (sizeof(int) >= 2) {
          const std::optional<int> size = static_cast<int>(name.size());
          return *size == 3 && wanted == 17 ? 0 : 1;
      }
      return 1;
  }
CXX
unless cxx.checking_for("a C++ compiler that takes C++17") { cxx.try_compile(cxx17) }
  stop <<~MSG
    Devavaduderi needs a C++ compiler that compiles C++17 with -std=c++17 (g++ 8 or newer,
    clang 7 or newer), as Ruby's build names it: #{RbConfig::CONFIG["CXX"]}. Install one
    (Debian, Ubuntu: g++; RHEL, Fedora: gcc-c++; Alpine: g++). mkmf.log shows the compiler's words.
  MSG
end

# --with-msgpack-include=DIR and --with-msgpack-dir=PREFIX point at a header installed elsewhere.
dir_config("msgpack")
unless cxx.have_header("msgpack.hpp", nil, "-DMSGPACK_NO_BOOST")
  stop <<~MSG
    Devavaduderi needs msgpack-cxx's header msgpack.hpp, which the compiler did not find.
    Install it:
      Debian, Ubuntu:       apt-get install libmsgpack-cxx-dev
      RHEL, Fedora (EPEL):  dnf install msgpack-devel
      Alpine:               apk add msgpack-cxx-dev
    or give the directory that holds msgpack.hpp:
      gem install Devavaduderi -- --with-msgpack-include=DIR
      bundle config build.Devavaduderi --with-msgpack-include=DIR   (with Bundler)
  MSG
end

wrapper = "Devavaduderi_wrap.cxx"
unless File.exist?(File.join(__dir__, wrapper))
  # A development tree without the checked-in wrapper: generate it as CMake does, from ruby/ with
  # relative paths.
  swig = find_executable("swig") or
    stop "ruby/#{wrapper} is missing and there is no swig to generate it: install SWIG 4.1 " \
         "(Debian package swig), or refresh the wrapper with " \
         "`cmake --build --preset dev --target refresh_ruby_wrapper`."
  Dir.chdir(__dir__) do
    system(swig, "-c++", "-ruby", "-I../src/outqarv", "-o", File.join(build_dir, wrapper),
           "Devavaduderi.i") or stop "swig failed"
  end
end

$INCFLAGS << " -I#{src_dir} -I#{__dir__}"
# The CMake build's warnings, without failing a user's install on a newer compiler's. Hidden
# visibility: the extension exports Init_Devavaduderi (SWIG marks it) and nothing else.
$CXXFLAGS << " -O2 -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden"
$LDFLAGS << " -pthread"
# Hand-written glue beside the generated wrapper.
glue = Dir[File.join(__dir__, "*.cpp")].sort.map { |f| File.basename(f) }
$srcs = [wrapper] + glue + Dir[File.join(src_dir, "*.cpp")].sort.map { |f| File.basename(f) }
$VPATH << src_dir << __dir__

create_makefile("Devavaduderi")

# Generated code: the Ruby headers' old-style callbacks, SWIG's unused wrapper parameters, and a
# result the compiler cannot see is set whenever no exception is raised.
File.open("Makefile", "a") do |makefile|
  makefile.puts "Devavaduderi_wrap.o: CXXFLAGS += -Wno-unused-parameter -Wno-deprecated-declarations " \
                "-Wno-maybe-uninitialized"
end
