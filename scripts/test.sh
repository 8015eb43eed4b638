#!/usr/bin/env bash
# Runs the tests, through the presets of CMakePresets.json (build/<preset>).
#
#   scripts/test.sh           every test: installs what is missing, builds from
#                             scratch with warnings as errors and runs every
#                             test (unit tests, golden programs, network,
#                             fuzz-corpus replay, stress, cluster, the editor
#                             grammars, and the golden programs again on the
#                             unfused and the switch-dispatch drivers); the
#                             golden programs and the saved fuzz inputs on a
#                             build that collects on every allocation; the
#                             suite again under AddressSanitizer +
#                             UndefinedBehaviorSanitizer (without the
#                             native-compile tests, which build whole
#                             programs, and the handoff churn, whose memory
#                             figures the sanitizer's quarantine swells); the actor runtime's tests under
#                             ThreadSanitizer.
#   scripts/test.sh --quick   the edit-test loop: the release build, kept
#                             between runs, and its unit tests and golden
#                             programs.
#
# VORLU_SKIP_SANITIZERS=1 skips both sanitizer passes.
#
# Building is what takes the time, so the full run keeps every processor
# compiling: the builds follow one another, each with every processor, and
# each configuration's tests run while the next one builds. Each pass writes
# its output to build/<preset>.log; the log of a failed pass is shown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
cd "$root"

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

VORLU_TEST=1 scripts/setup.sh

started=$SECONDS
TIMEFORMAT="build time: %R s, processor time: %U s user, %S s system"
elapsed() { printf '%dm%02ds' $(((SECONDS - $1) / 60)) $(((SECONDS - $1) % 60)); }

if [[ $quick == 1 ]]; then
  # Configured once; the build itself runs CMake again when a CMakeLists.txt changes.
  if [[ ! -f build/release/CMakeCache.txt || CMakePresets.json -nt build/release/CMakeCache.txt ]]; then
    cmake --preset release >/dev/null
  fi
  cmake --build --preset release -- -j"$jobs"
  ctest --preset quick -j"$jobs"
  echo "== quick run passed in $(elapsed "$started")"
  exit 0
fi

# The passes: a preset's build, then its tests (the preset's filter says which).
passes=(release gc-stress)
if [[ "${VORLU_SKIP_SANITIZERS:-0}" != 1 ]]; then
  passes=(asan release tsan gc-stress)
fi

configure() {
  rm -rf "build/$1"
  cmake --preset "$1" >"build/$1.log" 2>&1
}

build() {
  local began=$SECONDS
  echo "== $1: building"
  # The build's processor time goes to the log, next to its wall time.
  if ! { time cmake --build --preset "$1" -- -j"$jobs"; } >>"build/$1.log" 2>&1; then
    echo "== $1: BUILD FAILED after $(elapsed "$began")"
    return 1
  fi
  echo "== $1: built in $(elapsed "$began")"
}

run_tests() {
  local began=$SECONDS
  if ctest --preset "$1" -j"$jobs" >>"build/$1.log" 2>&1; then
    echo "== $1: tests passed in $(elapsed "$began") ($(grep -Eo '[0-9]+ tests? passed|[0-9]+% tests passed.*' "build/$1.log" | tail -1))"
  else
    echo "== $1: TESTS FAILED after $(elapsed "$began")"
    return 1
  fi
}

mkdir -p build
for preset in "${passes[@]}"; do configure "$preset" & done
wait

failed=()
testers=()
for preset in "${passes[@]}"; do
  if ! build "$preset"; then
    failed+=("$preset")
    continue
  fi
  run_tests "$preset" &
  testers+=("$!:$preset")
done
for tester in "${testers[@]}"; do
  wait "${tester%%:*}" || failed+=("${tester#*:}")
done

for preset in "${failed[@]}"; do
  echo "===== build/$preset.log (failed) ====="
  # The failed tests' output and the summary (or the compiler's errors).
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "build/$preset.log" | tail -n 400
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "== FAILED: ${failed[*]} ($(elapsed "$started"))"
  exit 1
fi
echo "== every pass passed in $(elapsed "$started"): ${passes[*]}"
