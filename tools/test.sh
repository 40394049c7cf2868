#!/bin/sh
# Sets up a fresh machine, builds everything and runs the C++ and Ruby tests.
# Exits non-zero on any failure.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/setup.sh"
cmake -S "$ROOT" --preset dev
cmake --build "$ROOT/build" -j "$(nproc)"
cd "$ROOT/build"
ctest --output-on-failure -j 2 "$@"
