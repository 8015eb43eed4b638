#!/usr/bin/env bash
# Configures (once) and builds the toolchain into build/ (or $VORLU_BUILD_DIR).
# Arguments name the targets to build; the default is the `vorlu` executable.
# The build's own output is shown only when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLU_BUILD_DIR:-$root/build}
targets=("${@:-vorlu}")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [[ ! -f $build/build.ninja ]]; then
  echo "[setup] building Vorlu in $build (first use)" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi
cmake --build "$build" --target "${targets[@]}" -- -j"$(nproc)" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
