#!/bin/sh
# Installs what the build and tests need: Debian's packages, then Fluentd's release lines from the
# RubyGems registry (the bundles of gemfiles/, into the system's gem directories). Does nothing
# that is not missing, so it is quick when all is present.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PKGS="ruby ruby-dev swig cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang clang-format-14 libclang-rt-14-dev valgrind procps"
# The chunk formatter reads Fluentd's msgpack buffers.
PKGS="$PKGS libmsgpack-cxx-dev"
# Bundler installs Fluentd from the registry.
PKGS="$PKGS ruby-bundler"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# Fluentd and its dependencies (native ones compile against ruby-dev with g++), test-unit and
# rake, as locked in gemfiles/*.lock. The system's gem directory, so that every user's Ruby
# finds them; frozen, so that the lock files are what gets installed.
for gemfile in "$ROOT"/gemfiles/fluentd-*.gemfile; do
    if ! BUNDLE_GEMFILE="$gemfile" bundle check > /dev/null 2>&1; then
        echo "setup: installing the bundle $(basename "$gemfile")"
        $SUDO env BUNDLE_GEMFILE="$gemfile" BUNDLE_FROZEN=true bundle install --quiet
    fi
done
