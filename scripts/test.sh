#!/usr/bin/env bash
# Installs what is missing, builds from scratch with warnings as errors, and runs
# every test (unit tests, golden programs, network, fuzz-corpus replay, stress,
# the editor grammars) through CTest; runs the golden programs on builds without instruction fusion,
# with switch dispatch, and collecting on every allocation; then runs the same
# suite again on an AddressSanitizer +
# UndefinedBehaviorSanitizer build (without the native-compile tests, which
# build whole programs), and the actor runtime's tests on a ThreadSanitizer build.
# VORLU_SKIP_SANITIZERS=1 skips both sanitizer passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLU_TEST_BUILD_DIR:-$root/build-test}
jobs=$(nproc)
VORLU_TEST=1 "$root/scripts/setup.sh"

rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLU_WERROR=ON
cmake --build "$build" -- -j"$jobs"
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300)

# The interpreter's fast layer, checked against the plain one: the golden
# programs again on a build without instruction fusion, and on one that
# dispatches with a switch instead of computed goto.
for variant in "fusion-off -DVORLU_FUSION=OFF" "switch-dispatch -DVORLU_DISPATCH=switch"; do
  read -r name flag <<<"$variant"
  echo "== golden programs, $name =="
  vbuild="$build-$name"
  rm -rf "$vbuild"
  cmake -S "$root" -B "$vbuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLU_WERROR=ON -DVORLU_TESTS=ON "$flag" >/dev/null
  cmake --build "$vbuild" --target vorlu -- -j"$jobs"
  (cd "$vbuild" && ctest --output-on-failure -j"$jobs" --timeout 300 -R '^program/')
done

# The golden programs again on a build that collects on every allocation: an
# object that the VM forgot to keep reachable is freed at once and its index
# handed to the next object, so the output shows the mistake. The saved fuzz
# inputs of the front end and the bytecode reader run there too, with a step
# limit, so that every program among them runs, loops and calls included,
# fused and unfused.
echo "== Collector stress: the golden programs and the saved fuzz programs =="
stressed="$build-gc-stress"
rm -rf "$stressed"
cmake -S "$root" -B "$stressed" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLU_WERROR=ON -DVORLU_GC_STRESS=ON \
  -DVORLU_STEP_LIMIT=ON
cmake --build "$stressed" --target vorlu fuzz_replay_front_end fuzz_replay_bytecode make_blob_seeds -- -j"$jobs"
(cd "$stressed" && ctest --output-on-failure -j"$jobs" --timeout 300 -R '^program/|^fuzz/(front_end|bytecode)$')

if [[ "${VORLU_SKIP_SANITIZERS:-0}" != 1 ]]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
  sanitized="$build-asan"
  rm -rf "$sanitized"
  cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build "$sanitized" -- -j"$jobs"
  (cd "$sanitized" && ctest --output-on-failure -j"$jobs" --timeout 300 -E '^compile/')
fi

if [[ "${VORLU_SKIP_SANITIZERS:-0}" != 1 ]]; then
  # The actor runtime's threads under ThreadSanitizer: the ring queue, scheduler
  # and actor-instruction unit tests, the actor block pool, the waiter (timers,
  # descriptors, blocking pool), the actor programs, the TCP cases and example,
  # where connections wait on the poller and move between actors, an HTTP
  # fetch stepping on the poller, a FIFO read on the blocking pool, and ending
  # signals while actors print without pause or wait.
  echo "== ThreadSanitizer (actors) =="
  threaded="$build-tsan"
  rm -rf "$threaded"
  cmake -S "$root" -B "$threaded" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build "$threaded" --target vorlu unit_tests -- -j"$jobs"
  (cd "$threaded" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j"$jobs" --timeout 300 -R '^(RingQueue|Scheduler|VmActors|BlockPool|Waiter)\.|^program/actors/|^stress/actor_|^process/signal_|^process/fifo_reader|^net/tcp_|^net/http_fetch|^example/tcp_server')
fi
