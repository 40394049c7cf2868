#!/bin/sh
# Fault-injection suite: builds the library, the extension and the agent simulator, runs the C++
# fault and stress tests, the Ruby fault suite (test/fault) and prints its figures; then the same
# Ruby suite, the Ruby end-to-end and send_djson tests against an AddressSanitizer-built
# extension, and the C++ fault and stress tests under AddressSanitizer and ThreadSanitizer.
#
#   tools/fault_suite.sh                  bounded form (CI)
#   tools/fault_suite.sh --long           long form: more records, restarts, rounds
#   tools/fault_suite.sh --no-sanitizers  only the normal build
#   tools/fault_suite.sh --ci             bounded; leaves the C++ sanitizer runs to .ci/run,
#                                         whose ASan and TSan steps run every C++ test
#
# Build directories: build-fault (or $OUTQARV_FAULT_BUILD, e.g. the test command's build), then
# build-fault-asan, build-fault-tsan. Exits non-zero on any failure. The figures of the last run
# are left in <normal build dir>/fault-figures.jsonl.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

LONG=0
SANITIZERS=1
CPP_SANITIZERS=1
for arg in "$@"; do
    case "$arg" in
    --long) LONG=1 ;;
    --no-sanitizers) SANITIZERS=0 ;;
    --ci) CPP_SANITIZERS=0 ;;
    *) echo "usage: $0 [--long] [--no-sanitizers] [--ci]" >&2; exit 2 ;;
    esac
done
JOBS=2
NORMAL=${OUTQARV_FAULT_BUILD:-build-fault}
CPP_FILTER='*Fault*:*Stress*:SocketLogger.*:DataReaderThread*:ReaderFixture.*'

build() { # dir, targets ("" for all), extra cmake arguments...
    dir=$1
    targets=$2
    shift 2
    cmake -S "$ROOT" -B "$ROOT/$dir" "$@" >/dev/null
    # shellcheck disable=SC2086 # the target list is split on purpose
    cmake --build "$ROOT/$dir" -j "$JOBS" ${targets:+--target $targets} >/dev/null
}

ruby_suite() { # build dir, figures file, test file, test options...
    dir=$1
    figures=$2
    shift 2
    AGENT_SIM="$ROOT/$dir/tools/agent_sim" OUTQARV_FAULT_LONG=$LONG OUTQARV_FAULT_FIGURES="$figures" \
        ruby -I "$ROOT/$dir/ruby" -I "$ROOT/test/ruby" "$@"
}

print_figures() {
    ruby -rjson -e '
      ARGF.each_line do |line|
        row = JSON.parse(line)
        puts "- #{row.delete("scenario")} (#{row.delete("form")}): " +
             row.map { |k, v| "#{k}=#{v}" }.join(", ")
      end' "$1"
}

echo "== normal build: $NORMAL"
build "$NORMAL" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
FIGURES="$ROOT/$NORMAL/fault-figures.jsonl"
: >"$FIGURES"

echo "== C++ fault and stress tests"
"$ROOT/$NORMAL/test/cpp/outqarv_tests" --gtest_filter="$CPP_FILTER" --gtest_brief=1

echo "== Ruby fault suite"
ruby_suite "$NORMAL" "$FIGURES" "$ROOT/test/fault/test_faults.rb"

if [ "$SANITIZERS" = 1 ]; then
    echo "== AddressSanitizer + UBSan build: build-fault-asan"
    if [ "$CPP_SANITIZERS" = 1 ]; then
        build build-fault-asan "" -DCMAKE_BUILD_TYPE=Debug -DOUTQARV_SANITIZE=address
        echo "== C++ fault and stress tests under AddressSanitizer"
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
            "$ROOT/build-fault-asan/test/cpp/outqarv_tests" --gtest_filter="$CPP_FILTER" \
            --gtest_brief=1
    else
        build build-fault-asan "Devavaduderi agent_sim" -DCMAKE_BUILD_TYPE=Debug \
            -DOUTQARV_SANITIZE=address
    fi
    echo "== Ruby end-to-end, send_djson and fault suites against the AddressSanitizer extension"
    # The interpreter is not instrumented: the runtime is preloaded (with libstdc++, which the
    # interpreter does not load itself, so that exceptions are intercepted); leak checking is
    # off because the interpreter does not free everything at exit, and the interpreter's own
    # alternate signal stacks are left to it. A small quarantine keeps the memory figures
    # meaningful.
    if ! nm -D "$ROOT/build-fault-asan/ruby/Devavaduderi.so" | grep -q __asan_init; then
        echo "build-fault-asan/ruby/Devavaduderi.so is not instrumented" >&2
        exit 1
    fi
    PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)"
    asan_ruby() {
        LD_PRELOAD="$PRELOAD" \
            ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:use_sigaltstack=0:quarantine_size_mb=16" \
            UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
            ruby_suite build-fault-asan /dev/null "$@"
    }
    asan_ruby "$ROOT/test/ruby/test_end_to_end.rb"
    asan_ruby "$ROOT/test/ruby/test_send_djson.rb"
    asan_ruby "$ROOT/test/fault/test_faults.rb"

    if [ "$CPP_SANITIZERS" = 1 ]; then
        echo "== ThreadSanitizer build: build-fault-tsan"
        build build-fault-tsan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOUTQARV_SANITIZE=thread \
            -DOUTQARV_BUILD_RUBY=OFF -DOUTQARV_BUILD_TOOLS=OFF
        echo "== C++ fault and stress tests under ThreadSanitizer"
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            "$ROOT/build-fault-tsan/test/cpp/outqarv_tests" --gtest_filter="$CPP_FILTER" \
            --gtest_brief=1
    fi
fi

echo "== figures"
print_figures "$FIGURES"
echo "== fault suite passed"
