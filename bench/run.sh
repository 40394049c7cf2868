#!/bin/sh
# The whole performance run: the side-by-side comparison (bench/compare.rb), then the costs that
# it cannot show (bench/bench_perf.cpp). Build first:
#   cmake --preset perf
#   cmake --build --preset perf -j2
#   bench/run.sh [BUILD_DIR] [REPS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-perf}" && pwd)
reps=${2:-5}
out=${OUTQARV_BENCH_OUT:-/tmp/outqarv-bench}
mkdir -p "$out"

echo "== load before: $(cat /proc/loadavg)"
ruby "$here/compare.rb" --build "$build" --reps "$reps" --markdown "$out/compare.md"
echo "== load after compare: $(cat /proc/loadavg)"
# Alone, so that memory freed by other benchmarks is not reused.
"$build/bench/outqarv_bench_perf" --benchmark_filter=PendingMemory
"$build/bench/outqarv_bench_perf" --benchmark_filter='-PendingMemory'
echo "== load after: $(cat /proc/loadavg)"
