#!/bin/sh
# Builds and runs the security-engine benchmark (Release flags, g++).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${TMPDIR:-/tmp}/vorlu_security_bench
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" "$root"/src/host/security.cpp "$root"/src/host/security_rules.cpp \
    "$root"/src/host/security_normalize.cpp "$root/bench/security/security_bench.cpp" \
    $(pkg-config --cflags --libs re2) -pthread -o "$out"
exec "$out"
