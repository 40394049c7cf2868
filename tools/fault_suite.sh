#!/bin/sh
# Fault-injection suite: builds the normal tree (preset dev), runs the C++ fault and stress
# tests and the Ruby fault suite (test/fault) there and prints its figures; then the Ruby
# end-to-end, send_djson and fault suites against the AddressSanitizer-built extension (preset
# ruby-asan), and the C++ fault and stress tests under AddressSanitizer and ThreadSanitizer
# (presets asan, tsan). Every tree, flag and sanitizer option comes from CMakePresets.json.
#
#   tools/fault_suite.sh                  bounded form
#   tools/fault_suite.sh --long           long form: more records, restarts, rounds
#   tools/fault_suite.sh --no-sanitizers  only the normal build
#   tools/fault_suite.sh --ci             bounded; leaves the C++ tests to .ci/run, which runs
#                                         every one of them in the dev, asan and tsan trees
#
# Exits non-zero on any failure. The figures of the last run are left in
# build/fault-figures.jsonl.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

LONG=0
SANITIZERS=1
CPP_TESTS=1
for arg in "$@"; do
    case "$arg" in
    --long) LONG=1 ;;
    --no-sanitizers) SANITIZERS=0 ;;
    --ci) CPP_TESTS=0 ;;
    *) echo "usage: $0 [--long] [--no-sanitizers] [--ci]" >&2; exit 2 ;;
    esac
done
export OUTQARV_FAULT_LONG=$LONG
JOBS=2
CPP_FAULT_TESTS='Fault|Stress|^SocketLogger\.|^ReaderFixture\.'

build() { # preset
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$JOBS" >/dev/null
}

cpp_fault_tests() { # preset
    if [ "$CPP_TESTS" = 1 ]; then
        echo "== C++ fault and stress tests ($1)"
        ctest --preset "$1" -R "$CPP_FAULT_TESTS"
    fi
}

print_figures() {
    ruby -rjson -e '
      ARGF.each_line do |line|
        row = JSON.parse(line)
        puts "- #{row.delete("scenario")} (#{row.delete("form")}): " +
             row.map { |k, v| "#{k}=#{v}" }.join(", ")
      end' "$1"
}

echo "== normal build: preset dev"
build dev
FIGURES="$ROOT/build/fault-figures.jsonl"
: >"$FIGURES"
cpp_fault_tests dev
echo "== Ruby fault suite"
ctest --preset fault

if [ "$SANITIZERS" = 1 ]; then
    echo "== AddressSanitizer + UBSan extension and simulator: preset ruby-asan"
    build ruby-asan
    if ! nm -D "$ROOT/build-ruby-asan/ruby/Devavaduderi.so" | grep -q __asan_init; then
        echo "build-ruby-asan/ruby/Devavaduderi.so is not instrumented" >&2
        exit 1
    fi
    : >"$ROOT/build-ruby-asan/fault-figures.jsonl"
    echo "== Ruby end-to-end, send_djson and fault suites against the AddressSanitizer extension"
    ctest --preset ruby-asan
    if [ "$CPP_TESTS" = 1 ]; then
        build asan
        cpp_fault_tests asan
        build tsan
        cpp_fault_tests tsan
    fi
fi

echo "== figures"
print_figures "$FIGURES"
echo "== fault suite passed"
