#!/bin/sh
# Sets up a fresh machine, builds everything and runs the C++ and Ruby tests (the dev preset).
# Exits non-zero on any failure.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/setup.sh"
cd "$ROOT"
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev "$@"
