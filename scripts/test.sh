#!/usr/bin/env bash
# Installs what is missing, builds from scratch with warnings as errors, and runs
# every test (unit tests and golden programs) through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLU_TEST_BUILD_DIR:-$root/build-test}
"$root/scripts/setup.sh"
rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLU_WERROR=ON
cmake --build "$build" -- -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300
