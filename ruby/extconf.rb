# Builds the Devavaduderi extension: SWIG generates the wrapper, and the library sources are
# compiled from src/outqarv (the same glob that CMake uses).
require "mkmf"

root = File.expand_path("..", __dir__)
src_dir = File.join(root, "src", "outqarv")
interface = File.join(__dir__, "Devavaduderi.i")

swig = find_executable("swig") or abort "swig not found: install SWIG 4 (Debian package swig)"
system(swig, "-c++", "-ruby", "-I#{src_dir}", "-o", "Devavaduderi_wrap.cxx", interface) or
  abort "swig failed"

$INCFLAGS << " -I#{src_dir} -I#{__dir__}"
# The CMake build's warnings, without failing a user's install on a newer compiler's. Hidden
# visibility: the extension exports Init_Devavaduderi (SWIG marks it) and nothing else.
$CXXFLAGS << " -std=c++17 -O2 -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden"
$LDFLAGS << " -pthread"
# Hand-written glue beside the generated wrapper.
glue = Dir[File.join(__dir__, "*.cpp")].sort.map { |f| File.basename(f) }
$srcs = ["Devavaduderi_wrap.cxx"] + glue + Dir[File.join(src_dir, "*.cpp")].sort.map { |f| File.basename(f) }
$VPATH << src_dir << __dir__

create_makefile("Devavaduderi")

# Generated code: the Ruby headers' old-style callbacks, SWIG's unused wrapper parameters, and a
# result the compiler cannot see is set whenever no exception is raised.
File.open("Makefile", "a") do |makefile|
  makefile.puts "Devavaduderi_wrap.o: CXXFLAGS += -Wno-unused-parameter -Wno-deprecated-declarations " \
                "-Wno-maybe-uninitialized"
end
