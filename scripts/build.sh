#!/usr/bin/env bash
# Configures (once) and builds the toolchain into build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLU_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${VORLU_CMAKE_FLAGS:-} >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)" ${VORLU_NINJA_FLAGS:-} >&2
