#!/bin/sh
# Installs what the build and tests need from Debian's archive; does nothing when all is present.
set -eu
PKGS="ruby ruby-dev swig cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang clang-format-14 libclang-rt-14-dev valgrind procps"
# The chunk formatter reads Fluentd's msgpack buffers.
PKGS="$PKGS libmsgpack-cxx-dev"
# Fluentd's own dependencies, for the output plugin's tests in a real Fluentd.
PKGS="$PKGS ruby-cool.io ruby-sigdump ruby-msgpack ruby-yajl ruby-http-parser.rb ruby-tzinfo ruby-strptime ruby-webrick"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing$missing"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
